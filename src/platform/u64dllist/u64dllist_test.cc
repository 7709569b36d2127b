/*
 * Checks the list first with a short fixed sequence whose indices are known, then with 20000
 * random steps compared against a std::list. The random test finds a node through a map from value
 * to index, which works because each pushed value is new.
 */
#include "u64dllist/u64dllist.h"

#include <gtest/gtest.h>

#include <list>
#include <map>
#include <random>

#include "base/error.h"

namespace qm::u64dllist {
namespace {

using V = std::vector<uint64_t>;

TEST(U64DLList, ZeroCapacityIsFatal) {
  List l;
  try {
    l.Init(0);
    FAIL() << "no panic";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "invalid list capacity");
  }
}

TEST(U64DLList, LruOperations) {
  List l;
  l.Init(3);
  EXPECT_TRUE(l.IsEmpty());
  uint32_t a = l.PushBack(10), b = l.PushBack(20), c = l.PushBack(30);
  EXPECT_TRUE(l.IsFull());
  EXPECT_EQ(l.Values(), (V{10, 20, 30}));
  l.MoveToBack(a);  // first moves to back
  EXPECT_EQ(l.Values(), (V{20, 30, 10}));
  l.MoveToBack(c);  // middle
  EXPECT_EQ(l.Values(), (V{20, 10, 30}));
  l.MoveToBack(c);  // already last
  EXPECT_EQ(l.Values(), (V{20, 10, 30}));
  // b goes on top of the free indices, so the next push must get it.
  EXPECT_EQ(l.Remove(b), 20u);
  EXPECT_EQ(l.SpaceLeft(), 1u);
  EXPECT_EQ(l.Values(), (V{10, 30}));
  auto [idx, evIdx, ev] = l.ForceBack(40);
  EXPECT_EQ(evIdx, NoIndex);
  // The list is full again with 10, 30, 40, so 10 leaves and its node a is reused within the same
  // call.
  auto [idx2, evIdx2, ev2] = l.ForceBack(50);
  EXPECT_EQ(evIdx2, a);
  EXPECT_EQ(ev2, 10u);
  EXPECT_EQ(l.Values(), (V{30, 40, 50}));
  EXPECT_EQ(l.Value(idx), 40u);
  EXPECT_EQ(l.Value(idx2), 50u);
  // Freed indices are reused: 40 took b's node, 50 took a's.
  EXPECT_EQ(idx, b);
  EXPECT_EQ(idx2, a);
  l.Remove(c);
  l.Remove(idx);
  l.Remove(idx2);
  EXPECT_TRUE(l.IsEmpty());
  EXPECT_EQ(l.First(), NoIndex);
  // The node is marked free by the first Remove, so a stale index throws instead of damaging the
  // links.
  EXPECT_THROW(l.Remove(idx2), base::Panic);
}

// Random operations against std::list as the model.
TEST(U64DLList, MatchesModelUnderRandomOperations) {
  // The fixed seed repeats the same steps on each run, so a failure can be reproduced.
  std::mt19937 rng(7);
  List l;
  l.Init(8);
  std::list<uint64_t> model;
  std::map<uint64_t, uint32_t> where;
  uint64_t next = 1;
  for (int step = 0; step < 20000; step++) {
    int op = rng() % 4;
    if (op == 0 && !l.IsFull()) {
      where[next] = l.PushBack(next);
      model.push_back(next++);
    } else if (op == 1 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      uint64_t v = *it;
      model.erase(it);
      model.push_back(v);
      l.MoveToBack(where[v]);
    } else if (op == 2 && !model.empty()) {
      auto it = model.begin();
      std::advance(it, rng() % model.size());
      uint64_t v = *it;
      model.erase(it);
      ASSERT_EQ(l.Remove(where[v]), v);
      where.erase(v);
    } else if (op == 3) {
      auto [i, ei, ev] = l.ForceBack(next);
      // The model has not been changed yet, so its size still tells whether the list was full
      // before the call.
      if (model.size() == 8) {
        ASSERT_EQ(ev, model.front());
        where.erase(model.front());
        model.pop_front();
      } else {
        ASSERT_EQ(ei, NoIndex);
      }
      where[next] = i;
      model.push_back(next++);
    }
    // Comparing the whole order after each step shows a broken link at the step that caused it.
    ASSERT_EQ(l.Values(), V(model.begin(), model.end()));
    ASSERT_EQ(l.Len(), model.size());
  }
}

}  // namespace
}  // namespace qm::u64dllist
