/*
 * Keeps keys in order of use, with list links stored as slot numbers into a fixed array. Each slot
 * is either linked and in index_, or in free_, and Push and Evict keep the three in step.
 */
#include "lru/lru.h"

#include "base/error.h"

namespace qm::lru {

Lru::Lru(uint32_t capacity) {
  if (capacity == 0) throw base::Panic("invalid list capacity");
  nodes_.resize(capacity);
  free_.reserve(capacity);
  // Filled downwards because slots are taken from the back: capacity 3 stores 2, 1, 0 and hands
  // out 0 first.
  for (uint32_t i = capacity; i > 0; i--) free_.push_back(i - 1);
}

void Lru::unlink(uint32_t i) {
  Node& n = nodes_[i];
  // A missing neighbour means the node was at that end, so the end marker moves instead.
  if (n.prev != nil) nodes_[n.prev].next = n.next; else oldest_ = n.next;
  if (n.next != nil) nodes_[n.next].prev = n.prev; else newest_ = n.prev;
  n.prev = n.next = nil;
}

void Lru::linkNewest(uint32_t i) {
  Node& n = nodes_[i];
  n.prev = newest_;
  n.next = nil;
  if (newest_ != nil) nodes_[newest_].next = i; else oldest_ = i;
  newest_ = i;
}

std::pair<uint64_t, int> Lru::Push(uint64_t key) {
  if (auto it = index_.find(key); it != index_.end()) {
    unlink(it->second);
    linkNewest(it->second);
    // The 0 is only a filler, since 0 is also a valid key; callers must look at the result.
    return {0, Refreshed};
  }
  uint64_t evicted = 0;
  int result = PushedNew;
  if (free_.empty()) {
    const uint32_t o = oldest_;
    evicted = nodes_[o].key;
    unlink(o);
    index_.erase(evicted);
    free_.push_back(o);
    result = PushedEvicting;
  }
  const uint32_t i = free_.back();
  free_.pop_back();
  nodes_[i].key = key;
  linkNewest(i);
  index_[key] = i;
  return {evicted, result};
}

bool Lru::Evict(uint64_t key) {
  auto it = index_.find(key);
  if (it == index_.end()) return false;
  unlink(it->second);
  free_.push_back(it->second);
  index_.erase(it);
  return true;
}

std::vector<uint64_t> Lru::Keys() const {
  std::vector<uint64_t> out;
  out.reserve(index_.size());
  for (uint32_t i = oldest_; i != nil; i = nodes_[i].next) out.push_back(nodes_[i].key);
  return out;
}

std::string Lru::String() const {
  std::string out;
  for (uint64_t k : Keys()) {
    if (!out.empty()) out += ' ';
    out += std::to_string(k);
  }
  return out;
}

}  // namespace qm::lru
