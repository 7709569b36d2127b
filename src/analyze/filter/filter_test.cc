/*
 * Tests each sample filter alone and then the assembled chain, comparing the exact verdict bits
 * after feeding a TestEvent at a chosen time. Times are offsets from one fixed minute, so second
 * and minute budgets are exact, and random draws are replaced by a lambda where the outcome
 * depends on them. Many filters remember ids, so the checks within a test build on one another and
 * their order is part of the test. Tests that capture log lines redirect the process-wide log and
 * restore it before they end.
 */
#include <gtest/gtest.h>

#include <mutex>

#include "filter/chain.h"
#include "filter/filters.h"
#include "filter/testevent.h"
#include "sketch/lastseen32.h"
#include "log/log.h"
#include "mongodigest/mongodigest.h"
#include "log/capture_test.h"

namespace qm::filter {
namespace {

using test::TestEvent;

using CaptureLog = log::testing::CapturedLines;

const base::Time T0 = base::Time::Unix(1700000040, 0);  // a whole minute (1700000040 / 60 = 28333334)
// Because T0 opens a minute, at(0) to at(59) share one minute budget and at(60) starts the next.
base::Time at(int64_t s, int64_t ns = 0) { return T0.Add(base::Second * s + base::Duration(ns)); }

// 0x3f has all six bits set but prints five names, since the important bit hides UNIMPORTANT.
TEST(Result, StringNamesThePredicatesThatHold) {
  const std::pair<uint8_t, const char*> cases[] = {
      {0x00, "[PASSTHROUGH]"},
      {0x0e, "[SAMPLE|IMPORTANT|AUDIT]"},
      {0x0c, "[IMPORTANT|AUDIT]"},
      {0x24, "[IMPORTANT]"},
      {0x20, "[UNIMPORTANT]"},
      {0x11, "[DROP|RATELIMITED]"},
      {0x08, "[]"},  // audit without important: no predicate holds
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
      {0x22, "[SAMPLE|UNIMPORTANT]"},
  };
  for (auto [bits, want] : cases) EXPECT_EQ(Result(bits).String(), want) << int(bits);
  EXPECT_TRUE(Result(0x0c).Audit());
  EXPECT_FALSE(Result(0x08).Audit());
  EXPECT_TRUE(Result(0x20).Unimportant());
  EXPECT_FALSE(Result(0x24).Unimportant());
}

TEST(EligibleFilter, DropsWhatIsNoQueryAndMarksEventsWithoutText) {
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> set;
    uint8_t in, want;
  };
  // The last two columns are the verdict passed in and the one expected. Incoming bits survive:
  // close with 0x04 gives 0x05, and an own explain without text collects both marks, 0x01 | 0x20 =
  // 0x21.
  const Case cases[] = {
      {"query", [](TestEvent&) {}, 0, 0},
      {"execute", [](TestEvent& e) { e.action = "execute"; }, 0x02, 0x02},
      {"fetch", [](TestEvent& e) { e.action = "fetch"; }, 0, 0x01},
      {"close", [](TestEvent& e) { e.action = "close"; }, 0x04, 0x05},
      {"Query is not query", [](TestEvent& e) { e.action = "Query"; }, 0, 0x01},
      {"cursor operation", [](TestEvent& e) { e.cursorOp = true; }, 0, 0x01},
      {"no text", [](TestEvent& e) { e.textEmpty = true; }, 0, 0x20},
      {"own explain", [](TestEvent& e) { e.tags = {{"qmopts", "sampleexplain"}}; }, 0, 0x01},
      {"own explain without text", [](TestEvent& e) { e.textEmpty = true, e.tags = {{"qmopts", "sampleexplain"}}; }, 0, 0x21},
      {"other qmopts value", [](TestEvent& e) { e.tags = {{"qmopts", "x"}, {"app", "sampleexplain"}}; }, 0, 0},
  };
  EligibleFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    c.set(e);
    EXPECT_EQ(f.Check(T0, e, Result(c.in)).bits, c.want) << c.name;
  }
}

