// The per-second loop of the metrics engine as the agent runs it: events go
// through the event path, ticks come from a queue of the test.
#include <gtest/gtest.h>

#include <map>
#include <thread>

#include "agent/eventpath.h"
#include "dbstatus/dbstatus.h"
#include "queryagent/fakeevent_test.h"

namespace qm::agent {
namespace {

using queryagent::testing::FakeEvent;

const base::Time t0 = base::Time::Unix(1700000000, 0);
const base::Duration ms{1'000'000};

std::map<std::string, double> values(const telemetry::Sample& s) {
  std::map<std::string, double> v;
  for (const auto& [name, p] : s.Points) v[name] = p.Value;
  return v;
}

query::QueryEventPtr event() {
  auto e = std::make_shared<FakeEvent>();
  e->action = "query";
  e->id = 1;
  e->duration = ms;
  return e;
}

// The loop on an event path of its own, on a thread of its own, without
// minute ticks; the thread is joined when the loop is over.
struct Loop {
  explicit Loop(const queryagent::Settings& s) {
    path.SetEngine(std::make_unique<queryagent::Engine>(s, queryagent::QueryTagChan(), nullptr, nullptr, t0));
    thread = std::jthread([this, s] {
      RunMetricsTicks(path, out, tick, {}, s, nullptr);
      ended.Raise();
    });
  }
  ~Loop() {
    tick.CloseOnce();
    path.End();
  }
  EventPath path;
  telemetry::SampleChan out{4};
  base::Chan<base::Time> tick{1};
  base::Signal ended;
  std::jthread thread;  // last: joined before the queues go
};

// Every tick sends the sample of what was put since the last one and stamps
// the liveness checkpoint; the end of the events ends the loop.
TEST(MetricsTicks, EachTickSendsItsSecondAndTheEndOfEventsEndsTheLoop) {
  queryagent::SetTaggingDisabled(false);
  Loop l(queryagent::Settings{});
  for (int i = 0; i < 3; ++i) l.path.Put(event());
  l.tick.Send(t0.Add(base::Second));
  auto sample = l.out.RecvFor(5 * base::Second).first;
  ASSERT_TRUE(sample);
  EXPECT_EQ(values(*sample)["host.totals.queries.tput"], 3);
  // The loop stamps the checkpoint once the sample is handed over: wait for it.
  bool alive = false;
  for (int i = 0; i < 500 && !(alive = dbstatus::IsAlive()); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  EXPECT_TRUE(alive) << "checkpoint stamped after the sample";
  l.path.Put(event());
  l.tick.Send(t0.Add(2 * base::Second));
  sample = l.out.RecvFor(5 * base::Second).first;
  ASSERT_TRUE(sample);
  EXPECT_EQ(values(*sample)["host.totals.queries.tput"], 1) << "only the second's events";
  l.path.End();
  EXPECT_TRUE(l.ended.WaitFor(5 * base::Second));
}

// The events end, or the ticks end first (shutdown), between two ticks: what
// was counted since the last tick leaves at once, stamped with the second in
// progress, as the one last sample.
TEST(MetricsTicks, ThePartialSecondLeavesWhenEventsOrTicksEnd) {
  for (bool ticksEndFirst : {false, true}) {
    SCOPED_TRACE(ticksEndFirst ? "ticks end first" : "events end first");
    const uint32_t before = uint32_t(base::Now().Unix());
    Loop l(queryagent::Settings{});
    for (int i = 0; i < 3; ++i) l.path.Put(event());
    if (ticksEndFirst)
      l.tick.Close();
    else
      l.path.End();
    auto sample = l.out.RecvFor(5 * base::Second).first;
    ASSERT_TRUE(sample);
    EXPECT_EQ(values(*sample)["host.totals.queries.tput"], 3);
    EXPECT_GT(sample->Timestamp, before);
    EXPECT_TRUE(l.ended.WaitFor(5 * base::Second));
    EXPECT_FALSE(l.out.TryRecv().first) << "one sample";
  }
}

// In dry-run the loop keeps serving ticks after the events ended and returns
// after the sample of a tick carrying the zero time.
TEST(MetricsTicks, DryRunOutlivesTheEventsUntilAZeroTick) {
  queryagent::Settings s;
  s.dryRun = true;
  Loop l(s);
  l.path.End();
  l.tick.Send(t0);
  ASSERT_TRUE(l.out.RecvFor(5 * base::Second).first) << "a sample without traffic";
  EXPECT_FALSE(l.ended.WaitFor(base::Millisecond * 50));
  l.tick.Send(base::Time());
  ASSERT_TRUE(l.out.RecvFor(5 * base::Second).first);
  EXPECT_TRUE(l.ended.WaitFor(5 * base::Second));
}

}  // namespace
}  // namespace qm::agent
