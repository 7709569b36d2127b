/*
 * Tests the report from the outside: events made by ev go through Builder::Add, and the checks
 * read the rows of the finished Report or its text, JSON and HTML forms. Most expected figures are
 * small sums that can be redone by hand, while the percentile test compares with its own sorted
 * copy of the values. Since Finish empties the builder, each test or case that needs a report
 * fills a new one. The last tests call the classifying and naming helpers directly.
 */
#include "report/report.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>
#include <map>
#include <random>

namespace qm::report {
namespace {

// Builds an event whose fields follow from its id: odd ids use database "shop", even ones "crm",
// and the digest ends in the id, so different ids give different digest rows. The digests carry no
// tailable or time-limit field, so these events count as work, not as waits.
Event ev(uint64_t id, const std::string& action, int64_t us, int64_t tsSec, const std::string& origin = "10.0.0.1:5000",
         const std::string& err = "", uint32_t warnings = 0) {
  Event e;
  e.queryId = id;
  e.action = action;
  e.verb = action == "fetch" ? "getMore" : "find";
  e.db = id % 2 ? "shop" : "crm";
  e.collection = "orders";
  e.digest = "find(orders, {_id:?}) #" + std::to_string(id);
  e.origin = origin;
  e.error = err;
  e.durationUs = us;
  e.warnings = warnings;
  // The extra 123 ns keeps the time off a whole second, so a check on firstNs or lastNs would
  // notice a time cut to seconds.
  e.tsNs = tsSec * 1000000000LL + 123;
  return e;
}

// Display columns of a UTF-8 line.
size_t columns(const std::string& s) {
  // Skips UTF-8 continuation bytes (10xxxxxx), so the three bytes of "≈" count as one column.
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) n++;
  return n;
}

// The "other" row is passed over, as it stands for many ids. The pointer refers into rows and is
// valid only while they are left in place.
const Row* findRow(const std::vector<Row>& rows, uint64_t id, const std::string& action) {
  for (const Row& r : rows)
    if (!r.other && r.queryId == id && r.action == action) return &r;
  return nullptr;
}

TEST(Report, RowsPerDigestAndActionWithTheirFigures) {
  Builder b;
  b.Add(ev(1, "query", 100, 1000, "10.0.0.1:5000"));
  b.Add(ev(1, "query", 300, 1001, "10.0.0.2:5000", "11000"));
  b.Add(ev(1, "query", 2000, 1002, "10.0.0.1:6000", "11000", 2));
  b.Add(ev(1, "fetch", 50, 1002, "[::1]:7000", "50"));
  b.Add(ev(2, "query", 7, 1003, "10.0.0.3:1"));
  Report r = b.Finish({"f.pcap", 3, 5, 5, 0}, SortBy::Total, 20);

  ASSERT_EQ(r.digests.size(), 3u) << "a getMore's fetch row stays apart from the find's query row";
  // 100 + 300 + 2000 + 50 + 7. Were the totals summed over several tables, each duration would be
  // counted more than once.
  EXPECT_EQ(r.totalUs, 2457);
  const Row* q = findRow(r.digests, 1, "query");
  ASSERT_NE(q, nullptr);
  EXPECT_EQ(q->count, 3u);
  EXPECT_EQ(q->totalUs, 2400);
  EXPECT_EQ(q->maxUs, 2000);
  // 2400 µs over three timed requests.
  EXPECT_DOUBLE_EQ(q->meanUs(), 800);
  EXPECT_EQ(q->errors.at("11000"), 2u);
  EXPECT_EQ(q->errorCount, 2u);
  EXPECT_EQ(q->warnings, 2u);
  EXPECT_EQ(q->clients, 2u) << "clients are addresses, whatever the port";
  EXPECT_EQ(q->firstNs, 1000 * 1000000000LL + 123);
  EXPECT_EQ(q->lastNs, 1002 * 1000000000LL + 123);
  EXPECT_EQ(q->bands[0], 1u);  // 100us is in the first band: upper bounds are inclusive
  // The 300 µs request: above 100, not above 500.
  EXPECT_EQ(q->bands[1], 1u);
  EXPECT_EQ(q->bands[3], 1u);  // 2ms: (1ms, 5ms]
  EXPECT_EQ(r.digests[0].queryId, 1u) << "sorted by total time";
  EXPECT_EQ(r.digests[0].action, "query");

  ASSERT_EQ(r.verbs.size(), 2u);
  // Sorted by total time as well: the four finds add up to 2407 µs against 50 for the one getMore.
  EXPECT_EQ(r.verbs[0].name, "find");
  EXPECT_EQ(r.verbs[0].count, 4u);
  ASSERT_EQ(r.clients.size(), 4u);
  EXPECT_EQ(r.clients[0].name, "10.0.0.1");
  EXPECT_EQ(r.clients[0].count, 2u);
  EXPECT_EQ(r.databases.size(), 2u);
}

TEST(Report, SortKeys) {
  Builder b;
  for (int i = 0; i < 10; i++) b.Add(ev(1, "query", 10, 1000));   // most calls
  b.Add(ev(2, "query", 50000, 1000));                              // most time, highest p99
  for (int i = 0; i < 3; i++) b.Add(ev(3, "query", 5, 1000, "a", "2"));  // most errors
  struct Case {
    SortBy by;
    uint64_t first;
  } cases[] = {{SortBy::Total, 2}, {SortBy::Count, 1}, {SortBy::P99, 2}, {SortBy::Errors, 3}};
  // Totals are 100, 50000 and 15 µs for ids 1, 2 and 3, so each order has a clear winner that no
  // tie-break decides. The events are added anew for each order because Finish moves the rows out.
  for (const auto& c : cases) {
    Builder copy;
    for (int i = 0; i < 10; i++) copy.Add(ev(1, "query", 10, 1000));
    copy.Add(ev(2, "query", 50000, 1000));
    for (int i = 0; i < 3; i++) copy.Add(ev(3, "query", 5, 1000, "a", "2"));
    Report r = copy.Finish({}, c.by, 20);
    EXPECT_EQ(r.digests[0].queryId, c.first) << int(c.by);
  }
  SortBy s;
  EXPECT_TRUE(ParseSortBy("p99", s));
  EXPECT_FALSE(ParseSortBy("mean", s));
}

TEST(Report, RowsBeyondTheCapFoldIntoOther) {
  Builder b(3);
  // Ids 1 to 3 take the three rows; ids 4 to 10 find the table full and fold, which makes seven.
  for (uint64_t id = 1; id <= 10; id++) b.Add(ev(id, "query", int64_t(id), 1000));
  Report r = b.Finish({}, SortBy::Total, 20);
  ASSERT_EQ(r.digests.size(), 4u);
  // The folded row totals 4 + 5 + ... + 10 = 49 µs and the largest of the others only 3, so
  // sorting by total alone would put it first.
  EXPECT_TRUE(r.digests.back().other) << "the other row comes last whatever its figures";
  EXPECT_EQ(r.digests.back().count, 7u);
  EXPECT_EQ(r.foldedDigests, 7u);
  uint64_t total = 0;
  for (const Row& d : r.digests) total += d.count;
  EXPECT_EQ(total, 10u) << "no event is lost by folding";
}

// Exact (nearest rank) while the values fit in the builder's budget; beyond
// it the rows with the most values count them in log-spaced buckets, whose
// answers are within 1% of the exact value, and the report says so. Heavy
// tail, many ties (whole microseconds), zeros, and rows that keep growing
// after they ran out of room.
TEST(Report, PercentilesExactOrWithinOnePercent) {
  // The budget is shared by the eight work tables, so 5000 requests ask for 40000 places and
  // overrun 3000, while 200000 ask for 1.6 million and still fit the default of about 8.4 million.
  struct Case {
    size_t n, budget;
    bool estimated;
  } cases[] = {
      {1, kExactValues, false},    {10, kExactValues, false},  {499, kExactValues, false},
      {5000, kExactValues, false}, {200000, kExactValues, false}, {5000, 3000, true},
      {200000, 50000, true},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(testing::Message() << "n=" << tc.n << " budget=" << tc.budget);
    // Seeding with the case's size makes every run draw the same values, so a failure can be
    // repeated.
    std::mt19937_64 rng(tc.n);
    // The median is e^6, about 403 µs, while the top 1% starts near 42 ms, so the percentiles fall
    // in widely separated buckets.
    std::lognormal_distribution<double> dist(6, 2);
    Builder b(20000, tc.budget);
    std::map<uint64_t, std::vector<int64_t>> vals;  // by digest
    for (size_t i = 0; i < tc.n; i++) {
      const uint64_t id = 1 + i % 3;
      // Every fiftieth value is 0, which exercises the separate count for values below 1; the cast
      // to whole microseconds produces the ties.
      int64_t v = i % 50 == 0 ? 0 : int64_t(dist(rng));
      vals[id].push_back(v);
      b.Add(ev(id, "query", v, 1000 + int64_t(i / 100)));
    }
    Report r = b.Finish({}, SortBy::Total, 20);
    EXPECT_EQ(r.quantilesEstimated, tc.estimated);
    EXPECT_EQ(PercentileNote(r) == "exact", !tc.estimated) << PercentileNote(r);
    const std::string text = Text(r);
    EXPECT_EQ(text.find("≈") != std::string::npos, tc.estimated) << "estimated percentiles are marked";
    // Each line, the last one too, must end in a newline for this walk to finish: npos + 1 wraps
    // to 0 and would start it over.
    for (size_t start = 0, nl; start < text.size(); start = nl + 1) {
      nl = text.find('\n', start);
      EXPECT_LE(columns(text.substr(start, nl - start)), 120u) << text.substr(start, nl - start);
    }
    for (auto& [id, v] : vals) {
      const Row* row = findRow(r.digests, id, "query");
      ASSERT_NE(row, nullptr);
      // Sorting gives the reference for the same nearest-rank rule that the builder uses, so exact
      // rows must match to the last digit.
      std::sort(v.begin(), v.end());
      for (auto [q, got] : {std::pair{0.5, row->p50Us}, {0.95, row->p95Us}, {0.99, row->p99Us}}) {
        const double want = double(v[std::max<size_t>(size_t(std::ceil(q * double(v.size()))), 1) - 1]);
        // Decided per row, not per case: in a case that overruns the budget, some rows may still
        // hold all their values and must then be exact.
        if (row->quantilesEstimated)
          EXPECT_LE(std::abs(got - want), kBucketRelativeError * want) << "id=" << id << " q=" << q;
        else
          EXPECT_EQ(got, want) << "id=" << id << " q=" << q;
      }
    }
  }
}

TEST(Report, TimelineWidensAndKeepsEveryEvent) {
  Builder b;
  // 10 000 seconds: far more than the bucket count at one second per bucket
  for (int64_t s = 0; s < 10000; s += 7) b.Add(ev(uint64_t(1 + s % 3), "query", 10, 1000000 + s));
  Report r = b.Finish({}, SortBy::Total, 20);
  // The last event lies 9996 seconds after the first. Buckets of 64 seconds would need number 156,
  // so the width ends at 128 seconds and the last number is 78.
  ASSERT_LE(r.timeline.size(), kTimelineBuckets);
  uint64_t sum = 0;
  for (uint64_t v : r.timeline) sum += v;
  EXPECT_EQ(sum, r.events);
  uint64_t rows = 0;
  for (const Row& d : r.digests) {
    // The sizes match even for a row whose last event came before the final bucket, because Finish
    // pads the rows.
    EXPECT_EQ(d.timeline.size(), r.timeline.size());
    for (uint32_t v : d.timeline) rows += v;
  }
  EXPECT_EQ(rows, r.events) << "each row's timeline is widened with the report's";
  // 128 seconds times 120 is 15360 seconds, which covers the span; one doubling less would cover
  // only 7680.
  EXPECT_GE(r.bucketNs * int64_t(kTimelineBuckets), 10000LL * 1000000000LL);
}

TEST(Report, FormsOfTheReport) {
  Builder b;
  Event long_ = ev(9, "query", 1234, 1000);
  // Long enough to force a cut in the text form, with a two-byte letter and markup for the column
  // count and the HTML escaping.
  long_.digest = "find(orders, {" + std::string(500, 'x') + "é<script>alert(1)</script>})";
  b.Add(long_);
  b.Add(ev(1, "query", 10, 1001, "10.0.0.1:1", "11000"));
  b.Add(ev(1, "fetch", 10, 1001));
  // The quote in the file name would break the JSON document if it were written unescaped, and the
  // parse below would fail.
  Report r = b.Finish({"cap\"ture.pcap", 2, 3, 3, 1}, SortBy::Total, 20);

  std::string text = Text(r);
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    std::string line = text.substr(start, nl - start);
    EXPECT_LE(columns(line), 120u) << line;
    start = nl + 1;
  }
  EXPECT_NE(text.find("…"), std::string::npos) << "long digests are cut with an ellipsis";
  EXPECT_NE(text.find("Percentiles: exact"), std::string::npos);

