// The digest sender against the API stand-in (tests/peers/api_standin.py).
#include "sampling/digestqueue.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "apiclient/client.h"
#include "sampling/standin_test.h"

namespace qm::sampling {
namespace {

using test::StandIn;

// A queue whose sender is driven tick by tick; each tick waits for the
// sender's check-in status of that tick.
struct Sender {
  Ticks ticks{1};
  base::Chan<std::string> statuses{1000};
  std::shared_ptr<apiclient::Client> api;
  std::shared_ptr<DigestQueue> q;

  Sender(const std::string& uri, size_t queueSize, int obfuscation) {
    api = apiclient::NewClient("token", uri);
    auto a = api;
    auto st = statuses;
    q = NewDigestQueue(
        queueSize, 20000, obfuscation,
        [a](const std::vector<apiclient::Query>& qs) { return a->Queries.BulkCreate(qs).second; }, ticks, nullptr,
        [st](const std::string& name, const std::string& status) {
          EXPECT_EQ(name, "SendDigestsToAPI");
          st.Send(status);
        });
    EXPECT_EQ(next(), "Started");
  }
  std::string next() {
    auto [s, st] = statuses.RecvFor(20 * base::Second);
    return s ? *s : "timeout";
  }
  std::string tick() {
    ticks.Send(base::Now());
    return next();
  }
  void fill(uint64_t from, uint64_t to) {
    for (uint64_t id = from; id <= to; ++id)
      ASSERT_EQ(q->QueueQueryDigest(id, 0, "", "digest " + std::to_string(id)), Queued) << id;
  }
};

TEST(DigestQueue, BatchesDoubleAfterThreeFullOnesAndHalveOnFailure) {
  StandIn api;
  ASSERT_FALSE(api.port.empty()) << "the API stand-in did not start";
  Sender s(api.uri(), 500, 0);
  s.fill(1, 400);
  for (int i = 0; i < 4; ++i) EXPECT_EQ(s.tick(), "OK");
  auto b = api.batches();
  ASSERT_EQ(b.size(), 4u);
  EXPECT_EQ(b[0].size(), 64u);
  EXPECT_EQ(b[1].size(), 64u);
  EXPECT_EQ(b[2].size(), 64u);
  EXPECT_EQ(b[3].size(), 128u);
  EXPECT_EQ(b[0][0]["id"], "1");
  EXPECT_EQ(b[0][0]["digest"], "digest 1");
  EXPECT_EQ(b[3][127]["id"], "320");
  // 80 left: one short batch of 80 (the size stays 128)
  EXPECT_EQ(s.tick(), "OK");
  EXPECT_EQ(api.batches().back().size(), 80u);

  // 200 pending and a failing API: kept, and the batch size halves (128 -> 64)
  s.fill(401, 600);
  api.mode("404");
  EXPECT_EQ(s.tick(), "Error");
  api.mode("200");
  EXPECT_EQ(s.tick(), "OK");
  b = api.batches();
  EXPECT_EQ(b.back().size(), 64u);
  EXPECT_EQ(b.back()[0]["id"], "401");  // the failed batch was retried
  // a known id is not queued again
  EXPECT_EQ(s.q->QueueQueryDigest(401, 0, "", "digest 401"), NothingToDo);
  s.q->Close();
  s.ticks.Send(base::Now());
  EXPECT_EQ(s.next(), "Exited");
  // the close flushed the 136 still pending in one call
  EXPECT_EQ(api.batches().back().size(), 136u);
}

TEST(DigestQueue, AFailureUnderPressureForgetsThePendingDigests) {
  StandIn api;
  ASSERT_FALSE(api.port.empty()) << "the API stand-in did not start";
  Sender s(api.uri(), 500, 1);
  s.fill(1, 300);
  api.mode("404");
  EXPECT_EQ(s.tick(), "Error");  // 300 > 250 pending: all dropped and forgotten
  api.mode("200");
  EXPECT_EQ(api.batches().size(), 1u);  // the failed attempt
  // forgotten ids are queued again when seen again (the sender forgets them
  // right after it reports the failure: allow it a moment on a busy machine),
  // the one queued last before the failure too
  auto got = s.q->QueueQueryDigest(300, 0, "", "digest 300");
  for (int i = 0; i < 500 && got != Queued; i++) {
    base::Sleep(10 * base::Millisecond);
    got = s.q->QueueQueryDigest(300, 0, "", "digest 300");
  }
  EXPECT_EQ(got, Queued);
  EXPECT_EQ(s.q->QueueQueryDigest(1, 0, "", "digest 1"), Queued);
  EXPECT_EQ(s.q->QueueQueryDigest(1, 0, "", "digest 1"), NothingToDo);
  EXPECT_EQ(s.q->QueueQueryDigest(300, 0, "", "digest 300"), NothingToDo);
  EXPECT_EQ(s.tick(), "OK");
  auto b = api.batches();
  ASSERT_EQ(b.size(), 2u);
  ASSERT_EQ(b.back().size(), 2u);
  EXPECT_EQ(b.back()[0]["digest"], "digest 300");  // obfuscation 1 keeps the digest text
  EXPECT_EQ(b.back()[1]["digest"], "digest 1");
  s.q->Close();
  s.ticks.Close();
  EXPECT_TRUE(s.q->Done().WaitFor(10 * base::Second));
}

TEST(DigestQueue, ObfuscationTwoSendsIdsOnly) {
  StandIn api;
  ASSERT_FALSE(api.port.empty()) << "the API stand-in did not start";
  Sender s(api.uri(), 500, 2);
  s.fill(1, 3);
  EXPECT_EQ(s.tick(), "OK");
  auto b = api.batches();
  ASSERT_EQ(b.size(), 1u);
  ASSERT_EQ(b[0].size(), 3u);
  for (const auto& q : b[0]) EXPECT_EQ(q["digest"], "");
  EXPECT_EQ(b[0][2]["id"], "3");
  s.q->Close();
  s.ticks.Close();
  EXPECT_TRUE(s.q->Done().WaitFor(10 * base::Second));
}

// Shutdown stops the ticks before another tick comes, or the queue's last
// owner lets it go while its sender waits for a tick: either way the digests
// queued since the last tick still leave, in one call, and the sender ends
// (the owner's end waits for it).
TEST(DigestQueue, TicksEndingSendWhatIsQueued) {
  for (bool ownerGoes : {false, true}) {
    SCOPED_TRACE(ownerGoes ? "the owner goes" : "the ticks end");
    StandIn api;
    ASSERT_FALSE(api.port.empty()) << "the API stand-in did not start";
    Sender s(api.uri(), 500, 0);
    s.fill(1, 5);
    EXPECT_EQ(s.tick(), "OK");
    s.fill(6, 8);
    if (ownerGoes) {
      s.q.reset();
    } else {
      s.ticks.Close();
    }
    EXPECT_EQ(s.next(), "Exited");
    auto b = api.batches();
    ASSERT_EQ(b.size(), 2u);
    ASSERT_EQ(b[1].size(), 3u);
    EXPECT_EQ(b[1][0]["id"], "6");
    EXPECT_EQ(b[1][2]["id"], "8");
    if (s.q) s.q->Close();
  }
}

// The known ids are a recency list: a digest seen again (once or many
// times in a row) becomes the newest, and a full list forgets the oldest,
// which is queued again when seen again.
TEST(DigestQueue, KnownIdsAreForgottenOldestSeenFirst) {
  auto q = NewDigestQueue(100, 2, 0, nullptr, Ticks(1), nullptr, nullptr);
  struct Step {
    uint64_t id;
    QueueStatus want;
  };
  const Step steps[] = {
      {1, Queued}, {2, Queued},
      {1, NothingToDo}, {1, NothingToDo},  // 1 newest
      {3, Queued},                         // forgets 2
      {2, Queued},                         // forgets 1
      {3, NothingToDo}, {3, NothingToDo},  // 3 newest
      {1, Queued},                         // forgets 2
      {3, NothingToDo}, {1, NothingToDo},
      {2, Queued},                         // forgets 3
      {3, Queued},
  };
  int i = 0;
  for (const Step& st : steps) {
    EXPECT_EQ(q->QueueQueryDigest(st.id, 0, "", "digest"), st.want) << "step " << i << ", id " << st.id;
    ++i;
  }
  q->Close();
}

TEST(DigestQueue, ZeroListCapacityIsABrokenInvariant) {
  EXPECT_THROW(NewDigestQueue(10, 0, 0, nullptr, Ticks(1), nullptr, nullptr), base::Panic);
}

}  // namespace
}  // namespace qm::sampling
