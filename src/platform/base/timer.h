// Timers that deliver on queues, like Go's time.After, time.Timer and time.Ticker.
// One service thread fires every timer of the process.
#pragma once

#include <memory>

#include "base/chan.h"
#include "base/time.h"

namespace qm::base {

namespace timerimpl {
struct Entry;
}

// Delivers the current time on C() once, after d.
class Timer {
 public:
  explicit Timer(Duration d);
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  const Chan<Time>& C() const { return ch_; }
  // Prevents the timer from firing; false when it had already fired or stopped.
  bool Stop();
  // Re-arms the timer for d from now; false when it had already fired or stopped.
  bool Reset(Duration d);

 private:
  Chan<Time> ch_;
  std::shared_ptr<timerimpl::Entry> e_;
};

// Delivers the time on C() every period; a tick the receiver has not taken is
// dropped (the queue holds one).
class Ticker {
 public:
  explicit Ticker(Duration period);
  ~Ticker();
  Ticker(const Ticker&) = delete;
  Ticker& operator=(const Ticker&) = delete;

  const Chan<Time>& C() const { return ch_; }
  void Stop();
  void Reset(Duration period);

 private:
  Chan<Time> ch_;
  std::shared_ptr<timerimpl::Entry> e_;
};

// A queue that receives the time once, after d.
Chan<Time> After(Duration d);

}  // namespace qm::base
