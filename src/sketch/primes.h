// Row lengths of the fixed-size sketches: seven primes taken from a built-in
// table of the primes up to 1,498,111.
#pragma once

#include <array>
#include <cstdint>
#include <optional>

#include "base/error.h"

namespace qm::sketch {

inline constexpr int Rows = 7;
inline constexpr uint32_t LargestTablePrime = 1498111;
// The largest capacity whose rows still fit in the prime table.
inline constexpr int64_t MaxCapacity = 1048588;

using RowLengths = std::array<uint32_t, Rows>;

// The first seven primes not smaller than n; nothing when the table has fewer.
std::optional<RowLengths> GetPrimesFrom(uint64_t n);

// The row lengths for a capacity: GetPrimesFrom(ceil(capacity * 10 / 7)).
// Throws base::Panic("NewSketch unsupported size") when the table is too small
// or the capacity is negative.
RowLengths RowsForCapacity(int64_t capacity);

// Start-up check of a configured sketch capacity: an error naming the option
// and the limit when RowsForCapacity would fail.
base::Error CheckCapacity(const char* option, int64_t capacity);

}  // namespace qm::sketch
