/*
 * Implements two fixed-size tables that remember when a key was last seen, using one cell in each
 * of seven rows, chosen by the key's remainder. The first stores bare times and has separate
 * lookup and update calls. The second packs time and fingerprint into one cell, reads and
 * overwrites in a single pass, and keeps counts of new keys. In both, a cell of 0 means empty, and
 * neither takes a lock.
 */
#include "sketch/lastseen32.h"

#include <algorithm>

#include "base/format.h"

namespace qm::sketch::lastseen32 {

Sketch::Sketch(int64_t capacity) : mod_(RowsForCapacity(capacity)), rem_(RemaindersOf(mod_)) {
  for (int r = 0; r < Rows; ++r) rows_[r] = base::ZeroedArray<uint32_t>(mod_[r]);
}

uint32_t Sketch::Lookup(uint64_t key) const {
  uint32_t m = 0xFFFFFFFFu;
  for (int r = 0; r < Rows; ++r) {
    uint32_t c = rows_[r][rem_[r](key)];
    if (c == 0) return 0;
    // Colliding keys may have overwritten some cells. As long as times do not go back, such cells
    // hold later times, so the smallest is nearest to the key's own: 70, 50, 70 gives 50.
    m = std::min(m, c);
  }
  return m;
}

void Sketch::Update(uint64_t key, uint32_t t) {
  for (int r = 0; r < Rows; ++r) rows_[r][rem_[r](key)] = t;
}

void Sketch::Reset() {
  for (auto& row : rows_) row.Clear();
}

std::string Sketch::String() const {
  std::string out;
  for (int r = 0; r < Rows; ++r)
    out += base::Sprintf("Modulus %d: %v\n", mod_[r], std::vector<uint32_t>(rows_[r].begin(), rows_[r].end()));
  return out;
}

std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

}  // namespace qm::sketch::lastseen32

namespace qm::sketch::lastseen32p {

Sketch::Sketch(int64_t capacity) : mod_(RowsForCapacity(capacity)), rem_(RemaindersOf(mod_)) {
  for (int r = 0; r < Rows; ++r) rows_[r] = base::ZeroedArray<uint64_t>(mod_[r]);
  // 70% of the first row, rounded up: a capacity of 7 asks for a row of at least 10, gets 11, and
  // is reported as 8.
  capacity_ = (uint64_t(mod_[0]) * 7 + 9) / 10;
}

std::pair<uint32_t, int> Sketch::LookupAndUpdateAt(uint64_t key, const Cells& cells, uint32_t t) {
  uint32_t s;
  if (!started_) {
    started_ = true;
    // A time of 0 with a fingerprint of 0 would look like an empty cell, so stored times start at
    // 1 and never fall below that.
    s = t == 0 ? 1 : t;
    firstValue_ = lastValue_ = s;
  } else if (t >= lastValue_) {
    lastValue_ = t;
    s = t;
  } else {
    // An earlier time is raised to the latest one: after 100, a t of 90 is stored as 100.
    s = lastValue_;
  }
  const uint32_t fp = static_cast<uint32_t>(key);
  const uint64_t cell = (uint64_t(s) << 32) | fp;
  int status = PerhapsSeen;
  uint32_t result = 0xFFFFFFFFu;
  for (int r = 0; r < Rows; ++r) {
    uint64_t& c = rows_[r][cells[r]];
    // Rows are compared until an empty cell is found, but every row is written.
    if (status != NeverSeen) {
      if (c == 0) {
        status = NeverSeen;
        result = 0;
      } else if (status == PerhapsSeen) {
        // The first matching row settles the time, and later rows can only change the answer by
        // being empty. An empty cell outweighs a match because storing the key would have filled
        // all seven.
        if (static_cast<uint32_t>(c) == fp) {
          status = Seen;
          result = static_cast<uint32_t>(c >> 32);
        } else {
          result = std::min(result, static_cast<uint32_t>(c >> 32));
        }
      }
    }
    c = cell;
  }
  if (status == NeverSeen) {
    ++usedLower_;
    ++usedUpper_;
  } else if (status == PerhapsSeen) {
    ++usedUpper_;
  }
  return {result, status};
}

std::unique_ptr<Sketch> NewSketch(int64_t capacity) { return std::make_unique<Sketch>(capacity); }

}  // namespace qm::sketch::lastseen32p
