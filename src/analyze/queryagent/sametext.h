// Equality of texts for the engine's caches keyed by names.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::queryagent {

namespace sametext {
// Whether the first and the last W-sized words of p and q (n >= sizeof(W)
// bytes each) are equal: all n bytes when n <= 2 * sizeof(W).
template <class W>
inline bool sameEnds(const char* p, const char* q, size_t n) {
  W x0, x1, y0, y1;
  std::memcpy(&x0, p, sizeof(W));
  std::memcpy(&y0, q, sizeof(W));
  std::memcpy(&x1, p + n - sizeof(W), sizeof(W));
  std::memcpy(&y1, q + n - sizeof(W), sizeof(W));
  return x0 == y0 && x1 == y1;
}
}  // namespace sametext

// Whether a and b hold the same bytes; short texts (the names the caches
// mostly hold) are compared in a few words, without a call.
inline bool SameText(std::string_view a, std::string_view b) {
  const size_t n = a.size();
  if (n != b.size()) return false;
  const char *p = a.data(), *q = b.data();
  if (n > 16) return std::memcmp(p, q, n) == 0;
  if (n >= 8) return sametext::sameEnds<uint64_t>(p, q, n);
  if (n >= 4) return sametext::sameEnds<uint32_t>(p, q, n);
  for (size_t i = 0; i < n; ++i)
    if (p[i] != q[i]) return false;
  return true;
}

}  // namespace qm::queryagent
