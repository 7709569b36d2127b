// Stress tests of the queues, selects and signals every task relies on.
// Run them under ThreadSanitizer as well (-DQM_SANITIZE=thread).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace qm::base {
namespace {

// Bounded wait for a condition set by other threads (at most 10 s).
bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 1000; ++i) {
    if (pred()) return true;
    Sleep(10 * Millisecond);
  }
  return pred();
}

// Each producer sends its own increasing values through one of the sending
// forms; each consumer takes values through one of the receiving forms until
// the queue is closed. Every value arrives exactly once and every consumer
// sees the values of one producer in increasing order.
TEST(ChanStress, ManyProducersManyConsumers) {
  constexpr int kProducers = 4, kConsumers = 4, kPerProducer = 3000;
  for (size_t cap : {size_t(0), size_t(1), size_t(16)}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    Chan<int> ch(cap);
    std::vector<std::vector<int>> got(kConsumers);
    std::vector<std::thread> consumers, producers;
    for (int c = 0; c < kConsumers; ++c) {
      consumers.emplace_back([&, c] {
        for (int i = 0; i < 10 * kProducers * kPerProducer; ++i) {  // bounded
          std::optional<int> v;
          bool closed = false;
          switch ((c + i) % (cap == 0 ? 2 : 4)) {
            case 0:  // plain receive (the only form a Select send on a hand-off can meet)
              v = ch.Recv();
              closed = !v;
              break;
            case 1:  // select with a timeout
              Select()
                  .Recv(ch, [&](std::optional<int> x) { v = x, closed = !x; })
                  .Timeout(Millisecond, [] {})
                  .Wait();
              break;
            case 2: {
              auto [x, st] = ch.RecvFor(Millisecond);
              v = x, closed = st == RecvStatus::Closed;
              break;
            }
            case 3: {
              auto [x, st] = ch.TryRecv();
              v = x, closed = st == RecvStatus::Closed;
              if (st == RecvStatus::Empty) std::this_thread::yield();
              break;
            }
          }
          if (v) got[c].push_back(*v);
          if (closed) return;
        }
        ADD_FAILURE() << "consumer did not see the close";
      });
    }
    std::atomic<int> sendFailures{0};
    for (int p = 0; p < kProducers; ++p) {
      producers.emplace_back([&, p] {
        for (int i = 0; i < kPerProducer; ++i) {
          int v = p * kPerProducer + i;
          switch ((p + i) % 3) {
            case 0:
              if (!ch.Send(v)) sendFailures++;
              break;
            case 1: {  // non-waiting send, retried
              int tries = 0;
              SendStatus st;
              while ((st = ch.TrySend(v)) == SendStatus::Full && ++tries < 10000000) std::this_thread::yield();
              if (st != SendStatus::Sent) sendFailures++;
              break;
            }
            case 2: {  // select send with a timeout, retried
              bool sent = false;
              for (int tries = 0; !sent && tries < 100000; ++tries)
                Select().Send(ch, v, [&](bool ok) { sent = ok; }).Timeout(Millisecond, [] {}).Wait();
              if (!sent) sendFailures++;
              break;
            }
          }
        }
      });
    }
    for (auto& t : producers) t.join();
    ch.Close();
    for (auto& t : consumers) t.join();
    EXPECT_EQ(sendFailures.load(), 0);
    std::vector<int> all;
    for (auto& g : got) {
      std::vector<int> last(kProducers, -1);
      for (int v : g) {
        int p = v / kPerProducer;
        EXPECT_GT(v, last[p]) << "out of order";
        last[p] = v;
      }
      all.insert(all.end(), g.begin(), g.end());
    }
    std::sort(all.begin(), all.end());
    ASSERT_EQ(all.size(), size_t(kProducers * kPerProducer));
    for (int i = 0; i < kProducers * kPerProducer; ++i) ASSERT_EQ(all[i], i);
  }
}

