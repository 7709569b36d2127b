/*
 * Drives a Sampler with made-up events and compares the outcome codes, the sample fields, the log
 * lines and the query log it produces. Most tests use a Rig, which joins a real digest queue to
 * sample and outcome queues that the test empties itself. Time stands still at Now, so events sent
 * one after another fall into the same second and the rate limits show. A sampler remembers
 * earlier events, so the order of events within a test matters.
 */
#include "sampling/sampling.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <sstream>

#include "filter/testevent.h"
#include "log/log.h"
#include "log/capture_test.h"

namespace qm::sampling {
namespace {

using filter::test::TestEvent;

using CaptureLog = log::testing::CapturedLines;

// Sends the log to cap at debug level for one test, then sets a null output and INFO again. Tests
// declare it before their Rig, so it is destroyed after the Rig and cap outlives what the Rig
// logs.
struct LogScope {
  CaptureLog cap;
  LogScope() {
    log::SetOutput(&cap);
    log::SetLevel(log::DEBUG);
  }
  ~LogScope() {
    log::SetOutput(nullptr);
    log::SetLevel(log::INFO);
  }
};

const base::Time Now = base::Time::Unix(1700000040, 0);

// A sampler over a digest queue whose sender never gets a tick (nothing leaves
// the queue), with the default filters and a fixed clock.
struct Rig {
  // Declared before sampler, which keeps a reference to it: members are destroyed in reverse
  // order, so the settings go last.
  SampleSettings settings;
  Ticks ticks{1};
  std::shared_ptr<DigestQueue> dq;
  apiclient::QuerySampleChan samples{102};
  StateChan outcomes{10000};
  std::unique_ptr<Sampler> sampler;

