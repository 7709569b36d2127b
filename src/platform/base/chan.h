// Bounded FIFO queues between tasks (Chan), waiting on several of them (Select),
// and close-once signals (Signal).
//
// Chan<T> is a shared handle: copies refer to the same queue; a default
// constructed handle is "nil" and is never ready (its operations wait forever,
// a Select case on it never fires).
//
// Capacity N > 0: Send waits while N elements are queued. Capacity 0: a hand-off;
// Send waits until a receiver has taken the element. TrySend on a hand-off
// succeeds only when a receiver is already waiting in Recv.
//
// Close: a closed queue delivers its remaining elements, then reports closed
// (Recv returns std::nullopt). Closing twice, or closing a nil handle, throws
// Panic. Sending on a closed queue discards the element and returns false: late
// producers (a capture thread still running during shutdown) must not bring the
// process down.
#pragma once

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qm::base {

struct Unit {
  bool operator==(const Unit&) const = default;
};

namespace chanimpl {

// Something waiting for a state change of one or more queues.
struct Waiter {
  std::mutex mu;
  std::condition_variable cv;
  bool signaled = false;

  // A waiter already signalled and not yet awake is not woken again.
  void notify() {
    {
      std::lock_guard<std::mutex> g(mu);
      if (signaled) return;
      signaled = true;
    }
    cv.notify_one();
  }
  // Waits until notified or the monotonic deadline (ns, < 0 = none) passes;
  // returns false on timeout.
  bool wait(int64_t deadline);
};

// The untyped part of every queue: its lock, closed flag and waiters.
struct Core {
  std::mutex mu;
  bool closed = false;
  std::vector<Waiter*> waiters;
  int waitingReceivers = 0;  // receivers blocked in Recv (hand-off only)

  // Called with mu held after any change. Nothing to do (no system call,
  // no lock) while nobody waits: a receiver that is awake finds the element
  // itself.
  void wake() {
    for (Waiter* w : waiters) w->notify();
  }
  void add(Waiter* w) {
    std::lock_guard<std::mutex> g(mu);
    waiters.push_back(w);
  }
  void remove(Waiter* w) {
    std::lock_guard<std::mutex> g(mu);
    auto it = std::find(waiters.begin(), waiters.end(), w);
    if (it != waiters.end()) {
      *it = waiters.back();
      waiters.pop_back();
    }
  }
};

// Waits on one queue until `attempt` (called with the queue's lock held)
// returns true, or the deadline passes. Returns false on timeout.
template <class F>
bool waitOn(Core& c, std::unique_lock<std::mutex>& lk, int64_t deadline, F&& attempt) {
  if (attempt()) return true;
  Waiter w;
  c.waiters.push_back(&w);
  bool ok = false;
  for (;;) {
    lk.unlock();
    bool notTimedOut = w.wait(deadline);
    lk.lock();
    {
      std::lock_guard<std::mutex> g(w.mu);
      w.signaled = false;
    }
    if (attempt()) {
      ok = true;
      break;
    }
    if (!notTimedOut) break;
  }
  auto it = std::find(c.waiters.begin(), c.waiters.end(), &w);
  if (it != c.waiters.end()) {
    *it = c.waiters.back();
    c.waiters.pop_back();
  }
  return ok;
}

}  // namespace chanimpl

enum class RecvStatus { Ok, Closed, Empty };
enum class SendStatus { Sent, Full, Closed };

class Select;

template <class T>
class Chan {
 public:
  Chan() = default;  // nil
  explicit Chan(size_t capacity) : s_(std::make_shared<State>(capacity)) {}

  bool IsNil() const { return !s_; }
  size_t Cap() const { return s_ ? s_->cap : 0; }
  size_t Len() const {
    if (!s_) return 0;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->buf.size();
  }
  bool operator==(const Chan& o) const { return s_ == o.s_; }

  // Waits for room (or, for a hand-off, for a receiver to take it). Returns
  // false, discarding v, when the queue is or becomes closed.
  bool Send(T v) const {
    if (!s_) blockForever();
    State& s = *s_;
    std::unique_lock<std::mutex> lk(s.mu);
    if (s.closed) return false;
    if (s.cap > 0) {
      bool sent = false;
      chanimpl::waitOn(s, lk, -1, [&] {
        if (s.closed) return true;
        if (s.buf.size() < s.cap) {
          s.buf.push_back(std::move(v));
          s.wake();
          sent = true;
          return true;
        }
        return false;
      });
      return sent;
    }
    // hand-off: offer, then wait until taken
    auto offer = std::make_shared<Offer>(std::move(v));
    s.offers.push_back(offer);
    s.wake();
    chanimpl::waitOn(s, lk, -1, [&] { return offer->taken || s.closed; });
    if (!offer->taken) {
      s.offers.erase(std::find(s.offers.begin(), s.offers.end(), offer));
      return false;
    }
    return true;
  }

  // Sends copies of every element of items in order, like Send one by one,
  // but taking the lock once for each run of elements that fits and waking a
  // receiver once per run. Returns the number sent: fewer than items.size()
  // only when the queue is or becomes closed.
  size_t SendBatch(const std::vector<T>& items) const {
    if (items.empty()) return 0;
    if (!s_) blockForever();
    State& s = *s_;
    if (s.cap == 0) {
      size_t n = 0;
      for (const T& v : items) {
        if (!Send(v)) break;
        ++n;
      }
      return n;
    }
    std::unique_lock<std::mutex> lk(s.mu);
    size_t n = 0;
    while (n < items.size()) {
      if (s.closed) break;
      chanimpl::waitOn(s, lk, -1, [&] {
        if (s.closed) return true;
        if (s.buf.size() >= s.cap) return false;
        while (n < items.size() && s.buf.size() < s.cap) s.buf.push_back(items[n++]);
        s.wake();
        return true;
      });
    }
    return n;
  }

  // Non-waiting SendBatch: sends copies of the leading elements that fit and
  // returns how many were sent (0 when the queue is closed).
  size_t TrySendBatch(const std::vector<T>& items) const {
    if (!s_ || items.empty()) return 0;
    State& s = *s_;
    std::lock_guard<std::mutex> g(s.mu);
    size_t n = 0;
    if (s.cap == 0) {
      while (n < items.size()) {
        T v = items[n];
        if (s.trySendLocked(v) != SendStatus::Sent) break;
        ++n;
      }
      return n;
    }
    if (s.closed) return 0;
    while (n < items.size() && s.buf.size() < s.cap) s.buf.push_back(items[n++]);
    if (n > 0) s.wake();
    return n;
  }

  SendStatus TrySend(T v) const {
    if (!s_) return SendStatus::Full;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->trySendLocked(v);
  }

  // Waits for an element; std::nullopt once closed and drained.
  std::optional<T> Recv() const {
    if (!s_) blockForever();
    auto [v, st] = RecvUntil(-1);
    return std::move(v);
  }

  // Waits for at least one element, then moves every queued element (at most
  // max, at least 1) to the end of out under one lock: a consumer takes what
  // has piled up while it worked without a lock round or a wake-up per
  // element. Returns the number moved; 0 once the queue is closed and drained.
  size_t RecvBatch(std::vector<T>& out, size_t max) const {
    if (max == 0) max = 1;
    if (!s_) blockForever();
    State& s = *s_;
    std::unique_lock<std::mutex> lk(s.mu);
    size_t n = 0;
    ++s.waitingReceivers;
    chanimpl::waitOn(s, lk, -1, [&] {
      n = s.tryRecvManyLocked(out, max);
      return n > 0 || s.closed;
    });
    --s.waitingReceivers;
    return n;
  }

  // Non-waiting RecvBatch: moves up to max queued elements to the end of out
  // under one lock. Status Ok when some were moved, else Empty or Closed.
  std::pair<size_t, RecvStatus> TryRecvBatch(std::vector<T>& out, size_t max) const {
    if (!s_) return {0, RecvStatus::Empty};
    std::lock_guard<std::mutex> g(s_->mu);
    size_t n = s_->tryRecvManyLocked(out, max);
    if (n > 0) return {n, RecvStatus::Ok};
    return {0, s_->closed ? RecvStatus::Closed : RecvStatus::Empty};
  }

  // Non-waiting receive.
  std::pair<std::optional<T>, RecvStatus> TryRecv() const {
    if (!s_) return {std::nullopt, RecvStatus::Empty};
    std::lock_guard<std::mutex> g(s_->mu);
    std::optional<T> out;
    RecvStatus st = s_->tryRecvLocked(out);
    return {std::move(out), st};
  }

  // Receive waiting at most d: status Empty on timeout.
  std::pair<std::optional<T>, RecvStatus> RecvFor(Duration d) const {
    return RecvUntil(MonoNow() + std::max<int64_t>(d.ns, 0));
  }
  // Receive until a monotonic deadline (MonoNow() clock); -1 waits for ever.
  std::pair<std::optional<T>, RecvStatus> RecvUntil(int64_t deadline) const {
    if (!s_) {
      if (deadline < 0) blockForever();
      Sleep(Duration(std::max<int64_t>(deadline - MonoNow(), 0)));
      return {std::nullopt, RecvStatus::Empty};
    }
    State& s = *s_;
    std::unique_lock<std::mutex> lk(s.mu);
    std::optional<T> out;
    RecvStatus st = RecvStatus::Empty;
    const bool committed = deadline < 0;
    if (committed) ++s.waitingReceivers;
    chanimpl::waitOn(s, lk, deadline, [&] {
      st = s.tryRecvLocked(out);
      return st != RecvStatus::Empty;
    });
    if (committed) --s.waitingReceivers;
    return {std::move(out), st};
  }

  // Closes the queue; waiting receivers and senders are released.
  void Close() const {
    if (!s_) throw Panic("close of nil channel");
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->closed) throw Panic("close of closed channel");
    s_->closed = true;
    s_->wake();
  }
  // Closes unless already closed; returns whether this call closed it.
  bool CloseOnce() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> g(s_->mu);
    if (s_->closed) return false;
    s_->closed = true;
    s_->wake();
    return true;
  }
  bool IsClosed() const {
    if (!s_) return false;
    std::lock_guard<std::mutex> g(s_->mu);
    return s_->closed;
  }

 private:
  friend class Select;
  struct Offer {
    explicit Offer(T&& x) : v(std::move(x)) {}
    T v;
    bool taken = false;
  };
  struct State : chanimpl::Core {
    explicit State(size_t c) : cap(c) {}
    size_t cap;
    std::deque<T> buf;                       // queued elements (capacity > 0), or hand-offs already committed
    std::deque<std::shared_ptr<Offer>> offers;  // senders waiting on a hand-off

    SendStatus trySendLocked(T& v) {
      if (closed) return SendStatus::Closed;
      if (cap > 0) {
        if (buf.size() >= cap) return SendStatus::Full;
      } else if (waitingReceivers <= int(buf.size())) {
        return SendStatus::Full;
      }
      buf.push_back(std::move(v));
      wake();
      return SendStatus::Sent;
    }
    // Moves up to max queued elements (and waiting hand-offs) to out.
    size_t tryRecvManyLocked(std::vector<T>& out, size_t max) {
      size_t n = 0;
      while (n < max && !buf.empty()) {
        out.push_back(std::move(buf.front()));
        buf.pop_front();
        n++;
      }
      while (n < max && !offers.empty()) {
        auto o = offers.front();
        offers.pop_front();
        out.push_back(std::move(o->v));
        o->taken = true;
        n++;
      }
      if (n > 0) wake();
      return n;
    }
    RecvStatus tryRecvLocked(std::optional<T>& out) {
      if (!buf.empty()) {
        out.emplace(std::move(buf.front()));
        buf.pop_front();
        wake();
        return RecvStatus::Ok;
      }
      if (!offers.empty()) {
        auto o = offers.front();
        offers.pop_front();
        out.emplace(std::move(o->v));
        o->taken = true;
        wake();
        return RecvStatus::Ok;
      }
      return closed ? RecvStatus::Closed : RecvStatus::Empty;
    }
  };

  [[noreturn]] static void blockForever() {
    for (;;) Sleep(Hour);
  }

  std::shared_ptr<State> s_;
};