// Producers keep sending while the queue is closed under them: every value
// whose send reported success is received, no value is received twice, and
// every value received was reported sent.
TEST(ChanStress, CloseNeverLosesAnElementSentBeforeIt) {
  std::mt19937 rng(12345);
  for (int round = 0; round < 30; ++round) {
    size_t cap = std::vector<size_t>{0, 1, 4, 64}[round % 4];
    Chan<int> ch(cap);
    constexpr int kProducers = 3, kMax = 100000;
    std::vector<std::vector<int>> sent(kProducers);
    std::vector<int> received;
    std::mutex recvMu;
    std::vector<std::thread> ts;
    for (int p = 0; p < kProducers; ++p) {
      ts.emplace_back([&, p] {
        for (int i = 0; i < kMax; ++i) {
          int v = p * kMax + i;
          bool ok = (i % 2) ? ch.Send(v) : ch.TrySend(v) == SendStatus::Sent;
          if (ok) sent[p].push_back(v);
          if (ch.IsClosed()) return;
        }
      });
    }
    for (int c = 0; c < 2; ++c) {
      ts.emplace_back([&] {
        std::vector<int> mine;
        for (int i = 0; i < kProducers * kMax + 1; ++i) {
          auto v = ch.Recv();
          if (!v) break;
          mine.push_back(*v);
        }
        std::lock_guard<std::mutex> g(recvMu);
        received.insert(received.end(), mine.begin(), mine.end());
      });
    }
    Sleep(Duration(int64_t(rng() % 3000) * 1000));  // up to 3 ms of traffic
    ch.Close();
    for (auto& t : ts) t.join();
    std::vector<int> all;
    for (auto& s : sent) all.insert(all.end(), s.begin(), s.end());
    std::sort(all.begin(), all.end());
    std::sort(received.begin(), received.end());
    ASSERT_EQ(all, received) << "round " << round << " capacity " << cap;
  }
}

// Close releases every waiting sender and receiver, whatever form it waits in.
TEST(ChanStress, CloseReleasesWaitingSendersAndReceivers) {
  for (size_t cap : {size_t(0), size_t(2)}) {
    SCOPED_TRACE("capacity " + std::to_string(cap));
    Chan<int> full(cap), empty(cap);
    for (size_t i = 0; i < cap; ++i) ASSERT_EQ(full.TrySend(int(i)), SendStatus::Sent);
    std::atomic<int> released{0}, falseSends{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 4; ++i) {
      ts.emplace_back([&] {  // blocked sender
        if (!full.Send(7)) falseSends++;
        released++;
      });
      ts.emplace_back([&] {  // blocked receiver
        EXPECT_FALSE(empty.Recv().has_value());
        released++;
      });
      ts.emplace_back([&] {  // receiver blocked in a select with a far timeout
        bool closed = false;
        Select().Recv(empty, [&](std::optional<int> v) { closed = !v; }).Timeout(Minute, [] {}).Wait();
        EXPECT_TRUE(closed);
        released++;
      });
    }
    Sleep(20 * Millisecond);
    EXPECT_EQ(released.load(), 0);
    full.Close();
    empty.Close();
    for (auto& t : ts) t.join();
    EXPECT_EQ(released.load(), 12);
    EXPECT_EQ(falseSends.load(), 4);
    // The elements queued before the close are still delivered, then closed.
    for (size_t i = 0; i < cap; ++i) EXPECT_EQ(full.Recv(), std::optional<int>(int(i)));
    EXPECT_EQ(full.TryRecv().second, RecvStatus::Closed);
    EXPECT_EQ(full.TrySend(1), SendStatus::Closed);
  }
}

