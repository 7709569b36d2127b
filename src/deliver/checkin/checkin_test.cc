// The check-in table, task states, the schedule and the sender against the
// HTTPS stand-in.
#include "checkin/checkin.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <nlohmann/json.hpp>

#include "apiclient/testing/standin.h"
#include "apiclient/ts.h"
#include "base/error.h"
#include "log/log.h"
#include "netsetup/netsetup.h"
#include "log/capture_test.h"

namespace qm::checkin {
namespace {

using nlohmann::json;

using Lines = log::testing::CapturedLines;

// Looks a task up in a fresh Snapshot, so it sees what Update stored and not what a handle
// remembers. A name missing from the table gives "".
std::string status(const std::string& name) {
  for (const auto& t : Snapshot().Tasks)
    if (t.Name == name) return t.Status;
  return "";
}

// Exit quality depends on the status stored just before: unseen and healthy tasks end as
// "ExitedOK", warnings as "ExitedWarn", the rest as plain "Exited". Feeding in "ExitedOK" or
// "ExitedWarn" gives the same text back, so a second exit does not change the result.
TEST(Update, ExitedIsRefinedFromTheStoredStatus) {
  internal::Reset();
  struct Case {
    const char* before;  // nullptr: never seen
    const char* stored;
  } cases[] = {{nullptr, "ExitedOK"}, {"Started", "ExitedOK"}, {"OK", "ExitedOK"},    {"ExitedOK", "ExitedOK"},
               {"Warn", "ExitedWarn"}, {"ExitedWarn", "ExitedWarn"}, {"Error", "Exited"}, {"Timeout", "Exited"},
               {"Unfinished", "Exited"}};
  int i = 0;
  for (const auto& c : cases) {
    // A fresh name per row keeps the status left by one case from refining the next.
    std::string name = "task" + std::to_string(i++);
    if (c.before) Update(name, c.before, "");
    EXPECT_EQ(Update(name, "Exited", "ref"), c.stored) << (c.before ? c.before : "unseen");
    EXPECT_EQ(status(name), c.stored);
  }
  // Statuses other than "Exited" come back as given.
  EXPECT_EQ(Update("x", "Warn", "why"), "Warn");
}

// The text after the last blank counts, so two blanks in "gcc 12 abc" still give "abc". A blank at
// index 0 is treated like no blank at all.
TEST(Setup, ShaOfBuildVersion) {
  EXPECT_EQ(ShaOf("go1.21.3 3f2a9c1"), "3f2a9c1");
  EXPECT_EQ(ShaOf("gcc 12 abc"), "abc");
  EXPECT_EQ(ShaOf("nospaces"), "");
  EXPECT_EQ(ShaOf(" leading"), "");
  EXPECT_EQ(ShaOf(""), "");
}

TEST(Schedule, SecondOfTheMinuteFromTokenAndHost) {
  // Golden values from python3 hashlib: seed = md5(b"tok-123:42")[4:8] big-endian;
  // next = m + md5(pack(">I", m + seed))[:4] % 60 with m the minute rounded up.
  EXPECT_EQ(ScheduleSeed("tok-123", 42), 626145203u);
  // 1700000030 rounds up to the minute 1700000040, and the hash adds 43 seconds, giving
  // 1700000083. The next line starts on that minute already and must not move to the following
  // one.
  EXPECT_EQ(NextCheckin(1700000030, 626145203u), 1700000083u);
  EXPECT_EQ(NextCheckin(1700000040, 626145203u), 1700000083u);  // already on the minute
  // Two agents with the same token and host agree; another host differs in seed.
  EXPECT_EQ(ScheduleSeed("tok-123", 42), ScheduleSeed("tok-123", 42));
  EXPECT_NE(ScheduleSeed("tok-123", 43), ScheduleSeed("tok-123", 42));
  // Steps of 7 seconds over 600 seconds reach every second of the minute. Rounding up adds at most
  // 59 and the hash offset at most 59, so the result is at most t + 118.
  for (uint32_t t = 1700000000; t < 1700000600; t += 7) {
    uint32_t n = NextCheckin(t, 99);
    EXPECT_GE(n, t);
    EXPECT_LT(n, t + 120);
  }
}

TEST(State, LifecycleAndCallbacks) {
  internal::Reset();
  // A zero timeout starts no watcher, so the callback sequence below comes from this thread alone.
  auto st = StartWithTimeout("SampleMetrics", base::Duration(0));
  EXPECT_EQ(st->Name(), "SampleMetrics");
  EXPECT_EQ(st->Get(), "Started");
  std::vector<std::string> seen;
  // "Started" was stored before this subscription and is not replayed, which is why the expected
  // list begins with "Warn".
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  st->Warn("slow");
  st->Ok();
  st->Error("broken");
  st->CondOk(true);
  st->CondOk(false);
  st->Unfinished("creds");
  // Leaving "Unfinished" for "OK" matters to the last entry: exiting straight from "Unfinished"
  // would be refined to "Exited" instead of "ExitedOK".
  st->Ok();
  st->Exit();
  EXPECT_EQ(seen, (std::vector<std::string>{"Warn", "OK", "Error", "OK", "Warn", "Unfinished", "OK", "ExitedOK"}));
  try {
    st->Ok();
    FAIL() << "a change after Exit must be fatal";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "checkin OK for exited SampleMetrics");
  }
}

// The guard's destructor calls Exit while the Panic is in flight, before the catch block runs.
// Exit then reports "Error" first, and that stored status turns the following exit into plain
// "Exited".
TEST(State, ExitWhileAFatalErrorUnwinds) {
  internal::Reset();
  auto st = StartWithTimeout("T", base::Duration(0));
  std::vector<std::string> seen;
  st->Subscribe([&](const std::string& s) { seen.push_back(s); });
  struct ExitOnUnwind {
    StatePtr s;
    ~ExitOnUnwind() { s->Exit(); }
  };
  try {
    ExitOnUnwind g{st};
    throw base::Panic("boom");
  } catch (const base::Panic&) {
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"Error", "Exited"}));
}