// The threshold is exclusive: exactly 1 s leaves the verdict alone and one nanosecond more gives
// sample plus important. The short end matches exact values, 0 and 1000 ns, so 999 and 1001 ns
// stay unmarked.
TEST(LongRunningFilter, SlowIsImportantAndZeroOrOneMicrosecondIsUnimportant) {
  const std::pair<base::Duration, uint8_t> cases[] = {
      {base::Second + base::Nanosecond, 0x06}, {base::Second, 0x00}, {base::Duration(0), 0x20},
      {base::Duration(1000), 0x20},           {base::Duration(999), 0x00}, {base::Duration(1001), 0x00},
  };
  LongRunningFilter f(1);
  for (auto [d, want] : cases) {
    TestEvent e;
    e.duration = d;
    EXPECT_EQ(f.Check(T0, e, Result()).bits, want) << d.String();
  }
}

TEST(ProbabilityFilter, NeverSeenIdsWinAtMostFivePerSecond) {
  ProbabilityFilter f(360, 7500, [] { return 0.0; });  // u = 0: only e/I >= 1 wins
  TestEvent e;
  // Ids 1 to 5 use up the five samples of this second. Id 6 wins its draw as well but finds the
  // budget empty, so it passes without the sample bit.
  for (uint64_t id = 1; id <= 6; ++id) {
    e.id = id;
    EXPECT_EQ(f.Check(at(0, 1000), e, Result()).Sample(), id <= 5) << id;
  }
  // the next second has a new budget; id 6 was recorded although it lost
  e.id = 7;
  EXPECT_TRUE(f.Check(at(1), e, Result()).Sample());
  e.id = 6;
  EXPECT_FALSE(f.Check(at(1), e, Result()).Sample());  // seen 1 s ago: 1/360 < 1
}

TEST(ProbabilityFilter, ProbabilityGrowsWithTheTimeSinceTheLastSighting) {
  double u = 0;
  ProbabilityFilter f(360, 7500, [&] { return u; });
  TestEvent e;
  EXPECT_TRUE(f.Check(at(0), e, Result()).Sample());  // first sighting
  // same second: unchanged and not recorded again
  u = 0.99;
  // u = 0.99 would win after only 4 s, so the unchanged verdict shows that a repeat within the
  // second skips the draw.
  EXPECT_EQ(f.Check(at(0), e, Result(0x04)).bits, 0x04);
  // 90 s later: wins when e/I = 0.25 >= 1 - u
  u = 0.74;
  // 90/360 = 0.25 misses 1 - 0.74 = 0.26. The losing sighting is still recorded, which is why the
  // next check counts from second 90 and not from 0.
  EXPECT_FALSE(f.Check(at(90), e, Result()).Sample());
  u = 0.75;
  EXPECT_TRUE(f.Check(at(180), e, Result()).Sample());  // 90 s after the update at 90
  // 360 s after the sighting at 180, e/I reaches 1 and wins even with the lowest draw.
  u = 0.0;
  EXPECT_TRUE(f.Check(at(180 + 360), e, Result()).Sample());
}

TEST(ProbabilityFilter, UnimportantEventsSeenRecentlyPassUnchangedWithoutUpdate) {
  ProbabilityFilter f(360, 7500, [] { return 0.0; });
  TestEvent e;
  e.textEmpty = true;
  e.duration = base::Duration(1000);
  EXPECT_TRUE(f.Check(at(0), e, Result(0x20)).Sample());  // never seen: e = s >= I
  // 100 s and 359 s later: unchanged, and no update (so 361 s after the first
  // sighting the id wins again)
  EXPECT_EQ(f.Check(at(100), e, Result(0x20)).bits, 0x20);
  EXPECT_EQ(f.Check(at(359), e, Result(0x20)).bits, 0x20);
  // Counted from second 0 the elapsed time is 360, no longer below the interval. Had the check at
  // 359 been recorded, it would be 1 s and the event would be held back again.
  EXPECT_EQ(f.Check(at(360), e, Result(0x20)).bits, 0x22);
  // important events are not held back
  EXPECT_EQ(f.Check(at(361), e, Result(0x24)).bits, 0x24);
}

