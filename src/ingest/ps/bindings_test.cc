/*
 * Checks how binding texts are parsed and compared. A table pairs inputs with the text expected
 * back, or with none for invalid ones. Separate tests cover host name lookup, which needs a
 * resolvable localhost, and the rules of Equal and both forms of Contains.
 */
#include "ps/bindings.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::ps {
namespace {

TEST(ParseBindings, NormalForms) {
  struct Case {
    const char* in;
    bool resolve;
    const char* out;  // String() of the result; nullptr: invalid
  };
  const Case cases[] = {
      {"10.0.0.5:27017,127.0.0.1:27017", false, "10.0.0.5:27017,127.0.0.1:27017"},
      {"127.0.0.1:27017,10.0.0.5:27017", false, "127.0.0.1:27017,10.0.0.5:27017"},  // order kept
      {"127.0.0.1:27017,10.0.0.5:27017", true, "10.0.0.5:27017,127.0.0.1:27017"},   // sorted
      {"0:27017", false, "[::]:27017"},
      {"::1:27017", false, "[::1]:27017"},
      {"[::ffff:10.0.0.5]:27017", false, "10.0.0.5:27017"},
      {"HN=0123456789ab@(0.0.0.0:27017)", false, "HN=0123456789ab@(0.0.0.0:27017)"},
      {"LX=web1@(10.0.0.5:27017,[::1]:27018)", true, "LX=web1@(10.0.0.5:27017,[::1]:27018)"},
      {"10.0.0.5:99999", false, nullptr},
      {"10.0.0.5:27017,10.0.0.5:99999", false, nullptr},  // one bad bind spoils all
      {"10.0.0.5:27017,", false, nullptr},
      {"", false, nullptr},
      {"x@(0.0.0.0:27017", false, nullptr},  // no closing parenthesis
      {"@(0.0.0.0:27017)", false, nullptr},  // empty namespace
      {"x@()", false, nullptr},
      {"x@0.0.0.0:27017", false, nullptr},
      {"x@(a@(0.0.0.0:27017))", false, nullptr},
      {"x@(0.0.0.0:27017)y", false, nullptr},
      {"localhost:27017", false, nullptr},  // names only with resolve
      {"no-such-host.invalid:27017", true, nullptr},
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.in, c.resolve);
    if (!c.out) {
      // The streamed message is evaluated only when the check fails, so b->String() is not reached
      // for an absent result.
      EXPECT_FALSE(b.has_value()) << c.in << " gave " << b->String();
      continue;
    }
    // ASSERT leaves the test on failure, which keeps the next line from reading an absent value.
    ASSERT_TRUE(b.has_value()) << c.in;
    EXPECT_EQ(b->String(), c.out) << c.in;
  }
  // The table sees only the joined text; this checks that the namespace and the bind land in their
  // own fields.
  auto ns = ParseBindings("HN=0123456789ab@(0.0.0.0:27017)", false);
  ASSERT_TRUE(ns);
  EXPECT_EQ(ns->namespace_, "HN=0123456789ab");
  EXPECT_THAT(ns->bind, testing::ElementsAre("0.0.0.0:27017"));
}

TEST(ParseBindings, ResolvesHostNames) {
  auto b = ParseBindings("localhost:27017,10.0.0.5:27017", true);
  ASSERT_TRUE(b);
  // A lower bound, because localhost may resolve to an IPv4 address, an IPv6 address or both.
  ASSERT_GE(b->bind.size(), 2u);
  EXPECT_TRUE(std::is_sorted(b->bind.begin(), b->bind.end()));
  EXPECT_THAT(b->bind, testing::Contains("10.0.0.5:27017"));
  EXPECT_THAT(b->bind, testing::Contains(testing::AnyOf("127.0.0.1:27017", "[::1]:27017")));
}

TEST(Bindings, EqualAndContains) {
  Bindings ab{{"10.0.0.5:1", "10.0.0.6:1"}, "HN=0123456789ab"};
  Bindings a{{"10.0.0.5:1"}, "HN=0123456789ab"};
  Bindings c{{"10.0.0.7:1"}, "HN=0123456789ab"};
  // The binds of ab in reverse order, to show that order counts when the sizes match.
  Bindings ba{{"10.0.0.6:1", "10.0.0.5:1"}, "HN=0123456789ab"};
  Bindings hostA{{"10.0.0.5:1"}, ""};

  EXPECT_EQ(ab.String(), "HN=0123456789ab@(10.0.0.5:1,10.0.0.6:1)");
  EXPECT_EQ(hostA.String(), "10.0.0.5:1");
  EXPECT_TRUE(a.Equal(Bindings{{"10.0.0.5:1"}, "HN=0123456789ab"}));
  EXPECT_FALSE(a.Equal(hostA));

  // Two binds against one takes the membership search, while ab against itself takes the text
  // comparison.
  EXPECT_TRUE(ab.Contains(a));
  EXPECT_TRUE(ab.Contains(ab));
  EXPECT_FALSE(a.Contains(ab));      // fewer binds
  EXPECT_FALSE(ab.Contains(Bindings{{"10.0.0.5:1", "10.0.0.7:1", "10.0.0.8:1"}, "HN=0123456789ab"}));
  EXPECT_FALSE(ab.Contains(ba));     // same count compares the texts
  EXPECT_FALSE(ab.Contains(c));
  EXPECT_FALSE(hostA.Contains(a));   // other namespace
  // The binds alone would match here; the missing namespace decides.
  EXPECT_FALSE(Bindings({{"10.0.0.5:1", "10.0.0.6:1"}, ""}).Contains(a));

  EXPECT_TRUE(Contains(std::nullopt, std::nullopt));
  EXPECT_FALSE(Contains(a, std::nullopt));
  EXPECT_FALSE(Contains(std::nullopt, a));
  EXPECT_TRUE(Contains(ab, a));
}

}  // namespace
}  // namespace qm::ps
