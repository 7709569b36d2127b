// The agent's event path: each query event runs to completion on the thread
// that decoded it (a capture thread, or a connection's worker in asynchronous
// mode). Put accounts the event in the metrics engine, hands its query tags to
// the tag processor and runs it through the sampler, whose outcomes are
// counted at once: plain calls under one lock that only the per-second tasks
// also take, once a second each, to take their finished results. Only those
// results cross to other threads (the metric sample queue, the sample queue,
// the digest queue), never the events.
//
//   auto path = std::make_shared<EventPath>();
//   path->SetEngine(...); path->SetTags(...); ...   // before capture starts
//   NewHandlerFactory(path, stats)                   // decoders call Put
//   StartMetricsTicks(path, ...)                      // the per-second tasks
//   path->End();                                      // after capture
#pragma once

#include <memory>
#include <mutex>

#include "base/chan.h"
#include "checkin/state.h"
#include "polytick/polytick.h"
#include "query/query.h"
#include "queryagent/metrics.h"
#include "queryagent/settings.h"
#include "queryagent/start.h"
#include "queryagent/tags.h"
#include "sampling/sampling.h"
#include "telemetry/sample.h"

namespace qm::agent {

class EventPath final : public query::EventSink {
 public:
  EventPath() = default;

  // The parts, installed before the first event (each may be missing).
  void SetEngine(std::unique_ptr<queryagent::Engine> e);
  void SetTags(std::unique_ptr<queryagent::TagProcessor> t);
  void SetSampler(std::unique_ptr<sampling::Sampler> s);
  void SetTracker(std::unique_ptr<sampling::Tracker> t);

  // Runs one event through every part, in the order of the metrics engine,
  // its query tags, the sampler and the outcomes' bookkeeping.
  void Put(query::QueryEventPtr ev) override;

  // No event follows (the capture has ended): raises Ended.
  void End() { ended_.Raise(); }
  const base::Signal& Ended() const { return ended_; }

  // Runs f(engine) under the lock; false when there is no engine.
  template <class F>
  bool WithEngine(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!engine_) return false;
    f(*engine_);
    return true;
  }
  template <class F>
  bool WithTags(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!tags_) return false;
    f(*tags_);
    return true;
  }
  template <class F>
  bool WithTracker(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    if (!tracker_) return false;
    f(*tracker_);
    return true;
  }
  // The tag sink of the engine: the tag processor, called under the lock.
  queryagent::TagSink TagSinkForEngine();

 private:
  std::mutex mu_;
  std::unique_ptr<queryagent::Engine> engine_;
  std::unique_ptr<queryagent::TagProcessor> tags_;
  std::unique_ptr<sampling::Sampler> sampler_;
  std::unique_ptr<sampling::Tracker> tracker_;
  base::Signal ended_;
};

// The per-second task of the metrics engine ("SampleMetrics"): on each tick
// takes the second's sample and sends it to stats; once a minute forgets idle
// families. At the end of the events the second in progress leaves at once
// (not in dry-run); ends then, or when the ticks end.
void StartMetricsTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                       telemetry::SampleChan stats, const queryagent::Settings& settings,
                       queryagent::StateFactory states);

// The per-second task of the tag processor ("ProcessTags"): until the ticks end.
void StartTagTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                   telemetry::SampleChan stats, queryagent::StateFactory states);

// The tick loop of the outcomes' bookkeeping ("TrackSamplesDigests"): until
// the ticks end or done is raised.
void RunTrackerTicks(EventPath& path, base::Chan<base::Time> ticks, const base::Signal& done,
                     telemetry::SampleChan stats, bool dryRun);

}  // namespace qm::agent
