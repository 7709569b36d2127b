/*
 * Drives the metrics engine with fake events and a fake clock, then compares each tick's sample
 * with exact expected points. Most tests follow one path: set the settings, build an engine, add
 * events, call Tick, and read the sample as a name-to-value map, or drain the tag queue. Settings
 * have to be final before the engine is built, because it holds its own Settings object. Later
 * tests compare two routes for query tags, feed the live window, and check the text equality the
 * name caches rely on.
 */
#include "queryagent/metrics.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "base/task.h"
#include "dbstatus/dbstatus.h"
#include "mongodigest/mongodigest.h"
#include "queryagent/fakeevent_test.h"
#include "queryagent/tags.h"

#include <nlohmann/json.hpp>

namespace qm::queryagent {
namespace {

using testing::FakeEvent;
using Points = std::map<std::string, std::pair<double, char>>;

// Every engine starts at this whole second, and ticks are given as offsets from it, so expected
// timestamps are exact.
const base::Time t0 = base::Time::Unix(1700000000, 0);
const base::Duration ms{1'000'000};

// Flattens a sample into name -> (value, type character) and checks that each point is stored
// under its own name. Reading a missing name with operator[] gives {0, 0} and inserts it, so
// absence has to be tested with count().
Points points(const telemetry::Sample& s) {
  Points p;
  for (const auto& [name, sp] : s.Points) {
    EXPECT_EQ(name, sp.Name);
    p[name] = {sp.Value, char(sp.Type)};
  }
  return p;
}

// The fake clock of the quantile gate: advances 1 ms per reading unless a test
// sets it.
int64_t fakeMono = 0;
// One millisecond is more than the gate's third of a millisecond, so by default each separately
// added event also feeds the quantile streams.
int64_t fakeMonoStep = 1'000'000;
// Returns the value from before the step, so the first reading after a test sets fakeMono is
// exactly what it set.
int64_t fakeClock() {
  int64_t v = fakeMono;
  fakeMono += fakeMonoStep;
  return v;
}

// Shared setup: settings, engines on the fake clock, and a record of the events made through ev()
// for the check in TearDown.
struct Fixture : ::testing::Test {
  Fixture() {
    // The tagging switch lives outside the fixture, so it is reset both before and after a test;
    // otherwise one test's setting would carry over into the next.
    SetTaggingDisabled(false);
    s.hostId = 7;
    fakeMono = 1'000'000'000;
    fakeMonoStep = 1'000'000;
  }
  ~Fixture() override { SetTaggingDisabled(false); }
  // Changes to s after this call do not reach the engine, so tests that vary a setting build a new
  // engine for each case. Without an argument the engine gets an empty tag channel and hands no
  // tags on.
  std::unique_ptr<Engine> engine(QueryTagChan tags = {}) {
    auto e = std::make_unique<Engine>(s, tags, nullptr, nullptr, t0);
    e->SetMonoClock(&fakeClock);
    return e;
  }
  std::shared_ptr<FakeEvent> ev(std::string action, uint64_t id, base::Duration d) {
    auto e = std::make_shared<FakeEvent>();
    e->action = std::move(action);
    e->id = id;
    e->duration = d;
    events.push_back(e);
    return e;
  }
  // Enforces after each test that the engine read events only through the permitted accessors. The
  // events are kept in the fixture so that their call counters still exist here.
  void TearDown() override {
    for (const auto& e : events) EXPECT_EQ(e->forbiddenCalls.load(), 0) << "Text/TextIsEmpty/Internal called";
  }
  Settings s;
  std::vector<std::shared_ptr<FakeEvent>> events;
};

// A sample carries all 13 latency bands, including those at zero, so each is expected explicitly;
// hitBand is the zero-based index of the one that holds count. The ASSERT leaves only this helper,
// not the calling test.
void addBands(Points& want, int hitBand, double count) {
  auto names = quantile::NewLatencyHistogram().PointNames();
  ASSERT_EQ(names.size(), 13u);
  for (size_t i = 0; i < names.size(); ++i) want[names[i]] = {int(i) == hitBand ? count : 0, 'c'};
}

// A p99 of 0 means that no p99 point is expected at all, not a point with value 0.
void addFamily(Points& want, const std::string& prefix, double tput, double timeUs, double p99) {
  want[prefix + ".tput"] = {tput, 'c'};
  want[prefix + ".time_us"] = {timeUs, 'c'};
  if (p99 != 0) want[prefix + ".p99_latency_us"] = {p99, 'c'};
}

// One event of every family: the whole sample, point by point, and the tags
// offered to the tag processor.
TEST_F(Fixture, OneEventGivesEveryFamilyExactly) {
  QueryTagChan tags(16);
  auto e = engine(tags);
  auto x = ev("query", 0x1f, 2 * ms);
  // Scrubbing trims the outer spaces, lowers the case and turns the inner space into an
  // underscore, giving test_db in both the family name and the tag.
  x->database = " Test DB ";
  x->user = "Alice";
  x->origin = "10.1.2.3:4567";
  x->verb = "find";
  e->Add(*x);
  auto sample = e->Tick(t0.Add(base::Second));
  ASSERT_TRUE(sample);
  EXPECT_EQ(sample->Host, 7u);
  EXPECT_EQ(sample->Timestamp, uint32_t(t0.Unix() + 1));
  // The expected caller name comes from the scrubber itself, so this test does not fix its format.
  // An empty result would make the caller expectations meaningless, hence the assertion.
  const std::string origin = mongodigest::ScrubOriginTag("10.1.2.3:4567");
  ASSERT_FALSE(origin.empty());
  Points want;
  for (std::string p : {"host.queries.q.000000000000001f", "host.totals.queries", "host.dbs.test_db",
                        "host.users.alice", "host.verbs.find"})
    addFamily(want, p, 1, 2000, 2000);
  addFamily(want, "host.callers." + origin, 1, 2000, 2000);
  addBands(want, 3, 1);  // 1000us..5000us
  want["agents.qm_docdb_query.queries.tput"] = {1, 'd'};
  want["host.totals.queries.digest_truncated.tput"] = {0, 'd'};
  // Comparing whole maps also fails on an extra point, not just on a missing or wrong one.
  EXPECT_EQ(points(*sample), want);

  // Tick has already flushed the waiting tags, so no FlushTags is needed before draining. The
  // order db, user, origin is part of the expectation, and the verb yields a family but no tag.
  std::vector<std::tuple<uint64_t, std::string, std::string>> got;
  while (true) {
    auto [t, st] = tags.TryRecv();
    if (st != base::RecvStatus::Ok) break;
    got.emplace_back(t->Query, t->Key, t->Value);
  }
  std::vector<std::tuple<uint64_t, std::string, std::string>> wantTags = {
      {0x1f, "db", "test_db"}, {0x1f, "user", "alice"}, {0x1f, "origin", origin}};
  EXPECT_EQ(got, wantTags);
}

// Actions select their table; unknown actions and blacklisted events are
// ignored; empty databases and unknown users are counted without a tag; the
// database family uses the number-digested name, its tag the plain one.
TEST_F(Fixture, ActionsUnknownNamesAndDigestedDatabases) {
  QueryTagChan tags(16);
  auto e = engine(tags);
  // The database stays empty here, so this event provides the unknown_database family, while its
  // id 5 must appear under f and not under q.
  auto f = ev("fetch", 5, ms);
  f->user = "unknown_user";
  e->Add(*f);
  auto q = ev("query", 6, ms);
  // The run of digits becomes a single "?" in the family name, sales?, while the tag keeps
  // sales2024.
  q->database = "Sales2024";
  q->truncated = true;
  e->Add(*q);
  e->Add(*ev("zzz", 7, ms));
  e->Add(*ev("", 8, ms));
  auto bl = ev("query", 9, ms);
  bl->blacklisted = true;
  e->Add(*bl);
  // Only the fetch and query 6 count; the two unknown actions and the blacklisted event leave no
  // trace, in the running total either.
  EXPECT_EQ(e->Processed(), 2u);
  auto p = points(*e->Tick(t0.Add(base::Second)));
  EXPECT_EQ(p.count("host.queries.f.0000000000000005.tput"), 1u);
  EXPECT_EQ(p.count("host.queries.q.0000000000000005.tput"), 0u);
  EXPECT_EQ(p.count("host.queries.q.0000000000000006.tput"), 1u);
  EXPECT_EQ(p.count("host.queries.q.0000000000000007.tput"), 0u);
  EXPECT_EQ(p["host.dbs.unknown_database.tput"], std::make_pair(1.0, 'c'));
  EXPECT_EQ(p["host.dbs.sales?.tput"], std::make_pair(1.0, 'c'));
  EXPECT_EQ(p["host.users.unknown_user.tput"], std::make_pair(1.0, 'c'));
  EXPECT_EQ(p["host.totals.queries.tput"], std::make_pair(2.0, 'c'));
  EXPECT_EQ(p["host.totals.queries.digest_truncated.tput"], std::make_pair(1.0, 'd'));
  auto [t, st] = tags.TryRecv();
  ASSERT_EQ(st, base::RecvStatus::Ok);
  EXPECT_EQ(t->Key, "db");
  EXPECT_EQ(t->Value, "sales2024");
  EXPECT_EQ(tags.TryRecv().second, base::RecvStatus::Empty) << "no tag for unknown_database or unknown_user";
}

// Counts are scaled by 2**capture-subsampling in arithmetic wide enough for
// any exponent; the p99 stays unscaled; per-code error counts never wrap.
TEST_F(Fixture, ScaleFactorInWideArithmetic) {
  // Worked row: subsampling 3 gives a factor of 8, so 5 events of 2000 us become 40 and 80000 us.
  // With scaling off the factor is 1 whatever the exponent. From exponent 64 on, counts and times
  // are expected to be 0 while the p99 still reads 1000.
  struct Case {
    uint64_t subsampling;
    bool scaling;
    int events;
    base::Duration each;
    double tput, timeUs, p99;
  } cases[] = {
      {0, true, 1, 2 * ms, 1, 2000, 2000},
      {3, true, 5, 2 * ms, 40, 80000, 2000},
      {5, false, 2, 3 * ms, 2, 6000, 3000},
      {62, true, 1, 10 * base::Second, std::ldexp(1.0, 62), 1e7 * std::ldexp(1.0, 62), 1e7},
      {64, true, 1, ms, 0, 0, 1000},
      {200, true, 1, ms, 0, 0, 1000},
  };
  for (const auto& c : cases) {
    s.captureSubsampling = c.subsampling;
    s.subsampleScaling = c.scaling;
    auto e = engine();
    for (int i = 0; i < c.events; ++i) e->Add(*ev("query", 1, c.each));
    auto p = points(*e->Tick(t0.Add(base::Second)));
    SCOPED_TRACE(c.subsampling);
    EXPECT_EQ(p["host.totals.queries.tput"].first, c.tput);
    // In the row with exponent 62 the time is 1e7 x 2^62, about 4.6e25, which no 64-bit integer
    // can hold.
    EXPECT_DOUBLE_EQ(p["host.totals.queries.time_us"].first, c.timeUs);
    EXPECT_EQ(p["host.totals.queries.p99_latency_us"].first, c.p99);
  }
}

TEST_F(Fixture, ErrorsPerCodeWithAndWithoutTheDatabaseType) {
  s.captureSubsampling = 40;
  auto e = engine();
  auto x = ev("query", 2, ms);
  x->database = "main";
  x->error = "Duplicate Key";
  x->warnings = 2;
  x->slow = true;
  e->Add(*x);
  auto ok = ev("query", 2, ms);
  ok->database = "main";
  e->Add(*ok);
  auto blank = ev("query", 2, ms);
  blank->database = "main";
  blank->error = "!!";  // scrubs to nothing: not an error
  e->Add(*blank);
  auto p = points(*e->Tick(t0.Add(base::Second)));
  const double k = std::ldexp(1.0, 40);
  // Totals and digest families carry each error twice, with and without the docdb part. The
  // database family checked after the loop has only the plain form.
  for (std::string prefix : {"host.totals.queries", "host.queries.q.0000000000000002"}) {
    EXPECT_EQ(p[prefix + ".errors.tput"].first, k) << prefix;
    EXPECT_EQ(p[prefix + ".errors.docdb.tput"].first, k) << prefix;
    EXPECT_EQ(p[prefix + ".errors.duplicate_key.tput"].first, k) << prefix;
    EXPECT_EQ(p[prefix + ".errors.docdb.duplicate_key.tput"].first, k) << prefix;
    EXPECT_EQ(p[prefix + ".warnings.tput"].first, 2 * k) << prefix;
    EXPECT_EQ(p[prefix + ".slow.tput"].first, k) << prefix;
    // All three events count as executions, including the one whose error text scrubs to nothing,
    // while only one counts as an error.
    EXPECT_EQ(p[prefix + ".tput"].first, 3 * k) << prefix;
  }
  EXPECT_EQ(p["host.dbs.main.errors.duplicate_key.tput"].first, k);
  EXPECT_EQ(p.count("host.dbs.main.errors.docdb.tput"), 0u);
  EXPECT_EQ(p.count("host.dbs.main.errors.docdb.duplicate_key.tput"), 0u);
}

TEST_F(Fixture, ExplainSampleCountsButAddsNoErrorsFlagsOrTags) {
  QueryTagChan tags(16);
  auto e = engine(tags);
  auto x = ev("query", 3, ms);
  x->database = "main";
  x->error = "boom";
  x->warnings = 4;
  x->slow = true;
  // The qmopts tag is what marks the event as an explain sample. It suppresses the ordinary
  // app=web tag beside it and the db tag for main as well.
  x->tags = {{"qmopts", "sampleexplain"}, {"app", "web"}};
  e->Add(*x);
  auto p = points(*e->Tick(t0.Add(base::Second)));
  EXPECT_EQ(p["host.totals.queries.tput"].first, 1);
  EXPECT_EQ(p["host.dbs.main.tput"].first, 1);
  // Searching every point name also catches errors, warnings or tags that leak into a family not
  // listed here.
  for (const auto& [name, v] : p) {
    EXPECT_EQ(name.find("errors"), std::string::npos) << name;
    EXPECT_EQ(name.find("warnings"), std::string::npos) << name;
    EXPECT_EQ(name.find("slow"), std::string::npos) << name;
    EXPECT_EQ(name.find("tagged"), std::string::npos) << name;
  }
  EXPECT_EQ(tags.TryRecv().second, base::RecvStatus::Empty);
}

// Tag families are keyed by the name they are emitted under, so pairs that
// scrub alike add up; they are emitted while the tagged executions stay
// below max-avg-digest-rate (detector not primed yet), dropped otherwise.
TEST_F(Fixture, TagFamiliesAddUpUnderOneNameAndFollowTheRateLimit) {
  QueryTagChan tags(64);
  auto e = engine(tags);
  auto a = ev("query", 4, ms);
  // Upper and lower case scrub to the same app.web, so this event and the next share one family: 1
  // ms + 3 ms = 4000 us.
  a->tags = {{"APP", "WEB"}};
  auto b = ev("query", 5, 3 * ms);
  b->tags = {{"app", "web"}, {"bad", "!!"}};
  e->Add(*a);
  e->Add(*b);
  auto p = points(*e->Tick(t0.Add(base::Second)));
  EXPECT_EQ(p["host.queries.tagged.app.web.tput"], std::make_pair(2.0, 'c'));
  EXPECT_EQ(p["host.queries.tagged.app.web.time_us"], std::make_pair(4000.0, 'c'));
  EXPECT_EQ(p["host.totals.queries.tagged.tput"], std::make_pair(2.0, 'c'));
  // This gauge counts tagged executions: it is 2 although there is just one tag family.
  EXPECT_EQ(p["agents.qm_docdb_query.tags.per_tag_totals"], std::make_pair(2.0, 'g'));
  EXPECT_EQ(p["agents.qm_docdb_query.tags.avg_tput"], std::make_pair(0.0, 'g'));
  EXPECT_EQ(p.count("agents.qm_docdb_query.tags.primed"), 0u);
  int sent = 0;
  while (tags.TryRecv().second == base::RecvStatus::Ok) ++sent;
  EXPECT_EQ(sent, 2) << "app=web twice; the tag scrubbing to empty is skipped";

  // The limit is exclusive: 9 executions are emitted and 10 are dropped. The last case shows that
  // a drop also clears the counts, since it expects 3 and not 13.
  struct Case {
    int executions;
    bool emitted;
  } cases[] = {{9, true}, {10, false}, {3, true}};
  for (auto c : cases) {
    for (int i = 0; i < c.executions; ++i) {
      auto x = ev("query", 6, ms);
      x->tags = {{"app", "web"}};
      e->Add(*x);
    }
    auto q = points(*e->Tick(t0.Add(base::Second)));
    EXPECT_EQ(q.count("host.queries.tagged.app.web.tput"), c.emitted ? 1u : 0u) << c.executions;
    EXPECT_EQ(q.count("host.totals.queries.tagged.tput"), c.emitted ? 1u : 0u) << c.executions;
    if (c.emitted) {
      EXPECT_EQ(q["host.totals.queries.tagged.tput"].first, c.executions) << "reset after a drop";
    }
  }
}

// Events queued together arrive at the same time: the gate reads its clock
// once for the batch, which then feeds one value.
TEST_F(Fixture, QuantileStreamsTakeOneValuePerThirdOfAMillisecond) {
  auto e = engine();
  struct Case {
    int64_t stepNs;
    bool batch;
    double p99;
  } cases[] = {{100'000, false, 1000}, {400'000, false, 5000}, {400'000, true, 1000}};
  // With 0.1 ms steps the readings at 0.1 and 0.2 ms are too close to the first, so only the 1 ms
  // event enters and the p99 is 1000. With 0.4 ms steps all three enter and the p99 of 1, 5 and 9
  // ms comes out as 5000. The batch reads the clock once, so again only its first event enters.
  for (auto c : cases) {
    // Moves well past the previous case's last accepted reading, so that the first event of this
    // case gets through the gate.
    fakeMono += 1'000'000'000;
    fakeMonoStep = c.stepNs;
    std::vector<query::QueryEventPtr> three = {ev("query", 1, ms), ev("query", 1, 5 * ms), ev("query", 1, 9 * ms)};
    if (c.batch) {
      e->AddBatch(three);
    } else {
      for (const auto& x : three) e->Add(*x);
    }
    auto p = points(*e->Tick(t0.Add(base::Second)));
    EXPECT_EQ(p["host.totals.queries.p99_latency_us"].first, c.p99) << c.stepNs << " batch " << c.batch;
    EXPECT_EQ(p["host.totals.queries.tput"].first, 3) << "every event is counted";
    // The histogram is not gated. Only the 9 ms event lands in this band, because a duration of
    // exactly 5000 us belongs to the band below.
    EXPECT_EQ(p["host.totals.queries.latency.band_0005000us_0010000us.count"].first, 1);
  }
}

TEST_F(Fixture, IdleFamiliesArePrunedAndEmissionStopsUntilTheNextEvent) {
  auto e = engine();
  auto x = ev("query", 1, ms);
  x->database = "d";
  x->verb = "find";
  e->Add(*x);
  ASSERT_TRUE(e->Tick(t0.Add(base::Second)));
  e->Add(*x);
  e->MinuteTick(t0.Add(2 * base::Second));
  // The three are the digest, the database and the verb; the totals are not counted among the
  // families.
  EXPECT_EQ(e->Families(), 3u) << "families active in the current interval survive";
  ASSERT_TRUE(e->Tick(t0.Add(3 * base::Second)));
  ASSERT_TRUE(e->Tick(t0.Add(4 * base::Second))) << "families stay until the minute tick";
  e->MinuteTick(t0.Add(60 * base::Second));
  EXPECT_EQ(e->Families(), 0u);
  // Without families, a tick yields no sample at all.
  EXPECT_FALSE(e->Tick(t0.Add(61 * base::Second)));
  e->Add(*x);
  auto p = points(*e->Tick(t0.Add(62 * base::Second)));
  EXPECT_EQ(p["host.totals.queries.tput"].first, 1);
  // Three events were added in all, so the running total is 3 while the interval's own count is 1.
  EXPECT_EQ(p["agents.qm_docdb_query.queries.tput"], std::make_pair(3.0, 'd')) << "running total since start";
}

// Events in a row that share a name, then alternate, then come back after the
// minute tick pruned the families their cached names pointed at: each event
// counts under its own names.
TEST_F(Fixture, NamesInARowAndAlternatingCountUnderTheirOwnFamilies) {
  auto e = engine();
  struct Names {
    const char *db, *user, *verb;
  };
  // Database a occurs in events 1, 2, 4 and 6 and b in 3 and 5, giving 4 and 2; users and verbs
  // split 4 to 2 as well, but over different events.
  const Names seq[] = {{"a", "u", "find"}, {"a", "u", "find"}, {"b", "v", "insert"}, {"a", "u", "insert"},
                       {"b", "u", "find"},  {"a", "v", "find"}};
  auto run = [&](base::Time at) {
    for (const auto& n : seq) {
      auto x = ev("query", 1, ms);
      x->database = n.db;
      x->user = n.user;
      x->verb = n.verb;
      e->Add(*x);
    }
    auto p = points(*e->Tick(at));
    EXPECT_EQ(p["host.dbs.a.tput"].first, 4);
    EXPECT_EQ(p["host.dbs.b.tput"].first, 2);
    EXPECT_EQ(p["host.users.u.tput"].first, 4);
    EXPECT_EQ(p["host.users.v.tput"].first, 2);
    EXPECT_EQ(p["host.verbs.find.tput"].first, 4);
    EXPECT_EQ(p["host.verbs.insert.tput"].first, 2);
  };
  run(t0.Add(base::Second));
  // Pruning frees the families that cached names point to. The second run would count into dead
  // entries, or lose counts, if the name caches were not cleared along with them.
  e->MinuteTick(t0.Add(60 * base::Second));
  EXPECT_EQ(e->Families(), 0u);
  run(t0.Add(61 * base::Second));
}

// Tags handed to the tag processor directly reach it as those the engine
// queues: the same associations and sketch outcomes, through the allow and
// deny lists, explain samples, and names that change while the caches start
// over every minute and whenever the tag families are dropped (cache entries
// of one period may sit where those of the period before were).
TEST_F(Fixture, TagsHandedDirectlyAreThoseTheEngineQueues) {
  s.maxTagSlots = 200;
  s.tagDenySet = {"user", "secret"};
  // Large enough that no tag is dropped; a single drop would make the two routes differ for a
  // reason this test is not about.
  QueryTagChan queued(1 << 16);
  auto viaQueue = engine(queued);
  auto direct = engine();
  // Keeps only the latest batch sent. The callback captures this object's address, so both
  // instances are declared before the processors that call them.
  struct Sent {
    std::vector<apiclient::Query> batch;
    SendTagsFn fn() {
      return [this](const std::vector<apiclient::Query>& l) {
        batch = l;
        return std::make_pair(200, base::Error());
      };
    }
  } sentQueued, sentDirect;
  TagProcessor fromQueue(s, "qm-docdb-query", sentQueued.fn(), nullptr, t0);
  TagProcessor fromEngine(s, "qm-docdb-query", sentDirect.fn(), nullptr, t0);
  direct->SetTagProcessor(&fromEngine);
  std::map<std::string, double> gaugesQueued, gaugesDirect;
  // The order matters: the engine's Tick flushes its remaining tags into the queue, which is then
  // drained so that fromQueue has seen them before its own tick, as fromEngine already has.
  auto tick = [&](base::Time t) {
    viaQueue->Tick(t);
    direct->Tick(t);
    while (true) {
      auto [tag, st] = queued.TryRecv();
      if (st != base::RecvStatus::Ok) break;
      fromQueue.Add(*tag);
    }
    if (auto g = fromQueue.Tick(t))
      for (const auto& [n, p] : g->Points) gaugesQueued[n] += p.Value;
    if (auto g = fromEngine.Tick(t))
      for (const auto& [n, p] : g->Points) gaugesDirect[n] += p.Value;
  };
  base::Time t = t0;
  for (int minute = 0; minute < 3; ++minute) {
    for (int second = 0; second < 4; ++second) {
      for (uint64_t q = 1; q <= 40; ++q) {
        auto x = ev("query", q % 13 + 1, ms);
        // New names each minute, the same query ids; raw names that differ
        // scrub to the same name.
        x->database = (q % 2 ? "Db" : " db") + std::to_string(minute * 3 + q % 3);
        x->user = "u" + std::to_string(q % 2);
        // The last octet shifts every second, so caller names change within a minute too, not just
        // when the caches start over.
        x->origin = "10.0." + std::to_string(minute) + "." + std::to_string((q + second) % 4) + ":1";
        x->verb = "find";
        if (q % 4 == 0) x->tags = {{"app", "web" + std::to_string(minute)}, {"secret", "x"}};
        // Query 36 is divisible by both 4 and 9, so it carries app and secret tags together with
        // the explain mark.
        if (q % 9 == 0) x->tags.push_back({"qmopts", "sampleexplain"});
        viaQueue->Add(*x);
        direct->Add(*x);
      }
      viaQueue->FlushTags();
      t = t.Add(base::Second);
      tick(t);
    }
    viaQueue->MinuteTick(t);
    direct->MinuteTick(t);
  }
  // The loop has only reached t0 + 12 s; this tick jumps more than a minute past the processors'
  // start, and the batches compared below are expected to have been sent by then.
  tick(t0.Add(61 * base::Second));
  // The callback stores its batch without a lock, so both processors must be idle before the
  // batches are read.
  fromQueue.WaitIdle();
  fromEngine.WaitIdle();
  // Keyed by query id, so the order of queries within a batch does not matter; the order of values
  // under one tag key still does.
  auto associations = [](const std::vector<apiclient::Query>& batch) {
    std::map<uint64_t, std::map<std::string, std::vector<std::string>>> m;
    for (const auto& q : batch) m[q.Id] = q.Tags;
    return m;
  };
  // Guards against two empty batches comparing equal; the check on definitely_seen does the same
  // for the gauges.
  EXPECT_FALSE(sentQueued.batch.empty());
  EXPECT_EQ(associations(sentDirect.batch), associations(sentQueued.batch));
  EXPECT_GT(gaugesQueued["agents.qm_docdb_query.querytag.sketch.definitely_seen.tput"], 0);
  EXPECT_EQ(gaugesDirect, gaugesQueued);
}

// No event is added, which would normally yield no sample. A dry run still emits one, but without
// host.totals.queries counts because nothing ran.
TEST_F(Fixture, DryRunEmitsEveryTick) {
  s.dryRun = true;
  auto e = engine();
  auto p = points(*e->Tick(t0.Add(base::Second)));
  EXPECT_EQ(p.size(), 15u) << "13 bands and 2 running totals";
}

}  // namespace
}  // namespace qm::queryagent

namespace qm::queryagent {
namespace {

// With a live window, each tick hands the second's digests (named by their
// first event, never by sample text), databases and verbs to it before the
// families are reset; a tick without events still moves the window on.
TEST_F(Fixture, EachTickFeedsTheLiveWindow) {
  auto w = std::make_shared<livewindow::Window>();
  auto e = engine();
  e->SetWindow(w);
  auto a = ev("query", 0x1f, 2 * ms);
  a->digest = "orders.find(status:?)";
  a->database = "shop";
  a->verb = "find";
  a->error = "59";
  auto b = ev("query", 0x1f, 5 * ms);
  b->digest = "orders.find(status:?)";
  b->database = "shop";
  b->verb = "find";
  // It shares the id 0x1f with the queries but has another action, so counting it would add a
  // second digest row and raise the totals.
  auto more = ev("fetch", 0x1f, 1 * ms);
  more->cursor = true;  // not counted: no row
  e->Add(*a);
  e->Add(*b);
  e->Add(*more);
  ASSERT_TRUE(e->Tick(t0.Add(base::Second)));
  e->Add(*a);
  e->Tick(t0.Add(2 * base::Second));
  e->Tick(t0.Add(3 * base::Second));

  const std::string doc = w->Document();
  auto j = nlohmann::json::parse(doc);
  EXPECT_EQ(j["seconds"], 3);
  // Has to stop the test on failure, since the next line takes the first element.
  ASSERT_EQ(j["digests"].size(), 1u) << doc;
  const auto& d = j["digests"][0];
  // Event a is added twice and b once: count 3, total 2 + 5 + 2 ms = 9000 us, maximum 5000 us, and
  // error 59 twice. Only the keys listed here are compared.
  const nlohmann::json want = {{"query_id", "000000000000001f"}, {"action", "query"}, {"digest", "orders.find(status:?)"},
                               {"db", "shop"}, {"verb", "find"}, {"count", 3}, {"total_us", 9000}, {"max_us", 5000},
                               {"errors", {{"59", 2}}}};
  for (const auto& [key, value] : want.items()) EXPECT_EQ(d[key], value) << key;
  std::vector<int> timeline = d["timeline"];
  // The newest second comes last: two events in the first second, one in the second, none in the
  // third.
  EXPECT_EQ(std::vector<int>(timeline.end() - 3, timeline.end()), (std::vector<int>{2, 1, 0}));
  EXPECT_EQ(j["totals"]["count"], 3);
  EXPECT_EQ(j["databases"][0]["name"], "shop");
  EXPECT_EQ(j["verbs"][0]["count"], 3);
}

}  // namespace
}  // namespace qm::queryagent

namespace qm::queryagent {
namespace {

// The caches' text equality agrees with plain comparison for every length
// up to past the word-sized paths, whichever byte differs.
TEST(SameText, AgreesWithPlainComparisonAtEveryLengthAndByte) {
  for (size_t n = 0; n <= 40; ++n) {
    std::string a(n, 'x');
    for (size_t i = 0; i < n; ++i) a[i] = char('a' + i % 26);
    // The explicit copy has its own buffer, so equality cannot come from comparing addresses.
    EXPECT_TRUE(SameText(a, std::string(a))) << n;
    EXPECT_FALSE(SameText(a, a + "y")) << n;
    for (size_t i = 0; i < n; ++i) {
      std::string b = a;
      // Flips one bit, which for these letters changes only the case, so a comparison that ignored
      // case or skipped a byte would fail here.
      b[i] = char(b[i] ^ 0x20);
      EXPECT_FALSE(SameText(a, b)) << n << " " << i;
    }
  }
}

}  // namespace
}  // namespace qm::queryagent