// Pacing for a task that drains a busy queue in batches: after a batch
// smaller than `full` it naps briefly, so that the next batch piles up while
// it sleeps, instead of waiting as a registered waiter that the next element
// must wake with a system call. A queue that stays empty costs nothing: the
// task that finds it empty waits as usual. Adds at most `nap` of latency.
inline constexpr Duration BatchNap = 250 * Microsecond;
inline void PaceBatch(size_t got, size_t full, Duration nap = BatchNap) {
  if (got > 0 && got < full) Sleep(nap);
}

// The loop of a consumer that takes everything a queue carries in batches:
// what is queued together (up to maxBatch) goes to onBatch at once, and after
// a batch smaller than paceFull the consumer naps (see PaceBatch) so that the
// next batch piles up. Returns once the queue is closed and drained.
template <class T, class OnBatch>
void DrainInBatches(const Chan<T>& ch, size_t maxBatch, size_t paceFull, OnBatch&& onBatch) {
  std::vector<T> batch;
  batch.reserve(maxBatch);
  while (size_t n = ch.RecvBatch(batch, maxBatch)) {
    onBatch(batch);
    batch.clear();
    PaceBatch(n, paceFull);
  }
}

// Waits on several queue operations and runs the callback of the first that
// is ready (ready cases are tried from a random start, like Go's select).
//
//   int i = Select()
//       .Recv(events, [&](std::optional<Event> e) { ... })   // nullopt: closed
//       .Send(out, value, [&](bool sent) { ... })            // false: out was closed
//       .Timeout(5 * Second, [&] { ... })
//       .Wait();
//
// Poll() is the non-waiting form (a select with default): -1 when nothing is ready.
// A Send case on a hand-off fires only when a receiver waits in Recv.
class Select {
 public:
  template <class T, class F>
  Select& Recv(const Chan<T>& ch, F&& fn) {
    auto c = std::make_unique<RecvCase<T>>(ch, std::forward<F>(fn));
    cases_.push_back(std::move(c));
    return *this;
  }
  template <class T, class F>
  Select& Send(const Chan<T>& ch, T v, F&& fn) {
    auto c = std::make_unique<SendCase<T>>(ch, std::move(v), std::forward<F>(fn));
    cases_.push_back(std::move(c));
    return *this;
  }
  template <class F>
  Select& Timeout(Duration d, F&& fn) {
    timeoutIndex_ = int(cases_.size());
    cases_.push_back(nullptr);
    deadline_ = MonoNow() + std::max<int64_t>(d.ns, 0);
    onTimeout_ = std::forward<F>(fn);
    return *this;
  }

