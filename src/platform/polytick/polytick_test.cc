#include "polytick/polytick.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qm::polytick {
namespace {

using base::Chan;
using base::Duration;
using base::Millisecond;
using base::RecvStatus;
using base::Second;
using base::Time;

// Polls pred for at most 5 s.
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    base::Sleep(10 * Millisecond);
  }
  return pred();
}

// A ticker fed by hand. The source is a hand-off, so Tick returns once the
// ticker has taken the tick, that is after every earlier tick was distributed.
struct ManualTicker {
  Chan<Time> source{0};
  std::shared_ptr<Ticker> t = internal::NewFromSource(source);

  void Tick(int64_t ns) { ASSERT_TRUE(source.Send(Time(ns))); }
  ~ManualTicker() {
    t->Stop();
    source.CloseOnce();
  }
};

// Receives the next element or reports the queue state without waiting.
std::pair<std::optional<Time>, RecvStatus> peek(const Chan<Time>& c) { return c.TryRecv(); }

TEST(Ticker, FreshTickerDetailsAndText) {
  ManualTicker m;
  EXPECT_EQ(m.t->DroppedDetails(), (std::map<std::string, int64_t>{{"ticker", 0}}));
  EXPECT_EQ(m.t->String(), "polytick.ticker{subscribers:{}, stopChClosed:false, finishChClosed:false, dropped:0}");
}

TEST(Ticker, SlowSubscriberDropsAndFindsTheLatestTick) {
  ManualTicker m;
  auto slow = m.t->Subscribe("slow");
  auto idle = m.t->Subscribe("idle");  // never asks for its queue: gets nothing, drops nothing
  Chan<Time> c = slow->C();
  m.Tick(1000);
  m.Tick(2000);
  m.Tick(3000);
  ASSERT_TRUE(eventually([&] { return m.t->DroppedDetails()["ticker"] == 2; }));
  auto d = m.t->DroppedDetails();
  EXPECT_EQ(d["slow"], 2);
  EXPECT_EQ(d["idle"], 0);
  auto [v, st] = peek(c);
  ASSERT_EQ(st, RecvStatus::Ok);
  EXPECT_EQ(v->ns, 3000);
  EXPECT_EQ(peek(c).second, RecvStatus::Empty);
  EXPECT_EQ(peek(idle->C()).second, RecvStatus::Empty);
  EXPECT_EQ(m.t->String(),
            "polytick.ticker{subscribers:{idle(chClosed:false),slow(chClosed:false)}, stopChClosed:false, "
            "finishChClosed:false, dropped:2}");
  // A subscriber that keeps up drops nothing more.
  m.Tick(4000);
  ASSERT_TRUE(eventually([&] { return c.Len() == 1; }));
  EXPECT_EQ(c.Recv()->ns, 4000);
  m.Tick(5000);
  ASSERT_TRUE(eventually([&] { return c.Len() == 1; }));
  EXPECT_EQ(c.Recv()->ns, 5000);
  EXPECT_EQ(m.t->DroppedDetails()["slow"], 2);
  slow->Unsubscribe();
  idle->Unsubscribe();
}

TEST(Ticker, TickerEntryWinsOverSubscriberNamedTicker) {
  ManualTicker m;
  auto s = m.t->Subscribe("ticker");
  Chan<Time> c = s->C();
  m.Tick(1);
  m.Tick(2);
  ASSERT_TRUE(eventually([&] { return c.Len() == 1 && m.t->DroppedDetails()["ticker"] == 1; }));
  auto other = m.t->Subscribe("other");  // not started: does not change the total
  EXPECT_EQ(m.t->DroppedDetails(), (std::map<std::string, int64_t>{{"other", 0}, {"ticker", 1}}));
  s->Unsubscribe();
  other->Unsubscribe();
}

TEST(Ticker, ReplacementClosesOldQueueAndCarriesDroppedCount) {
  ManualTicker m;
  auto first = m.t->Subscribe("task");
  Chan<Time> c1 = first->C();
  m.Tick(10);
  m.Tick(20);
  ASSERT_TRUE(eventually([&] { return m.t->DroppedDetails()["task"] == 1; }));

  auto second = m.t->Subscribe("task");
  // The old queue still delivers its tick, then reports closed: the old task leaves its loop.
  EXPECT_EQ(c1.Recv()->ns, 20);
  EXPECT_FALSE(c1.Recv().has_value());
  EXPECT_EQ(m.t->DroppedDetails()["task"], 1);

  // The old task's late Unsubscribe leaves the new subscriber in place.
  first->Unsubscribe();
  first->Unsubscribe();
  EXPECT_EQ(m.t->DroppedDetails().count("task"), 1u);
  Chan<Time> c2 = second->C();
  m.Tick(30);
  ASSERT_TRUE(eventually([&] { return c2.Len() == 1; }));
  EXPECT_EQ(c2.Recv()->ns, 30);

  // Stop: FinishCh waits for the new subscriber only.
  m.t->Stop();
  EXPECT_FALSE(m.t->FinishCh().Raised());
  second->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().Raised());
}

