#include "base/slotcache.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::base {
namespace {

// One slot: every key collides with every other, so a lookup of a replaced
// key must miss rather than return the value of the key that replaced it.
TEST(SlotCache, AHitIsAlwaysTheKeysOwnValue) {
  SlotCache<int, 1, 8> c;
  EXPECT_EQ(c.Find("a"), nullptr);
  ASSERT_TRUE(c.Put("a", 1));
  ASSERT_NE(c.Find("a"), nullptr);
  EXPECT_EQ(*c.Find("a"), 1);
  ASSERT_TRUE(c.Put("b", 2));
  EXPECT_EQ(c.Find("a"), nullptr);
  EXPECT_EQ(*c.Find("b"), 2);
  ASSERT_TRUE(c.Put("b", 3));  // a new value for the same key
  EXPECT_EQ(*c.Find("b"), 3);
  // The empty key is a key like any other, and a prefix is not the key.
  EXPECT_EQ(c.Find(""), nullptr);
  EXPECT_EQ(c.Find("bb"), nullptr);
  ASSERT_TRUE(c.Put("", 4));
  EXPECT_EQ(*c.Find(""), 4);
}

TEST(SlotCache, KeysOverTheLimitAreNotKept) {
  SlotCache<std::string, 64, 8> c;
  EXPECT_TRUE(c.Put("12345678", "eight"));
  EXPECT_FALSE(c.Put("123456789", "nine"));
  EXPECT_EQ(c.Find("123456789"), nullptr);
  EXPECT_EQ(*c.Find("12345678"), "eight");
}

}  // namespace
}  // namespace qm::base
