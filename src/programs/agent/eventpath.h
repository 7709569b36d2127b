// The agent's event path: each query event runs to completion on the thread
// that decoded it (a capture thread, or a connection's worker in asynchronous
// mode). Put accounts the event in the metrics engine, hands its query tags to
// the tag processor and runs it through the sampler, whose outcomes are
// counted at once: plain calls under one lock that only the per-second tasks
// also take, once a second each, to take their finished results. Only those
// results cross to other threads (the metric sample queue, the sample queue,
// the digest queue), never the events.
//
// A decoding thread never waits for a per-second task: when one holds the
// lock, Put leaves the event in a short list and returns; the next Put, or
// the task before it lets the lock go, runs what waits there first, in order.
//
//   auto path = std::make_shared<EventPath>();
//   path->SetTags(...); path->SetEngine(...); ...   // before capture starts
//   NewHandlerFactory(path, stats)                   // decoders call Put
//   StartMetricsTicks(path, ...)                      // the per-second tasks
//   path->End();                                      // after capture
#pragma once

#include <atomic>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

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
  void SetEngine(std::unique_ptr<queryagent::Engine> e) { install(engine_, std::move(e)); }
  void SetTags(std::unique_ptr<queryagent::TagProcessor> t) { install(tags_, std::move(t)); }
  void SetSampler(std::unique_ptr<sampling::Sampler> s) { install(sampler_, std::move(s)); }
  void SetTracker(std::unique_ptr<sampling::Tracker> t) { install(tracker_, std::move(t)); }

  // Events that wait while a per-second task holds the lock; past this many,
  // Put waits for the lock.
  static constexpr size_t kMaxWaiting = 65536;

  // Runs one event through every part, in the order of the metrics engine,
  // its query tags, the sampler and the outcomes' bookkeeping.
  void Put(query::QueryEventPtr ev) override;

  // No event follows (the capture has ended): raises Ended.
  void End() { ended_.Raise(); }
  const base::Signal& Ended() const { return ended_; }

  // Run f(part) under the lock, after the events left waiting; false when
  // there is no such part.
  template <class F>
  bool WithEngine(F&& f) {
    return with([&] { return engine_ ? (f(*engine_), true) : false; });
  }
  template <class F>
  bool WithTags(F&& f) {
    return with([&] { return tags_ ? (f(*tags_), true) : false; });
  }
  template <class F>
  bool WithTracker(F&& f) {
    return with([&] { return tracker_ ? (f(*tracker_), true) : false; });
  }
  // The tag processor, for the engine to hand query tags to directly
  // (Engine::SetTagProcessor): the engine calls it only under the lock.
  queryagent::TagProcessor* TagsForEngine() {
    std::lock_guard<std::mutex> g(mu_);
    return tags_.get();
  }

 private:
  template <class T>
  void install(std::unique_ptr<T>& slot, std::unique_ptr<T> part) {
    std::lock_guard<std::mutex> g(mu_);
    slot = std::move(part);
  }
  template <class F>
  bool with(F&& f) {
    std::lock_guard<std::mutex> g(mu_);
    runWaiting();
    bool r = f();
    // What arrived meanwhile runs now rather than at the next event.
    runWaiting();
    return r;
  }
  // Under mu_: the events left waiting, in order.
  void runWaiting();
  // Under mu_.
  void run(query::QueryEvent& ev);

  std::mutex mu_;
  std::mutex waitingMu_;  // held only to add to or take waiting_
  std::vector<query::QueryEventPtr> waiting_, taken_;
  std::atomic<bool> anyWaiting_{false};
  std::unique_ptr<queryagent::Engine> engine_;
  std::unique_ptr<queryagent::TagProcessor> tags_;
  std::unique_ptr<sampling::Sampler> sampler_;
  std::unique_ptr<sampling::Tracker> tracker_;
  base::Signal ended_;
};

// The per-second task of the metrics engine ("SampleMetrics"): on each tick
// takes the second's sample and sends it to stats; once a minute forgets idle
// families. At the end of the events the second in progress leaves at once
// (not in dry-run); ends then, or when the ticks end. The caller owns the task.
[[nodiscard]] std::jthread StartMetricsTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                       telemetry::SampleChan stats, const queryagent::Settings& settings,
                       queryagent::StateFactory states);

// The loop of that task on its own tick queues (state may be null); returns
// once it ends.
void RunMetricsTicks(EventPath& path, telemetry::SampleChan stats, base::Chan<base::Time> tick,
                     base::Chan<base::Time> minuteTick, const queryagent::Settings& settings,
                     const checkin::StatePtr& state);

// The per-second task of the tag processor ("ProcessTags"): until the ticks
// end. The caller owns the task.
[[nodiscard]] std::jthread StartTagTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                   telemetry::SampleChan stats, queryagent::StateFactory states);

// The tick loop of the outcomes' bookkeeping ("TrackSamplesDigests"): until
// the ticks end or done is raised.
void RunTrackerTicks(EventPath& path, base::Chan<base::Time> ticks, const base::Signal& done,
                     telemetry::SampleChan stats, bool dryRun);

}  // namespace qm::agent
