/*
 * Small adapters that turn the check-in package, the event sender and the API client into plain
 * callbacks; a null sender or client gives an empty function, which callers can test before
 * calling.
 */
#include "queryagent/start.h"

#include "apiclient/ts.h"
#include "base/timer.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qm::queryagent {

StateFactory CheckinStates() {
  return [](const std::string& name) { return checkin::StartWithTimeout(name, base::Duration(0)); };
}

EventSink EventSinkFor(std::shared_ptr<apiclient::EventSender> sender) {
  if (!sender) return nullptr;
  // The captured pointer keeps the sender alive as long as the sink.
  return [sender](apiclient::Event ev) {
    if (ev.UUID.empty()) ev.UUID = apiclient::NewUUID();
    sender->Enqueue(std::move(ev));
  };
}

SendTagsFn SendTagsWith(std::shared_ptr<apiclient::Client> client) {
  if (!client) return nullptr;
  return [client](const std::vector<apiclient::Query>& list) {
    auto [resp, err] = client->Queries.BulkCreate(list);
    return std::make_pair(resp.StatusCode, err);
  };
}

}  // namespace qm::queryagent
