#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>

#include "base/chan.h"

namespace qm::base {
namespace {

// A started task runs until its owner asks it to stop; the owner's join
// returns once it has ended, and a thread that goes out of scope is stopped
// and joined rather than left running.
TEST(Start, TheOwnerStopsAndJoinsItsTask) {
  std::atomic<int> rounds{0};
  std::atomic<bool> ended{false};
  Signal running;
  {
    std::jthread t = Start([&](std::stop_token st) {
      running.Raise();
      for (int i = 0; i < 10000 && !st.stop_requested(); ++i) {
        ++rounds;
        Sleep(Millisecond);
      }
      ended = true;
    });
    ASSERT_TRUE(running.WaitFor(5 * Second));
    EXPECT_FALSE(ended.load());
  }
  EXPECT_TRUE(ended.load()) << "joined when its owner went";
  EXPECT_LT(rounds.load(), 10000) << "ended by the stop request, not by its bound";
}

}  // namespace
}  // namespace qm::base
