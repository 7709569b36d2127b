#include "robustly/robustly.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "log/log.h"
#include "log/capture_test.h"

namespace qm::robustly {
namespace {

using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kStart = base::Time::Unix(1700000000, 0);

// Runs a task that fails once per entry of gaps (seconds of simulated time
// before each failure) and then returns; returns what Run returns.
int runSchedule(const std::vector<double>& gaps, const RunOptions* opts) {
  base::Time now = kStart;
  size_t calls = 0;
  auto task = [&] {
    if (calls == gaps.size()) return;
    now = now.Add(base::Duration(int64_t(gaps[calls++] * 1e9)));
    throw base::Panic("task failed");
  };
  return internal::RunWithClock(task, opts, [&] { return now; });
}

std::vector<double> repeat(int n, double gap) { return std::vector<double>(n, gap); }
std::vector<double> concat(std::initializer_list<std::vector<double>> parts) {
  std::vector<double> out;
  for (auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

RunOptions agentOptions(double rate = 1.0) {
  RunOptions o;
  o.RateLimit = rate;
  o.Timeout = 5 * base::Second;
  o.Logger = [](const std::string&) {};
  return o;
}

TEST(Run, ReturnsAtOnceWhenTheTaskSucceeds) {
  int runs = 0;
  RunOptions o = agentOptions();
  EXPECT_EQ(robustly::Run([&] { ++runs; }, &o), 0);
  EXPECT_EQ(runs, 1);
}

// Schedules the process survives: Run returns the number of errors.
TEST(Run, SurvivingSchedules) {
  RunOptions rate1 = agentOptions(1.0), rate4 = agentOptions(4.0);
  struct Case {
    const char* name;
    std::vector<double> gaps;
    const RunOptions* opts;
  } cases[] = {
      // An average of exactly 1 is not above a limit of 1: restarted for ever.
      {"once a second", repeat(200, 1.0), &rate1},
      // 4 per second is not above a limit of 4.
      {"at the limit", repeat(100, 0.25), &rate4},
      // Just above the limit, back below within the grace period, then above
      // again for 4 s: the second excess gets its own grace period.
      {"excess, recovery, excess", concat({repeat(10, 1.0), {0.5, 2.0, 2.0}, repeat(9, 0.5)}), &rate1},
      // Failures at the same instant do not change the average.
      {"no time passes", concat({repeat(10, 0.25), repeat(500, 0.0)}), &rate1},
      // Without options: limit 1 per second.
      {"defaults once a second", repeat(50, 1.0), nullptr},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(runSchedule(tc.gaps, tc.opts), int(tc.gaps.size()));
  }
}

// Schedules that end the process with status 2.
TEST(RunDeathTest, GivesUpWhenTheRateStaysAboveTheLimit) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  RunOptions rate1 = agentOptions(1.0), rate39 = agentOptions(3.9), zero;
  struct Case {
    const char* name;
    std::vector<double> gaps;
    const RunOptions* opts;
    const char* message;
  } cases[] = {
      // Above the limit from the 11th failure (2.75 s); 5 s later is the 31st.
      {"every 0.25 s", repeat(100, 0.25), &rate1, "giving up after 31 errors at 4\\.00/sec since 2023-11-1"},
      // As above, but the second excess lasts 5 s.
      {"second excess too long", concat({repeat(10, 1.0), {0.5, 2.0, 2.0}, repeat(12, 0.5)}), &rate1,
       "giving up after 24 errors at 1\\.99/sec"},
      {"just above the limit", repeat(100, 0.25), &rate39, "giving up after 31 errors at 4\\.00/sec"},
      // Without options, or with zero values: limit 1, timeout 1 s (15th failure at 3.75 s).
      {"defaults", repeat(100, 0.25), nullptr, "giving up after 15 errors at 4\\.00/sec"},
      {"zero options", repeat(100, 0.25), &zero, "giving up after 15 errors at 4\\.00/sec"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EXIT(runSchedule(tc.gaps, tc.opts), ::testing::ExitedWithCode(2), tc.message);
  }
}

TEST(Run, LogsEveryCaughtErrorWithItsStack) {
  std::vector<std::string> lines;
  RunOptions o = agentOptions();
  o.PrintStack = true;
  o.Logger = [&](const std::string& s) { lines.push_back(s); };
  int calls = 0;
  int errors = robustly::Run(
      [&] {
        switch (calls++) {
          case 0:
            throw base::Panic("broken invariant");
          case 1:
            throw std::runtime_error("bad input");
          case 2:
            throw 42;
        }
      },
      &o);
  EXPECT_EQ(errors, 3);
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_THAT(lines[0], StartsWith("[robustly] broken invariant\n"));
  EXPECT_THAT(lines[1], StartsWith("[robustly] std::runtime_error: bad input\n"));
  EXPECT_THAT(lines[2], StartsWith("[robustly] unknown exception\n"));
  for (auto& l : lines) EXPECT_GT(l.size(), l.find('\n') + 1) << "no stack in " << l;

  o.PrintStack = false;
  lines.clear();
  calls = 0;
  EXPECT_EQ(robustly::Run([&] { if (calls++ < 2) throw base::Panic("x"); }, &o), 2);
  EXPECT_TRUE(lines.empty());
}

using Capture = log::testing::CapturedLines;

TEST(StartRobust, RestartsWithTheProcessOptions) {
  // The agent's defaults: limit 1/s, timeout 5 s, stacks as WARN lines.
  RunOptions def = Options();
  EXPECT_EQ(def.RateLimit, 1.0);
  EXPECT_EQ(def.Timeout, 5 * base::Second);
  EXPECT_EQ(def.RetryDelay, base::Duration(0));
  EXPECT_TRUE(def.PrintStack);
  ASSERT_TRUE(def.Logger);
  Capture cap;
  log::SetOutput(&cap);
  def.Logger("[robustly] oops\nstack\n");
  log::SetOutput(nullptr);
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_THAT(cap.lines[0], HasSubstr("[WARN] pid["));
  EXPECT_THAT(cap.lines[0], HasSubstr("[robustly] oops\nstack\n"));

  std::mutex mu;
  std::vector<std::string> logged;
  RunOptions o = def;
  o.Logger = [&](const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    logged.push_back(s);
  };
  SetOptions(o);
  base::Signal done;
  int calls = 0;
  std::jthread task = StartRobust([&] {
    if (++calls < 3) throw base::Panic("not yet");
    done.Raise();
  });
  ASSERT_TRUE(done.WaitFor(10 * base::Second));
  task.join();
  SetOptions(def);
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(calls, 3);
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_THAT(logged[1], StartsWith("[robustly] not yet\n"));
}

}  // namespace
}  // namespace qm::robustly
