#include "parsebson/digestcache.h"

namespace qm::parsebson::internal {

void DigestCache::Put(std::string_view shape, const CachedDigest& d) {
  if (shape.empty() || d.digest.size() > MaxText) return;
  std::lock_guard g(mu_);
  slots_.Put(shape, d);
}

DigestCache& DigestCache::Process() {
  static DigestCache* c = new DigestCache;  // never destroyed: decoders may run during exit
  return *c;
}

}  // namespace qm::parsebson::internal
