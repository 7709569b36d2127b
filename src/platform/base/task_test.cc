#include "base/task.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <vector>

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

// A task that waits in a Select for an input that never comes ends when its
// owner goes: the stop request raises its StopSignal. A signal made from a
// token already stopped is raised at once.
TEST(StopSignal, EndsAWaitForInputWhenTheOwnerGoes) {
  Chan<int> input(0);
  Signal waiting;
  std::atomic<bool> stopped{false};
  {
    std::jthread t = Start([&](std::stop_token st) {
      StopSignal stop(st);
      waiting.Raise();
      bool got = false;
      Select()
          .Recv(input, [&](std::optional<int>) { got = true; })
          .Recv(stop.Done(), [](std::optional<Unit>) {})
          .Wait();
      stopped = !got && stop.Raised();
    });
    ASSERT_TRUE(waiting.WaitFor(5 * Second));
  }
  EXPECT_TRUE(stopped.load());

  std::stop_source src;
  src.request_stop();
  EXPECT_TRUE(StopSignal(src.get_token()).Raised());
  EXPECT_FALSE(StopSignal(std::stop_token()).WaitFor(Millisecond)) << "a token without a source never stops";
}

// Join returns once every task has ended, including one added from another
// thread and one that only a stop request ends (RequestStop reaches it); the
// group's end joins a task added after Join.
TEST(TaskGroup, StopReachesEveryTaskAndJoinWaitsForAll) {
  std::mutex mu;
  std::vector<int> ended;
  auto note = [&](int i) {
    std::lock_guard<std::mutex> g(mu);
    ended.push_back(i);
  };
  Chan<int> gate(0);
  {
    TaskGroup g;
    // Task 0 lets task 1 end only after it; task 2 waits for a stop request.
    g.Add(Start([&](std::stop_token) {
      note(0);
      gate.Close();
    }));
    g.Add(Start([&](std::stop_token) {
      gate.Recv();
      note(1);
    }));
    std::thread adder([&] {
      g.Add(Start([&](std::stop_token st) {
        StopSignal(st).Done().Recv();
        note(2);
      }));
    });
    adder.join();
    g.RequestStop();
    g.Join();
    // Tasks 0 and 1 end in that order; task 2 may end before either.
    std::vector<int> seen = ended;
    std::erase(seen, 2);
    EXPECT_EQ(seen, (std::vector<int>{0, 1}));
    EXPECT_EQ(ended.size(), 3u) << "Join returned before every task ended";
    g.Add(Start([&](std::stop_token) { note(3); }));
  }
  ASSERT_EQ(ended.size(), 4u);
  EXPECT_EQ(ended.back(), 3) << "the group's end joined the late task";
}

}  // namespace
}  // namespace qm::base
