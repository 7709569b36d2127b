/*
 * Implements a probabilistic set of 64-bit keys and the CRC-64 helpers that turn byte strings into
 * such keys. An update compares the key's fingerprint with its cell in each of seven rows,
 * overwrites them all and derives the answer from what was there before.
 */
#include "sketch/set.h"

#include <lzma.h>

namespace qm::sketch::set {

uint32_t Fingerprint(uint64_t key) {
  uint32_t f = static_cast<uint32_t>(key);
  // 0 marks an empty cell, so it cannot serve as a fingerprint. Key 0x500000000 has low bits of 0
  // and gets 5 from its high half.
  if (f == 0) f = static_cast<uint32_t>(key >> 32);
  if (f == 0) f = 0x89A50209u;
  return f;
}

Sketch::Sketch(int64_t capacity) : mod_(RowsForCapacity(capacity)), rem_(RemaindersOf(mod_)) {
  for (int r = 0; r < Rows; ++r) rows_[r] = base::ZeroedArray<uint32_t>(mod_[r]);
  capacity_ = (uint64_t(mod_[0]) * 7 + 9) / 10;
}

int Sketch::UpdateAt(uint64_t key, const Cells& cells) {
  const uint32_t f = Fingerprint(key);
  // A fingerprint is never 0: an empty cell never matches.
  bool empty = false, match = false;
  uint32_t diff = 0;
  for (int r = 0; r < Rows; ++r) {
    uint32_t& c = rows_[r][cells[r]];
    empty |= c == 0;
    match |= c == f;
    // Stays 0 only if all seven cells already held f, in which case nothing changed.
    diff |= c ^ f;
    c = f;
  }
  if (diff != 0) ++changes_;
  // An empty cell decides first, even if another row matches: recording this key earlier would
  // have filled all seven.
  int result = empty ? NeverSeen : match ? Seen : PerhapsSeen;
  if (result == NeverSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (result == PerhapsSeen) {
    ++usedUpper_;
  }
  return result;
}

std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

}  // namespace qm::sketch::set

namespace qm::sketch::setbyte {

uint64_t Crc64(std::span<const uint8_t> bytes) { return lzma_crc64(bytes.data(), bytes.size(), 0); }
uint64_t Crc64(std::string_view text) {
  return lzma_crc64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), 0);
}

uint64_t Crc64Continue(uint64_t crc, std::string_view text) {
  // Passing the earlier CRC resumes it, so the CRC of "ab" continued with "c" equals that of
  // "abc".
  return lzma_crc64(reinterpret_cast<const uint8_t*>(text.data()), text.size(), crc);
}

std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

}  // namespace qm::sketch::setbyte