  auto j = nlohmann::json::parse(JSON(r));
  EXPECT_EQ(j["capture"]["file"], "cap\"ture.pcap");
  EXPECT_EQ(j["capture"]["events"], 3);
  EXPECT_EQ(j["capture"]["decode_errors"], 1);
  ASSERT_EQ(j["digests"].size(), 3u);
  // The long event comes first with 1234 µs against 10 for each of the other two rows.
  const auto& d = j["digests"][0];
  // The id is expected as a string padded with zeros to sixteen characters, not as a number.
  EXPECT_EQ(d["query_id"], "0000000000000009");
  EXPECT_TRUE(d["count"].is_number_unsigned());
  EXPECT_EQ(d["total_us"], 1234);
  for (const char* k : {"action", "verb", "db", "collection", "digest", "count", "total_us", "mean_us", "p50_us",
                        "p95_us", "p99_us", "max_us", "errors", "warnings", "first_ts", "last_ts", "clients"})
    EXPECT_TRUE(d.contains(k)) << k;
  // The query and fetch rows share id 1 and have equal totals, so the row is looked up by action
  // and id instead of by position.
  for (const auto& row : j["digests"]) {
    if (row["action"] == "query" && row["query_id"] == "0000000000000001") {
      EXPECT_EQ(row["errors"]["11000"], 1);
    }
  }
  for (const char* t : {"databases", "clients", "verbs"}) EXPECT_FALSE(j[t].empty()) << t;