// The filter's verdicts are those of the rule read straight from a sketch of
// the same size, for ids that repeat within a second, collide in a small
// sketch, and meet a clock that goes back and forth.
TEST(ProbabilityFilter, VerdictsAreThoseOfTheRuleOnThePlainSketch) {
  double u = 0;
  uint64_t draw = 0;
  // A repeatable sequence in place of random numbers: the first draws are 0.919 and 0.838. It also
  // leaves the value in u, where the rule below reads it.
  auto uniform = [&] { return u = double(++draw * 7919 % 1000) / 1000; };
  constexpr int64_t kSlots = 40;
  ProbabilityFilter f(20, kSlots, uniform);
  sketch::lastseen32::Sketch plain(kSlots);
  uint32_t limitSecond = 0, limitLeft = 0;
  // The expected behaviour written out plainly. Its interval of 20 and budget of 5 have to match
  // the filter built above, or the two verdicts drift apart.
  auto rule = [&](uint32_t s, uint64_t id, Result v) {
    const uint32_t c = plain.Lookup(id);
    if (c == s) return v;
    // Unsigned on purpose of the comparison: when the clock steps back from second 5 to 3, the
    // difference wraps to 4294967294, which is far above the interval and therefore wins the draw.
    const uint32_t elapsed = s - c;
    if (v.Unimportant() && double(elapsed) < 20) return v;
    if (double(elapsed) / 20 >= 1 - u) {
      // Any change of second refills the budget, including a step back, so second 5 gets five new
      // samples when it returns after second 3.
      if (limitSecond != s) {
        limitSecond = s;
        limitLeft = 5;
      }
      if (limitLeft > 0) {
        --limitLeft;
        v = v | Result::SampleBit;
      }
    }
    // Reached by winners, losers and winners without budget alike; only the two early returns
    // leave the sketch untouched.
    plain.Update(id, s);
    return v;
  };
  const int64_t seconds[] = {0, 0, 1, 1, 1, 5, 3, 3, 5, 5, 30, 29, 30, 31, 31, 60, 61, 61, 40, 62};
  TestEvent e;
  int step = 0;
  for (int64_t sec : seconds)
    for (uint64_t i = 0; i < 60; ++i, ++step) {
      // Ids range from 1 to 90, starting 1, 38, 75, so there are more of them than the 40 slots
      // and some must share. The step / 7 term shifts the order from pass to pass.
      e.id = (i * 37 + step / 7) % 90 + 1;
      const Result in(i % 5 == 0 ? Result::UnimportantBit : 0);
      const Result got = f.Check(at(sec), e, in);
      // The rule draws only where the filter drew.
      const double drawn = u;
      // Runs after f.Check because it uses the draw that call left in u. Calling it first would
      // compare against the previous draw.
      const Result want = rule(UnixSecond(at(sec)), e.id, in);
      ASSERT_EQ(got, want) << "second " << sec << " id " << e.id << " draw " << drawn;
    }
}

TEST(ErrorFilter, ErrorsWarningsAndMalformedQueries) {
  const uint64_t malformed = mongodigest::QueryID("malformed query");
  struct Case {
    const char* name;
    std::function<void(TestEvent&)> set;
    uint8_t want;
  };
  // An error or a warning gives sample plus important. A malformed query is sampled only when it
  // has text to show; without text it is dropped, unless an error is present too, as the last case
  // checks.
  const Case cases[] = {
      {"clean", [](TestEvent&) {}, 0},
      {"error", [](TestEvent& e) { e.error = "11000"; }, 0x06},
      {"warning", [](TestEvent& e) { e.warnings = 1; }, 0x06},
      {"malformed with text", [&](TestEvent& e) { e.id = malformed; }, 0x06},
      {"malformed without text", [&](TestEvent& e) { e.id = malformed, e.textEmpty = true; }, 0x01},
      {"error wins over malformed", [&](TestEvent& e) { e.id = malformed, e.textEmpty = true, e.error = "2"; }, 0x06},
  };
  ErrorFilter f;
  for (const auto& c : cases) {
    TestEvent e;
    c.set(e);
    EXPECT_EQ(f.Check(T0, e, Result()).bits, c.want) << c.name;
  }
}

