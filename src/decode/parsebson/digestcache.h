// A process-wide memo of command digests keyed by the command's shape: the
// kinds and names of its elements at every depth, the few values a digest
// shows, and the digest settings. The same commands repeat with new values,
// and looking a shape up costs far less than digesting the command again.
// Bounded: a fixed number of slots, each replaced by the next shape that maps
// to it; shapes and digests over MaxText bytes are not kept.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/slotcache.h"

namespace qm::parsebson::internal {

struct CachedDigest {
  std::string digest, collection, method;
  uint64_t id = 0;  // the query id of digest
  bool truncated = false;
  // The top-level elements whose values give the command's tags, in the order
  // they are read: (index, true) for a $comment document, (index, false) for a
  // comment string.
  std::vector<std::pair<uint32_t, bool>> tagSources;
};

class DigestCache {
 public:
  static constexpr size_t Slots = 1024;
  static constexpr size_t MaxText = 1024;

  // Calls f with the entry of the shape, under the lock; false when there is none.
  template <class F>
  bool With(std::string_view shape, F&& f) {
    std::lock_guard g(mu_);
    const CachedDigest* d = slots_.Find(shape);
    if (!d) return false;
    f(*d);
    return true;
  }
  // Keeps d for the shape (nothing when either is too long, or the shape empty).
  void Put(std::string_view shape, const CachedDigest& d);

  static DigestCache& Process();

 private:
  std::mutex mu_;
  base::SlotCache<CachedDigest, Slots, MaxText> slots_;
};

}  // namespace qm::parsebson::internal