TEST(Ticker, ReplacingAClosedSubscriberKeepsTheNewOneRegistered) {
  // The old subscriber's queue is already closed (dry), so the replacement does
  // not mark it as gone; its own Unsubscribe must still not remove the new one.
  ManualTicker m;
  auto dry = m.t->DrySubscribe("name");
  auto live = m.t->Subscribe("name");
  dry->Unsubscribe();
  EXPECT_EQ(m.t->DroppedDetails().count("name"), 1u);
  m.t->Stop();
  EXPECT_FALSE(m.t->FinishCh().Raised());
  live->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().Raised());
}

TEST(Ticker, DrySubscriptionHoldsFinishBack) {
  ManualTicker m;
  auto dry = m.t->DrySubscribe("dry");
  EXPECT_EQ(peek(dry->C()).second, RecvStatus::Closed);
  EXPECT_EQ(dry->Name(), "dry");
  m.Tick(1);
  m.t->Stop();
  EXPECT_FALSE(m.t->FinishCh().WaitFor(20 * Millisecond));
  EXPECT_EQ(m.t->String(),
            "polytick.ticker{subscribers:{dry(chClosed:true)}, stopChClosed:true, finishChClosed:false, dropped:0}");
  dry->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().WaitFor(5 * Second));
  EXPECT_EQ(m.t->String(),
            "polytick.ticker{subscribers:{}, stopChClosed:true, finishChClosed:true, dropped:0}");
}

TEST(Ticker, StopClosesQueuesAndFinishesAfterLastUnsubscribe) {
  ManualTicker m;
  auto a = m.t->Subscribe("a");
  auto b = m.t->Subscribe("b");  // never started: its queue is closed too
  Chan<Time> ca = a->C();
  m.t->Stop();
  // Each periodic task sees its queue closed.
  EXPECT_FALSE(ca.Recv().has_value());
  EXPECT_FALSE(b->C().Recv().has_value());
  EXPECT_FALSE(m.t->FinishCh().Raised());
  std::string before = m.t->String();
  m.t->Stop();  // a second Stop changes nothing
  EXPECT_EQ(m.t->String(), before);
  a->Unsubscribe();
  EXPECT_FALSE(m.t->FinishCh().Raised());
  b->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().Raised());
  b->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().Raised());
}

TEST(Ticker, StopWithoutSubscribersFinishesAtOnceAndLaterSubscribersAreClosed) {
  ManualTicker m;
  m.t->Stop();
  EXPECT_TRUE(m.t->FinishCh().Raised());
  auto late = m.t->Subscribe("late");
  EXPECT_EQ(peek(late->C()).second, RecvStatus::Closed);
  late->Unsubscribe();
  EXPECT_TRUE(m.t->FinishCh().Raised());
}

TEST(Ticker, ClosedSourceClosesEveryQueue) {
  ManualTicker m;
  auto s = m.t->Subscribe("s");
  Chan<Time> c = s->C();
  m.source.Close();
  EXPECT_FALSE(c.Recv().has_value());
  s->Unsubscribe();
}

// The last owner of a ticker nobody stopped ends its task and waits for it,
// wherever the task waits: for the aligned first tick, for the next period,
// or for a source that never sends. Before, the task kept the ticker alive.
TEST(Ticker, LastOwnerStopsAndJoinsTheTask) {
  const Duration hour = 3600 * Second;
  const std::vector<std::pair<const char*, std::function<std::shared_ptr<Ticker>()>>> cases{
      {"aligned", [&] { return New(hour, Duration(0)); }},
      {"unaligned", [&] { return New(hour, Duration(-1)); }},
      {"source", [] { return internal::NewFromSource(Chan<Time>(0)); }},
  };
  for (const auto& [name, make] : cases) {
    std::weak_ptr<Ticker> weak;
    {
      std::shared_ptr<Ticker> t = make();
      weak = t;
      t->Subscribe("s")->Unsubscribe();
    }
    EXPECT_TRUE(weak.expired()) << name;
  }
}

