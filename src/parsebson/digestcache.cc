/*
 * Keeps digests in a fixed table where each shape hashes to one slot. Put overwrites whatever the
 * slot holds, and Get compares the full shape, so a collision is a miss.
 */
#include "parsebson/digestcache.h"

#include <functional>

namespace qm::parsebson::internal {

namespace {
size_t slotOf(std::string_view shape) { return std::hash<std::string_view>{}(shape) % DigestCache::Slots; }
}  // namespace

bool DigestCache::Get(std::string_view shape, CachedDigest& out) {
  const size_t i = slotOf(shape);
  std::lock_guard g(mu_);
  if (!slots_ || slots_[i].shape != shape) return false;
  out = slots_[i].value;
  return true;
}

void DigestCache::Put(std::string_view shape, const CachedDigest& d) {
  // The size limit bounds what the table can hold; longer texts are simply not cached.
  if (shape.empty() || shape.size() > MaxText || d.digest.size() > MaxText) return;
  const size_t i = slotOf(shape);
  std::lock_guard g(mu_);
  if (!slots_) slots_ = std::make_unique<Slot[]>(Slots);
  slots_[i].shape.assign(shape);
  slots_[i].value = d;
}

DigestCache& DigestCache::Process() {
  static DigestCache* c = new DigestCache;  // never destroyed: decoders may run during exit
  return *c;
}

}  // namespace qm::parsebson::internal
