#include "queryagent/fanout.h"

#include <gtest/gtest.h>

#include "base/task.h"
#include "queryagent/fakeevent_test.h"

namespace qm::queryagent {
namespace {

query::QueryEventPtr eventWithId(uint64_t id) {
  auto e = std::make_shared<testing::FakeEvent>();
  e->id = id;
  return e;
}

// Output 0 receives every event in order even when it is slower than the
// producer; output 1 (dropping) loses what does not fit and never holds the
// producer back; closing the input closes both outputs.
TEST(FanOut, BlockingOutputGetsEverythingDroppingOutputDropsWhenFull) {
  query::QueryEventChan in(4);
  auto outs = FanOut(in, 2, 1, 1);
  ASSERT_EQ(outs.size(), 2u);
  const int n = 50;
  base::Go([in] {
    for (int i = 0; i < n; ++i) in.Send(eventWithId(uint64_t(i)));
    in.Close();
  });
  // Nobody reads output 1: the fan-out must still deliver all of output 0.
  for (int i = 0; i < n; ++i) {
    auto ev = outs[0].Recv();
    ASSERT_TRUE(ev) << i;
    EXPECT_EQ((*ev)->QueryID(), uint64_t(i));
  }
  EXPECT_FALSE(outs[0].Recv()) << "output 0 closed after the input";
  int got1 = 0;
  while (outs[1].Recv()) ++got1;
  EXPECT_EQ(got1, 2) << "output 1 holds its capacity, the rest was dropped";
}

TEST(FanOut, TwoBlockingOutputsBothGetEveryEvent) {
  query::QueryEventChan in(8);
  auto outs = FanOut(in, 1, 2, 0);
  const int n = 100;
  base::Go([in] {
    for (int i = 0; i < n; ++i) in.Send(eventWithId(uint64_t(i)));
    in.Close();
  });
  std::atomic<int> got1{0};
  base::Signal done1;
  base::Go([&] {
    while (outs[1].Recv()) ++got1;
    done1.Raise();
  });
  int got0 = 0;
  while (outs[0].Recv()) ++got0;
  done1.Wait();
  EXPECT_EQ(got0, n);
  EXPECT_EQ(got1.load(), n);
}

}  // namespace
}  // namespace qm::queryagent
