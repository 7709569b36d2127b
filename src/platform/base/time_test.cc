/*
 * Checks Duration's text form and parser and Time's layout formatting against literal expected
 * strings. Two tests walk tables of cases, and the third formats one fixed instant. The formatting
 * calls there ask for UTC, so the results do not depend on the time zone of the machine.
 */
#include "base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

#include "base/error.h"

namespace qm::base {
namespace {

TEST(Duration, GoText) {
  struct Case {
    Duration d;
    const char* want;
  };
  // INT64_MIN is the one value whose negation does not fit in int64_t, so String cannot get its
  // digits by flipping the sign of ns.
  const Case cases[] = {
      {Duration(0), "0s"},
      {Hour, "1h0m0s"},
      {500 * Millisecond, "500ms"},
      {Duration(1500), "1.5µs"},
      {Duration(7), "7ns"},
      {11 * Minute + 250 * Millisecond, "11m0.25s"},
      {-(90 * Second), "-1m30s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.d.String(), c.want);
}

TEST(Duration, ParseGoSyntax) {
  struct Case {
    const char* in;
    int64_t want;
    // Null means the input must parse to want; otherwise only the exact error text is compared.
    const char* err;
  };
  const Case cases[] = {
      {"1h30m", (90 * Minute).ns, nullptr},
      {"500ms", (500 * Millisecond).ns, nullptr},
      {"1.5h", (90 * Minute).ns, nullptr},
      {"-2s", -(2 * Second).ns, nullptr},
      {"1µs", 1000, nullptr},
      {"1us", 1000, nullptr},
      {"0", 0, nullptr},
      {".5s", (500 * Millisecond).ns, nullptr},
      {"", 0, "time: invalid duration \"\""},
      {"10", 0, "time: missing unit in duration \"10\""},
      {"3x", 0, "time: unknown unit \"x\" in duration \"3x\""},
      {"s", 0, "time: invalid duration \"s\""},
      {"9999999999h", 0, "time: invalid duration \"9999999999h\""},
  };
  for (const auto& c : cases) {
    auto [d, err] = ParseDuration(c.in);
    if (c.err) {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    } else {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(d.ns, c.want) << c.in;
    }
  }
}

TEST(Time, LayoutsInUTC) {
  Time t = Time::Unix(1700000000, 120000000);  // 2023-11-14 22:13:20.12 UTC
  EXPECT_EQ(t.Format(RFC3339Nano, true), "2023-11-14T22:13:20.12Z");
  EXPECT_EQ(t.Format(RFC3339, true), "2023-11-14T22:13:20Z");
  EXPECT_EQ(t.Format("20060102.1504", true), "20231114.2213");
  EXPECT_EQ(t.Format("2006/01/02 15:04:05.000 Mon Jan", true), "2023/11/14 22:13:20.120 Tue Nov");
  // Seconds round down before the epoch: -((1000000000 + 999999999) / 1000000000) is -1.
  EXPECT_EQ(Time::Unix(-1, 0).Unix(), -1);
}

}  // namespace
}  // namespace qm::base
