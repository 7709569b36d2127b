#include "sketch/primes.h"

#include <algorithm>
#include <vector>

#include "base/format.h"

namespace qm::sketch {

namespace {

// The primes up to LargestTablePrime, built once (a sieve of about 1.5 MB of
// flags, freed after use; the table itself holds about 114,000 primes).
const std::vector<uint32_t>& primeTable() {
  static const std::vector<uint32_t> table = [] {
    std::vector<bool> composite(LargestTablePrime + 1, false);
    std::vector<uint32_t> out;
    out.reserve(115000);
    for (uint64_t i = 2; i <= LargestTablePrime; ++i) {
      if (composite[i]) continue;
      out.push_back(static_cast<uint32_t>(i));
      for (uint64_t j = i * i; j <= LargestTablePrime; j += i) composite[j] = true;
    }
    return out;
  }();
  return table;
}

}  // namespace

std::optional<RowLengths> GetPrimesFrom(uint64_t n) {
  const auto& t = primeTable();
  auto it = std::lower_bound(t.begin(), t.end(), n, [](uint32_t p, uint64_t v) { return p < v; });
  if (t.end() - it < Rows) return std::nullopt;
  RowLengths r{};
  std::copy(it, it + Rows, r.begin());
  return r;
}

namespace {
// ceil(capacity * 10 / 7) without overflow for any capacity the table can hold.
std::optional<uint64_t> firstRowFloor(int64_t capacity) {
  if (capacity < 0 || capacity > int64_t(LargestTablePrime)) return std::nullopt;
  return (uint64_t(capacity) * 10 + 6) / 7;
}
}  // namespace

RowLengths RowsForCapacity(int64_t capacity) {
  auto n = firstRowFloor(capacity);
  std::optional<RowLengths> r;
  if (n) r = GetPrimesFrom(*n);
  if (!r) throw base::Panic("NewSketch unsupported size");
  return *r;
}

base::Error CheckCapacity(const char* option, int64_t capacity) {
  auto n = firstRowFloor(capacity);
  if (n && GetPrimesFrom(*n)) return {};
  if (capacity < 0) return base::Errorf("%s is %d: a sketch capacity cannot be negative", option, capacity);
  return base::Errorf("%s is %d: the largest supported sketch capacity is %d", option, capacity, MaxCapacity);
}

}  // namespace qm::sketch
