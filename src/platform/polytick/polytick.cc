/*
 * Runs one task per ticker that takes times from a timer or a given channel and hands them to
 * subscribers through their own queues. One mutex in the ticker guards the registry, the flags and
 * the counters; subscribers lock it through their owner pointer. Asking for the queue is what lets
 * ticks in, and unsubscribing takes the registry entry out again. Stopping raises a signal, upon
 * which the task leaves its loop and closes the queues. A registered subscriber and its ticker
 * hold shared pointers to each other, so the ticker can't be destroyed while one is registered.
 */
#include "polytick/polytick.h"

#include <algorithm>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "base/timer.h"

namespace qm::polytick {

namespace {

class ticker;

class subscriber final : public Subscriber {
 public:
  subscriber(std::shared_ptr<ticker> owner, std::string name, int64_t dropped)
      : ch(1), owner(std::move(owner)), name(std::move(name)), dropped(dropped) {}

  base::Chan<base::Time> C() override;
  std::string Name() const override { return name; }
  void Unsubscribe() override;

  // All fields below are guarded by the owner's mux.
  base::Chan<base::Time> ch;
  std::shared_ptr<ticker> owner;
  std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  int64_t dropped = 0;

  // Needs the owner's mux. The flag makes repeated closing harmless: a replacement, the ending
  // task and Unsubscribe may each get here for the same queue.
  void closeCh() {
    if (!chClosed) {
      chClosed = true;
      ch.Close();
    }
  }
};

class ticker final : public Ticker, public std::enable_shared_from_this<ticker> {
 public:
  // The distributing task ends with Stop; the last owner of the ticker stops
  // it and waits for that task.
  ~ticker() override {
    // Must come before the join, since the raised stopCh is what gets the task out of its pause or
    // its select.
    Stop();
    if (task.joinable()) task.join();
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override { return subscribe(name, false); }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override { return subscribe(name, true); }

  void Stop() override {
    std::lock_guard<std::mutex> g(mux);
    if (stopChClosed) return;
    stopChClosed = true;
    stopCh.Raise();
    if (timer) {
      timer->Stop();
      timer.reset();
    }
    // With no subscriber registered there is no later Unsubscribe to raise finishCh, so it is
    // raised now.
    maybeFinishLocked();
  }

  base::Signal FinishCh() override { return finishCh; }

  std::map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> g(mux);
    std::map<std::string, int64_t> out;
    for (auto& [name, s] : subscribers) out[name] = s->dropped;
    // Written last so that the total replaces the entry of a subscriber that is itself named
    // ticker.
    out["ticker"] = dropped;
    return out;
  }

  std::string String() override {
    std::lock_guard<std::mutex> g(mux);
    std::vector<std::string> parts;
    parts.reserve(subscribers.size());
    for (auto& [name, s] : subscribers) parts.push_back(base::Sprintf("%s(chClosed:%v)", name, s->chClosed));
    std::sort(parts.begin(), parts.end());
    std::string joined;
    for (size_t i = 0; i < parts.size(); ++i) {
      if (i) joined += ',';
      joined += parts[i];
    }
    return base::Sprintf("polytick.ticker{subscribers:{%s}, stopChClosed:%v, finishChClosed:%v, dropped:%v}", joined,
                         stopChClosed, finishChClosed, dropped);
  }

  // Pauses until the first tick's place on the wall clock, then runs the
  // periodic timer until Stop.
  void runAligned(base::Duration period, base::Duration offset) {
    if (offset.ns >= 0) {
      int64_t now = base::Now().ns;
      int64_t a = now % period.ns;
      if (a < 0) a += period.ns;
      if (a != offset.ns) {
        // Example with period 10 and offset 3: a = 1 pauses for 3 - 1 = 2, while a = 7 is past
        // this period's place and pauses for 10 + 3 - 7 = 6.
        int64_t pause = a < offset.ns ? offset.ns - a : period.ns + offset.ns - a;
        // Stop ends the pause early: the ticker will never tick anyway.
        stopCh.WaitFor(base::Duration(pause));
      }
    }
    auto tk = std::make_shared<base::Ticker>(period);
    {
      std::lock_guard<std::mutex> g(mux);
      // Checked under the same lock that publishes timer: either Stop ran first and the task
      // leaves here, or Stop comes later and finds the timer to stop.
      if (stopChClosed) {
        tk->Stop();
        closeAllLocked();
        return;
      }
      timer = tk;
    }
    loop(tk->C(), offset.ns >= 0);
  }

