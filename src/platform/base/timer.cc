/*
 * Fires timers from one detached thread that sleeps until the earliest deadline in an ordered
 * queue, then sends the current time on that entry's channel. Timer, Ticker and After create an
 * Entry, give it its channel and arm it in the shared Service. Once an entry is armed, its
 * schedule is read and changed only under mu_. Deadlines are monotonic, so setting the wall clock
 * does not move them, while the value delivered is wall-clock time.
 */
#include "base/timer.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

namespace qm::base {

namespace timerimpl {

struct Entry {
  Chan<Time> ch;
  int64_t period = 0;  // 0: one-shot
  int64_t when = 0;    // monotonic deadline while armed
  bool armed = false;
  // Valid only while armed is true; erasing through it at other times would be undefined.
  std::multimap<int64_t, std::shared_ptr<Entry>>::iterator it;
};

// The process-wide timer thread. It lives until the process ends (never
// destroyed, so that timers used during exit stay valid).
class Service {
 public:
  static Service& get() {
    static Service* s = new Service();
    return *s;
  }

  void arm(const std::shared_ptr<Entry>& e, int64_t when) {
    std::lock_guard<std::mutex> g(mu_);
    // Without this the entry would sit in the queue twice and fire at both deadlines.
    if (e->armed) q_.erase(e->it);
    e->when = when;
    e->armed = true;
    e->it = q_.emplace(when, e);
    // The new deadline may be earlier than the one the loop is waiting for.
    cv_.notify_one();
  }
  bool disarm(const std::shared_ptr<Entry>& e) {
    std::lock_guard<std::mutex> g(mu_);
    if (!e->armed) return false;
    q_.erase(e->it);
    e->armed = false;
    return true;
  }
  bool setPeriod(const std::shared_ptr<Entry>& e, int64_t period) {
    std::lock_guard<std::mutex> g(mu_);
    e->period = period;
    return e->armed;
  }

 private:
  Service() {
    std::thread([this] { loop(); }).detach();
  }
  void loop() {
    std::unique_lock<std::mutex> lk(mu_);
    for (;;) {
      if (q_.empty()) {
        cv_.wait(lk);
        continue;
      }
      int64_t now = MonoNow();
      auto first = q_.begin();
      if (first->first > now) {
        cv_.wait_for(lk, std::chrono::nanoseconds(first->first - now));
        continue;
      }
      std::shared_ptr<Entry> e = first->second;
      q_.erase(first);
      e->armed = false;
      if (e->period > 0) {
        int64_t next = e->when + e->period;
        // Skips missed ticks but keeps the rhythm: with when 100, period 10 and now 135, next
        // becomes 135 + 10 - 5 = 140.
        if (next <= now) next = now + e->period - (now - e->when) % e->period;
        e->when = next;
        e->armed = true;
        e->it = q_.emplace(next, e);
      }
      // The send happens outside the lock, so arming and disarming need not wait for it.
      Chan<Time> ch = e->ch;
      lk.unlock();
      ch.TrySend(Now());
      lk.lock();
    }
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::multimap<int64_t, std::shared_ptr<Entry>> q_;
};

}  // namespace timerimpl

using timerimpl::Service;

Timer::Timer(Duration d) : ch_(1), e_(std::make_shared<timerimpl::Entry>()) {
  e_->ch = ch_;
  Service::get().arm(e_, MonoNow() + std::max<int64_t>(d.ns, 0));
}
Timer::~Timer() { Service::get().disarm(e_); }
bool Timer::Stop() { return Service::get().disarm(e_); }
bool Timer::Reset(Duration d) {
  bool was = Service::get().disarm(e_);
  Service::get().arm(e_, MonoNow() + std::max<int64_t>(d.ns, 0));
  return was;
}

Ticker::Ticker(Duration period) : ch_(1), e_(std::make_shared<timerimpl::Entry>()) {
  if (period.ns <= 0) throw Panic("non-positive interval for NewTicker");
  e_->ch = ch_;
  // Set before arming, because an entry that fires with period 0 is not queued again.
  Service::get().setPeriod(e_, period.ns);
  Service::get().arm(e_, MonoNow() + period.ns);
}
Ticker::~Ticker() { Service::get().disarm(e_); }
void Ticker::Stop() { Service::get().disarm(e_); }
void Ticker::Reset(Duration period) {
  if (period.ns <= 0) throw Panic("non-positive interval for Ticker.Reset");
  Service::get().disarm(e_);
  Service::get().setPeriod(e_, period.ns);
  Service::get().arm(e_, MonoNow() + period.ns);
}

Chan<Time> After(Duration d) {
  auto e = std::make_shared<timerimpl::Entry>();
  e->ch = Chan<Time>(1);
  // The queue's shared pointer keeps the entry alive after this function returns.
  Service::get().arm(e, MonoNow() + std::max<int64_t>(d.ns, 0));
  return e->ch;
}

}  // namespace qm::base
