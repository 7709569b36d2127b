/*
 * Turns option words into level numbers and holds the process's current sort and strip levels.
 * Writers take the mutex and change the packed pair and the table index together, while GetLevels
 * reads the pair with one atomic load and does not wait for them.
 */
#include "mongodigest/digestlevel.h"

#include <atomic>
#include <mutex>
#include <shared_mutex>

#include "base/format.h"

namespace qm::mongodigest {

namespace {

std::shared_mutex mu;
// sort * 16 + strip: readers take both in one load, without the lock.
std::atomic<int> levels{2 * 16 + 2};
int level = 0;

void setLevelsLocked(int sort, int strip) {
  // strip must stay within 0 to 15 for GetLevels to split the word again: 3 and 2 are stored as
  // 50, and 50 / 16 and 50 % 16 give 3 and 2.
  levels.store(sort * 16 + strip, std::memory_order_release);
  level = 2;
  // The first row that covers both wins: (3, 0) passes over row 0, which sorts only at 2, and
  // gives 1.
  for (int i = 0; i < 3; i++) {
    if (LevelTable[i].sort >= sort && LevelTable[i].strip >= strip) {
      level = i;
      break;
    }
  }
}

}  // namespace

DigestLevel Level;

std::pair<int, base::Error> ParseSortLevel(std::string_view option) {
  if (option == "none") return {0, {}};
  if (option == "polite") return {1, {}};
  if (option == "aggressive") return {2, {}};
  if (option == "everything") return {3, {}};
  return {2, base::Errorf("invalid digest-sort value %q", option)};
}

std::pair<int, base::Error> ParseStripLevel(std::string_view option) {
  if (option == "none") return {0, {}};
  if (option == "polite") return {1, {}};
  if (option == "aggressive") return {2, {}};
  return {2, base::Errorf("invalid digest-strip value %q", option)};
}

void SetLevels(int sort, int strip) {
  std::unique_lock lock(mu);
  setLevelsLocked(sort, strip);
}

std::pair<int, int> GetLevels() {
  const int v = levels.load(std::memory_order_acquire);
  return {v / 16, v % 16};
}

bool DigestLevel::Increase() {
  std::unique_lock lock(mu);
  if (level >= 2) return false;
  int next = level + 1;
  // The pair comes from the table, not from the current levels: from (0, 0), which is level 0, one
  // step leads to (3, 2).
  setLevelsLocked(LevelTable[next].sort, LevelTable[next].strip);
  level = next;
  return true;
}

void DigestLevel::Reset() {
  std::unique_lock lock(mu);
  setLevelsLocked(LevelTable[0].sort, LevelTable[0].strip);
  level = 0;
}

int DigestLevel::Get() const {
  std::shared_lock lock(mu);
  return level;
}

}  // namespace qm::mongodigest