TEST(Ticker, NonPositivePeriodIsRejected) {
  EXPECT_THROW(New(Duration(0), Second), base::Panic);
  EXPECT_THROW(New(-Second, Duration(-1)), base::Panic);
}

// The first tick falls on the requested phase of the period, and later ticks
// keep it. Bounds are half a period wide so that a loaded machine passes.
TEST(Ticker, FirstTickIsAlignedToWholePeriods) {
  struct Case {
    Duration period, offset, phase;
  } cases[] = {
      {Second, 250 * Millisecond, 250 * Millisecond},
      {500 * Millisecond, 500 * Millisecond, Duration(0)},  // offset = period: whole periods
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.period.String() + " " + tc.offset.String());
    Time created = base::Now();
    auto t = New(tc.period, tc.offset);
    auto s = t->Subscribe("s");
    Chan<Time> c = s->C();
    std::vector<Time> ticks;
    for (int i = 0; i < 2; ++i) {
      auto [v, st] = c.RecvFor(5 * tc.period);
      ASSERT_EQ(st, RecvStatus::Ok);
      ticks.push_back(*v);
    }
    EXPECT_GE(ticks[0], created);
    EXPECT_LE(ticks[0].Sub(created), tc.period + tc.period / 2);
    for (Time tick : ticks) {
      int64_t phase = (tick.ns - tc.phase.ns) % tc.period.ns;
      EXPECT_GE(phase, 0);
      EXPECT_LT(phase, tc.period.ns / 2) << tick.ns;
    }
    t->Stop();
    EXPECT_FALSE(c.RecvFor(5 * Second).first.has_value());
    s->Unsubscribe();
    EXPECT_TRUE(t->FinishCh().Raised());
  }
}

TEST(Ticker, StopDuringAlignmentNeverTicks) {
  Duration period = 10 * Second;
  // An offset half a period ahead of now: the alignment pause is about 5 s.
  int64_t now = base::Now().ns;
  Duration offset((now % period.ns + period.ns / 2) % period.ns);
  auto t = New(period, offset);
  auto s = t->Subscribe("s");
  Chan<Time> c = s->C();
  base::Sleep(20 * Millisecond);
  t->Stop();
  auto [v, st] = c.RecvFor(20 * Second);
  EXPECT_EQ(st, RecvStatus::Closed);
  EXPECT_FALSE(v.has_value());
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Raised());
}

TEST(Ticker, RealTimerReplacesUntakenTicks) {
  auto t = New(10 * Millisecond, Duration(-1));
  auto s = t->Subscribe("s");
  Chan<Time> c = s->C();
  Time start = base::Now();
  ASSERT_TRUE(eventually([&] { return t->DroppedDetails()["s"] >= 2; }));
  t->Stop();
  // Exactly one tick waits, the latest, then the queue reports closed.
  auto first = c.Recv();
  ASSERT_TRUE(first.has_value());
  EXPECT_GT(*first, start);
  EXPECT_FALSE(c.Recv().has_value());
  auto d = t->DroppedDetails();
  EXPECT_EQ(d["s"], d["ticker"]);
  s->Unsubscribe();
  EXPECT_TRUE(t->FinishCh().Raised());
}

// Subscribers come, go and replace one another while the ticker runs fast;
// after Stop every task leaves and FinishCh is raised.
TEST(Ticker, ConcurrentSubscribersAndStop) {
  auto t = New(Millisecond, Duration(-1));
  std::atomic<int> ticks{0};
  std::vector<std::thread> ts;
  for (int w = 0; w < 6; ++w) {
    ts.emplace_back([&, w] {
      std::string name = "task" + std::to_string(w % 3);  // pairs share a name
      for (int round = 0; round < 200; ++round) {
        auto s = t->Subscribe(name);
        Chan<Time> c = s->C();
        bool closed = false;
        for (int k = 0; k < 3 && !closed; ++k) {
          auto [v, st] = c.RecvFor(2 * Millisecond);
          if (st == RecvStatus::Ok) ticks.fetch_add(1);
          closed = st == RecvStatus::Closed;
        }
        (void)t->DroppedDetails();
        s->Unsubscribe();
        if (closed && t->FinishCh().Raised()) break;
      }
    });
  }
  base::Sleep(100 * Millisecond);
  t->Stop();
  for (auto& th : ts) th.join();
  EXPECT_TRUE(t->FinishCh().WaitFor(5 * Second));
  EXPECT_GT(ticks.load(), 0);
  EXPECT_EQ(t->DroppedDetails().size(), 1u);
}

}  // namespace
}  // namespace qm::polytick