TEST(LimitFilter, TheHundredAndTwentyFirstImportantSampleOfAMinuteIsRateLimited) {
  LimitFilter f(120);
  TestEvent e;
  // Distinct ids keep the one-per-id rule out of the way, and id % 60 keeps every check inside the
  // first minute, so only the budget of 120 is at work.
  for (uint64_t id = 1; id <= 120; ++id) {
    e.id = id;
    EXPECT_EQ(f.Check(at(id % 60), e, Result(0x06)).bits, 0x06) << id;
  }
  e.id = 121;
  // Being limited swaps the sample bit for the rate-limited one: 0x06 becomes 0x04 | 0x10 = 0x14.
  EXPECT_EQ(f.Check(at(59), e, Result(0x06)).bits, 0x14);
  // audit samples have their own budget; non-important ones pass untouched
  EXPECT_EQ(f.Check(at(59), e, Result(0x0e)).bits, 0x0e);
  // The limit applies to verdicts with both sample and important set; either bit alone passes even
  // though the budget is spent.
  EXPECT_EQ(f.Check(at(59), e, Result(0x02)).bits, 0x02);
  EXPECT_EQ(f.Check(at(59), e, Result(0x04)).bits, 0x04);
  // a new minute restores the budget
  EXPECT_EQ(f.Check(at(60), e, Result(0x06)).bits, 0x06);
}

TEST(LimitFilter, OneImportantSamplePerQueryIdPerMinute) {
  CaptureLog cap;
  log::SetOutput(&cap);
  log::SetLevel(log::DEBUG);
  LimitFilter f(120);
  TestEvent e;
  e.id = 0xabc;
  EXPECT_EQ(f.Check(at(1), e, Result(0x06)).bits, 0x06);
  // Only 1 of 120 samples is used, so this refusal comes from the id having had its sample in this
  // minute.
  EXPECT_EQ(f.Check(at(2), e, Result(0x06)).bits, 0x14);
  // audit samples of the same id are not limited per id
  EXPECT_EQ(f.Check(at(3), e, Result(0x0e)).bits, 0x0e);
  EXPECT_EQ(f.Check(at(4), e, Result(0x0e)).bits, 0x0e);
  EXPECT_EQ(f.Check(at(61), e, Result(0x06)).bits, 0x06);
  // an exhausted budget logs the id
  LimitFilter one(1);
  EXPECT_EQ(one.Check(at(1), e, Result(0x06)).bits, 0x06);
  // A fresh id, so the refusal that follows can only come from the exhausted budget of 1.
  e.id = 0xdef;
  EXPECT_EQ(one.Check(at(2), e, Result(0x06)).bits, 0x14);
  // Undone before cap goes out of scope, since the log settings are shared by the whole process.
  log::SetOutput(nullptr);
  log::SetLevel(log::INFO);
  EXPECT_EQ(cap.count("rate limiting sample for 0000000000000def/query"), 1);
  // A limit of 0 means no limiting: the dummy returned here is what AssembleChain leaves out.
  EXPECT_NE(dynamic_cast<DummyFilter*>(NewLimit(0).get()), nullptr);
  EXPECT_NE(dynamic_cast<LimitFilter*>(NewLimit(1).get()), nullptr);
}

TEST(AuditFilter, MatchingQueriesAreAuditedOncePerSecond) {
  auto [f, err] = NewAudit("users\\.(insert|delete)", 100);
  ASSERT_FALSE(err) << err.Text();
  TestEvent e;
  e.text = "users.insert({\"a\":1})";
  e.id = 7;
  EXPECT_EQ(f->Check(at(0), e, Result()).bits, 0x0e);
  // again in the same second: important, audit, rate-limited; a 0x02 set
  // earlier stays
  EXPECT_EQ(f->Check(at(0, 900000000), e, Result()).bits, 0x1c);
  EXPECT_EQ(f->Check(at(0), e, Result(0x02)).bits, 0x1e);
  EXPECT_EQ(f->Check(at(1), e, Result()).bits, 0x0e);
  // a known id is not rendered again
  int calls = e.textCalls;
  EXPECT_EQ(f->Check(at(2), e, Result()).bits, 0x0e);
  EXPECT_EQ(e.textCalls, calls);
  TestEvent other;
  other.text = "users.find({})";
  other.id = 8;
  EXPECT_EQ(f->Check(at(0), other, Result(0x02)).bits, 0x02);
  auto [bad, berr] = NewAudit("(", 10);
  EXPECT_EQ(bad, nullptr);
  EXPECT_EQ(berr.Text().rfind("Invalid audit pattern: ", 0), 0u) << berr.Text();
}

