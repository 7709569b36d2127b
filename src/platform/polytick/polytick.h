// A periodic clock shared by many named subscribers.
//
// Every subscriber has its own one-slot tick queue: a tick it has not taken
// yet is replaced by the next one and counted as dropped, so a slow subscriber
// never delays the others and never finds a backlog. Stop closes every tick
// queue (which tells every periodic task to end); FinishCh is raised once the
// ticker is stopped and the last subscriber has unsubscribed.
//
//   auto oneSec = polytick::New(base::Second, base::Second);  // whole seconds
//   auto sub = oneSec->Subscribe("SampleMetrics");
//   while (auto t = sub->C().Recv()) { ... }                  // until Stop
//   sub->Unsubscribe();
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "base/chan.h"
#include "base/time.h"

namespace qm::polytick {

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started (ticks go only to started subscribers) and
  // returns its tick queue; the queue is closed when the subscriber must end.
  virtual base::Chan<base::Time> C() = 0;
  virtual std::string Name() const = 0;
  // Leaves the ticker; safe to call more than once.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Registers name, replacing (and closing) an earlier subscriber of that name;
  // the dropped count of the name carries over.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // A subscriber without ticks (its queue is closed from the start) that still
  // holds FinishCh back until it unsubscribes.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  // Stops the ticker; every tick queue is closed soon after. Idempotent.
  virtual void Stop() = 0;
  // Raised once the ticker is stopped and no subscriber is left.
  virtual base::Signal FinishCh() = 0;
  // Dropped ticks per current subscriber plus "ticker" with the total.
  virtual std::map<std::string, int64_t> DroppedDetails() = 0;
  virtual std::string String() = 0;
};

// Creates a ticker with the period. With offset >= 0 the first tick is
// aligned so that it falls offset after a whole multiple of period on the
// wall clock (period = offset = 1s: on whole seconds) and comes at once after
// that pause; with a negative offset the first tick comes one period after
// creation. A period of 0 or less is a broken invariant (throws base::Panic).
std::shared_ptr<Ticker> New(base::Duration period, base::Duration offset);

namespace internal {
// A ticker driven by the times sent on source instead of a periodic timer
// (for tests that need exact tick counts). Ticks are distributed as they
// arrive; the ticker behaves as after closing of source when source closes.
std::shared_ptr<Ticker> NewFromSource(base::Chan<base::Time> source);
}  // namespace internal

}  // namespace qm::polytick
