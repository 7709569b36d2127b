/*
 * Tests the queue, the select builder, timers and the signal with real threads. Where one thread
 * should be blocked before another acts, a short sleep or a retry loop gives it time. Plain
 * variables written by a thread are read after its join; flags and counters shared while threads
 * run are atomic.
 */
#include "base/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "base/timer.h"

namespace qm::base {
namespace {

TEST(Chan, ClosedQueueDeliversRemainingThenReportsClosed) {
  Chan<int> ch(3);
  EXPECT_TRUE(ch.Send(1));
  EXPECT_EQ(ch.TrySend(2), SendStatus::Sent);
  EXPECT_EQ(ch.TrySend(3), SendStatus::Sent);
  EXPECT_EQ(ch.TrySend(4), SendStatus::Full);
  ch.Close();
  // Closing refuses new values but leaves the three buffered ones to be received; the end shows
  // once they are gone.
  EXPECT_FALSE(ch.Send(5));
  EXPECT_EQ(ch.TrySend(5), SendStatus::Closed);
  EXPECT_EQ(ch.Recv(), 1);
  EXPECT_EQ(ch.TryRecv().first, 2);
  EXPECT_EQ(ch.Recv(), 3);
  EXPECT_EQ(ch.Recv(), std::nullopt);
  EXPECT_EQ(ch.TryRecv().second, RecvStatus::Closed);
  EXPECT_THROW(ch.Close(), Panic);
  EXPECT_FALSE(ch.CloseOnce());
}

TEST(Chan, HandOffCompletesOnlyWhenTaken) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), SendStatus::Full);  // nobody waits
  std::atomic<bool> sent{false};
  std::thread t([&] {
    ch.Send(7);
    sent = true;
  });
  // With capacity 0, Send returns after a receiver has taken the value, so a flag set this early
  // would mean it did not wait.
  Sleep(20 * Millisecond);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
  // a waiting receiver makes TrySend succeed
  std::optional<int> got;
  std::thread r([&] { got = ch.Recv(); });
  // The receiver may not be waiting yet, so a refused TrySend is retried 1 ms later.
  for (int i = 0; i < 1000 && ch.TrySend(9) != SendStatus::Sent; ++i) Sleep(Millisecond);
  r.join();
  EXPECT_EQ(got, 9);
  // closing releases a waiting receiver
  std::thread r2([&] { got = ch.Recv(); });
  Sleep(10 * Millisecond);
  ch.Close();
  r2.join();
  EXPECT_EQ(got, std::nullopt);
}

TEST(Select, PicksReadyCaseTimeoutAndPoll) {
  Chan<int> a(1), b(1);
  Chan<int> nil;
  int got = 0;
  // Neither an empty queue nor a default-built one is ready, and Poll reports that as -1 instead
  // of blocking.
  EXPECT_EQ(Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Recv(nil, [](auto) {}).Poll(), -1);
  b.Send(5);
  int i = Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Recv(b, [&](std::optional<int> v) { got = *v; }).Wait();
  EXPECT_EQ(i, 1);
  EXPECT_EQ(got, 5);
  bool timedOut = false;
  i = Select().Recv(a, [](auto) {}).Timeout(10 * Millisecond, [&] { timedOut = true; }).Wait();
  EXPECT_EQ(i, 1);
  EXPECT_TRUE(timedOut);
  // a send case fires when there is room
  bool sent = false;
  i = Select().Send(a, 3, [&](bool ok) { sent = ok; }).Wait();
  EXPECT_EQ(i, 0);
  EXPECT_TRUE(sent);
  EXPECT_EQ(a.Recv(), 3);
  // a send case on a closed queue fires, and says that nothing was sent
  Chan<int> closed(1);
  closed.Close();
  sent = true;
  EXPECT_EQ(Select().Send(closed, 1, [&](bool ok) { sent = ok; }).Wait(), 0);
  EXPECT_FALSE(sent);
  // a receiver blocked in Select wakes on a later send
  std::thread t([&] {
    Sleep(10 * Millisecond);
    a.Send(11);
  });
  Select().Recv(a, [&](std::optional<int> v) { got = *v; }).Wait();
  t.join();
  EXPECT_EQ(got, 11);
}

TEST(Timer, AfterTimerAndTickerDeliver) {
  auto c = After(5 * Millisecond);
  EXPECT_TRUE(c.Recv().has_value());
  Timer t(Hour);
  EXPECT_TRUE(t.Stop());
  EXPECT_FALSE(t.Stop());
  // A stopped timer leaves its queue open but without a value, so the wait ends as Empty, not
  // Closed.
  EXPECT_EQ(t.C().RecvFor(20 * Millisecond).second, RecvStatus::Empty);
  Ticker tk(2 * Millisecond);
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(tk.C().Recv().has_value());
  tk.Stop();
}

TEST(Signal, RaisedManyTimesReleasesAllWaiters) {
  Signal s;
  EXPECT_FALSE(s.WaitFor(Millisecond));
  std::atomic<int> woke{0};
  std::vector<std::thread> ts;
  for (int i = 0; i < 4; ++i) ts.emplace_back([&] { s.Wait(); ++woke; });
  // Some threads may reach Wait after this, so the signal has to stay raised.
  s.Raise();
  s.Raise();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Raised());
}

}  // namespace
}  // namespace qm::base