  // Distributes the ticks of source until Stop or until source closes, then
  // closes every tick queue still open.
  void loop(const base::Chan<base::Time>& source, bool immediate) {
    if (immediate && !stopCh.Raised()) distribute(base::Now());
    for (bool run = true; run;) {
      base::Select()
          .Recv(stopCh.Done(), [&](std::optional<base::Unit>) { run = false; })
          .Recv(source,
                [&](std::optional<base::Time> t) {
                  if (t)
                    distribute(*t);
                  else
                    run = false;
                })
          .Wait();
    }
    std::lock_guard<std::mutex> g(mux);
    closeAllLocked();
  }

  std::shared_ptr<Subscriber> subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> g(mux);
    int64_t carried = 0;
    auto it = subscribers.find(name);
    if (it != subscribers.end()) {
      subscriber& old = *it->second;
      carried = old.dropped;
      // Marking the old one unsubscribed keeps its late Unsubscribe from looking up the name,
      // which by then belongs to the new one.
      if (!old.chClosed) {
        old.closeCh();
        old.unsubscribed = true;
      }
    }
    auto s = std::make_shared<subscriber>(shared_from_this(), name, carried);
    // After Stop the task may already have closed the queues and ended, so a new queue must start
    // out closed.
    if (stopChClosed || dry) s->closeCh();
    subscribers[name] = s;
    return s;
  }

  void distribute(base::Time t) {
    std::lock_guard<std::mutex> g(mux);
    if (stopChClosed) return;  // a tick racing with Stop is not handed out
    for (auto& [name, s] : subscribers) {
      if (!s->started || s->chClosed) continue;
      // Taking out an untaken tick frees the single slot for TrySend. Ticks 1000, 2000 and 3000
      // with no reader leave 3000 in the queue and a dropped count of 2.
      auto [old, st] = s->ch.TryRecv();
      if (old) {
        ++s->dropped;
        ++dropped;
      }
      s->ch.TrySend(t);
    }
  }

  // Needs mux. The entries stay registered, so finishCh still waits for their Unsubscribe.
  void closeAllLocked() {
    for (auto& [name, s] : subscribers) s->closeCh();
  }

  void maybeFinishLocked() {
    if (stopChClosed && !finishChClosed && subscribers.empty()) {
      finishChClosed = true;
      finishCh.Raise();
    }
  }

  std::mutex mux;
  std::unordered_map<std::string, std::shared_ptr<subscriber>> subscribers;
  std::shared_ptr<base::Ticker> timer;
  base::Signal stopCh;
  base::Signal finishCh;
  bool stopChClosed = false;
  bool finishChClosed = false;
  int64_t dropped = 0;
  // Distributes the ticks; holds no reference to the ticker, so that the
  // ticker's last owner is never this task.
  std::jthread task;
};

base::Chan<base::Time> subscriber::C() {
  std::lock_guard<std::mutex> g(owner->mux);
  started = true;
  return ch;
}

void subscriber::Unsubscribe() {
  std::lock_guard<std::mutex> g(owner->mux);
  if (!unsubscribed) {
    unsubscribed = true;
    auto it = owner->subscribers.find(name);
    // The pointer comparison protects a newer subscriber of the same name when the replaced one
    // was already closed and so was not marked.
    if (it != owner->subscribers.end() && it->second.get() == this) owner->subscribers.erase(it);
  }
  closeCh();
  owner->maybeFinishLocked();
}

}  // namespace

std::shared_ptr<Ticker> New(base::Duration period, base::Duration offset) {
  if (period.ns <= 0) throw base::Panic("polytick: non-positive period " + period.String());
  auto t = std::make_shared<ticker>();
  // The raw pointer stays valid in the task because the destructor joins it before the members go
  // away.
  ticker* raw = t.get();
  t->task = base::Start([raw, period, offset](std::stop_token) { raw->runAligned(period, offset); });
  return t;
}

namespace internal {
std::shared_ptr<Ticker> NewFromSource(base::Chan<base::Time> source) {
  auto t = std::make_shared<ticker>();
  ticker* raw = t.get();
  t->task = base::Start([raw, source](std::stop_token) { raw->loop(source, false); });
  return t;
}
}  // namespace internal

}  // namespace qm::polytick