  std::string html = HTML(r);
  EXPECT_EQ(html.find("<script>"), std::string::npos) << "captured text is escaped";
  EXPECT_NE(html.find("&lt;script&gt;"), std::string::npos);
  // A namespace attribute on the inline SVG would trip this check as well; SVG inside an HTML page
  // does not need one.
  EXPECT_EQ(html.find("http://"), std::string::npos) << "nothing refers outside the file";
  EXPECT_EQ(html.find("https://"), std::string::npos);
  EXPECT_EQ(html.find("src="), std::string::npos);
  EXPECT_NE(html.find("<svg"), std::string::npos);
}

// Names and digests come from the capture: the text report, meant for a
// terminal, shows their control characters escaped and writes none of them.
TEST(Report, TextEscapesControlCharacters) {
  Builder b;
  Event e = ev(1, "query", 100, 1000);
  e.db = "shop\x1b]0;owned\x07";
  // The literal is split before "evil" because a hex escape takes every hex digit that follows,
  // and the "e" would become part of it. The same holds for the "31m" in the verb below.
  e.digest = "find(\x1b[2J\xe2\x80\xae" "evil\x9b\x7f)";
  e.verb = "find\r\x08\xc2\x9b" "31m";
  e.origin = "10.0.0.1:5000";
  b.Add(e);
  const std::string text = Text(b.Finish({"cap\x1b[1m.pcap", 1, 1, 1, 0}, SortBy::Total, 20));
  // Newlines are the one control byte allowed, as they end the report's own lines. Bytes from 0x80
  // up pass this first check, since they also occur in ordinary UTF-8 text.
  for (size_t i = 0; i < text.size(); i++) {
    const unsigned char c = static_cast<unsigned char>(text[i]);
    EXPECT_TRUE((c >= 0x20 && c != 0x7f) || c == '\n') << "byte " << int(c) << " at " << i << " in\n" << text;
    // The C1 controls U+0080 to U+009F are encoded as 0xc2 followed by 0x80 to 0x9f. The upper
    // limit lets "µ" through, which is 0xc2 0xb5.
    if (c == 0xc2 && i + 1 < text.size())
      EXPECT_FALSE(static_cast<unsigned char>(text[i + 1]) >= 0x80 && static_cast<unsigned char>(text[i + 1]) < 0xa0)
          << "a C1 control at " << i;
  }
  EXPECT_EQ(text.find("\xe2\x80\xae"), std::string::npos) << "a bidirectional override";
  for (const char* shown : {"cap\\x1b[1m.pcap", "shop\\x1b]0;owned\\x07", "find(\\x1b[2J\\u{202e}evil\\x9b\\x7f)",
                            "find \\x08\\u{9b}31m"})
    EXPECT_NE(text.find(shown), std::string::npos) << shown << " in\n" << text;
}

