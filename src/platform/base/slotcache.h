// A direct-mapped memo keyed by text: each key has one slot, chosen by a hash
// of the key, and a slot remembers the last key stored in it with its value.
// Lookups compare the whole key, so a hit is always the key's own value.
// Bounded: Slots slots, made on the first Put, and keys longer than MaxKey
// are never kept. Not synchronised: one thread, or the caller's lock.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/hash.h"

namespace qm::base {

template <class V, size_t Slots, size_t MaxKey>
class SlotCache {
  static_assert(Slots > 0);

 public:
  static constexpr size_t kMaxKey = MaxKey;

  // The value stored for key, or nullptr.
  const V* Find(std::string_view key) const {
    if (!slots_) return nullptr;
    const Slot& s = slots_[slotOf(key)];
    return s.used && s.key == key ? &s.value : nullptr;
  }
  // Stores v for key in its slot, replacing what was there; false (nothing
  // kept) when the key is longer than MaxKey.
  bool Put(std::string_view key, const V& v) {
    if (key.size() > MaxKey) return false;
    if (!slots_) slots_ = std::make_unique<Slot[]>(Slots);
    Slot& s = slots_[slotOf(key)];
    s.key.assign(key);
    s.value = v;
    s.used = true;
    return true;
  }

 private:
  struct Slot {
    std::string key;
    V value{};
    bool used = false;
  };
  static size_t slotOf(std::string_view key) { return size_t(HashText(key) % Slots); }

  std::unique_ptr<Slot[]> slots_;
};

}  // namespace qm::base