TEST(AuditFilter, TheSetOfMatchingIdsIsBounded) {
  auto [f, err] = NewAudit("insert", 2);
  ASSERT_FALSE(err);
  TestEvent a, b, c;
  a.id = 1, b.id = 2, c.id = 3;
  a.text = b.text = c.text = "t.insert({})";
  f->Check(at(0), a, Result());
  f->Check(at(0), b, Result());
  f->Check(at(0), c, Result());  // forgets id 1, the least recently matched
  int before = a.textCalls;
  EXPECT_EQ(f->Check(at(1), a, Result()).bits, 0x0e);  // known again by its text
  EXPECT_EQ(a.textCalls, before + 1);
  before = c.textCalls;
  // Taking id 1 back in pushed out id 2, the older of the two remembered, so id 3 is still
  // recognised without reading its text.
  f->Check(at(2), c, Result());
  EXPECT_EQ(c.textCalls, before);  // still known
}

TEST(AuditFirst, EachQueryUserPairIsAuditedFirstAndAfterAnHourWithoutSightings) {
  AuditFirst f(7500);
  TestEvent e;
  e.id = 42;
  e.user = "alice";
  EXPECT_EQ(f.Check(at(0), e, Result()).bits, 0x0e);
  EXPECT_EQ(f.Check(at(1), e, Result()).bits, 0x00);
  EXPECT_EQ(f.Check(at(3000), e, Result()).bits, 0x00);
  // A sighting renews the hour even when it is not audited. Second 6599 is well over an hour after
  // the audit at 0 but 3599 s after the sighting at 3000; one second more of silence, 3600 s,
  // brings the next audit.
  EXPECT_EQ(f.Check(at(6599), e, Result()).bits, 0x00);  // 3599 s after the last sighting
  EXPECT_EQ(f.Check(at(6599 + 3600), e, Result()).bits, 0x0e);
  e.user = "bob";
  EXPECT_EQ(f.Check(at(6599 + 3601), e, Result()).bits, 0x0e);
  EXPECT_NE(AuditFirst::Key(42, "alice"), AuditFirst::Key(42, "bob"));
  EXPECT_NE(AuditFirst::Key(42, "alice"), AuditFirst::Key(43, "alice"));
}

TEST(DebugQueries, PiecesAreDecimalOrSixteenHexDigits) {
  CaptureLog cap;
  log::SetOutput(&cap);
  struct Case {
    std::string text;
    std::unordered_set<uint64_t> want;
    int warnings;
  };
  // The first case has two spellings of 12 and ends with one id. 18446744073709551616 is 2^64, one
  // too large, and its 20 characters rule out the hexadecimal reading, as the 15 of the last case
  // do. The tab after ff is trimmed, not treated as a separator.
  const Case cases[] = {
      {"12 000000000000000c xyz", {12}, 1},
      {"0x0c", {}, 1},
      {"", {}, 0},
      {"0 0000000000000000", {}, 0},
      {"  18446744073709551615   ffffffffffffffff ", {UINT64_MAX}, 0},
      {"18446744073709551616", {}, 1},
      {"00000000000000ff\t 5", {255, 5}, 0},
      {"abcdefabcdefabcd", {0xabcdefabcdefabcd}, 0},
      {"abcdefabcdefabc", {}, 1},
  };
  for (const auto& c : cases) {
    // The captured lines pile up over the cases, so each one is judged by the increase.
    int before = cap.count("parsing error");
    EXPECT_EQ(ParseDebugQueries(c.text), c.want) << c.text;
    EXPECT_EQ(cap.count("parsing error") - before, c.warnings) << c.text;
  }
  log::SetOutput(nullptr);
  EXPECT_EQ(cap.count("debugQueries(12 000000000000000c xyz) parsing error for [xyz]: strconv.ParseUint: parsing \"xyz\": invalid syntax"), 1);
  EXPECT_EQ(cap.count("[WARN]"), cap.count("parsing error"));

  DebugQueriesFilter f({12});
  TestEvent e;
  e.id = 12;
  EXPECT_EQ(f.Check(T0, e, Result()).bits, 0x06);
  e.id = 13;
  EXPECT_EQ(f.Check(T0, e, Result(0x20)).bits, 0x20);
}

