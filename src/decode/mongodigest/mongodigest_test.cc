#include "mongodigest/mongodigest.h"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>

#include "log/log.h"
#include "mongodigest/digestlevel.h"
#include "log/capture_test.h"

namespace qm::mongodigest {
namespace {

using CaptureLog = log::testing::CapturedLines;

struct PrefixGuard {
  explicit PrefixGuard(std::vector<std::string> p) { SetCollapsePrefixes(p); }
  ~PrefixGuard() { SetCollapsePrefixes({}); }
};

TEST(DigestString, Rules) {
  const std::pair<const char*, const char*> cases[] = {
      {"", ""},
      {"ABC", "abc"},
      {"Users", "users"},
      {"users2", "users?"},
      {"orders_2019", "orders_?"},
      {"log.5f3a9c", "log.?"},
      {"log.Deleted", "log.deleted"},
      {"$gt", "$gt"},
      {"$1", "$?"},
      {"_id", "_id"},
      {"my coll", "my?"},
      {"12abc", "?"},
      {"coll.a_b", "coll.?_?"},
      {"db.fe", "db.?"},
      {"db.feed", "db.?"},
      {"db.feeds", "db.feeds"},
      {"x.1g", "x.?"},
      {"a.12/x", "a.?"},
      {"$db", "$?"},               // an ignored key digests to $?
      {"$add", "$?"},
      {"$clusterTime", "$clustertime"},
      {"__a", "__?"},              // only the very first '_' keeps the flag off
      {"_1", "_?"},                // so a digit after a leading '_' is an ordinary byte
      {"a..b", "a..?"},            // separators chain; 'b' is a hex run at the end
      {"a.-1-", "a.-?-"},
      {"a.1.2", "a.?.?"},
      {"a.DEADbeef", "a.?"},
      {"a\xc3\xa9", "a?"},         // bytes of 128 or more end the text
      {"a??b", "a?"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(DigestString(in), want) << in;
}

TEST(DigestString, NeverLongerThanInput) {
  for (std::string s : {"a.1", "x_", "$", "_", "A-B-C-1-2-3", "1", "?"}) EXPECT_LE(DigestString(s).size(), s.size()) << s;
}

TEST(DigestString, CollapsePrefixes) {
  CaptureLog cap;
  log::SetOutput(&cap);
  {
    PrefixGuard g({"tmp_", "", "cache", "x."});
    EXPECT_EQ(CollapsePrefixes(), (std::vector<std::string>{"tmp_", "x."}));
    EXPECT_EQ(DigestString("my_tmp_orders"), "my_tmp_?");
    EXPECT_EQ(DigestString("tmp_Orders"), "tmp_?");
    EXPECT_EQ(DigestString("a.x."), "a.x.");  // no prefix check on the last byte
    EXPECT_EQ(DigestString("a.x.y"), "a.x.?");
    EXPECT_EQ(DigestString("cache_a"), "cache_?");  // 'a' is a hex run, not the prefix
    EXPECT_EQ(DigestString("cachex"), "cachex");
  }
  {
    PrefixGuard g({"TMP_"});  // capitals never match: output is lower-case
    EXPECT_EQ(DigestString("TMP_orders"), "tmp_orders");
  }
  log::SetOutput(nullptr);
  int warnings = 0;
  for (const auto& l : cap.lines)
    if (l.find("invalid collapsible prefix in [tmp_  cache x.]") != std::string::npos) warnings++;
  EXPECT_EQ(warnings, 1);
  EXPECT_EQ(cap.lines.size(), 1u);
}

TEST(Scrubbers, Table) {
  EXPECT_EQ(ScrubMetricNameComponent("My DB-01"), "my_db_01");
  EXPECT_EQ(ScrubMetricNameComponent("__a__b__"), "a_b_");
  EXPECT_EQ(ScrubMetricNameComponent("a?b"), "a?b");
  EXPECT_EQ(ScrubMetricNameComponent(""), "");
  EXPECT_EQ(DigestNumbers("shard12_rs3"), "shard?_rs?");
  EXPECT_EQ(DigestNumbers("123"), "?");
  EXPECT_EQ(DigestNumbers("abc"), "abc");

  const std::pair<const char*, const char*> origins[] = {
      {"[::1]:52344", "1"},  // "::1": no '_' at the start of the output
      {"'10.1.2.3:40000'", "10_1_2_3"},
      {" \"`10.0.0.1`\" ", "10_0_0_1"},
      {"10.0.0.1", "10_0_0_1"},
      {"[fe80::1", "fe80"},  // no ']' after '[': cut at the first ':'
      {"''", ""},
      {"'a", "a"},  // quotes that differ stay
      {"Host-A:1", "host_a"},
  };
  for (auto [in, want] : origins) EXPECT_EQ(ScrubOriginTag(in), want) << in;
}

TEST(Settings, MaxDigestLengthAndTagDigesters) {
  for (auto [in, want] : {std::pair{-1, 65000}, {0, 65000}, {70000, 65000}, {2048, 2048}, {1, 1}, {65000, 65000}}) {
    SetMaxDigestLength(in);
    EXPECT_EQ(MaxDigestLength(), want) << in;
  }
  SetMaxDigestLength(DefaultMaxDigestLength);

  struct Case {
    const char* mode;
    const char* name;
    const char* value;
  };
  // "App Name1" digests to "app?" and scrubs to "app_name1".
  for (const Case& c : {Case{"both", "app?", "app?"}, {"no", "app_name1", "app_name1"}, {"name", "app?", "app_name1"},
                        {"value", "app_name1", "app?"}}) {
    ASSERT_FALSE(SetTagDigesters(c.mode));
    EXPECT_EQ(DigestTagName("App Name1"), c.name) << c.mode;
    EXPECT_EQ(DigestTagValue("App Name1"), c.value) << c.mode;
  }
  EXPECT_TRUE(SetTagDigesters("sometimes"));
  ASSERT_FALSE(SetTagDigesters("both"));
}

TEST(QueryID, FirstEightBytesOfMD5BigEndian) {
  // md5("kill cursors") = e059bfb297bde0ec..., md5("") = d41d8cd98f00b204...
  EXPECT_EQ(QueryID("kill cursors"), 0xe059bfb297bde0ecULL);
  EXPECT_EQ(QueryID(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(QueryID("users.find(filter:{age:{$gt:?}}, limit:?)"), 0xb78c65e3242dcaf8ULL);
  // Again (remembered identifiers), and texts that share their ends and length
  // or share a slot: each keeps its own identifier.
  for (int pass = 0; pass < 2; pass++) {
    EXPECT_EQ(QueryID("users.find(filter:{age:{$gt:?}}, limit:?)"), 0xb78c65e3242dcaf8ULL);
    EXPECT_EQ(QueryID("kill cursors"), 0xe059bfb297bde0ecULL);
    EXPECT_EQ(QueryID(""), 0xd41d8cd98f00b204ULL);
  }
  std::string a(100, 'x'), b(100, 'x');
  b[50] = 'y';
  EXPECT_NE(QueryID(a), QueryID(b));
  EXPECT_NE(QueryID(b), QueryID(a));
  std::string longText(4000, 'q');
  EXPECT_EQ(QueryID(longText), QueryID(longText));
  // Known texts keep their identifiers while many others pass through the table.
  for (int i = 0; i < 2000; i++) {
    (void)QueryID("c" + std::to_string(i) + ".find()");
    if (i % 97 == 0) {
      EXPECT_EQ(QueryID("kill cursors"), 0xe059bfb297bde0ecULL);
      EXPECT_EQ(QueryID("users.find(filter:{age:{$gt:?}}, limit:?)"), 0xb78c65e3242dcaf8ULL);
    }
  }
}

TEST(Levels, TableAndTransitions) {
  struct Case {
    int sort, strip, level;
  };
  for (const Case& c : {Case{0, 0, 0}, {2, 2, 0}, {3, 0, 1}, {3, 2, 1}, {2, 3, 2}, {3, 3, 2}, {1, 1, 0}}) {
    SetLevels(c.sort, c.strip);
    EXPECT_EQ(GetLevels(), (std::pair{c.sort, c.strip}));
    EXPECT_EQ(Level.Get(), c.level) << c.sort << "/" << c.strip;
  }
  SetLevels(0, 0);
  ASSERT_TRUE(Level.Increase());
  EXPECT_EQ(Level.Get(), 1);
  EXPECT_EQ(GetLevels(), (std::pair{3, 2}));
  ASSERT_TRUE(Level.Increase());
  EXPECT_EQ(GetLevels(), (std::pair{3, 3}));
  EXPECT_FALSE(Level.Increase());
  EXPECT_EQ(Level.Get(), 2);
  EXPECT_EQ(GetLevels(), (std::pair{3, 3}));
  Level.Reset();
  EXPECT_EQ(Level.Get(), 0);
  EXPECT_EQ(GetLevels(), (std::pair{2, 2}));

  EXPECT_EQ(ParseSortLevel("everything").first, 3);
  EXPECT_EQ(ParseSortLevel("polite").first, 1);
  EXPECT_TRUE(ParseSortLevel("bogus").second);
  EXPECT_EQ(ParseStripLevel("none").first, 0);
  EXPECT_TRUE(ParseStripLevel("everything").second);
}

TEST(Levels, ReadersAlwaysSeeAMatchingPair) {
  // Writers alternate between two pairs; a reader must never see a mix.
  std::atomic<bool> stop{false};
  std::thread writer([&] {
    for (int i = 0; i < 2000; i++) SetLevels(i % 2 ? 0 : 3, i % 2 ? 0 : 3);
    stop = true;
  });
  int mixed = 0;
  while (!stop) {
    auto [s, t] = GetLevels();
    if (s != t) mixed++;
  }
  writer.join();
  EXPECT_EQ(mixed, 0);
  Level.Reset();
}

}  // namespace
}  // namespace qm::mongodigest
