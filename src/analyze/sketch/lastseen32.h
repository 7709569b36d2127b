// Last-seen sketches: per 64-bit key, the last second (or minute) something
// happened, in seven prime-length rows.
//
// lastseen32: 32-bit times only. Lookup is the smallest of the key's cells,
// scanning rows in order and stopping at the first 0 (never seen); Update
// stores the time in all seven cells.
//
// lastseen32p: each cell holds the time in its high 32 bits and the key's
// fingerprint (low 32 bits of the key) in its low 32 bits, so that a lookup can
// tell "seen" from "perhaps seen".
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/zeroed.h"
#include "sketch/primes.h"

namespace qm::sketch::lastseen32 {

class Sketch {
 public:
  // Throws base::Panic("NewSketch unsupported size") beyond MaxCapacity.
  explicit Sketch(int64_t capacity);

  // Smallest time among the key's cells up to the first empty one; 0 = never.
  uint32_t Lookup(uint64_t key) const;
  // Stores t in the key's cell of every row.
  void Update(uint64_t key, uint32_t t);
  // Clears every cell.
  void Reset();
  // "Modulus %d: %v\n" per row (row length, cell values).
  std::string String() const;

  const RowLengths& Moduli() const { return mod_; }

 private:
  RowLengths mod_{};
  RowRemainders rem_{};  // key % mod_[r]
  std::array<base::ZeroedArray<uint32_t>, Rows> rows_;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

}  // namespace qm::sketch::lastseen32

namespace qm::sketch::lastseen32p {

// LookupAndUpdate statuses.
inline constexpr int NeverSeen = 0;
inline constexpr int PerhapsSeen = 1;  // result: the oldest time among colliding cells
inline constexpr int Seen = 2;         // result: the time the key was last seen

class Sketch {
 public:
  // Throws base::Panic("NewSketch unsupported size") beyond MaxCapacity.
  explicit Sketch(int64_t capacity);

  // Looks the key up and stores time t (never going back before the latest
  // time stored) in all seven rows. Returns (time, status).
  std::pair<uint32_t, int> LookupAndUpdate(uint64_t key, uint32_t t) { return LookupAndUpdateAt(key, CellsOf(key), t); }
  // The key's cell in each row.
  using Cells = std::array<uint32_t, Rows>;
  Cells CellsOf(uint64_t key) const {
    Cells c;
    for (int r = 0; r < Rows; ++r) c[r] = rem_[r](key);
    return c;
  }
  // LookupAndUpdate of a key whose cells (CellsOf(key)) the caller kept.
  std::pair<uint32_t, int> LookupAndUpdateAt(uint64_t key, const Cells& cells, uint32_t t);

  uint64_t Capacity() const { return capacity_; }
  uint64_t UsedLower() const { return usedLower_; }
  uint64_t UsedUpper() const { return usedUpper_; }
  uint32_t FirstValue() const { return firstValue_; }
  uint32_t LastValue() const { return lastValue_; }
  const RowLengths& Moduli() const { return mod_; }

 private:
  RowLengths mod_{};
  RowRemainders rem_{};  // key % mod_[r]
  std::array<base::ZeroedArray<uint64_t>, Rows> rows_;
  uint64_t capacity_ = 0;
  uint64_t usedLower_ = 0;
  uint64_t usedUpper_ = 0;
  uint32_t firstValue_ = 0;
  uint32_t lastValue_ = 0;
  bool started_ = false;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

}  // namespace qm::sketch::lastseen32p
