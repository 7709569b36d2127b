#include <gtest/gtest.h>

#include <map>
#include <random>

#include "base/error.h"
#include "sketch/lastseen32.h"
#include "sketch/primes.h"
#include "sketch/set.h"

namespace qm::sketch {
namespace {

bool isPrime(uint64_t n) {
  if (n < 2) return false;
  for (uint64_t d = 2; d * d <= n; ++d)
    if (n % d == 0) return false;
  return true;
}

TEST(Primes, RowLengthsForKnownCapacities) {
  const struct {
    int64_t capacity;
    RowLengths rows;
  } cases[] = {
      {7500, {10723, 10729, 10733, 10739, 10753, 10771, 10781}},
      {128, {191, 193, 197, 199, 211, 223, 227}},
      {0, {2, 3, 5, 7, 11, 13, 17}},
      {1, {2, 3, 5, 7, 11, 13, 17}},  // ceil(10/7) = 2
  };
  for (const auto& c : cases) EXPECT_EQ(RowsForCapacity(c.capacity), c.rows) << c.capacity;
}

TEST(Primes, GetPrimesFromMatchesTrialDivision) {
  std::mt19937_64 rng(5);
  std::vector<uint64_t> ns = {0, 1, 2, 3, 4, 1000, 1497000};
  for (int i = 0; i < 200; ++i) ns.push_back(rng() % 1498000);
  for (uint64_t n : ns) {
    auto got = GetPrimesFrom(n);
    ASSERT_TRUE(got) << n;
    uint64_t p = n;
    for (int r = 0; r < Rows; ++r) {
      while (!isPrime(p)) ++p;
      EXPECT_EQ((*got)[r], p) << "n=" << n << " row " << r;
      ++p;
    }
  }
}

// The multiplying remainder must pick exactly the cell the division picks,
// for any key: a different cell would change what every sketch reports.
TEST(Primes, RemainderIsExactForEveryKeyAndDivisor) {
  std::vector<uint32_t> divisors = {1, 2, 3, 7, 191, 10723, 65536, 65537, 0x7FFFFFFFu, 0x80000000u, 4294967291u,
                                    0xFFFFFFFFu};
  for (uint32_t d : RowsForCapacity(MaxCapacity)) divisors.push_back(d);
  std::mt19937_64 rng(11);
  for (int i = 0; i < 50; ++i) divisors.push_back(uint32_t(rng()) | 1);
  for (uint32_t d : divisors) {
    const Remainder rem(d);
    std::vector<uint64_t> keys = {0, 1, d - 1ull, d, d + 1ull, UINT64_MAX, UINT64_MAX - 1, UINT64_MAX / d * d,
                                  UINT64_MAX / d * d - 1, uint64_t(1) << 63, (uint64_t(1) << 32) - 1};
    for (int i = 0; i < 2000; ++i) keys.push_back(rng());
    for (int i = 0; i < 200; ++i) keys.push_back(rng() % 4 * uint64_t(d) + (rng() % 2 ? d - 1 : 0));
    for (uint64_t k : keys) ASSERT_EQ(rem(k), k % d) << "key " << k << " divisor " << d;
  }
}

TEST(Primes, CapacityLimitIsTheEndOfTheTable) {
  // The last row of the largest capacity is the last prime of the table.
  auto top = RowsForCapacity(MaxCapacity);
  ASSERT_TRUE(isPrime(top[6]));
  for (uint64_t n = top[6] + 1; n <= LargestTablePrime; ++n) EXPECT_FALSE(isPrime(n)) << n;
  EXPECT_TRUE(CheckCapacity("max-sample-slots", MaxCapacity).ok());
  for (int64_t bad : {MaxCapacity + 1, int64_t(2000000), int64_t(1) << 40, INT64_MAX, int64_t(-1), INT64_MIN}) {
    try {
      RowsForCapacity(bad);
      ADD_FAILURE() << bad << " accepted";
    } catch (const base::Panic& p) {
      EXPECT_STREQ(p.what(), "NewSketch unsupported size");
    }
    base::Error e = CheckCapacity("max-sample-slots", bad);
    ASSERT_FALSE(e.ok()) << bad;
    EXPECT_NE(e.Text().find("max-sample-slots"), std::string::npos) << e.Text();
  }
  EXPECT_EQ(CheckCapacity("max-tag-slots", 2000000).Text(),
            "max-tag-slots is 2000000: the largest supported sketch capacity is 1048588");
  EXPECT_THROW(set::NewSketch(MaxCapacity + 1), base::Panic);
  EXPECT_THROW(lastseen32::NewSketch(MaxCapacity + 1), base::Panic);
  EXPECT_THROW(lastseen32p::NewSketch(MaxCapacity + 1), base::Panic);
}

// With capacity 0 the rows are 2,3,5,7,11,13,17: keys 510510 apart (their
// product) share every cell.
constexpr uint64_t kAllRows = 2ull * 3 * 5 * 7 * 11 * 13 * 17;

TEST(Set, UpdateReportsNeverPerhapsAndSeen) {
  set::Sketch s(0);
  EXPECT_EQ(s.Capacity(), 2u);  // (2*7+9)/10
  EXPECT_EQ(s.Update(42), set::NeverSeen);
  EXPECT_EQ(s.Update(42), set::Seen);
  // Same cells, other fingerprint: perhaps seen, and it takes the cells over.
  EXPECT_EQ(s.Update(42 + kAllRows), set::PerhapsSeen);
  EXPECT_EQ(s.Update(42 + kAllRows), set::Seen);
  EXPECT_EQ(s.Update(42), set::PerhapsSeen);
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 3u);
  // A key sharing some cells but meeting an empty one is never seen.
  set::Sketch t(7500);
  EXPECT_EQ(t.Capacity(), 7507u);  // (10723*7+9)/10
  EXPECT_EQ(t.Update(1), set::NeverSeen);
  EXPECT_EQ(t.Update(1 + 10723), set::NeverSeen) << "row 0 shared, others empty";
}

// Updating through cells kept from CellsOf is updating by the key: the same
// answers and the same state, in a sketch small enough for collisions.
TEST(Set, UpdateAtKeptCellsIsUpdate) {
  set::Sketch byKey(50), byCells(50);
  for (uint64_t i = 0; i < 600; ++i) {
    const uint64_t key = (i % 150) * 0x9E3779B97F4A7C15ull + (i % 150 == 7 ? 0 : i % 3);
    const set::Sketch::Cells cells = byCells.CellsOf(key);
    for (int r = 0; r < Rows; ++r) ASSERT_LT(cells[r], byCells.Moduli()[r]);
    ASSERT_EQ(byCells.UpdateAt(key, cells), byKey.Update(key)) << "key " << i;
  }
  EXPECT_EQ(byCells.UsedLower(), byKey.UsedLower());
  EXPECT_EQ(byCells.UsedUpper(), byKey.UsedUpper());
  EXPECT_GT(byKey.UsedUpper(), byKey.UsedLower()) << "the table was small enough for perhaps-seen answers";
}

// Changes() moves exactly when an update changes a cell: while it reads
// what it read after a key's update, updating that key again reports Seen
// and leaves it where it is; any other answer moved it.
TEST(Set, ChangesMoveWhenACellChanges) {
  set::Sketch s(50);
  std::map<uint64_t, uint64_t> after;  // key -> Changes() after its update
  int unchangedHits = 0;
  for (uint64_t i = 0; i < 2000; ++i) {
    // Runs of a few hot keys among many colliding ones in a small table.
    const uint64_t key = (i % 4 != 3 ? (i / 8) % 3 : i % 173) * 0x9E3779B97F4A7C15ull + 1;
    const uint64_t before = s.Changes();
    const auto it = after.find(key);
    const bool unchanged = it != after.end() && it->second == before;
    const int r = s.Update(key);
    if (unchanged) {
      ++unchangedHits;
      ASSERT_EQ(r, set::Seen) << "key " << i;
      ASSERT_EQ(s.Changes(), before) << "key " << i;
    }
    if (r != set::Seen) {
      ASSERT_EQ(s.Changes(), before + 1) << "key " << i;
    }
    ASSERT_LE(s.Changes(), before + 1);
    after[key] = s.Changes();
  }
  EXPECT_GT(unchangedHits, 100);
  EXPECT_GT(s.UsedUpper(), s.UsedLower()) << "the table was small enough for collisions";
  // The first update of a key in an empty table changes its cells.
  set::Sketch t(50);
  EXPECT_EQ(t.Changes(), 0u);
  t.Update(9);
  EXPECT_EQ(t.Changes(), 1u);
  t.Update(9);
  EXPECT_EQ(t.Changes(), 1u);
}

TEST(Set, FingerprintFallsBackToHighBitsThenConstant) {
  EXPECT_EQ(set::Fingerprint(0x1234567800000000ull), 0x12345678u);
  EXPECT_EQ(set::Fingerprint(0), 0x89A50209u);
  EXPECT_EQ(set::Fingerprint(0xAAAAAAAA00000005ull), 5u);
  // Key 0 stores the constant. With capacity 2 the rows are 3..19 (product
  // 4849845, odd), so some key with low half 0x89A50209 shares every cell with
  // key 0: after key 0 it is reported seen.
  set::Sketch s(2);
  ASSERT_EQ(s.Moduli()[0], 3u);
  const uint64_t prod = 3ull * 5 * 7 * 11 * 13 * 17 * 19;
  uint64_t twin = 0;
  for (uint64_t h = 1; h < prod; ++h) {
    uint64_t k = (h << 32) | 0x89A50209ull;
    if (k % prod == 0) {
      twin = k;
      break;
    }
  }
  ASSERT_NE(twin, 0u);
  EXPECT_EQ(s.Update(0), set::NeverSeen);
  EXPECT_EQ(s.Update(twin), set::Seen);
}

TEST(Setbyte, Crc64XzAndUpdate) {
  EXPECT_EQ(setbyte::Crc64(std::string_view("123456789")), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(setbyte::Crc64(std::string_view("")), 0u);
  setbyte::Sketch s(1000);
  EXPECT_EQ(s.Update("12:app:web"), set::NeverSeen);
  EXPECT_EQ(s.Update("12:app:web"), set::Seen);
  EXPECT_EQ(s.Update("12:app:web2"), set::NeverSeen);
  // A key computed part by part is the key of the whole text.
  uint64_t crc = setbyte::Crc64(std::string_view("12:"));
  for (std::string_view part : {"app", ":", "web"}) crc = setbyte::Crc64Continue(crc, part);
  EXPECT_EQ(crc, setbyte::Crc64(std::string_view("12:app:web")));
  EXPECT_EQ(setbyte::Crc64Continue(setbyte::Crc64(std::string_view("1234")), "56789"), 0x995DC9BBDF1939FAull);
  EXPECT_EQ(s.UpdateCrc(crc), set::Seen);
}

TEST(Lastseen32, LookupIsTheSmallestCellUntilAnEmptyOne) {
  lastseen32::Sketch s(0);
  EXPECT_EQ(s.Lookup(5), 0u);
  s.Update(5, 100);
  EXPECT_EQ(s.Lookup(5), 100u);
  EXPECT_EQ(s.Lookup(5 + kAllRows), 100u) << "a full collision reports the other key's time";
  s.Update(5 + kAllRows, 200);
  EXPECT_EQ(s.Lookup(5), 200u);
  // Key 7 shares only row 0 with key 5 (7%2 = 5%2); its row 1 cell is empty.
  EXPECT_EQ(s.Lookup(7), 0u);
  s.Update(7, 50);
  EXPECT_EQ(s.Lookup(5), 50u) << "row 0 now holds 50: the smallest cell wins";
  s.Reset();
  EXPECT_EQ(s.Lookup(5), 0u);
  EXPECT_EQ(s.Lookup(7), 0u);
}

TEST(Lastseen32, StringPrintsEveryRow) {
  lastseen32::Sketch s(0);
  s.Update(1, 9);
  EXPECT_EQ(s.String(),
            "Modulus 2: [0 9]\nModulus 3: [0 9 0]\nModulus 5: [0 9 0 0 0]\nModulus 7: [0 9 0 0 0 0 0]\n"
            "Modulus 11: [0 9 0 0 0 0 0 0 0 0 0]\nModulus 13: [0 9 0 0 0 0 0 0 0 0 0 0 0]\n"
            "Modulus 17: [0 9 0 0 0 0 0 0 0 0 0 0 0 0 0 0 0]\n");
}

TEST(Lastseen32p, StatusesAndTimes) {
  lastseen32p::Sketch s(0);
  auto [t0, st0] = s.LookupAndUpdate(0, 0);
  EXPECT_EQ(st0, lastseen32p::NeverSeen);
  EXPECT_EQ(t0, 0u);
  EXPECT_EQ(s.FirstValue(), 1u) << "time 0 is stored as 1";
  auto [t1, st1] = s.LookupAndUpdate(0, 10);
  EXPECT_EQ(st1, lastseen32p::Seen);
  EXPECT_EQ(t1, 1u);
  // Times never go backwards: an older time stores the latest one.
  auto [t2, st2] = s.LookupAndUpdate(0, 5);
  EXPECT_EQ(st2, lastseen32p::Seen);
  EXPECT_EQ(t2, 10u);
  EXPECT_EQ(s.LastValue(), 10u);
  auto [t3, st3] = s.LookupAndUpdate(0, 11);
  EXPECT_EQ(t3, 10u) << "the stored time was the latest (10), not 5";
  // Other fingerprint in every cell: perhaps seen at the oldest colliding time.
  auto [t4, st4] = s.LookupAndUpdate(kAllRows, 20);
  EXPECT_EQ(st4, lastseen32p::PerhapsSeen);
  EXPECT_EQ(t4, 11u);
  EXPECT_EQ(s.UsedLower(), 1u);
  EXPECT_EQ(s.UsedUpper(), 2u);
  EXPECT_EQ(s.FirstValue(), 1u);
}

// Comparison stops at the first empty cell, but all seven rows are written:
// the key is then found in every row.
TEST(Lastseen32p, AnEmptyCellEndsTheComparisonButEveryRowIsWritten) {
  lastseen32p::Sketch s(0);
  s.LookupAndUpdate(0, 100);  // index 0 in every row
  // Key 6: row 0 (6%2=0) and row 1 (6%3=0) hold key 0, row 2 (6%5=1) is empty.
  auto [t, st] = s.LookupAndUpdate(6, 200);
  EXPECT_EQ(st, lastseen32p::NeverSeen);
  EXPECT_EQ(t, 0u);
  auto [t2, st2] = s.LookupAndUpdate(6, 300);
  EXPECT_EQ(st2, lastseen32p::Seen);
  EXPECT_EQ(t2, 200u);
  // Key 0 lost rows 0 and 1 to key 6, row 2 onwards still hold its fingerprint.
  auto [t3, st3] = s.LookupAndUpdate(0, 400);
  EXPECT_EQ(st3, lastseen32p::Seen);
  EXPECT_EQ(t3, 100u);
  // A seen match followed by an empty row is "never seen".
  lastseen32p::Sketch u(0);
  u.LookupAndUpdate(0, 7);
  auto [t5, st5] = u.LookupAndUpdate(30, 8);  // 30 = 2*3*5: rows 0..2 shared, row 3 (30%7=2) empty
  EXPECT_EQ(st5, lastseen32p::NeverSeen);
  EXPECT_EQ(t5, 0u);
}

// Looking up through cells kept from CellsOf is looking up by the key: the
// same answers and counts, in a sketch small enough for collisions, with
// times that go back too.
TEST(Lastseen32p, LookupAndUpdateAtKeptCellsIsLookupAndUpdate) {
  lastseen32p::Sketch byKey(50), byCells(50);
  for (uint64_t i = 0; i < 600; ++i) {
    const uint64_t key = (i % 150) * 0x9E3779B97F4A7C15ull + (i % 150 == 7 ? 0 : i % 3);
    const uint32_t t = uint32_t(1000 + i / 4 - (i % 11 == 0 ? 20 : 0));
    const lastseen32p::Sketch::Cells cells = byCells.CellsOf(key);
    for (int r = 0; r < Rows; ++r) ASSERT_LT(cells[r], byCells.Moduli()[r]);
    ASSERT_EQ(byCells.LookupAndUpdateAt(key, cells, t), byKey.LookupAndUpdate(key, t)) << "key " << i;
  }
  EXPECT_EQ(byCells.UsedLower(), byKey.UsedLower());
  EXPECT_EQ(byCells.UsedUpper(), byKey.UsedUpper());
  EXPECT_EQ(byCells.LastValue(), byKey.LastValue());
  EXPECT_GT(byKey.UsedUpper(), byKey.UsedLower()) << "the table was small enough for perhaps-seen answers";
}

TEST(Lastseen32p, FingerprintIsTheLowHalfOfTheKey) {
  lastseen32p::Sketch s(7500);
  EXPECT_EQ(s.Capacity(), 7507u);
  s.LookupAndUpdate(0xABCD000000000001ull, 50);
  // Same low half and same cells (different high half only matters for the cells).
  uint64_t k = 0xABCD000000000001ull;
  EXPECT_EQ(s.LookupAndUpdate(k, 60).second, lastseen32p::Seen);
}

}  // namespace
}  // namespace qm::sketch