TEST(DropFilters, UnsampledAndOwnQueriesAreDropped) {
  TestEvent e;
  DropUnsampledFilter du;
  EXPECT_EQ(du.Check(T0, e, Result(0x04)).bits, 0x05);
  EXPECT_EQ(du.Check(T0, e, Result(0x02)).bits, 0x02);
  DropQuillmarrowQueriesFilter dq;
  EXPECT_EQ(dq.Check(T0, e, Result(0x02)).bits, 0x02);
  e.text = "c.aggregate({\"comment\":\"qmopts=sampleexplain\"})";
  // The drop bit is added without clearing sample, so 0x03 is a drop; Drop() has to be tested
  // before Sample().
  EXPECT_EQ(dq.Check(T0, e, Result(0x02)).bits, 0x03);
}

TEST(PatternFilter, BlacklistWinsOverWhitelist) {
  struct Case {
    const char* white;
    const char* black;
    const char* text;
    bool sample;
  };
  // Patterns match anywhere in the text, as a+b inside xxaaab shows, unless anchored: ^db\.
  // rejects "x db.a". With only a blacklist, whatever it does not match may be sampled.
  const Case cases[] = {
      {"orders", "", "shop.orders.find()", true},
      {"orders", "", "shop.users.find()", false},
      {"", "secret", "db.secret.find()", false},
      {"", "secret", "db.public.find()", true},
      {"find", "secret", "db.secret.find()", false},
      {"^db\\.", "", "x db.a", false},
      {"a+b", "", "xxaaab", true},
  };
  for (const auto& c : cases) {
    auto [f, err] = NewPattern(c.white, c.black);
    ASSERT_FALSE(err) << err.Text();
    TestEvent e;
    e.text = c.text;
    EXPECT_EQ(f->CanSample(c.text), c.sample) << c.text;
    EXPECT_EQ(f->Check(T0, e, Result(0x02)).Drop(), !c.sample) << c.text;
  }
  EXPECT_EQ(NewPattern("(", "").second.Text().rfind("Invalid whitelist pattern: ", 0), 0u);
  EXPECT_EQ(NewPattern("", "[").second.Text().rfind("Invalid blacklist pattern: ", 0), 0u);
}

TEST(FilterChain, AssembledFromTheOptions) {
  Options o;
  auto [opt, err] = BuildOptionalFilters(o);
  ASSERT_FALSE(err);
  EXPECT_EQ(AssembleChain(o, opt).Len(), 7u);  // eligible, long, probability, error, limit, drop x2
  o.sampleMinFamilyTime = 0;
  o.sampleInterval = 0.5;
  o.sampleRateLimit = 0;
  // Zero family time, an interval below 1 and a zero rate limit each remove a filter, leaving
  // eligibility, errors and the two drops.
  EXPECT_EQ(AssembleChain(o, opt).Len(), 4u);
  o = Options{};
  o.queryAuditPattern = "x";
  o.enableAuditFirstFilter = true;
  o.debugQueries = "5";
  o.queryBlacklistPattern = "y";
  auto [all, err2] = BuildOptionalFilters(o);
  ASSERT_FALSE(err2);
  FilterChain c = AssembleChain(o, all);
  // The seven defaults plus four optional filters. The indexes below pin the order: audit,
  // audit-first and debug after the limit at 4, the pattern filter last.
  ASSERT_EQ(c.Len(), 11u);
  EXPECT_NE(dynamic_cast<AuditFilter*>(c.Filters()[5].get()), nullptr);
  EXPECT_NE(dynamic_cast<AuditFirst*>(c.Filters()[6].get()), nullptr);
  EXPECT_NE(dynamic_cast<DebugQueriesFilter*>(c.Filters()[7].get()), nullptr);
  EXPECT_NE(dynamic_cast<PatternFilter*>(c.Filters()[10].get()), nullptr);
  // Unusable ids only produce a warning; the error comes from the whitelist pattern.
  o.debugQueries = "0 zz";
  o.queryWhitelistPattern = "(";
  auto [bad, berr] = BuildOptionalFilters(o);
  EXPECT_EQ(berr.Text().rfind("Invalid whitelist pattern: ", 0), 0u);
}