// Requests without a reply are counted in every table but give no value to
// the latency figures: not a 0 µs that would pull the percentiles down.
TEST(Report, RequestsWithoutAReplyAreCountedNotTimed) {
  Builder b;
  for (int i = 0; i < 9; i++) {
    Event e = ev(1, "query", 0, 1000);
    // The duration of 0 left in the event must be ignored from here on.
    e.replied = false;
    b.Add(e);
  }
  b.Add(ev(1, "query", 800, 1000));
  Report r = b.Finish({}, SortBy::Total, 20);
  ASSERT_EQ(r.digests.size(), 1u);
  // All ten events share one key in each of these tables, so the first row holds everything.
  for (const auto* rows : {&r.digests, &r.databases, &r.verbs, &r.readsWrites}) {
    const Row& row = (*rows)[0];
    EXPECT_EQ(row.count, 10u);
    EXPECT_EQ(row.noReply, 9u);
    // Had the nine unanswered requests been timed as 0, the median would be 0 and the mean 80.
    EXPECT_EQ(row.p50Us, 800) << row.name;
    EXPECT_EQ(row.meanUs(), 800) << row.name;
    // The single timed value, 800 µs, falls in the third band; the nine others add to no band.
    EXPECT_EQ(row.bands[0] + row.bands[1] + row.bands[2], 1u);
  }
  // Summed over digest rows only, so it stays 9 although several tables count the same requests.
  EXPECT_EQ(r.noReply, 9u);
  auto j = nlohmann::json::parse(JSON(r));
  EXPECT_EQ(j["digests"][0]["no_reply"], 9);
  EXPECT_EQ(j["capture"]["no_reply"], 9);
}

