// Row lengths of the fixed-size sketches: seven consecutive primes, none above
// 1,498,111 (LargestTablePrime).
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace qm::sketch {

inline constexpr int Rows = 7;
inline constexpr uint32_t LargestTablePrime = 1498111;
// The largest capacity whose rows still fit under LargestTablePrime.
inline constexpr int64_t MaxCapacity = 1048588;

using RowLengths = std::array<uint32_t, Rows>;

// key % d for a fixed d by multiplications instead of a division (a sketch
// takes seven remainders per key). Exact for every 64-bit key and every d
// below 2^32: it is the direct remainder of Lemire, Kaser and Kurz with
// 128-bit fractions, which is exact whenever the fraction has at least as
// many bits as the key and the divisor together.
class Remainder {
 public:
  Remainder() = default;
  explicit Remainder(uint32_t d) : d_(d), m_(~U128(0) / d + 1) {}
  uint32_t operator()(uint64_t key) const {
    const U128 frac = m_ * key;  // key / d, modulo 1, in 128-bit fixed point
    const U128 low = (U128(uint64_t(frac)) * d_) >> 64;
    const U128 high = U128(uint64_t(frac >> 64)) * d_;
    return uint32_t((low + high) >> 64);  // floor(frac * d)
  }

 private:
  using U128 = unsigned __int128;
  uint32_t d_ = 1;
  U128 m_ = 0;  // ceil(2^128 / d); 0 (2^128 wrapped) for d = 1
};

using RowRemainders = std::array<Remainder, Rows>;
RowRemainders RemaindersOf(const RowLengths& rows);

// The first seven primes not smaller than n; nothing when fewer than seven lie
// between n and LargestTablePrime.
std::optional<RowLengths> GetPrimesFrom(uint64_t n);

// The row lengths for a capacity: GetPrimesFrom(ceil(capacity * 10 / 7)).
// Throws base::Panic("NewSketch unsupported size") when the primes run out
// or the capacity is negative.
RowLengths RowsForCapacity(int64_t capacity);

// Start-up check of a configured sketch capacity: an error naming the option
// and the limit when RowsForCapacity would fail.
base::Error CheckCapacity(const char* option, int64_t capacity);

}  // namespace qm::sketch
