/*
 * Finds the row lengths for a sketch of a given capacity. The capacity is scaled up by 10/7, and
 * the first seven primes from there on become the rows. RowsForCapacity throws when that fails,
 * while CheckCapacity takes the same steps and returns an error instead.
 */
#include "sketch/primes.h"

#include "base/format.h"

namespace qm::sketch {

namespace {

// Trial division: the candidates are below 1.5 million, so a few hundred
// divisions at most.
bool isPrime(uint64_t n) {
  if (n < 2) return false;
  if (n % 2 == 0) return n == 2;
  // A composite n has a divisor no larger than its square root, and even numbers are already dealt
  // with, so odd d up to the root are enough.
  for (uint64_t d = 3; d * d <= n; d += 2)
    if (n % d == 0) return false;
  return true;
}

}  // namespace

std::optional<RowLengths> GetPrimesFrom(uint64_t n) {
  RowLengths r{};
  int found = 0;
  for (uint64_t p = n; found < Rows && p <= LargestTablePrime; ++p)
    if (isPrime(p)) r[found++] = static_cast<uint32_t>(p);
  if (found < Rows) return std::nullopt;
  return r;
}

namespace {
// ceil(capacity * 10 / 7) without overflow for any capacity the table can hold.
std::optional<uint64_t> firstRowFloor(int64_t capacity) {
  // Checked before the multiplication, which keeps the product small and stops a negative value
  // from turning into a huge unsigned one.
  if (capacity < 0 || capacity > int64_t(LargestTablePrime)) return std::nullopt;
  // Adding 6 rounds up: 7 gives 76 / 7 = 10, and 8 gives 86 / 7 = 12.
  return (uint64_t(capacity) * 10 + 6) / 7;
}
}  // namespace

RowRemainders RemaindersOf(const RowLengths& rows) {
  RowRemainders r;
  for (int i = 0; i < Rows; ++i) r[i] = Remainder(rows[i]);
  return r;
}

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
