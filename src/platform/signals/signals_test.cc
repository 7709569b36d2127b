#include "signals/signals.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/chan.h"
#include "base/task.h"
#include "base/time.h"

namespace qm::signals {
namespace {

TEST(Signals, Names) {
  EXPECT_EQ(SignalName(SIGHUP), "hangup");
  EXPECT_EQ(SignalName(SIGINT), "interrupt");
  EXPECT_EQ(SignalName(SIGTERM), "terminated");
}

// Before the handler is installed a signal has its default action, even
// though it is blocked in every thread.
TEST(SignalsDeathTest, BeforeTheHandlerTheDefaultActionEndsTheProcess) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  for (int sig : {SIGHUP, SIGINT, SIGTERM}) {
    EXPECT_EXIT(
        {
          BlockStandardSignals();
          ::kill(::getpid(), sig);
          base::Sleep(5 * base::Second);
          ::_exit(0);
        },
        ::testing::KilledBySignal(sig), "");
  }
}

TEST(SignalsDeathTest, SigpipeIsIgnored) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        int fds[2];
        if (pipe(fds) != 0) ::_exit(2);
        ::close(fds[0]);
        ssize_t n = ::write(fds[1], "x", 1);
        ::_exit(n < 0 && errno == EPIPE ? 7 : 3);
      },
      ::testing::ExitedWithCode(7), "");
}

TEST(SignalsDeathTest, InstallingTwiceStopsTheProgram) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        BlockStandardSignals();
        base::StartDetached([] { HandleStandardSignals([](int) {}); });
        base::Sleep(200 * base::Millisecond);
        base::RunGuarded([] { HandleStandardSignals([](int) {}); });
      },
      ::testing::ExitedWithCode(125), "HandleStandardSignals called twice");
}

// The whole life of the handler in one process (it is installed once):
// SelfInterrupt before installation, real signals and self-interrupts
// through the queue, a full queue.
TEST(Signals, QueueCarriesSignalsAndSelfInterrupts) {
  BlockStandardSignals();
  EXPECT_FALSE(SelfInterrupt());  // no handler yet: no effect

  base::Chan<int> got(8);
  base::Chan<base::Unit> release(0);
  base::StartDetached([got, release] {  // the handler never returns
    HandleStandardSignals([got, release](int sig) {
      got.Send(sig);
      release.Recv();  // the action holds on until the test lets it go
    });
  });
  // wait until the queue exists
  bool ok = false;
  for (int i = 0; i < 200 && !ok; i++) {
    ok = SelfInterrupt();
    if (!ok) base::Sleep(10 * base::Millisecond);
  }
  ASSERT_TRUE(ok);
  auto [first, st] = got.RecvFor(5 * base::Second);
  ASSERT_TRUE(first.has_value());
  EXPECT_EQ(*first, SIGINT);
  // the action is busy: the queue takes one signal, then is full
  EXPECT_TRUE(SelfInterrupt());
  EXPECT_FALSE(SelfInterrupt());
  // a real signal while the queue is full is dropped, not fatal
  ::kill(::getpid(), SIGTERM);
  base::Sleep(100 * base::Millisecond);
  release.Send({});
  auto [second, st2] = got.RecvFor(5 * base::Second);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(*second, SIGINT);
  release.Send({});
  // a real signal now reaches the action
  ::kill(::getpid(), SIGHUP);
  auto [third, st3] = got.RecvFor(5 * base::Second);
  ASSERT_TRUE(third.has_value());
  EXPECT_EQ(*third, SIGHUP);
  release.Send({});
  // nothing else was queued
  auto [none, st4] = got.RecvFor(200 * base::Millisecond);
  EXPECT_FALSE(none.has_value());
}

}  // namespace
}  // namespace qm::signals
