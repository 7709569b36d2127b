// What the agent's run sequence hands the metrics engine and the tag
// processor: check-in states by task name, the API event sink and the tag
// sender.
#pragma once

#include <memory>

#include "apiclient/client.h"
#include "apiclient/eventsender.h"
#include "checkin/state.h"
#include "polytick/polytick.h"
#include "query/query.h"
#include "queryagent/metrics.h"
#include "queryagent/querytag.h"
#include "queryagent/settings.h"
#include "queryagent/tags.h"
#include "telemetry/sample.h"

namespace qm::queryagent {

// Creates the check-in state of a task by name (null: none).
using StateFactory = std::function<checkin::StatePtr(const std::string& name)>;

// The check-in states of the checkin package (StartWithTimeout(name, 0)).
StateFactory CheckinStates();

// API events of the metrics task through the event sender (empty when there
// is no sender): an empty UUID gets a new random identifier.
EventSink EventSinkFor(std::shared_ptr<apiclient::EventSender> sender);
// PUT /queries through the client (empty when there is no client).
SendTagsFn SendTagsWith(std::shared_ptr<apiclient::Client> client);

}  // namespace qm::queryagent
