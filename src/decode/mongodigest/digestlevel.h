// Digest levels: how much of a command is sorted and how deep its values are
// stripped. One pair (sort, strip) per process, stored as one word so that a
// decoder always reads a matching pair, and the MongoDB `Level`, an
// index into the level table that can be raised when digests come too fast.
#pragma once

#include <utility>
#include <string_view>

#include "base/error.h"

namespace qm::mongodigest {

// Sort levels: none 0, polite 1, aggressive 2, everything 3.
// Strip levels: none 0, polite 1, aggressive 2; 3 (strip everything) is only
// reached through the level table.
std::pair<int, base::Error> ParseSortLevel(std::string_view option);
std::pair<int, base::Error> ParseStripLevel(std::string_view option);

struct LevelRow {
  int sort;
  int strip;
};
inline constexpr LevelRow LevelTable[3] = {{2, 2}, {3, 2}, {3, 3}};

// Stores both levels and sets Level to the first table row that sorts and
// strips at least as much (2 when none does).
void SetLevels(int sort, int strip);
// Both levels, read together.
std::pair<int, int> GetLevels();

class DigestLevel {
 public:
  // Raises to the next table row; false (and no change) when already at 2.
  bool Increase();
  // Back to row 0 (sort 2, strip 2), whatever the options said.
  void Reset();
  int Get() const;
};

// The process-wide level of the MongoDB decoder.
extern DigestLevel Level;

}  // namespace qm::mongodigest
