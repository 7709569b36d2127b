// A fixed-capacity, circular doubly linked list of 64-bit values kept in
// arrays: every node is allocated once, at Init. Used as an LRU order (least
// recently used first): PushBack on use, MoveToBack on reuse, Remove or
// ForceBack to evict the front.
#pragma once

#include <cstdint>
#include <tuple>
#include <vector>

namespace qm::u64dllist {

inline constexpr uint32_t NoIndex = 0xffffffffu;

class List {
 public:
  // Allocates capacity nodes; capacity 0 raises the fatal error "invalid list capacity".
  void Init(uint32_t capacity);

  // Appends value and returns its node index. The list must not be full.
  uint32_t PushBack(uint64_t value);
  // Makes the node the last element.
  void MoveToBack(uint32_t index);
  // Unlinks the node (which must be in the list) and returns its value.
  uint64_t Remove(uint32_t index);
  // PushBack that first evicts the front element when the list is full.
  // Returns (index, evicted index or NoIndex, evicted value).
  std::tuple<uint32_t, uint32_t, uint64_t> ForceBack(uint64_t value);

  bool IsEmpty() const { return length_ == 0; }
  bool IsFull() const { return length_ == capacity_; }
  uint32_t SpaceLeft() const { return capacity_ - length_; }
  uint32_t Len() const { return length_; }
  uint32_t Cap() const { return capacity_; }
  // Index of the first (least recently used) element, NoIndex when empty.
  uint32_t First() const { return firstIdx_; }
  uint64_t Value(uint32_t index) const { return nodes_.at(index).value; }
  // The values from first to last (for tests and diagnostics).
  std::vector<uint64_t> Values() const;

 private:
  struct Node {
    uint64_t value = 0;
    uint32_t prev = NoIndex;
    uint32_t next = NoIndex;  // NoIndex marks a free node
  };
  void linkBack(uint32_t index);
  void unlink(uint32_t index);

  std::vector<Node> nodes_;
  std::vector<uint32_t> free_;
  uint32_t firstIdx_ = NoIndex;
  uint32_t length_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace qm::u64dllist
