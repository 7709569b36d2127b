/*
 * Feeds short, hand-computed sample series to both averages and checks the point where each one
 * switches from its starting rule to decaying.
 */
#include "robustly/ewma/ewma.h"

#include <gtest/gtest.h>

namespace qm::robustly::ewma {
namespace {

TEST(SimpleEWMA, FirstSampleBecomesTheValueThenDecays) {
  SimpleEWMA a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);
  a.Add(0);
  EXPECT_DOUBLE_EQ(a.Value(), 5.0 * 29 / 31);
  a.Add(31);
  EXPECT_DOUBLE_EQ(a.Value(), 31 * (2.0 / 31) + 5.0 * 29 / 31 * (29.0 / 31));
}

TEST(SimpleEWMA, ZeroValueIsReplacedBySample) {
  SimpleEWMA a;
  a.Add(0);
  // The value is still exactly 0 after the first sample, so 3 replaces it instead of being
  // weighted by 2/31.
  a.Add(3);
  EXPECT_EQ(a.Value(), 3);
}

TEST(VariableEWMA, ReadsZeroDuringWarmUpThenAverages) {
  VariableEWMA a(0.5);
  for (int i = 1; i <= 10; ++i) {
    a.Add(i);
    EXPECT_EQ(a.Value(), 0) << "after sample " << i;
  }
  a.Add(0);
  EXPECT_DOUBLE_EQ(a.Value(), 2.75);  // mean 5.5 halved, plus 0 halved
  a.Add(4);
  // 2.75 * 0.5 + 4 * 0.5.
  EXPECT_DOUBLE_EQ(a.Value(), 3.375);
  // 300 samples exceed the 255 a uint8_t can hold; a counter that wrapped would restart the
  // warm-up.
  for (int i = 0; i < 300; ++i) a.Add(8);  // the warm-up counter never wraps
  EXPECT_NEAR(a.Value(), 8, 1e-9);
}

TEST(NewMovingAverage, AgeChoosesKindAndDecay) {
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30).get()), nullptr);
  // Age 5: decay 1/3; ten samples of 3, then 0, give 3 * 2/3.
  auto a = NewMovingAverage(5);
  ASSERT_NE(dynamic_cast<VariableEWMA*>(a.get()), nullptr);
  for (int i = 0; i < 10; ++i) a->Add(3);
  EXPECT_EQ(a->Value(), 0);
  a->Add(0);
  EXPECT_DOUBLE_EQ(a->Value(), 2);
  // Age 1: decay 1, the average is the last sample.
  auto b = NewMovingAverage(1);
  for (int i = 0; i < 11; ++i) b->Add(i);
  // The mean of the first ten samples, 4.5, gets weight 0 and the eleventh, 10, gets weight 1.
  EXPECT_DOUBLE_EQ(b->Value(), 10);
}

}  // namespace
}  // namespace qm::robustly::ewma
