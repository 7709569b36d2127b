/*
 * Keeps the list as indices into one node array, joined in a circle, so the last element is simply
 * the first one's prev. The public operations check the index or the free room and then leave the
 * relinking to linkBack and unlink, which check nothing. Slots of free_ from length_ upward hold
 * the unused indices, so length_ is also the top of that stack.
 */
#include "u64dllist/u64dllist.h"

#include "base/error.h"

namespace qm::u64dllist {

void List::Init(uint32_t capacity) {
  if (capacity == 0) throw base::Panic("invalid list capacity");
  nodes_.assign(capacity, Node{});
  free_.resize(capacity);
  for (uint32_t i = 0; i < capacity; i++) free_[i] = i;
  firstIdx_ = NoIndex;
  length_ = 0;
  capacity_ = capacity;
}

// Links a detached node before the first element, i.e. at the back.
void List::linkBack(uint32_t i) {
  Node& n = nodes_[i];
  if (firstIdx_ == NoIndex) {
    n.prev = n.next = i;
    firstIdx_ = i;
    return;
  }
  Node& first = nodes_[firstIdx_];
  uint32_t last = first.prev;
  n.prev = last;
  n.next = firstIdx_;
  nodes_[last].next = i;
  first.prev = i;
}

void List::unlink(uint32_t i) {
  Node& n = nodes_[i];
  if (n.next == i) {  // the only element
    firstIdx_ = NoIndex;
  } else {
    nodes_[n.prev].next = n.next;
    nodes_[n.next].prev = n.prev;
    // Without this step the list would start at a node that is no longer linked.
    if (firstIdx_ == i) firstIdx_ = n.next;
  }
  // Marks the node as free, which is what MoveToBack and Remove test for.
  n.prev = n.next = NoIndex;
}

uint32_t List::PushBack(uint64_t value) {
  if (length_ >= capacity_) throw base::Panic("PushBack on a full list");
  uint32_t i = free_[length_];
  length_++;
  nodes_[i].value = value;
  linkBack(i);
  return i;
}

void List::MoveToBack(uint32_t i) {
  if (i >= capacity_ || nodes_[i].next == NoIndex) return;
  if (nodes_[firstIdx_].prev == i) return;  // already last
  if (i == firstIdx_) {
    // With 10, 20, 30 in the circle, starting at 20 already reads 20, 30, 10, so no link changes.
    firstIdx_ = nodes_[i].next;  // the circle makes the old first the last
    return;
  }
  unlink(i);
  linkBack(i);
}

uint64_t List::Remove(uint32_t i) {
  if (i >= capacity_ || nodes_[i].next == NoIndex) throw base::Panic("Remove and item not present");
  length_--;
  // The next PushBack takes this index again.
  free_[length_] = i;
  uint64_t v = nodes_[i].value;
  unlink(i);
  return v;
}

std::tuple<uint32_t, uint32_t, uint64_t> List::ForceBack(uint64_t value) {
  uint32_t evictedIdx = NoIndex;
  uint64_t evicted = 0;
  if (IsFull()) {
    evictedIdx = firstIdx_;
    evicted = Remove(evictedIdx);
  }
  return {PushBack(value), evictedIdx, evicted};
}

std::vector<uint64_t> List::Values() const {
  std::vector<uint64_t> out;
  if (firstIdx_ == NoIndex) return out;
  uint32_t i = firstIdx_;
  for (uint32_t k = 0; k < length_; k++) {
    out.push_back(nodes_[i].value);
    i = nodes_[i].next;
  }
  return out;
}

}  // namespace qm::u64dllist
