/*
 * Tests the recency list first with a short fixed sequence, then with random operations mirrored
 * in a std::list whose front is the oldest key.
 */
#include "lru/lru.h"

#include <gtest/gtest.h>

#include <list>
#include <random>

#include "base/error.h"

namespace qm::lru {
namespace {

TEST(Lru, PushRefreshEvictAndOrder) {
  Lru l(3);
  EXPECT_EQ(l.Push(1), std::make_pair(uint64_t(0), Lru::PushedNew));
  l.Push(2);
  l.Push(3);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.Push(1), std::make_pair(uint64_t(0), Lru::Refreshed));
  EXPECT_EQ(l.String(), "2 3 1");
  // The earlier push of 1 moved it behind 2 and 3, so 2 is now the oldest and is evicted.
  EXPECT_EQ(l.Push(4), std::make_pair(uint64_t(2), Lru::PushedEvicting));
  EXPECT_EQ(l.String(), "3 1 4");
  EXPECT_TRUE(l.Evict(1));
  EXPECT_FALSE(l.Evict(1));
  EXPECT_FALSE(l.IsFull());
  EXPECT_EQ(l.Len(), 2u);
  // Evicting 1 freed a slot, so this push removes nothing.
  EXPECT_EQ(l.Push(5).second, Lru::PushedNew);
  EXPECT_EQ(l.String(), "3 4 5");
  EXPECT_EQ(l.SlotOf(1), Lru::NoSlot);
  l.Refresh(l.SlotOf(3));  // oldest to newest without a lookup
  EXPECT_EQ(l.String(), "4 5 3");
  l.Refresh(l.SlotOf(3));  // already newest
  EXPECT_EQ(l.String(), "4 5 3");
}

TEST(Lru, ZeroCapacityIsFatal) {
  try {
    Lru l(0);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

// Random pushes, refreshes by slot and evictions against std::list as the
// model: the order, the evicted key and the length always agree.
TEST(Lru, MatchesModelUnderRandomOperations) {
  // The fixed seed makes a failing run repeatable.
  std::mt19937 rng(7);
  Lru l(8);
  std::list<uint64_t> model;
  uint64_t next = 1;
  for (int step = 0; step < 20000; step++) {
    const int op = int(rng() % 4);
    // Needs a non-empty model, because it takes a remainder by its size; the first branch below
    // handles the empty case.
    auto pick = [&] {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      return it;
    };
    if (op == 0 || model.empty()) {
      // next grows after each use, so this key has never been in the list and cannot be a refresh.
      auto [evicted, res] = l.Push(next);
      // The model has not been changed yet, so its size and front show the state before the push.
      if (model.size() == 8) {
        ASSERT_EQ(res, Lru::PushedEvicting);
        ASSERT_EQ(evicted, model.front());
        model.pop_front();
      } else {
        ASSERT_EQ(res, Lru::PushedNew);
      }
      model.push_back(next++);
    } else if (op == 1 || op == 2) {
      auto it = pick();
      const uint64_t v = *it;
      model.erase(it);
      model.push_back(v);
      if (op == 1)
        ASSERT_EQ(l.Push(v).second, Lru::Refreshed);
      else
        l.Refresh(l.SlotOf(v));
    } else {
      auto it = pick();
      ASSERT_TRUE(l.Evict(*it));
      model.erase(it);
    }
    std::string want;
    for (uint64_t v : model) want += (want.empty() ? "" : " ") + std::to_string(v);
    // Compared after every step, so a broken link shows up at the operation that caused it.
    ASSERT_EQ(l.String(), want);
    ASSERT_EQ(l.Len(), model.size());
  }
}

}  // namespace
}  // namespace qm::lru
