#include "agent/eventpath.h"

#include <optional>

#include "base/task.h"
#include "base/timer.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qm::agent {

void EventPath::Put(query::QueryEventPtr ev) {
  if (!ev) return;
  std::unique_lock<std::mutex> g(mu_, std::try_to_lock);
  if (!g.owns_lock()) {
    // A per-second task holds the lock: the event waits for it (or for the
    // next event), the capture goes on. A task that holds the lock for long
    // cannot make the list grow without bound: past kMaxWaiting events the
    // decoding thread waits for the lock instead.
    std::unique_lock<std::mutex> w(waitingMu_);
    if (waiting_.size() < kMaxWaiting) {
      waiting_.push_back(std::move(ev));
      anyWaiting_.store(true, std::memory_order_release);
      return;
    }
    w.unlock();
    g.lock();
  }
  runWaiting();
  run(*ev);
}

void EventPath::runWaiting() {
  if (!anyWaiting_.load(std::memory_order_acquire)) return;
  {
    std::lock_guard<std::mutex> w(waitingMu_);
    taken_.swap(waiting_);
    anyWaiting_.store(false, std::memory_order_relaxed);
  }
  // Emptied however the runs end: an event that throws is not run twice.
  struct Empty {
    std::vector<query::QueryEventPtr>& v;
    ~Empty() { v.clear(); }
  } empty{taken_};
  for (auto& ev : taken_) run(*ev);
}

void EventPath::run(query::QueryEvent& ev) {
  if (engine_) {
    engine_->Add(ev);
    engine_->FlushTags();
  }
  if (sampler_) {
    const base::Time now = base::Now();
    sampler_->Process(ev, now);
    auto& outcomes = sampler_->Outcomes();
    if (!outcomes.empty()) {
      if (tracker_) tracker_->Count(outcomes, now);
      outcomes.clear();
    }
  }
}

void RunMetricsTicks(EventPath& path, telemetry::SampleChan stats, base::Chan<base::Time> tick,
                     base::Chan<base::Time> minuteTick, const queryagent::Settings& settings,
                     const checkin::StatePtr& state) {
  bool done = false, eventsOpen = true;
  auto onTick = [&](base::Time t) {
    std::optional<telemetry::Sample> sample;
    path.WithEngine([&](queryagent::Engine& e) { sample = e.Tick(t); });
    if (!sample) return;
    stats.Send(std::move(*sample));
    dbstatus::SetCheckPoint();
    if (state) state->Ok();
    if (settings.dryRun && t.UnixNano() == 0) done = true;
  };
  // The end of the events: what was counted since the last tick leaves at
  // once as the sample of the second in progress (the one the next tick would
  // have sent), so that the end of a capture file loses no count and need not
  // wait for a tick.
  auto finalSample = [&] {
    if (settings.dryRun) return;
    std::optional<telemetry::Sample> sample;
    path.WithEngine([&](queryagent::Engine& e) { sample = e.Tick(base::Time::Unix(base::Now().Unix() + 1, 0)); });
    if (sample) stats.Send(std::move(*sample));
  };
  while (!done) {
    bool tickClosed = false, ended = false;
    base::Select sel;
    sel.Recv(tick, [&](std::optional<base::Time> v) {
      if (!v)
        tickClosed = true;
      else
        onTick(*v);
    });
    sel.Recv(minuteTick, [&](std::optional<base::Time> v) {
      if (v)
        path.WithEngine([&](queryagent::Engine& e) { e.MinuteTick(*v); });
      else
        minuteTick = {};
    });
    if (eventsOpen) sel.Recv(path.Ended().Done(), [&](std::optional<base::Unit>) { ended = true; });
    sel.Wait();
    if (tickClosed) return finalSample();
    if (ended) {
      if (!settings.dryRun) return finalSample();
      eventsOpen = false;
    }
  }
}

std::jthread StartMetricsTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                               telemetry::SampleChan stats, const queryagent::Settings& settings,
                               queryagent::StateFactory states) {
  return robustly::StartRobust([=] {
    checkin::StatePtr state = states ? states("SampleMetrics") : nullptr;
    auto sub = oneSec->Subscribe("SampleMetrics");
    base::Ticker minute(60 * base::Second);
    RunMetricsTicks(*path, stats, sub->C(), minute.C(), settings, state);
    sub->Unsubscribe();
    if (state) state->Exit();
  });
}

std::jthread StartTagTicks(std::shared_ptr<EventPath> path, std::shared_ptr<polytick::Ticker> oneSec,
                           telemetry::SampleChan stats, queryagent::StateFactory states) {
  std::jthread task = robustly::StartRobust([=] {
    checkin::StatePtr state = states ? states("ProcessTags") : nullptr;
    auto sub = oneSec->Subscribe("ProcessTags");
    auto ticks = sub->C();
    while (auto t = ticks.Recv()) {
      std::optional<telemetry::Sample> sample;
      path->WithTags([&](queryagent::TagProcessor& p) { sample = p.Tick(*t); });
      if (sample && !stats.IsNil()) stats.Send(std::move(*sample));
    }
    sub->Unsubscribe();
    if (state) state->Exit();
  });
  log::Printf("Query Tags enabled");
  return task;
}

void RunTrackerTicks(EventPath& path, base::Chan<base::Time> ticks, const base::Signal& done,
                     telemetry::SampleChan stats, bool dryRun) {
  for (;;) {
    bool over = false;
    base::Select()
        .Recv(ticks,
              [&](std::optional<base::Time> t) {
                if (!t) {
                  over = true;
                  return;
                }
                std::optional<telemetry::Sample> sample;
                path.WithTracker([&](sampling::Tracker& tr) { sample = tr.Tick(*t); });
                if (sample && !dryRun) stats.Send(std::move(*sample));
              })
        .Recv(done.Done(), [&](std::optional<base::Unit>) { over = true; })
        .Wait();
    if (over) return;
  }
}

}  // namespace qm::agent