  explicit Rig(size_t queueSize = 500, bool withSamples = true, std::function<void(SampleSettings&)> tune = nullptr) {
    settings.hostId = 42;
    settings.clock = [] { return Now; };
    // A constant in place of the random source makes the filters' choices the same on each run.
    settings.uniform = [] { return 0.0; };
    // Must come before the sampler is built, because its constructor assembles the filter chain
    // from these settings.
    if (tune) tune(settings);
    // The queue remembers 20000 ids, far more than a test here uses, so no id is forgotten
    // halfway.
    dq = NewDigestQueue(queueSize, 20000, 0, nullptr, ticks, nullptr, nullptr);
    // A default-made channel is nil, which makes Process stop after the digest part.
    if (!withSamples) samples = apiclient::QuerySampleChan();
    sampler = std::make_unique<Sampler>(dq, samples, outcomes, false, settings);
  }
  ~Rig() {
    dq->Close();
    // The sender acts on Close only when a tick comes or the ticks end. No tick is ever sent here,
    // so without this line the wait below would run its full 5 seconds.
    ticks.Close();
    dq->Done().WaitFor(5 * base::Second);
  }
  // Flushes first, since outcomes stay in the sampler until then, and empties the queue so that
  // the next call sees only newer codes.
  std::vector<int> taken() {
    sampler->Flush();
    std::vector<int> out;
    for (;;) {
      auto [c, st] = outcomes.TryRecv();
      if (!c) break;
      out.push_back(int(*c));
    }
    return out;
  }
  // Does not wait: null means that no sample was queued.
  apiclient::QuerySamplePtr sample() {
    auto [s, st] = samples.TryRecv();
    return s ? *s : nullptr;
  }
};

TEST(SampleStats, OutcomeCodesOfCraftedEvents) {
  Rig r;
  struct Step {
    const char* name;
    std::function<void(TestEvent&)> set;
    std::vector<int> want;
  };
  // The steps share one rig and build on each other. The second gives no 6 because the first made
  // the digest known, and gives 5 because id 1 was already sampled in this second. Codes stand in
  // the order Process notes them: digest, important, audit, rate-limited, then dropped or sent.
  const Step steps[] = {
      {"new digest, first sighting", [](TestEvent& e) { e.id = 1, e.digest = "find(a)"; }, {6, 0}},
      {"same digest again, same second: dropped", [](TestEvent& e) { e.id = 1, e.digest = "find(a)"; }, {5}},
      {"error: important", [](TestEvent& e) { e.id = 2, e.digest = "find(b)", e.error = "11000"; }, {6, 3, 0}},
      {"error again: rate-limited per id and minute",
       [](TestEvent& e) { e.id = 2, e.digest = "find(b)", e.error = "11000"; }, {3, 4, 5}},
      {"fetch", [](TestEvent& e) { e.id = 3, e.digest = "getMore", e.action = "fetch"; }, {6, 5}},
      {"the agent's own connection", [](TestEvent& e) { e.id = 4, e.digest = "find(c)", e.app = "ORU"; }, {6, 5}},
      {"blacklisted", [](TestEvent& e) { e.id = 5, e.digest = "find(d)", e.blacklisted = true; }, {}},
      {"no digest", [](TestEvent& e) { e.id = 6, e.digest = ""; }, {0}},
      {"id 0 is never sampled", [](TestEvent& e) { e.id = 0, e.digest = "x", e.error = "1"; }, {3}},
  };
  for (const auto& s : steps) {
    // A fresh event for each step, so that an error or application name set by one does not leak
    // into the next.
    TestEvent e;
    s.set(e);
    r.sampler->Process(e);
    EXPECT_EQ(r.taken(), s.want) << s.name;
  }
}

TEST(SampleStats, AuditVerdictsGiveBothCodes) {
  Rig r(500, true, [](SampleSettings& s) {
    s.filters.queryAuditPattern = "audit_me";
    // The audit pattern works through the filter built from it, so both the options and the built
    // filters are set before the sampler exists.
    auto [f, err] = filter::BuildOptionalFilters(s.filters);
    ASSERT_FALSE(err);
    s.optionalFilters = f;
  });
  TestEvent e;
  e.id = 9;
  e.text = "db.audit_me.find()";
  r.sampler->Process(e);
  // The digest is queued (6), the verdict is important (3) and audit (2), and the sample leaves
  // (0). The second time the digest is known, so 6 is missing.
  EXPECT_EQ(r.taken(), (std::vector<int>{6, 3, 2, 0}));
  r.sampler->Process(e);  // same second: important, audit, rate-limited, no sample bit
  EXPECT_EQ(r.taken(), (std::vector<int>{3, 2, 4, 5}));
}

TEST(SampleStats, SampleFields) {
  Rig r;
  TestEvent e;
  e.id = 0xfeed;
  e.database = "shop";
  e.user = "alice";
  e.origin = "10.1.2.3";
  e.app = "app1";
  e.connId = "c7";
  e.duration = 1500 * base::Millisecond;
  // One nanosecond short of the next second: Ts must drop the fraction, not round up to
  // 1700000001.
  e.timestamp = base::Time::Unix(1700000000, 999999999);
  e.error = "11000";
  e.warnings = 2;
  e.emptyReason = "";
  e.internal = std::make_unique<query::QueryEventInternal::InternalMap>();
  (*e.internal)["bson"] = std::string("\x05\0\0\0\0", 5);
  r.sampler->Process(e);
  auto s = r.sample();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Query, 0xfeedu);
  EXPECT_EQ(s->Database, "shop");
  EXPECT_EQ(s->User, "alice");
  EXPECT_EQ(s->Origin, "10.1.2.3");
  EXPECT_EQ(s->ApplicationName, "app1");
  EXPECT_EQ(s->ConnectionId, "c7");
  EXPECT_EQ(s->Host, 42u);
  EXPECT_EQ(s->Ts, 1700000000u);
  EXPECT_DOUBLE_EQ(s->Latency, 1.5);
  EXPECT_EQ(s->SampleError, "11000");
  EXPECT_EQ(s->SampleWarnings, 2u);
  EXPECT_EQ(s->Text, e.text);
  EXPECT_FALSE(s->Truncated);
  EXPECT_FALSE(s->Plan.has_value());
  ASSERT_EQ(s->Internal.count("bson"), 1u);
  // The length is given because the value holds zero bytes, and a plain C string would end at the
  // first.
  EXPECT_EQ(s->Internal.at("bson"), std::string("\x05\0\0\0\0", 5));
  // an event without raw parts leaves Internal empty
  TestEvent plain;
  // A new id counts as a first sighting; the earlier id would be rate-limited at this fixed time.
  plain.id = 0xbeef;
  r.sampler->Process(plain);
  s = r.sample();
  ASSERT_NE(s, nullptr);
  EXPECT_TRUE(s->Internal.empty());
}

TEST(SampleStats, TruncationAtBothLengths) {
  LogScope logs;
  Rig r;
  TestEvent e;
  e.id = 1;
  // 5000 lies between the two default lengths, 4096 and 16384, so the same text is cut as a normal
  // sample and kept whole as an important one.
  e.text = std::string(5000, 'x');
  r.sampler->Process(e);  // first sighting: a normal sample
  auto s = r.sample();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Text.size(), 4096u);
  EXPECT_TRUE(s->Truncated);
  EXPECT_EQ(logs.cap.count("Sample text for query 0000000000000001/query is too long, truncating sample."), 1);
  e.id = 2;
  e.error = "1";
  r.sampler->Process(e);  // important: sent whole
  s = r.sample();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Text.size(), 5000u);
  EXPECT_FALSE(s->Truncated);
  EXPECT_EQ(logs.cap.count("capturing sample for 0000000000000002/query db=\"db\" len=5000 warn=false error=true tags=0"), 1);
  e.id = 3;
  // Longer than both limits; the error set above is still there, so the important length of 16384
  // applies.
  e.text = std::string(20000, 'y');
  r.sampler->Process(e);
  s = r.sample();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->Text.size(), 16384u);
  EXPECT_TRUE(s->Truncated);
  EXPECT_EQ(logs.cap.count("Sample text for important query 0000000000000003/query is too long, truncating sample."), 1);
}