  int Wait() { return run(true); }
  int Poll() { return run(false); }

 private:
  struct Case {
    virtual ~Case() = default;
    virtual chanimpl::Core* core() = 0;
    // Tries the operation under the queue's lock; true when it happened.
    virtual bool attempt() = 0;
    virtual void fire() = 0;
  };
  template <class T>
  struct RecvCase : Case {
    template <class F>
    RecvCase(const Chan<T>& c, F&& f) : ch(c), fn(std::forward<F>(f)) {}
    chanimpl::Core* core() override { return ch.s_.get(); }
    bool attempt() override {
      auto* s = ch.s_.get();
      std::lock_guard<std::mutex> g(s->mu);
      return s->tryRecvLocked(val) != RecvStatus::Empty;
    }
    void fire() override { fn(std::move(val)); }
    Chan<T> ch;
    std::function<void(std::optional<T>)> fn;
    std::optional<T> val;
  };
  template <class T>
  struct SendCase : Case {
    template <class F>
    SendCase(const Chan<T>& c, T x, F&& f) : ch(c), v(std::move(x)), fn(std::forward<F>(f)) {}
    chanimpl::Core* core() override { return ch.s_.get(); }
    bool attempt() override {
      auto* s = ch.s_.get();
      std::lock_guard<std::mutex> g(s->mu);
      st = s->trySendLocked(v);
      return st != SendStatus::Full;
    }
    void fire() override { fn(st == SendStatus::Sent); }
    Chan<T> ch;
    T v;
    std::function<void(bool)> fn;
    SendStatus st = SendStatus::Full;
  };