TEST(FilterChain, DefaultsSampleSlowErroneousAndFirstSeenQueries) {
  Options o;
  double u = 0;
  FilterChain c = AssembleChain(o, OptionalFilters{}, [&] { return u; });
  struct Step {
    const char* name;
    std::function<void(TestEvent&)> set;
    int64_t second;
    uint8_t want;
  };
  // All steps go through one chain and rely on what earlier ones left. Slow id 1 takes its
  // important sample at second 2, so at second 3 it becomes 0x14 and, unsampled, 0x15. Ids 2, 4
  // and 5 are new at second 3 and fit its budget of five.
  const Step steps[] = {
      {"first sighting", [](TestEvent& e) { e.id = 1; }, 0, 0x02},
      {"seen this second", [](TestEvent& e) { e.id = 1; }, 0, 0x01},
      {"seen 1 s ago", [](TestEvent& e) { e.id = 1; }, 1, 0x01},
      {"slow", [](TestEvent& e) { e.id = 1, e.duration = 2 * base::Second; }, 2, 0x06},
      {"slow again this minute", [](TestEvent& e) { e.id = 1, e.duration = 2 * base::Second; }, 3, 0x15},
      {"error", [](TestEvent& e) { e.id = 2, e.error = "1"; }, 3, 0x06},
      {"fetch", [](TestEvent& e) { e.id = 3, e.action = "fetch"; }, 3, 0x01},
      {"own explain text", [](TestEvent& e) { e.id = 4, e.text = "sampleexplain"; }, 3, 0x03},
      {"no text, 1 us, new id", [](TestEvent& e) { e.id = 5, e.textEmpty = true, e.duration = base::Microsecond; }, 3, 0x22},
  };
  for (const auto& s : steps) {
    TestEvent e;
    s.set(e);
    Result r = c.Check(at(s.second), e);
    EXPECT_EQ(r.bits, s.want) << s.name << " " << r.String();
  }
  // six never-seen ids in one second: five samples, the sixth dropped
  int sampled = 0;
  // Second 10 is untouched by the steps above, so its budget is full.
  for (uint64_t id = 100; id < 106; ++id) {
    TestEvent e;
    e.id = id;
    Result r = c.Check(at(10), e);
    if (r.Sample()) sampled++;
    else EXPECT_TRUE(r.Drop());
  }
  EXPECT_EQ(sampled, 5);
}

TEST(FilterChain, AuditAndDebugQueriesPassTheImportantLimit) {
  Options o;
  o.sampleRateLimit = 1;
  o.queryAuditPattern = "audit_me";
  o.debugQueries = "77";
  auto [opt, err] = BuildOptionalFilters(o);
  ASSERT_FALSE(err);
  FilterChain c = AssembleChain(o, opt, [] { return 0.0; });
  TestEvent e;
  // The limit of 1 is never charged here: these events reach the limit filter without the
  // important bit, which the audit and debug filters add behind it.
  e.id = 77;
  EXPECT_EQ(c.Check(at(0), e).bits, 0x02 | 0x04);  // first sighting, then debug
  TestEvent a;
  a.id = 9;
  a.text = "db.audit_me.find()";
  EXPECT_EQ(c.Check(at(0), a).bits, 0x0e);
  EXPECT_EQ(c.Check(at(0), a).bits, 0x1c | 0x01);  // no sample bit: dropped
}

}  // namespace
}  // namespace qm::filter
