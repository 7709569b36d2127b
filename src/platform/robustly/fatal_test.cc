/*
 * Checks the exit status and the standard error of processes that end through the fatal exits or
 * an escaped exception. Each ending runs inside EXPECT_EXIT, in a child process, so log levels and
 * outputs set there don't leak into other tests.
 */
#include "robustly/fatal.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>

#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::robustly {
namespace {

using ::testing::ExitedWithCode;
using ::testing::HasSubstr;
using ::testing::Not;

class FatalExitDeathTest : public ::testing::Test {
 protected:
  // The threadsafe style starts the test binary afresh for the child instead of only forking,
  // which matters because these exits start threads of their own.
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalExitDeathTest, FatalLineAlwaysCarriesThePid) {
  // The pattern is anchored at both ends, so this one line must be all that the child writes.
  EXPECT_EXIT(Fatalf(3, "api-token flag required."), ExitedWithCode(3),
              "^[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9:]{8} \\[FATAL\\] pid\\[[0-9]+\\] api-token flag required\\.\n$");
  EXPECT_EXIT(Fatalln(4, "bad proxy:", base::Error("no such host")), ExitedWithCode(4),
              "\\[FATAL\\] pid\\[[0-9]+\\] bad proxy: no such host\n$");
  // At WARN the logger's own lines drop the pid, the fatal exits keep it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::WARN);
        Fatalf(9, "pcap-helper %q invalid: %s", "/x", "missing");
      },
      ExitedWithCode(9), "\\[FATAL\\] pid\\[[0-9]+\\] pcap-helper \"/x\" invalid: missing");
}

TEST_F(FatalExitDeathTest, DisabledLevelWritesNothingButStillExits) {
  // logFatal returns early at this level, but the exit call follows it in Fatalln and doesn't
  // depend on it.
  EXPECT_EXIT(
      {
        log::SetLevel(log::DISABLED);
        Fatalln(7, "failed to get config from the API:", "timeout");
      },
      ExitedWithCode(7), Not(HasSubstr("FATAL")));
}

TEST_F(FatalExitDeathTest, SourceLevelReportsTheCaller) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::SOURCE);
        Fatalf(3, "here");
      },
      ExitedWithCode(3), " fatal_test\\.cc:[0-9]+: \\[FATAL\\] pid\\[[0-9]+\\] here");
}

// A log writer that never returns must not keep the process alive.
TEST_F(FatalExitDeathTest, BlockedLogWriterCannotPreventTheExit) {
  struct Stuck : log::Output {
    void WriteLine(std::string_view) override { base::Signal().Wait(); }
  };
  // Fatalln hangs in the write and never reaches its own exit. The guard started before the write
  // ends the process with the same code, so this test takes about 5 s.
  EXPECT_EXIT(
      {
        static Stuck stuck;
        log::SetOutput(&stuck);
        Fatalln(9, "need to run as root / elevated admin");
      },
      ExitedWithCode(9), "");
}

TEST_F(FatalExitDeathTest, PanicInTheMainFlowEndsWithStatus125) {
  EXPECT_EXIT(CatchPanic([] { throw base::Panic("broken invariant"); }), ExitedWithCode(125),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: broken invariant \t");
  // A standard exception is reported with its type in front, whereas the base::Panic above shows
  // only its text.
  EXPECT_EXIT(CatchPanic([] { throw std::out_of_range("index 9"); }), ExitedWithCode(125),
              "PANIC: std::out_of_range: index 9");
}

TEST_F(FatalExitDeathTest, PanicInAPlainTaskEndsWithStatus125) {
  // The handler must be installed before the task throws. The sleep keeps the child's main flow
  // busy well past the exit, so status 125 can only come from the task.
  EXPECT_EXIT(
      {
        InstallPanicHandler();
        std::jthread t = base::Start([](std::stop_token) { throw std::runtime_error("lost"); });
        base::Sleep(30 * base::Second);
      },
      ExitedWithCode(125), "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: std::runtime_error: lost");
}

TEST(CatchPanic, ReturnsWhenTheMainFlowDoes) {
  bool ran = false;
  CatchPanic([&] { ran = true; });
  EXPECT_TRUE(ran);
}

}  // namespace
}  // namespace qm::robustly
