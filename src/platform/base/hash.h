// A fast, well-mixed 64-bit hash of a byte string, for in-memory tables only:
// 16 bytes per step through one 64x64->128-bit multiplication. Not stable
// across versions and not meant to resist chosen keys; tables that use it
// compare the whole key on every hit.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::base {

namespace hashinternal {

inline uint64_t load64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// Folds the 128-bit product of a and b into 64 bits.
inline uint64_t fold(uint64_t a, uint64_t b) {
  const unsigned __int128 r = static_cast<unsigned __int128>(a) * b;
  return uint64_t(r) ^ uint64_t(r >> 64);
}

inline constexpr uint64_t K0 = 0xa0761d6478bd642full, K1 = 0xe7037ed1a0b428dbull, K2 = 0x8ebc6af09c88c6e3ull;

}  // namespace hashinternal

inline uint64_t HashText(std::string_view s) {
  using namespace hashinternal;
  const char* p = s.data();
  size_t n = s.size();
  uint64_t h = K0 ^ fold(uint64_t(n) ^ K1, K2);
  for (; n > 16; n -= 16, p += 16) h = fold(load64(p) ^ K1, load64(p + 8) ^ h);
  uint64_t a = 0, b = 0;
  if (n >= 8) {
    // The last 16 bytes, overlapping what the loop took when n < 16.
    a = load64(p);
    b = load64(p + n - 8);
  } else if (n >= 4) {
    uint32_t x, y;
    std::memcpy(&x, p, 4);
    std::memcpy(&y, p + n - 4, 4);
    a = x;
    b = y;
  } else if (n > 0) {
    a = uint64_t(uint8_t(p[0])) << 16 | uint64_t(uint8_t(p[n / 2])) << 8 | uint8_t(p[n - 1]);
  }
  return fold(fold(a ^ K1, b ^ h) ^ K2, uint64_t(s.size()) ^ K0);
}

}  // namespace qm::base
