// The run-sequence steps of this package: each starts its robust task on the
// shared ticker with its check-in name.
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

// Creates the tag queue and starts the robust ProcessTags task subscribed as
// "ProcessTags"; writes "Query Tags enabled". Returns the tag queue.
QueryTagChan StartProcessTags(std::shared_ptr<polytick::Ticker> oneSec, SendTagsFn sendTags, TagReporter reporter,
                              telemetry::SampleChan stats, const Settings& settings, StateFactory states);

// Starts the robust SampleMetrics task subscribed as "SampleMetrics", with a
// 60-second ticker, reading events (fan-out output 0); tags may be nil;
// window, when set, receives every second's results.
void StartSampleMetrics(std::shared_ptr<polytick::Ticker> oneSec, query::QueryEventChan events,
                        telemetry::SampleChan stats, QueryTagChan tags, EventSink raiseEvent, const Settings& settings,
                        StateFactory states, std::shared_ptr<livewindow::Window> window = nullptr);

}  // namespace qm::queryagent
