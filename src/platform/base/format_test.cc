/*
 * Compares the formatter's output with literal strings, going through the public functions. Most
 * tests hold a table of rows and loop over it, so a new case is usually one more row. EXPECT_EQ
 * does not stop at a mismatch, so one run reports each failing row.
 */
#include "base/format.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::base {
namespace {

// Has String(), GoString() and goTypeName(), so it takes the generic Stringer path: %v gives
// "(1,2)", %#v the GoString() text and %T the declared name. Its methods call Sprintf themselves,
// which also exercises nested formatting.
struct Point {
  int x, y;
  std::string String() const { return Sprintf("(%d,%d)", x, y); }
  std::string GoString() const { return Sprintf("main.Point{x:%d, y:%d}", x, y); }
  static const char* goTypeName() { return "main.Point"; }
};

TEST(Sprintf, VerbsMatchGo) {
  struct Case {
    std::string got, want;
  };
  // The last byte checks that hex keeps the leading zero, giving "dead01" and not "dead1".
  const std::vector<uint8_t> bytes{0xde, 0xad, 0x01};
  // The blank inside "b c" makes %v ambiguous, while %q shows where each element ends.
  const std::vector<std::string> words{"a", "b c"};
  // The calls run while the table is built. 2.25 is exact in binary and so a true tie at one
  // decimal, hence 2.2; the smallest int64 checks that its magnitude survives the sign split.
  const Case cases[] = {
      {Sprintf("%s|%d|%v|%t", "x", -42, 7u, true), "x|-42|7|true"},
      {Sprintf("%q", "a\"b\n\x01\xff\u00e9"), R"("a\"b\n\x01\xffé")"},
      {Sprintf("%x %X %016x %#x", 255, 255, uint64_t(0xabc), 255), "ff FF 0000000000000abc 0xff"},
      {Sprintf("[%-27s]", "left"), "[left                       ]"},
      {Sprintf("[%5s][%-5d][%05d][%+d]", "é", 3, -42, 3), "[    é][3    ][-0042][+3]"},
      {Sprintf("%.2f %.1f %f", 3.14159, 2.25, 1.5), "3.14 2.2 1.500000"},
      {Sprintf("%v %v %v %v", 1e21, 123456.0, 1234567.0, 0.000012), "1e+21 123456 1.234567e+06 1.2e-05"},
      {Sprintf("%v %v %v", 1e20, 100000.0, 1e6), "1e+20 100000 1e+06"},
      {Sprintf("%v %v %v", std::numeric_limits<double>::infinity(), -std::numeric_limits<double>::infinity(),
               std::nan("")),
       "+Inf -Inf NaN"},
      {Sprintf("%e %g %.3g", 1234.5678, 0.0001, 1234.5678), "1.234568e+03 0.0001 1.23e+03"},
      {Sprintf("%v", words), "[a b c]"},
      {Sprintf("%q", words), R"(["a" "b c"])"},
      {Sprintf("%x", bytes), "dead01"},
      {Sprintf("%v %s", Point{1, 2}, Point{3, 4}), "(1,2) (3,4)"},
      {Sprintf("%#v %#v %#v", Point{1, 2}, "q", 2.0), "main.Point{x:1, y:2} \"q\" 2.0"},
      {Sprintf("%T %T %T %T %T %T", 1.0, int64_t(1), int32_t(1), true, "s", Point{}), "float64 int64 int32 bool string main.Point"},
      {Sprintf("%v %v", Error("boom"), Error()), "boom <nil>"},
      {Sprintf("%v", 90 * Second), "1m30s"},
      {Sprintf("%d %%", 5), "5 %"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("x", 3), "x%!(EXTRA int32=3)"},
      {Sprintf("%*d|%-*d|", 4, 7, 3, 1), "   7|1  |"},
      {Sprintf("%c%c", 'h', 0x4e16), "h世"},
      {Sprintf("%v", std::map<std::string, int>{{"b", 2}, {"a", 1}}), "map[a:1 b:2]"},
      {Sprintf("%v %v", std::optional<int>(), std::optional<int>(5)), "<nil> 5"},
      {Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {Sprintf("%x", -255), "-ff"},
      {Sprintf("%.3s|%.0d", "abcdef", 0), "abc|"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(Sprint, BlanksOnlyBetweenNonTexts) {
  // Only 1 and 2 are neighbours without a text beside them, so there is just one blank.
  EXPECT_EQ(Sprint("a", 1, 2, "b", "c", 3.5), "a1 2bc3.5");
  EXPECT_EQ(Sprintln("a", 1, 2, "b"), "a 1 2 b\n");
  EXPECT_EQ(Sprint(), "");
}

TEST(FormatFloat, StrconvForms) {
  struct Case {
    double v;
    char fmt;
    int prec;
    const char* want;
  };
  // The rows cover both sides of the switch to an exponent, the sign of -0.0, the smallest
  // subnormal double and a tie rounded to even.
  const Case cases[] = {
      {1e21, 'g', -1, "1e+21"},     {123456, 'g', -1, "123456"}, {1234567, 'g', -1, "1.234567e+06"},
      {0.1, 'g', -1, "0.1"},        {-0.0, 'g', -1, "-0"},       {0, 'g', -1, "0"},
      {5e-324, 'g', -1, "5e-324"},  {1.5, 'f', -1, "1.5"},       {1e6, 'f', -1, "1000000"},
      {2.5, 'f', 0, "2"},           {1.0, 'e', -1, "1e+00"},     {123.456, 'e', 2, "1.23e+02"},
      {100, 'g', 3, "100"},         {1e-5, 'g', -1, "1e-05"},    {0.0001, 'g', -1, "0.0001"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, 64), c.want) << c.v << " " << c.fmt;
  // 0.1f is widened to double on the way in, so "0.1" comes out only if bitSize 32 narrows it
  // again.
  EXPECT_EQ(FormatFloat(0.1f, 'g', -1, 32), "0.1");
}

TEST(Quote, EscapesLikeGo) {
  // U+2028 is not printable and is escaped, while the emoji is printable and stays.
  EXPECT_EQ(Quote("\t\\\u2028\U0001F600"), R"("\t\\\u2028😀")");
  EXPECT_EQ(QuoteToASCII("é"), R"("\u00e9")");
  // A backquote in the text rules out the raw form, so the second operand falls back to double
  // quotes.
  EXPECT_EQ(Sprintf("%#q %#q", "ab", "a`b"), "`ab` \"a`b\"");
}

TEST(AppendTerminalSafe, EscapesWhatATerminalActsUpon) {
  struct Case {
    // A std::string, so that the row with an embedded NUL can give its length. The C1 row splits
    // its literal because a \x escape swallows every hex digit after it, and "31" would join in.
    std::string in;
    bool blanks;
    const char* want;
  } cases[] = {
      {"plain text, µs and …", false, "plain text, µs and …"},
      {"a\nb\tc", false, "a\nb\tc"},
      {"a\nb\tc\rd", true, "a b c d"},
      {"\x1b[2J\x1b]0;title\x07", false, "\\x1b[2J\\x1b]0;title\\x07"},
      {"cr\rover\x08\x7f", false, "cr\\x0dover\\x08\\x7f"},
      {"c1 \xc2\x9b" "31m", false, "c1 \\u{9b}31m"},
      {"bidi \xe2\x80\xae" "txt", false, "bidi \\u{202e}txt"},
      {"raw \x9b\xff", false, "raw \\x9b\\xff"},
      {std::string("nul\0", 4), false, "nul\\x00"},
  };
  for (const auto& c : cases) {
    // Starting with ">" shows that the function appends and leaves earlier content alone.
    std::string out = ">";
    AppendTerminalSafe(out, c.in, c.blanks);
    EXPECT_EQ(out, ">" + std::string(c.want)) << c.in;
  }
}

}  // namespace
}  // namespace qm::base