TEST(State, TimeoutWatcher) {
  internal::Reset();
  auto st = StartWithTimeout("Slow", 200 * base::Millisecond);
  std::vector<std::string> seen;
  // The callback also runs on the watcher's thread, so seen needs a lock.
  std::mutex mu;
  st->Subscribe([&](const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    seen.push_back(s);
  });
  // Polls for up to 100 x 20 ms = 2 s, ten times the timeout, and stops as soon as the status
  // appears.
  for (int i = 0; i < 100 && status("Slow") != "Timeout"; ++i) base::Sleep(20 * base::Millisecond);
  EXPECT_EQ(status("Slow"), "Timeout");
  // "Timeout" is not final: the task can still report and recover.
  st->Ok();
  EXPECT_EQ(status("Slow"), "OK");
  st->Exit();
  std::lock_guard<std::mutex> g(mu);
  // At least three, not exactly three: a slow run may time out again between Ok and Exit.
  ASSERT_GE(seen.size(), 3u);
  EXPECT_EQ(seen[0], "Timeout");  // once per episode
  EXPECT_EQ(seen[1], "OK");
}

// The watcher belongs to the handle: letting the handle go while the watcher
// waits out a long timeout ends the watcher and waits for it, whether or not
// the task exited first. Before, the watcher kept the handle alive.
TEST(State, WatcherEndsWithItsHandle) {
  internal::Reset();
  for (bool exitFirst : {false, true}) {
    // Observes the handle without owning it; a StatePtr here would itself keep the handle alive.
    std::weak_ptr<State> weak;
    {
      // With an hour's timeout, the test can only finish promptly if releasing the handle wakes
      // the watcher.
      StatePtr st = StartWithTimeout("Long", 3600 * base::Second);
      weak = st;
      if (exitFirst) st->Exit();
    }
    EXPECT_TRUE(weak.expired()) << "exited first: " << exitFirst;
  }
}

class SendTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Ok());
    // The CA path is in the environment before NetSetup runs and before the client exists.
    setenv("SSL_CERT_FILE", standin_.CA().c_str(), 1);
    ASSERT_FALSE(netsetup::NetSetup("", false, false));
    internal::Reset();
    // The logger is given the address of lines_, so TearDown must detach it before the fixture is
    // destroyed.
    log::SetOutput(&lines_);
    api_ = std::make_shared<apiclient::Client>("tok", standin_.URL());
  }
  void TearDown() override {
    log::SetOutput(nullptr);
    unsetenv("SSL_CERT_FILE");
  }
  apiclient::testing::Standin standin_;
  Lines lines_;
  std::shared_ptr<apiclient::Client> api_;
};

