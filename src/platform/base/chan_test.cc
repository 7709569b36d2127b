#include "base/chan.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <vector>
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
  Sleep(20 * Millisecond);
  EXPECT_FALSE(sent.load());
  EXPECT_EQ(ch.Recv(), 7);
  t.join();
  EXPECT_TRUE(sent.load());
  // a waiting receiver makes TrySend succeed
  std::optional<int> got;
  std::thread r([&] { got = ch.Recv(); });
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

TEST(Chan, RecvBatchTakesWhatIsQueuedWaitsAndEndsAtClose) {
  Chan<int> ch(8);
  std::vector<int> got;
  for (int i = 1; i <= 5; i++) ASSERT_TRUE(ch.Send(i));
  EXPECT_EQ(ch.RecvBatch(got, 3), 3u);  // at most max
  EXPECT_EQ(ch.RecvBatch(got, 0), 1u);  // max 0 takes one
  EXPECT_EQ(ch.RecvBatch(got, 100), 1u);
  EXPECT_EQ(got, (std::vector<int>{1, 2, 3, 4, 5}));
  // an empty queue: waits until a sender arrives
  std::thread t([&] {
    Sleep(20 * Millisecond);
    ch.Send(6);
  });
  got.clear();
  EXPECT_EQ(ch.RecvBatch(got, 100), 1u);
  t.join();
  EXPECT_EQ(got, std::vector<int>{6});
  // closed: the rest first, then 0 (also for a receiver already waiting)
  ch.Send(7);
  ch.Close();
  EXPECT_EQ(ch.RecvBatch(got, 100), 1u);
  EXPECT_EQ(ch.RecvBatch(got, 100), 0u);
  Chan<int> idle(4);
  size_t n = 99;
  std::thread w([&] { n = idle.RecvBatch(got, 10); });
  Sleep(10 * Millisecond);
  idle.Close();
  w.join();
  EXPECT_EQ(n, 0u);
  // hand-off senders are released by a batch receive
  Chan<int> h(0);
  std::thread s1([&] { h.Send(1); });
  std::thread s2([&] { h.Send(2); });
  std::vector<int> hs;
  while (hs.size() < 2) h.RecvBatch(hs, 10);
  s1.join();
  s2.join();
  std::sort(hs.begin(), hs.end());
  EXPECT_EQ(hs, (std::vector<int>{1, 2}));
  // a batch receiver counts as a waiting receiver for TrySend on a hand-off
  std::vector<int> one;
  std::thread r([&] { h.RecvBatch(one, 4); });
  for (int i = 0; i < 1000 && h.TrySend(3) != SendStatus::Sent; ++i) Sleep(Millisecond);
  r.join();
  EXPECT_EQ(one, std::vector<int>{3});
}

// Batch sends keep order, wait for room like Send, stop at close, and the
// non-waiting forms take only what fits or what is queued.
TEST(Chan, BatchSendAndNonWaitingBatchReceive) {
  std::vector<int> ten;
  for (int i = 0; i < 10; i++) ten.push_back(i);
  // more than the capacity: the sender waits for a (slow) receiver
  Chan<int> ch(3);
  std::vector<int> got;
  std::thread r([&] {
    while (got.size() < 10) {
      Sleep(2 * Millisecond);
      ch.RecvBatch(got, 2);
    }
  });
  EXPECT_EQ(ch.SendBatch(ten), 10u);
  r.join();
  EXPECT_EQ(got, ten);
  // the non-waiting forms
  EXPECT_EQ(ch.TrySendBatch(ten), 3u) << "only what fits";
  EXPECT_EQ(ch.TrySendBatch(ten), 0u);
  got.clear();
  EXPECT_EQ(ch.TryRecvBatch(got, 2), std::make_pair(size_t(2), RecvStatus::Ok));
  EXPECT_EQ(ch.TryRecvBatch(got, 9), std::make_pair(size_t(1), RecvStatus::Ok));
  EXPECT_EQ(ch.TryRecvBatch(got, 9), std::make_pair(size_t(0), RecvStatus::Empty));
  EXPECT_EQ(got, (std::vector<int>{0, 1, 2}));
  // closed while a batch sender waits for room: it returns what it sent
  Chan<int> full(2);
  size_t sent = 99;
  std::thread s([&] { sent = full.SendBatch(ten); });
  Sleep(20 * Millisecond);
  full.Close();
  s.join();
  EXPECT_EQ(sent, 2u);
  EXPECT_EQ(full.SendBatch(ten), 0u);
  EXPECT_EQ(full.TrySendBatch(ten), 0u);
  got.clear();
  EXPECT_EQ(full.TryRecvBatch(got, 9).first, 2u);
  EXPECT_EQ(full.TryRecvBatch(got, 9), std::make_pair(size_t(0), RecvStatus::Closed));
  // a hand-off: TrySendBatch needs waiting receivers, SendBatch waits for them
  Chan<int> h(0);
  EXPECT_EQ(h.TrySendBatch(ten), 0u);
  std::vector<int> hs;
  std::thread hr([&] {
    while (hs.size() < 3) h.RecvBatch(hs, 1);
  });
  EXPECT_EQ(h.SendBatch({7, 8, 9}), 3u);
  hr.join();
  EXPECT_EQ(hs, (std::vector<int>{7, 8, 9}));
}

