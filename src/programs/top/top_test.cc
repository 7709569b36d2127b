/*
 * Follows a live window from its JSON text to the lines on the terminal. The two helpers build
 * documents as plain strings, Parse reads them into a View, and Screen draws that View at several
 * terminal sizes, with and without UTF-8. The last test checks Cut, Sparkline and Width on their
 * own, without a View.
 */
#include <gtest/gtest.h>

#include <string>

#include "top/screen.h"
#include "top/view.h"

namespace qm::top {
namespace {

// The digest is pasted in without escaping, so a caller writes JSON escapes itself, as the third
// row of the screen test does. Errors go under the one code 59, even when the number is 0.
std::string rowJSON(const std::string& id, const std::string& digest, int count, int totalUs, int errors = 0) {
  return "{\"query_id\":\"" + id + "\",\"action\":\"query\",\"verb\":\"find\",\"db\":\"shop\",\"digest\":\"" + digest +
         "\",\"count\":" + std::to_string(count) + ",\"total_us\":" + std::to_string(totalUs) +
         ",\"p99_us\":900,\"max_us\":1000,\"errors\":{\"59\":" + std::to_string(errors) +
         "},\"timeline\":[0,1,2,3,4,5,6,7,8]}";
}

// The totals hold 36 queries over 9 seconds, which is 4 a second, the rate the screen test looks
// for.
std::string document(const std::string& digests) {
  return "{\"window_s\":60,\"seconds\":9,\"totals\":{\"name\":\"total\",\"count\":36,\"total_us\":5000,"
         "\"p99_us\":900,\"errors\":{},\"timeline\":[4,4]},\"digests\":[" +
         digests +
         "],\"databases\":[],\"verbs\":[],\"clients\":[],\"capture\":{\"received\":10,\"dropped\":1},"
         "\"peers\":[{\"name\":\"aggregator.SendToAggregator\",\"status\":\"OK\"}],"
         "\"checkin\":{\"last_ts\":\"2026-01-01T10:00:00Z\",\"outcome\":\"OK\"}}";
}

// Whatever arrives on the socket: an error or a view, never a crash, and
// values of the wrong type read as nothing.
TEST(Parse, RefusesWhatIsNotAWindowAndToleratesOddValues) {
  // The order matters: cases[10] is parsed again below, so a new case belongs after it. The 200000
  // nested brackets are balanced JSON, refused for not being an object once the parser has coped
  // with the depth.
  struct Case {
    std::string doc;
    bool ok;
  } cases[] = {
      {"", false},
      {"null", false},
      {"[]", false},
      {"{", false},
      {"{\"window_s\":\"60\"}", false},
      {"{\"window_s\":60}", false},  // no digests
      {"{\"window_s\":60,\"digests\":{},\"databases\":[],\"verbs\":[],\"clients\":[]}", false},
      {"{\"window_s\":60,\"digests\":[1],\"databases\":[],\"verbs\":[],\"clients\":[]}", false},
      {std::string(200000, '[') + std::string(200000, ']'), false},
      {std::string("{\"window_s\":60,\"digests\":[{\"digest\":\"\xff\xfe\"}]}"), false},  // not UTF-8
      {"{\"window_s\":60,\"digests\":[{\"count\":-5,\"total_us\":-1e300,\"p99_us\":\"x\",\"timeline\":[-1,\"a\",2],"
       "\"errors\":[1]}],\"databases\":[],\"verbs\":[],\"clients\":[],\"capture\":7,\"peers\":{}}",
       true},
      {document(rowJSON("01", "a", 1, 1)), true},
  };
  for (const auto& c : cases) {
    View v;
    base::Error err = Parse(c.doc, v);
    // Only the start is printed, since one document is 400000 bytes long.
    EXPECT_EQ(!err, c.ok) << c.doc.substr(0, 80) << ": " << err.Text();
  }
  View v;
  ASSERT_FALSE(Parse(cases[10].doc, v));
  ASSERT_EQ(v.digests.size(), 1u);
  // Negative figures read as 0. In the timeline the odd entries become 0 instead of being left
  // out, so [-1,"a",2] keeps its 2 in third place.
  EXPECT_EQ(v.digests[0].count, 0u);
  EXPECT_EQ(v.digests[0].totalUs, 0);
  EXPECT_EQ(v.digests[0].timeline, (std::vector<uint32_t>{0, 0, 2}));
}

// The view fits the terminal whatever its size: exactly its rows, no line
// wider than its columns, the header first and the top digest on the first
// row; texts from the agent cannot move the cursor or colour the terminal.
TEST(Screen, FitsTheTerminalAndShowsTheTopDigest) {
  // Longer than the widest terminal below, 200 columns, so it has to be cut at every size.
  std::string longDigest = "orders.find(filter:{" + std::string(300, 'x') + "})";
  // The figures give each sort key its own order: 02 leads by total time (9000), 01 leads by
  // errors (3), and by count the order is 01, 03, 02 (30, 4, 2).
  std::string digests = rowJSON("01", "small.find()", 30, 100, 3) + "," + rowJSON("02", longDigest, 2, 9000) + "," +
                        rowJSON("03", "evil\\u001b[2Jcls\\u009b31m\\u202e漢字", 4, 50);
  View v;
  ASSERT_FALSE(Parse(document(digests), v));
  struct Size {
    size_t cols, rows;
  } sizes[] = {{80, 24}, {40, 10}, {200, 50}, {20, 3}, {1, 1}};
  for (auto [cols, rows] : sizes) {
    for (bool utf8 : {true, false}) {
      ScreenOptions o;
      o.cols = cols;
      o.rows = rows;
      o.utf8 = utf8;
      o.clock = "10:00:00 UTC";
      auto lines = Screen(v, o);
      // An ASSERT, because lines[0] is read further down.
      ASSERT_EQ(lines.size(), rows);
      for (const auto& l : lines) {
        EXPECT_LE(Width(l), cols) << l;
        EXPECT_EQ(l.find('\x1b'), std::string::npos) << l;
        // Without UTF-8 even the wide characters of the third digest and the cut mark must come
        // out as ASCII.
        if (!utf8) {
          for (unsigned char ch : l) EXPECT_LT(ch, 0x80) << l;
        }
      }
      if (cols >= 20) {
        EXPECT_EQ(lines[0].rfind("qm-top", 0), 0u) << lines[0];
      }
    }
  }
  ScreenOptions o;
  auto lines = Screen(v, o);
  EXPECT_NE(lines[1].find("queries/s 4"), std::string::npos) << lines[1];
  EXPECT_NE(lines[2].find("aggregator OK"), std::string::npos) << lines[2];
  EXPECT_NE(lines[4].find("DIGEST"), std::string::npos);
  EXPECT_NE(lines[5].find("orders.find(filter:{xxx"), std::string::npos) << "largest total time first: " << lines[5];
  EXPECT_NE(lines[5].find("…"), std::string::npos) << "cut to the width";
  o.sort = report::SortBy::Errors;
  lines = Screen(v, o);
  EXPECT_NE(lines[5].find("small.find()"), std::string::npos) << lines[5];
  EXPECT_NE(lines[0].find("sorted by errors"), std::string::npos);
  o.sort = report::SortBy::Count;
  lines = Screen(v, o);
  EXPECT_NE(lines[6].find("evil?[2Jcls?31m?漢字"), std::string::npos) << lines[6];
}

// The cut mark counts towards the width: "abcdef" in 4 columns keeps three letters. Without UTF-8
// a whole character becomes one "?", but a broken sequence gives one for each byte.
TEST(Screen, CutAndSparklineCountColumns) {
  struct Case {
    std::string in;
    size_t cols;
    bool utf8;
    std::string want;
  } cases[] = {
      {"abc", 5, true, "abc"},
      {"abcdef", 4, true, "abc…"},
      {"abcdef", 4, false, "abc~"},
      {"漢字漢字", 5, true, "漢字…"},  // wide characters take two columns
      {"é\x01z", 3, true, "é?z"},
      {"é", 3, false, "?"},
      {"\xe2\x82", 3, true, "??"},  // a cut sequence
      {"abc", 0, true, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(Cut(c.in, c.cols, c.utf8), c.want) << c.in;
  EXPECT_EQ(Sparkline({0, 1, 8, 4}, 4, true), " ▁█▄");
  // Four values in two cells: {0,1} shows its 1 and {8,4} its 8, the largest of the series.
  EXPECT_EQ(Sparkline({0, 1, 8, 4}, 2, false), ".@") << "each cell the largest of its share";
  EXPECT_EQ(Sparkline({}, 3, true), "   ");
  // Width counts columns, not bytes: a block character takes three bytes in UTF-8 but one column.
  EXPECT_EQ(Width(Sparkline(std::vector<uint32_t>(60, 5), 12, true)), 12u);
}

}  // namespace
}  // namespace qm::top
