// A fixed-capacity recency list of 64-bit keys (open cursors of a connection,
// audited queries, known digests, captured connections): an array-backed
// doubly linked list plus a map from key to slot. Every slot is allocated at
// construction.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace qm::lru {

class Lru {
 public:
  explicit Lru(uint32_t capacity);

  // Push results.
  static constexpr int PushedNew = 0;
  static constexpr int Refreshed = 1;
  static constexpr int PushedEvicting = 2;

  // Moves a known key to the newest end (1), adds a new key there (0), or,
  // when full, first removes the oldest key and returns it (2).
  std::pair<uint64_t, int> Push(uint64_t key);
  // Whether key is in the list (its place is unchanged).
  bool Contains(uint64_t key) const { return index_.count(key) != 0; }
  // Removes key; true when it was present.
  bool Evict(uint64_t key);
  size_t Len() const { return index_.size(); }
  bool IsFull() const { return free_.empty(); }

  // The slot of a key in the list (NoSlot when absent): a holder that keeps
  // it can refresh the key without a lookup.
  static constexpr uint32_t NoSlot = UINT32_MAX;
  uint32_t SlotOf(uint64_t key) const {
    auto it = index_.find(key);
    return it == index_.end() ? NoSlot : it->second;
  }
  // Push for a key known to be at slot: moves it to the newest end.
  void Refresh(uint32_t slot) {
    if (slot == newest_) return;
    unlink(slot);
    linkNewest(slot);
  }
  // Keys from oldest to newest.
  std::vector<uint64_t> Keys() const;
  // Keys() in decimal, separated by blanks.
  std::string String() const;

 private:
  static constexpr uint32_t nil = NoSlot;
  struct Node {
    uint64_t key = 0;
    uint32_t prev = nil, next = nil;
  };
  void unlink(uint32_t i);
  void linkNewest(uint32_t i);

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  uint32_t oldest_ = nil, newest_ = nil;
  std::unordered_map<uint64_t, uint32_t> index_;
};

}  // namespace qm::lru