TEST(SampleStats, TruncatedDigestMarksTheSampleWhenAsked) {
  LogScope logs;
  SampleSettings settings;
  settings.clock = [] { return Now; };
  settings.uniform = [] { return 0.0; };
  apiclient::QuerySampleChan samples(10);
  StateChan outcomes(100);
  // With no digest queue the digest part is skipped, but the event's own truncation mark still
  // counts.
  Sampler withFlag(nullptr, samples, outcomes, true, settings);
  TestEvent e;
  e.id = 5;
  e.truncated = true;
  withFlag.Process(e);
  auto [s, st] = samples.TryRecv();
  ASSERT_TRUE(s);
  EXPECT_TRUE((*s)->Truncated);
  // The text is within the limit, so only the mark changes and no byte is lost.
  EXPECT_EQ((*s)->Text, e.text);
  EXPECT_EQ(logs.cap.count("Sample text for query 0000000000000005/query was truncated."), 1);
  Sampler withoutFlag(nullptr, samples, outcomes, false, settings);
  e.id = 6;
  withoutFlag.Process(e);
  auto [s2, st2] = samples.TryRecv();
  ASSERT_TRUE(s2);
  EXPECT_FALSE((*s2)->Truncated);
}

TEST(SampleStats, AFullSampleQueueLosesTheSample) {
  LogScope logs;
  Rig r;
  // 102 is the capacity of the rig's sample queue, and nothing reads from it here, so the next
  // sample finds no room.
  for (uint64_t id = 1; id <= 102; ++id) {
    TestEvent e;
    e.id = id;
    e.error = "1";  // important: passes the probability cap
    r.sampler->Process(e);
  }
  // Throws away the codes of the filling events, so that the check below sees those of event 103
  // alone.
  r.taken();
  TestEvent e;
  e.id = 103;
  e.error = "1";
  r.sampler->Process(e);
  EXPECT_EQ(r.taken(), (std::vector<int>{6, 3, 1}));
  // The id is logged in hexadecimal: 103 is 0x67.
  EXPECT_EQ(logs.cap.count("unable to send sample for 0000000000000067/query"), 1);
}

TEST(SampleStats, DigestQueueDeduplicatesAndDiscardsBeyondItsSize) {
  Rig r(500, false);
  std::vector<int> codes;
  for (int round = 0; round < 2; ++round) {
    // 600 digests against room for 500: ids 1 to 500 are queued, and 501 to 600 are turned away in
    // both rounds.
    for (uint64_t id = 1; id <= 600; ++id) {
      TestEvent e;
      e.id = id;
      e.digest = "d" + std::to_string(id);
      r.sampler->Process(e);
    }
    codes = r.taken();
    int sent = 0, discarded = 0;
    for (int c : codes) {
      if (c == int(DigestSent)) sent++;
      if (c == int(DigestDiscarded)) discarded++;
    }
    if (round == 0) {
      EXPECT_EQ(sent, 500);
      EXPECT_EQ(discarded, 100);
    } else {
      // the queue is still full (no tick): the 500 known ids give nothing, the
      // 100 discarded ones are offered again and discarded again
      EXPECT_EQ(sent, 0);
      EXPECT_EQ(discarded, 100);
    }
  }
  EXPECT_EQ(r.dq->QueueQueryDigest(0, 0, "", "x"), NothingToDo);
  EXPECT_EQ(r.dq->QueueQueryDigest(1, 0, "", ""), NothingToDo);
  EXPECT_EQ(r.dq->QueueQueryDigest(1, 0, "", "d1"), NothingToDo);
  // The queue is full for both this call and the one before it: a known id still gives
  // NothingToDo, and only a new id learns that there is no room.
  EXPECT_EQ(r.dq->QueueQueryDigest(601, 0, "", "d601"), QueueFull);
}

