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

QueryTagChan StartProcessTags(std::shared_ptr<polytick::Ticker> oneSec, SendTagsFn sendTags, TagReporter reporter,
                              telemetry::SampleChan stats, const Settings& settings, StateFactory states) {
  QueryTagChan tags(QueryTagQueueSize);
  robustly::GoRobust([=] {
    checkin::StatePtr state = states ? states("ProcessTags") : nullptr;
    auto sub = oneSec->Subscribe("ProcessTags");
    ProcessTags(tags, sub->C(), sendTags, reporter, settings.agentName, stats, settings);
    sub->Unsubscribe();
    if (state) state->Exit();
  });
  log::Printf("Query Tags enabled");
  return tags;
}

void StartSampleMetrics(std::shared_ptr<polytick::Ticker> oneSec, query::QueryEventChan events,
                        telemetry::SampleChan stats, QueryTagChan tags, EventSink raiseEvent, const Settings& settings,
                        StateFactory states, std::shared_ptr<livewindow::Window> window) {
  robustly::GoRobust([=] {
    checkin::StatePtr state = states ? states("SampleMetrics") : nullptr;
    auto sub = oneSec->Subscribe("SampleMetrics");
    base::Ticker minute(60 * base::Second);
    SampleMetrics(events, stats, sub->C(), minute.C(), nullptr, tags, raiseEvent, state, settings, window);
    sub->Unsubscribe();
    if (state) state->Exit();
  });
}

}  // namespace qm::queryagent
