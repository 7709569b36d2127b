#include "tagrate/tagrate.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace qm::tagrate {
namespace {

constexpr uint32_t T0 = 1700000010;  // a bucket boundary

TEST(TagRate, CountsNewPairsAndNotRepeatedOnes) {
  Detector d(7500, 60, 10, base::Time::Unix(T0, 0));
  // Bucket 0: per second one new pair and one pair repeated every second.
  for (uint32_t s = 0; s < 90; ++s) {
    d.AddTag("id", std::to_string(s), T0 + s);
    d.AddTag("app", "web", T0 + s);
  }
  d.AddTag("app", "web", T0 + 90);  // repeated: does not reach the rate detector
  EXPECT_EQ(d.RealRate(), 0) << "no bucket change yet";
  d.AddTag("id", "new", T0 + 91);   // counted: bucket change
  // app=web counted once, 90 id pairs, over 90 distinct seconds.
  EXPECT_DOUBLE_EQ(d.RealRate(), 91.0 / 90);
}

// A pair's cells kept from one detector serve another of the same settings
// (the metrics engine keeps them per tag across the detectors it makes): the
// same counts as adding the pairs by their keys.
TEST(TagRate, KeptCellsServeEveryDetectorOfTheSameSettings) {
  Detector first(7500, 60, 10, base::Time::Unix(T0, 0));
  const uint64_t web = Detector::TagKey("app", "web");
  const Detector::Cells cells = first.CellsOf(web);
  Detector byKey(7500, 60, 10, base::Time::Unix(T0, 0)), byCells(7500, 60, 10, base::Time::Unix(T0, 0));
  ASSERT_EQ(byCells.CellsOf(web), cells);
  for (uint32_t s = 0; s < 200; ++s) {
    const uint64_t id = Detector::TagKey("id", std::to_string(s / 3));
    byKey.AddTagKey(id, T0 + s);
    byCells.AddTagKeyAt(id, first.CellsOf(id), T0 + s);
    if (s % 70 == 0) {  // app=web again once its threshold has passed
      byKey.AddTagKey(web, T0 + s);
      byCells.AddTagKeyAt(web, cells, T0 + s);
    }
  }
  EXPECT_GT(byKey.RealRate(), 0);
  EXPECT_DOUBLE_EQ(byCells.RealRate(), byKey.RealRate());
  EXPECT_EQ(byCells.TagSketch().UsedUpper(), byKey.TagSketch().UsedUpper());
}

// The rate detector averages over distinct seconds with counts, so each step
// pairs a counted tag with the one under test in the same second.
TEST(TagRate, APairUnseenForTheThresholdCountsAgain) {
  Detector d(7500, 60, 10, base::Time::Unix(T0, 0));
  d.AddTag("app", "web", T0);       // new: 1
  d.AddTag("b", "1", T0 + 30);      // new: 1
  d.AddTag("app", "web", T0 + 30);  // seen 30 s ago: not counted
  d.AddTag("app", "web", T0 + 100); // seen 70 s ago: counted (bucket 1)
  EXPECT_DOUBLE_EQ(d.RealRate(), 1) << "bucket 0: 2 counts in 2 seconds";
  d.AddTag("c", "1", T0 + 159);     // new: 1
  d.AddTag("app", "web", T0 + 159); // seen 59 s ago: not counted
  d.AddTag("z", "1", T0 + 200);     // bucket 2
  EXPECT_DOUBLE_EQ(d.RealRate(), 1) << "bucket 1: 2 counts in 2 seconds";
  d.AddTag("e", "1", T0 + 219);     // new
  d.AddTag("app", "web", T0 + 219); // seen exactly 60 s ago: counted
  d.AddTag("f", "1", T0 + 270);     // bucket 3
  EXPECT_DOUBLE_EQ(d.RealRate(), 1.5) << "bucket 2: 3 counts in 2 seconds";
}

TEST(TagRate, DetectsAHighDistinctRate) {
  Detector d(7500, 60, 10, base::Time::Unix(T0, 0));
  int v = 0;
  for (uint32_t s = 0; s < 90 * 5; ++s)
    for (int k = 0; k < 20; ++k) d.AddTag("id", std::to_string(v++), T0 + s);
  d.AddTag("id", "last", T0 + 450);
  EXPECT_TRUE(d.HighRate());
  EXPECT_NEAR(d.RealRate(), 20, 0.1);
  EXPECT_TRUE(d.Primed(base::Time::Unix(T0 + 450, 0)));

  Detector calm(7500, 60, 10, base::Time::Unix(T0, 0));
  for (uint32_t s = 0; s < 90 * 5; ++s)
    for (int k = 0; k < 20; ++k) calm.AddTag("app", "v" + std::to_string(k), T0 + s);
  calm.AddTag("app", "v0", T0 + 450);
  EXPECT_FALSE(calm.HighRate()) << "20 pairs repeated every second are not distinct";
}

TEST(TagRate, SketchSizeAndStartUpChecks) {
  // max(C, 2*R*T)
  EXPECT_EQ(SketchCapacity(7500, 60, 10).first, 7500);
  EXPECT_EQ(SketchCapacity(7500, 60, 1000).first, 120000);
  EXPECT_EQ(SketchCapacity(0, 60, 0).first, 0);
  EXPECT_EQ(Detector(7500, 60, 1000).TagSketch().Moduli()[0], 171439u) << "first prime >= ceil(120000*10/7)";

  const struct {
    int64_t slots;
    double rate;
    bool ok;
    const char* mentions;
  } cases[] = {
      {7500, 10, true, ""},
      {0, 10, true, ""},
      {-5, 10, true, ""},
      {1048588, 10, true, ""},
      {1048589, 10, false, "max-sample-slots"},
      {100000000, 10, false, "max-sample-slots"},
      {7500, 8738, true, ""},   // 2*8738*60 = 1048560
      {7500, 8739, false, "max-avg-digest-rate"},
      {7500, 1e300, false, "max-avg-digest-rate"},
      {7500, std::numeric_limits<double>::infinity(), false, "max-avg-digest-rate"},
      {7500, std::nan(""), false, "max-avg-digest-rate"},
  };
  for (const auto& c : cases) {
    base::Error e = CheckSettings(c.slots, c.rate);
    EXPECT_EQ(e.ok(), c.ok) << c.slots << " " << c.rate << ": " << e.Text();
    if (!c.ok) {
      EXPECT_NE(e.Text().find(c.mentions), std::string::npos) << e.Text();
      EXPECT_THROW(Detector(c.slots, 60, c.rate), base::Panic);
    } else if (c.slots >= 0) {
      EXPECT_NO_THROW(Detector(c.slots, 60, c.rate));
    }
  }
}

}  // namespace
}  // namespace qm::tagrate
