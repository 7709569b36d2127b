/*
 * Checks the option holders through Set and String: accepted spellings, exact error texts, limits
 * of each integer width and the printed form. Most cases are tables of input and expected result.
 * Several tests load the variable with a known value first, to prove that a rejected text does not
 * change it.
 */
#include "config/value.h"

#include <gtest/gtest.h>

#include <cmath>

namespace qm::config {
namespace {

TEST(ValueTest, BoolAcceptsExactlyTheListedForms) {
  bool b = false;
  BoolValue v(&b);
  for (const char* s : {"1", "t", "T", "true", "TRUE", "True"}) {
    // Starts from the opposite value, so a Set that stored nothing would be noticed.
    b = false;
    EXPECT_FALSE(v.Set(s)) << s;
    EXPECT_TRUE(b) << s;
    EXPECT_EQ(v.String(), "true");
  }
  for (const char* s : {"0", "f", "F", "false", "FALSE", "False"}) {
    b = true;
    EXPECT_FALSE(v.Set(s)) << s;
    EXPECT_FALSE(b) << s;
    EXPECT_EQ(v.String(), "false");
  }
  // Matching is exact: mixed case such as "tRUE" and a leading space are refused.
  for (const char* s : {"", "yes", "tRUE", "2", " true"}) {
    b = true;
    base::Error err = v.Set(s);
    ASSERT_TRUE(err) << s;
    EXPECT_EQ(err.Text(), "parse error");
    EXPECT_TRUE(b) << "a rejected value must leave the variable alone";
  }
  EXPECT_TRUE(v.IsBoolFlag());
}

TEST(ValueTest, SignedIntegers) {
  struct Case {
    const char* in;
    int64_t want;
    const char* err;
  };
  // A null err means the text must be accepted. "9223372036854775808" is 2^63, which fits the
  // unsigned magnitude and fails only at the signed cutoff, while the 23-digit number overflows
  // the magnitude itself. "1e+06" is a syntax error because 'e' counts as digit 14, too large for
  // base 10.
  const Case cases[] = {
      {"0", 0, nullptr},
      {"100", 100, nullptr},
      {"-42", -42, nullptr},
      {"+7", 7, nullptr},
      {"0x1F", 31, nullptr},
      {"0X1f", 31, nullptr},
      {"0b101", 5, nullptr},
      {"0o17", 15, nullptr},
      {"017", 15, nullptr},
      {"-0x10", -16, nullptr},
      {"1_000", 1000, nullptr},
      {"0x_ff", 255, nullptr},
      {"9223372036854775807", INT64_MAX, nullptr},
      {"-9223372036854775808", INT64_MIN, nullptr},
      {"9223372036854775808", 0, "value out of range"},
      {"-9223372036854775809", 0, "value out of range"},
      {"99999999999999999999999", 0, "value out of range"},
      {"", 0, "parse error"},
      {"-", 0, "parse error"},
      {"1e+06", 0, "parse error"},
      {"12a", 0, "parse error"},
      {"08", 0, "parse error"},
      {"0x", 0, "parse error"},
      {"1__0", 0, "parse error"},
      {"_1", 0, "parse error"},
      {"1_", 0, "parse error"},
      {" 1", 0, "parse error"},
      {"1.0", 0, "parse error"},
  };
  for (const auto& c : cases) {
    // No case expects 12345, so finding it afterwards proves that nothing was stored.
    int64_t x = 12345;
    IntValue<int64_t> v(&x);
    base::Error err = v.Set(c.in);
    if (c.err) {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Text(), c.err) << c.in;
      EXPECT_EQ(x, 12345) << c.in;
    } else {
      ASSERT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(x, c.want) << c.in;
      EXPECT_EQ(v.String(), std::to_string(c.want));
    }
  }
}

TEST(ValueTest, IntegerWidthsAndUnsigned) {
  int32_t i32 = 0;
  IntValue<int32_t> v32(&i32);
  EXPECT_FALSE(v32.Set("2147483647"));
  EXPECT_EQ(i32, INT32_MAX);
  // 2^31 is one too many for the positive side, yet the same magnitude is valid with a minus sign.
  EXPECT_EQ(v32.Set("2147483648").Text(), "value out of range");
  EXPECT_FALSE(v32.Set("-2147483648"));
  EXPECT_EQ(i32, INT32_MIN);

  uint64_t u = 0;
  UintValue<uint64_t> vu(&u);
  EXPECT_FALSE(vu.Set("18446744073709551615"));
  EXPECT_EQ(u, UINT64_MAX);
  EXPECT_EQ(vu.String(), "18446744073709551615");
  // This is 2^64, one above the maximum; the last digit triggers the overflow check.
  EXPECT_EQ(vu.Set("18446744073709551616").Text(), "value out of range");
  // The unsigned form takes no sign at all, so even "+1" is a syntax error rather than a range
  // error.
  EXPECT_EQ(vu.Set("-1").Text(), "parse error");
  EXPECT_EQ(vu.Set("+1").Text(), "parse error");
  EXPECT_FALSE(vu.Set("0xff"));
  EXPECT_EQ(u, 255u);

  uint32_t u32 = 0;
  UintValue<uint32_t> vu32(&u32);
  // 2^32 fits in the 64-bit accumulator, so the refusal comes from the 32-bit maximum.
  EXPECT_EQ(vu32.Set("4294967296").Text(), "value out of range");
}

TEST(ValueTest, RealTextIsShortestWithExponentFromAMillion) {
  struct Case {
    const char* in;
    const char* text;
  };
  // The pairs sit on both sides of the switch to exponent form: 999999 stays plain and 1000000
  // becomes "1e+06"; 0.0001 stays plain and 0.00001 becomes "1e-05". "0x1p4" is 1 * 2^4 = 16.
  const Case cases[] = {
      {"1", "1"},          {"360", "360"},         {"0.1", "0.1"},       {"1e6", "1e+06"},
      {"1000000", "1e+06"}, {"999999", "999999"},  {"123456.5", "123456.5"}, {"0.0001", "0.0001"},
      {"0.00001", "1e-05"}, {"-2.5", "-2.5"},      {"1E3", "1000"},      {"+.5", "0.5"},
      {"1_000.5", "1000.5"}, {"0x1p4", "16"},      {"Inf", "+Inf"},      {"-infinity", "-Inf"},
  };
  for (const auto& c : cases) {
    double d = 0;
    FloatValue v(&d);
    ASSERT_FALSE(v.Set(c.in)) << c.in;
    EXPECT_EQ(v.String(), c.text) << c.in;
  }
  double d = 7;
  FloatValue v(&d);
  // "nan(1)" is a form strtod may accept, but the character scan refuses its first letter. "--1"
  // fails because only one sign is stripped and a later one must follow an exponent letter.
  for (const char* bad : {"", "abc", "1.2.3", " 1", "1 ", "0x1", "nan(1)", "1e", "--1", "_1"})
    EXPECT_EQ(v.Set(bad).Text(), "parse error") << bad;
  EXPECT_EQ(v.Set("1e400").Text(), "value out of range");
  // Still the starting value after every refusal above, the range error included.
  EXPECT_EQ(d, 7);
  EXPECT_FALSE(v.Set("nan"));
  // NaN is unequal even to itself, so EXPECT_EQ could not check it.
  EXPECT_TRUE(std::isnan(d));
  EXPECT_EQ(v.String(), "NaN");
}

TEST(ValueTest, DurationTextAndErrors) {
  struct Case {
    const char* in;
    const char* text;
  };
  // The printed text is normalized, not an echo: "1h" gains its zero minutes and seconds, "-90s"
  // becomes "-1m30s", and "us" is printed as "µs".
  const Case cases[] = {{"1h", "1h0m0s"}, {"5s", "5s"},     {"0", "0s"},         {"500ms", "500ms"},
                        {"1h30m", "1h30m0s"}, {"1.5us", "1.5µs"}, {"2µs", "2µs"}, {"-90s", "-1m30s"}};
  for (const auto& c : cases) {
    base::Duration d;
    DurationValue v(&d);
    ASSERT_FALSE(v.Set(c.in)) << c.in;
    EXPECT_EQ(v.String(), c.text) << c.in;
  }
  base::Duration d = base::Second;
  DurationValue v(&d);
  // A number needs a unit, so "5" is refused although "0" is accepted above.
  for (const char* bad : {"", "5", "1x", "h", "1e6"}) EXPECT_EQ(v.Set(bad).Text(), "parse error") << bad;
  EXPECT_EQ(d, base::Second);
}

TEST(ValueTest, StringSliceDropsEmptyFieldsAndRejectsEmptyLists) {
  StringSlice s{"uuid"};
  EXPECT_EQ(s.String(), "uuid");
  ASSERT_FALSE(s.Set("a,,b,"));
  EXPECT_EQ(s.values, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(s.String(), "a,b");
  for (const char* bad : {",", "", ",,,"}) {
    base::Error err = s.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "empty list");
    EXPECT_EQ(s.String(), "a,b") << "a rejected list keeps the old elements";
  }
  // Only commas separate; spaces around a field stay part of it.
  ASSERT_FALSE(s.Set(" x , y"));
  EXPECT_EQ(s.values, (std::vector<std::string>{" x ", " y"}));
}

TEST(ValueTest, StringChooseAcceptsOnlyItsTexts) {
  StringChoose c({{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive");
  EXPECT_EQ(c.String(), "aggressive");
  EXPECT_EQ(c.Int(), 2);
  EXPECT_TRUE(c.Is("aggressive"));
  ASSERT_FALSE(c.Set("polite"));
  EXPECT_EQ(c.Int(), 1);
  EXPECT_FALSE(c.Is("aggressive"));
  // The lookup is exact, so a different case or a trailing space makes another text.
  for (const char* bad : {"fast", "", "Polite", "polite "}) {
    base::Error err = c.Set(bad);
    ASSERT_TRUE(err) << bad;
    EXPECT_EQ(err.Text(), "value not allowed");
    EXPECT_EQ(c.String(), "polite");
  }
}

// The constructor ends the process, so the statement runs in a child process whose status and
// stderr are checked. The brackets are escaped because the message is matched as a regular
// expression.
TEST(ValueDeathTest, StringChooseWithForeignDefaultStopsTheProgram) {
  EXPECT_EXIT(StringChoose({{"a", 0}}, "b"), testing::ExitedWithCode(1),
              "Invalid StringChoose map default option \\[b\\]");
}

}  // namespace
}  // namespace qm::config