TEST_F(SendTest, SendPostsEveryTaskAndLogsTheOutcome) {
  // Qualified because ::testing::Test has a private member called Setup that would hide the
  // namespace function.
  checkin::Setup("qm-docdb-query", "1.9.124", "gcc-12 abc123", api_);
  Update("SampleMetrics", "OK", "");
  Update("TrackSamplesDigests", "Warn", "slow");
  Send(42);
  auto reqs = standin_.WaitRequests(1);
  // ASSERT rather than EXPECT, since reqs[0] is read next.
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/42/agents/qm-docdb-query/checkin");
  json b = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(b["pid"], int64_t(getpid()));
  EXPECT_EQ(b["version"], "1.9.124");
  EXPECT_EQ(b["sha"], "abc123");
  ASSERT_EQ(b["tasks"].size(), 2u);
  EXPECT_EQ(b["tasks"][0]["name"], "SampleMetrics");
  EXPECT_EQ(b["tasks"][1]["status"], "Warn");
  EXPECT_EQ(b["tasks"][1]["event"], "slow");
  EXPECT_TRUE(lines_.has("[INFO]") && lines_.has("checkin OK"));

  standin_.SetMode("404");
  Send(42);
  EXPECT_TRUE(lines_.has("checkin failed with http status 404 404 Not Found"));
  standin_.SetMode("200");
}

TEST_F(SendTest, SendLoopSendsAtFirstTickThenOnSchedule) {
  checkin::Setup("ag", "1", "", api_);
  // With capacity 0, a Send completes only when the loop takes the tick.
  base::Chan<base::Time> ticks(0);
  base::Signal done;
  std::thread loop([&] {
    SendLoop("tok", 7, ticks);
    done.Raise();
  });
  uint32_t now = apiclient::Ts::Now();
  ticks.Send(base::Time::Unix(now, 0));
  EXPECT_EQ(standin_.WaitRequests(1).size(), 1u);
  // The schedule counts from the second stored by the send itself, which may be later than now.
  uint32_t next = NextCheckin(Snapshot().Ts, ScheduleSeed("tok", 7));
  ticks.Send(base::Time::Unix(next - 1, 0));
  // The loop can accept this second tick only after finishing the first, so the request count
  // below is not read too early.
  ticks.Send(base::Time::Unix(next - 1, 0));  // the previous tick has been handled
  EXPECT_EQ(standin_.Requests().size(), 1u);
  ticks.Send(base::Time::Unix(next, 0));
  EXPECT_EQ(standin_.WaitRequests(2).size(), 2u);
  // Closing the channel is what lets SendLoop return and done be raised.
  ticks.Close();
  EXPECT_TRUE(done.WaitFor(5 * base::Second));
  loop.join();
}

// Setup is not called: client, host and texts all arrive as arguments. The startup message is
// built from name and version, the shutdown message is passed through, and each event gets its own
// 32-character uuid.
TEST_F(SendTest, StartupAndShutdownEvents) {
  SendStartupEvent(api_.get(), 9, "qm-docdb-query", "1.9.124");
  SendShutdownEvent(api_.get(), 9, "received signal terminated");
  auto reqs = standin_.WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  json a = json::parse(reqs[0]["body"].get<std::string>()), b = json::parse(reqs[1]["body"].get<std::string>());
  EXPECT_EQ(reqs[0]["path"], "/api/v2/events");
  EXPECT_EQ(a["type"], "Agent Startup");
  EXPECT_EQ(a["level"], "info");
  EXPECT_EQ(a["host"], 9);
  EXPECT_EQ(a["message"], "qm-docdb-query starting version 1.9.124");
  EXPECT_EQ(a["uuid"].get<std::string>().size(), 32u);
  EXPECT_EQ(b["type"], "Agent Shutdown");
  EXPECT_EQ(b["message"], "received signal terminated");
  EXPECT_NE(a["uuid"], b["uuid"]);
  EXPECT_TRUE(lines_.has("sent agent startup event to API"));
  EXPECT_TRUE(lines_.has("sending shutdown event"));
}

}  // namespace
}  // namespace qm::checkin
