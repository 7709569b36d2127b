/*
 * Checks parsing, padding, ordering and the reading of the kernel release. The parsing and
 * ordering cases are tables, and the release is read from a test directory, from a missing path
 * and from the running system, so the last part needs a mounted /proc.
 */
#include "version/version.h"

#include <gtest/gtest.h>


namespace qm::version {
namespace {

TEST(NewGeneric, Table) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
    const char* err;
  };
  // The error quotes the text after the cut, not the input: "5..1-rc" is reported as '5..1' and
  // "v5.1" as an empty text. "0009999.1.1" fails on its seven digits although its value would fit.
  const Case cases[] = {
      {"5.15.0-91-generic", "5.15.0", nullptr},
      {"3.10.0-1160.el7.x86_64", "3.10.0", nullptr},
      {"4.19", "4.19.0", nullptr},
      {"6", "6.0.0", nullptr},
      {"1.2.3.4", "1.2.3", nullptr},
      {"0009999.1.1", nullptr, "invalid version string '0009999.1.1'"},
      {"10000.0.0", nullptr, "invalid version string '10000.0.0'"},
      {"5..1-rc", nullptr, "invalid version string '5..1'"},
      {"v5.1", nullptr, "invalid version string ''"},
      {"", nullptr, "invalid version string ''"},
  };
  for (const auto& c : cases) {
    auto [v, err] = NewGeneric(c.in);
    if (c.out) {
      EXPECT_TRUE(err.ok()) << c.in << ": " << err.String();
      EXPECT_EQ(v.String(), c.out) << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    }
  }
}

TEST(Version, PaddedAndCompare) {
  EXPECT_EQ(Version("3.10.0").Padded(), "0003.0010.0000");
  // A width below 1 falls back to 4.
  EXPECT_EQ(Version("3.10.0").Padded(0), "0003.0010.0000");
  EXPECT_EQ(Version("3.10.0").Padded(2), "03.10.00");
  EXPECT_EQ(Version("3.x.7").Padded(), "0003.0000.0000");  // numbers before the fault, then zeros
  // Five digits fail in the first part, so reading stops there and the valid 1.1 is not used.
  EXPECT_EQ(Version("12345.1.1").Padded(), "0000.0000.0000");

  struct Case {
    const char* a;
    const char* b;
    int want;
  };
  const Case cases[] = {
      {"3.10.0", "3.2.0", 1},  // numeric, not text order
      {"3.2.0", "3.10.0", -1},
      {"3.0.0", "3.0.0", 0},
      {"2.6.32", "3.0.0", -1},
      {"5.15.0", "3.0.0", 1},
  };
  for (const auto& c : cases) EXPECT_EQ(Compare(Version(c.a), Version(c.b)), c.want) << c.a << " vs " << c.b;
}

TEST(GetOsRelease, ReadsFirstLine) {
  // The path is joined to the macro by the compiler, so QM_TESTDATA must be a string literal.
  std::string root = QM_TESTDATA "/proc";
  auto [rel, err] = GetOsRelease(root);
  ASSERT_TRUE(err.ok()) << err.String();
  EXPECT_EQ(rel, "5.15.0-91-generic");

  auto [none, err2] = GetOsRelease(root + "/missing");
  EXPECT_FALSE(err2.ok());
  EXPECT_EQ(none, "");

  // The running kernel is new enough for every namespace feature we use.
  auto [live, err3] = GetOsRelease();
  ASSERT_TRUE(err3.ok());
  auto [v, err4] = NewGeneric(live);
  ASSERT_TRUE(err4.ok()) << live;
  EXPECT_EQ(Compare(v, Version("3.0.0")), 1);
}

}  // namespace
}  // namespace qm::version