// Producers faster than the consumer, a consumer faster than the producers,
// and a Select receiver on the same queue: every element arrives exactly
// once and each producer's elements keep their order.
TEST(Chan, ConcurrentSendersAndReceiversLoseNothing) {
  for (bool slowConsumer : {false, true}) {
    SCOPED_TRACE(slowConsumer);
    constexpr int kProducers = 2, kEach = 20000;
    Chan<int> ch(16);
    std::vector<std::thread> producers;
    for (int p = 0; p < kProducers; p++)
      producers.emplace_back([&, p] {
        for (int i = 0; i < kEach; i++) ch.Send(p * kEach + i);
      });
    std::vector<int> a, b;
    std::thread selector([&] {
      for (;;) {
        bool closed = false;
        Select().Recv(ch, [&](std::optional<int> v) { v ? b.push_back(*v) : void(closed = true); }).Wait();
        if (closed) return;
      }
    });
    std::thread closer([&] {
      for (auto& t : producers) t.join();
      ch.Close();
    });
    std::vector<int> batch;
    for (;;) {
      batch.clear();
      if (ch.RecvBatch(batch, 64) == 0) break;
      a.insert(a.end(), batch.begin(), batch.end());
      if (slowConsumer) std::this_thread::sleep_for(std::chrono::microseconds(50));
    }
    closer.join();
    selector.join();
    std::vector<int> last(kProducers, -1);
    for (const auto* v : {&a, &b}) {
      std::fill(last.begin(), last.end(), -1);
      for (int x : *v) {
        EXPECT_GT(x, last[x / kEach]);
        last[x / kEach] = x;
      }
    }
    std::vector<int> all(a);
    all.insert(all.end(), b.begin(), b.end());
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(kProducers * kEach));
    for (int i = 0; i < kProducers * kEach; i++) ASSERT_EQ(all[i], i);
  }
}

TEST(Select, PicksReadyCaseTimeoutAndPoll) {
  Chan<int> a(1), b(1);
  Chan<int> nil;
  int got = 0;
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
  s.Raise();
  s.Raise();
  for (auto& t : ts) t.join();
  EXPECT_EQ(woke, 4);
  EXPECT_TRUE(s.Raised());
}

// Every element reaches the consumer once and in order, batches never exceed
// their bound, and the loop ends only after the closed queue is drained.
TEST(DrainInBatches, DeliversEverythingInOrderInBoundedBatches) {
  Chan<int> ch(64);
  std::vector<int> got;
  size_t largest = 0;
  std::thread consumer([&] {
    DrainInBatches(ch, 8, 8, [&](std::vector<int>& batch) {
      largest = std::max(largest, batch.size());
      got.insert(got.end(), batch.begin(), batch.end());
    });
  });
  for (int i = 0; i < 200; i++) ch.Send(i);
  ch.Close();
  consumer.join();
  ASSERT_EQ(got.size(), 200u);
  for (int i = 0; i < 200; i++) ASSERT_EQ(got[size_t(i)], i);
  EXPECT_LE(largest, 8u);
}

}  // namespace
}  // namespace qm::base

namespace qm::base {
namespace {

// Every element is counted before the tick that follows it, and the loop
// tells which queue ended it.
TEST(CountBetweenTicks, CountsPerTickAndReportsWhichQueueClosed) {
  for (bool elemsCloseFirst : {true, false}) {
    Chan<Time> ticks(1);
    Chan<int> elems(64);
    std::mutex mu;
    std::vector<int> perTick;
    std::atomic<int> counted{0}, total{0};
    bool result = !elemsCloseFirst;
    std::thread loop([&] {
      result = CountBetweenTicks(
          ticks, elems,
          [&](Time) {
            std::lock_guard g(mu);
            perTick.push_back(counted.exchange(0));
          },
          [&](int v) {
            counted += v;
            total += v;
          });
    });
    auto waitTotal = [&](int want) {
      for (int i = 0; i < 5000 && total.load() < want; i++) Sleep(Millisecond);
    };
    auto waitTicks = [&](size_t want) {
      for (int i = 0; i < 5000; i++) {
        {
          std::lock_guard g(mu);
          if (perTick.size() == want) return;
        }
        Sleep(Millisecond);
      }
    };
    for (int i = 0; i < 10; i++) elems.Send(1);
    waitTotal(10);
    ticks.Send(Now());
    waitTicks(1);
    for (int i = 0; i < 3; i++) elems.Send(2);
    waitTotal(16);
    ticks.Send(Now());
    waitTicks(2);
    if (elemsCloseFirst)
      elems.Close();
    else
      ticks.Close();
    loop.join();
    EXPECT_EQ(perTick, (std::vector<int>{10, 6}));
    EXPECT_EQ(result, elemsCloseFirst);
  }
}

}  // namespace
}  // namespace qm::base