  int tryAll();
  int run(bool block);

  std::vector<std::unique_ptr<Case>> cases_;
  int timeoutIndex_ = -1;
  int64_t deadline_ = -1;
  std::function<void()> onTimeout_;
};

// The loop of a task that counts what arrives on one queue and reports on
// every tick. Elements queued together are taken under one lock and handed to
// onBatch at once (and a busy queue is paced, see PaceBatch). Runs until one
// of the queues is closed; returns true when that was the element queue,
// false for the ticks.
template <class T, class OnTick, class OnBatch>
bool CountBatchesBetweenTicks(const Chan<Time>& ticks, const Chan<T>& elems, OnTick&& onTick, OnBatch&& onBatch) {
  constexpr size_t kMaxBatch = 1024;
  std::vector<T> batch;
  for (;;) {
    bool ticksClosed = false, elemsClosed = false;
    Select()
        .Recv(ticks,
              [&](std::optional<Time> t) {
                if (!t)
                  ticksClosed = true;
                else
                  onTick(*t);
              })
        .Recv(elems,
              [&](std::optional<T> e) {
                if (!e) {
                  elemsClosed = true;
                  return;
                }
                batch.clear();
                batch.push_back(std::move(*e));
                if (elems.TryRecvBatch(batch, kMaxBatch).second == RecvStatus::Closed) elemsClosed = true;
                onBatch(batch);
                PaceBatch(batch.size(), kMaxBatch);
              })
        .Wait();
    if (elemsClosed) return true;
    if (ticksClosed) return false;
  }
}

// CountBatchesBetweenTicks with onElem called for each element.
template <class T, class OnTick, class OnElem>
bool CountBetweenTicks(const Chan<Time>& ticks, const Chan<T>& elems, OnTick&& onTick, OnElem&& onElem) {
  return CountBatchesBetweenTicks(ticks, elems, std::forward<OnTick>(onTick), [&](std::vector<T>& batch) {
    for (T& x : batch) onElem(x);
  });
}

// A signal that can be raised any number of times and is observed as a closed
// queue (Done) by any number of waiters.
class Signal {
 public:
  Signal() : ch_(0) {}
  void Raise() const { ch_.CloseOnce(); }
  bool Raised() const { return ch_.IsClosed(); }
  const Chan<Unit>& Done() const { return ch_; }
  void Wait() const { ch_.Recv(); }
  // False when d passed without the signal.
  bool WaitFor(Duration d) const { return ch_.RecvFor(d).second == RecvStatus::Closed; }

 private:
  Chan<Unit> ch_;
};

}  // namespace qm::base