TEST(SampleStats, DryRunQueuesNoDigest) {
  Rig r(500, true, [](SampleSettings& s) { s.dryRun = true; });
  TestEvent e;
  r.sampler->Process(e);
  // The sample still goes out; a dry run only leaves out the digest, and with it code 6.
  EXPECT_EQ(r.taken(), (std::vector<int>{0}));
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(SampleStats, NewDigestsGoToTheQueryLogOnce) {
  LogScope logs;
  char tmpl[] = "/tmp/qlogsXXXXXX";
  std::string dir = mkdtemp(tmpl);
  std::string path = dir + "/q.csv";
  auto [ql, err] = QueryLog::Open(path, 0);
  ASSERT_FALSE(err) << err.Text();
  {
    QueryLog* log = ql.get();  // a lambda may not capture a structured binding (clang)
    // The settings hold a bare pointer, so ql is declared outside this block and outlives the rig.
    Rig r(500, true, [log](SampleSettings& s) { s.queryLog = log; });
    TestEvent e;
    e.id = 77;
    e.digest = "c.find(a:?)";
    e.text = "c.find({\"a\":\"x,y\"})";
    e.timestamp = base::Time::Unix(1700000000, 5000);
    r.sampler->Process(e);
    // The digest is known by now, so this event adds no second record.
    r.sampler->Process(e);
    ASSERT_FALSE(ql->Flush());
    // The text is quoted for its comma and quotes, with the inner quotes doubled; the digest holds
    // neither and stays bare.
    std::string want = base::Time::Unix(1700000000, 5000).String() + ",77,c.find(a:?),\"c.find({\"\"a\"\":\"\"x,y\"\"})\"\n";
    EXPECT_EQ(readFile(path), want);
    // a failing write is logged with the query id
    ql->Close();
    // Needs a new id: a known one would never reach the query log's Write.
    e.id = 78;
    e.digest = "c.find(b:?)";
    r.sampler->Process(e);
    EXPECT_EQ(logs.cap.count("Couldn't log query 78"), 1);
  }
  ::unlink(path.c_str());
  ::rmdir(dir.c_str());
}

// An event sampled on the decoding thread: its sample goes to the sample
// queue and its outcome waits until it is flushed to the outcome queue.
TEST(Sampler, SampleLeavesAtOnceOutcomeOnFlush) {
  SampleSettings settings;
  settings.clock = [] { return Now; };
  apiclient::QuerySampleChan samples(10);
  StateChan outcomes(10);
  Sampler s(nullptr, samples, outcomes, false, settings);
  TestEvent e;
  s.Process(e);
  EXPECT_EQ(samples.Len(), 1u);
  EXPECT_EQ(outcomes.Len(), 0u);
  s.Flush();
  // One code only, for the sample sent: a null digest queue adds none.
  EXPECT_EQ(outcomes.Len(), 1u);
  EXPECT_TRUE(s.Outcomes().empty());
}

TEST(SampleLengths, OutOfRangeLengthsBecomeTheLimit) {
  struct Case {
    int64_t normal, important, wantNormal, wantImportant;
  };
  // In {1, -1} only the second is out of range and becomes 63488. In {70000, 100} the first
  // becomes 63488 and lifts the valid 100 to the same value.
  const Case cases[] = {
      {4096, 16384, 4096, 16384}, {0, 16384, 63488, 63488},  {70000, 100, 63488, 63488},
      {5000, 100, 5000, 5000},     {1, -1, 1, 63488},        {63488, 63489, 63488, 63488},
      {-5, 100000, 63488, 63488},  {INT64_MIN, INT64_MAX, 63488, 63488},
  };
  for (auto c : cases) {
    // The function changes its arguments in place; working on copies keeps the inputs for the
    // failure message.
    int64_t n = c.normal, i = c.important;
    NormalizeSampleLengths(n, i);
    EXPECT_EQ(n, c.wantNormal) << c.normal << "/" << c.important;
    EXPECT_EQ(i, c.wantImportant) << c.normal << "/" << c.important;
  }
}

}  // namespace
}  // namespace qm::sampling
