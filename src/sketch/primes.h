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
