#include "base/hash.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace qm::base {
namespace {

// Every byte of a key takes part, whatever its length: the tail is read in
// overlapping pieces, and a piece that skipped a byte would make keys that
// differ only there share a slot for ever.
TEST(HashText, EveryByteAndTheLengthCount) {
  for (size_t n = 0; n <= 80; n++) {
    std::string key(n, 'a');
    for (size_t i = 0; i < n; i++) key[i] = char('a' + i % 26);
    const uint64_t h = HashText(key);
    for (size_t i = 0; i < n; i++) {
      std::string other = key;
      other[i] ^= 1;
      EXPECT_NE(HashText(other), h) << "length " << n << ", byte " << i;
    }
    EXPECT_NE(HashText(key + '\0'), h) << "length " << n << " and a trailing zero";
  }
}

// Keys that differ a little (the shapes of commands, the digests of queries)
// spread over the slots of a small table instead of piling up in a few.
TEST(HashText, SimilarKeysSpreadOverSlots) {
  std::set<uint64_t> slots;
  for (int i = 0; i < 512; i++) slots.insert(HashText("insert(\"coll" + std::to_string(i) + "\")") % 1024);
  EXPECT_GT(slots.size(), 350u);  // 512 random draws from 1024 slots fill about 403
}

}  // namespace
}  // namespace qm::base