TEST(Report, ErrorNamesAndKindsOfWork) {
  struct {
    const char* code;
    const char* name;
  } names[] = {{"11000", "DuplicateKey"}, {"50", "MaxTimeMSExpired"}, {"11600", "InterruptedAtShutdown"},
               {"13", "Unauthorized"},    {"112", "WriteConflict"},   {"59", "CommandNotFound"},
               {"2", "BadValue"},         {"99999", ""},              {"HTTP_TO_NATIVE_PORT", ""},
               {"", ""},                  {"11000x", ""},             {"-1", ""}};
  // A code must match as a whole: "11000x" gets no name although it starts with a known code, and
  // neither do text codes, negative numbers or the empty string.
  for (const auto& c : names) EXPECT_EQ(ErrorName(c.code), c.name) << c.code;
  EXPECT_EQ(ErrorLabel("11000"), "11000 DuplicateKey");
  // A code without a name is shown alone, with no trailing blank.
  EXPECT_EQ(ErrorLabel("E1"), "E1");
  struct {
    const char* verb;
    const char* digest;
    const char* kind;
  } kinds[] = {{"find", "", "read"},
               {"getmore", "", "read"},
               {"aggregate", "o.aggregate(pipeline:{$match:{}})", "read"},
               {"aggregate", "o.aggregate(pipeline:{$match:{}}, {$out:?})", "write"},
               {"insert", "", "write"},
               {"findandmodify", "", "write"},
               {"hello", "", "command"},
               {"createindexes", "", "command"},
               {"kill", "kill cursors", "command"}};
  // An aggregate counts as a write only when its digest contains an output stage; verbs in neither
  // list, such as "kill", fall through to "command".
  for (const auto& k : kinds) EXPECT_STREQ(ReadOrWrite(k.verb, k.digest), k.kind) << k.verb << " " << k.digest;
}

// "fe80::1" has two colons and no brackets, so nothing is cut; taking the last colon for a port
// separator would leave "fe80:". An empty origin comes back empty.
TEST(Report, ClientAddress) {
  EXPECT_EQ(ClientAddress("10.0.0.1:5000"), "10.0.0.1");
  EXPECT_EQ(ClientAddress("[fe80::1]:5000"), "fe80::1");
  EXPECT_EQ(ClientAddress("fe80::1"), "fe80::1");
  EXPECT_EQ(ClientAddress(""), "");
}

}  // namespace
}  // namespace qm::report