// One consumer selects over several queues with a timeout while producers
// feed them; afterwards only timeouts fire. Several selectors also share the
// same queues.
TEST(ChanStress, SelectOverSeveralQueuesWithTimeouts) {
  constexpr int kQueues = 4, kPer = 2000, kSelectors = 3;
  std::vector<Chan<int>> qs;
  for (int i = 0; i < kQueues; ++i) qs.emplace_back(i == 0 ? 0 : size_t(i * 3));
  std::vector<std::thread> ts;
  for (int q = 0; q < kQueues; ++q) {
    ts.emplace_back([&, q] {
      for (int i = 0; i < kPer; ++i) ASSERT_TRUE(qs[q].Send(q * kPer + i));
    });
  }
  std::atomic<int> total{0};
  std::vector<std::vector<int>> seen(kSelectors);
  std::atomic<int> timeouts{0};
  std::vector<std::thread> sel;
  for (int s = 0; s < kSelectors; ++s) {
    sel.emplace_back([&, s] {
      for (int iter = 0; iter < 1000000 && total.load() < kQueues * kPer; ++iter) {
        Select x;
        for (int q = 0; q < kQueues; ++q)
          x.Recv(qs[q], [&, s](std::optional<int> v) {
            if (v) seen[s].push_back(*v), total++;
          });
        x.Timeout(Millisecond, [&] { timeouts++; });
        x.Wait();
      }
    });
  }
  for (auto& t : ts) t.join();
  for (auto& t : sel) t.join();
  std::vector<int> all;
  for (auto& v : seen) all.insert(all.end(), v.begin(), v.end());
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(kQueues * kPer));
  for (int i = 0; i < kQueues * kPer; ++i) ASSERT_EQ(all[i], i);
  // Nothing is left: a select now times out, and Poll reports nothing ready.
  int fired = Select().Recv(qs[1], [](std::optional<int>) {}).Timeout(Millisecond, [] {}).Wait();
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(Select().Recv(qs[2], [](std::optional<int>) {}).Poll(), -1);
}

// Select send cases over several queues: each value lands in exactly one.
TEST(ChanStress, SelectSendOverSeveralQueues) {
  Chan<int> a(2), b(5);
  constexpr int kSenders = 3, kPer = 2000;
  std::vector<std::thread> ts;
  std::atomic<int> recvd{0};
  std::vector<int> got;
  std::mutex mu;
  for (int s = 0; s < kSenders; ++s) {
    ts.emplace_back([&, s] {
      for (int i = 0; i < kPer; ++i) {
        int v = s * kPer + i;
        bool sent = false;
        for (int tries = 0; !sent && tries < 100000; ++tries)
          Select().Send(a, v, [&](bool ok) { sent = ok; }).Send(b, v, [&](bool ok) { sent = ok; }).Timeout(Millisecond, [] {}).Wait();
        ASSERT_TRUE(sent);
      }
    });
  }
  for (Chan<int>* c : {&a, &b}) {
    ts.emplace_back([&, c] {
      for (int i = 0; i < 2 * kSenders * kPer; ++i) {
        auto v = c->Recv();
        if (!v) return;
        std::lock_guard<std::mutex> g(mu);
        got.push_back(*v);
        recvd++;
      }
    });
  }
  ASSERT_TRUE(eventually([&] { return recvd.load() == kSenders * kPer; }));
  a.Close();
  b.Close();
  for (auto& t : ts) t.join();
  std::sort(got.begin(), got.end());
  ASSERT_EQ(got.size(), size_t(kSenders * kPer));
  for (int i = 0; i < kSenders * kPer; ++i) ASSERT_EQ(got[i], i);
}

// A hand-off TrySend succeeds only when a receiver waits, and then the
// receiver gets exactly that value.
TEST(ChanStress, HandOffTrySendMeetsAWaitingReceiver) {
  Chan<int> ch(0);
  EXPECT_EQ(ch.TrySend(1), SendStatus::Full);
  for (int i = 0; i < 200; ++i) {
    std::optional<int> got;
    std::thread r([&] { got = ch.Recv(); });
    int tries = 0;
    while (ch.TrySend(i) != SendStatus::Sent && ++tries < 1000000) std::this_thread::yield();
    r.join();
    ASSERT_EQ(got, std::optional<int>(i));
  }
  EXPECT_EQ(ch.TrySend(1), SendStatus::Full);
}

// Many waiters on one signal raised by many tasks at once.
TEST(ChanStress, SignalRaisedConcurrently) {
  for (int round = 0; round < 20; ++round) {
    Signal sig;
    std::atomic<int> woke{0};
    std::vector<std::thread> ts;
    for (int i = 0; i < 6; ++i) {
      ts.emplace_back([&, i] {
        if (i % 2)
          sig.Wait();
        else
          EXPECT_TRUE(sig.WaitFor(Minute));
        woke++;
      });
    }
    for (int i = 0; i < 3; ++i) ts.emplace_back([&] { sig.Raise(); });
    for (auto& t : ts) t.join();
    EXPECT_EQ(woke.load(), 6);
    EXPECT_TRUE(sig.Raised());
  }
}

}  // namespace
}  // namespace qm::base
