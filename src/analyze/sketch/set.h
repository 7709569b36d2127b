// A probabilistic set of 64-bit keys in seven prime-length rows of 32-bit
// fingerprints: Update says whether a key was never, perhaps or surely seen.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "base/zeroed.h"
#include "sketch/primes.h"

namespace qm::sketch::set {

// Update results.
inline constexpr int NeverSeen = 0;
inline constexpr int PerhapsSeen = 1;
inline constexpr int Seen = 2;

class Sketch {
 public:
  // Throws base::Panic("NewSketch unsupported size") beyond MaxCapacity.
  explicit Sketch(int64_t capacity);

  // The key's cell in each row.
  using Cells = std::array<uint32_t, Rows>;
  Cells CellsOf(uint64_t key) const {
    Cells c;
    for (int r = 0; r < Rows; ++r) c[r] = rem_[r](key);
    return c;
  }
  // Records the key and reports 0 (never seen), 1 (perhaps seen) or 2 (seen).
  int Update(uint64_t key) { return UpdateAt(key, CellsOf(key)); }
  // Update of a key whose cells (CellsOf(key)) the caller kept: a key that
  // comes back often need not be reduced seven times again.
  int UpdateAt(uint64_t key, const Cells& cells);
  // Moves whenever an update changes a cell. A key updated when Changes()
  // read c still holds its fingerprint in all its cells while Changes() is
  // c: updating it again would report Seen and change nothing.
  uint64_t Changes() const { return changes_; }

  uint64_t Capacity() const { return capacity_; }
  uint64_t UsedLower() const { return usedLower_; }
  uint64_t UsedUpper() const { return usedUpper_; }
  const RowLengths& Moduli() const { return mod_; }

 private:
  RowLengths mod_{};
  RowRemainders rem_{};  // key % mod_[r]
  std::array<base::ZeroedArray<uint32_t>, Rows> rows_;
  uint64_t capacity_ = 0;
  uint64_t usedLower_ = 0;
  uint64_t usedUpper_ = 0;
  uint64_t changes_ = 0;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

// The fingerprint stored for a key: low 32 bits, else high 32 bits, else 0x89A50209.
uint32_t Fingerprint(uint64_t key);

}  // namespace qm::sketch::set

namespace qm::sketch::setbyte {

// CRC-64/XZ (ECMA-182 polynomial, reflected, init and final XOR all ones).
uint64_t Crc64(std::span<const uint8_t> bytes);
uint64_t Crc64(std::string_view text);
// The CRC-64/XZ of the bytes that gave crc followed by text: a key made of
// parts need not be assembled first.
uint64_t Crc64Continue(uint64_t crc, std::string_view text);

// A set.Sketch keyed by the CRC-64/XZ of byte strings.
class Sketch {
 public:
  explicit Sketch(int64_t capacity) : s_(capacity) {}
  int Update(std::string_view bytes) { return s_.Update(Crc64(bytes)); }
  // Update of bytes whose CRC-64/XZ is crc.
  int UpdateCrc(uint64_t crc) { return s_.Update(crc); }
  // The same with the cells of crc kept by the caller (Inner().CellsOf(crc)).
  int UpdateCrcAt(uint64_t crc, const set::Sketch::Cells& cells) { return s_.UpdateAt(crc, cells); }
  const set::Sketch& Inner() const { return s_; }

 private:
  set::Sketch s_;
};

std::unique_ptr<Sketch> NewSketch(int64_t capacity);

}  // namespace qm::sketch::setbyte
