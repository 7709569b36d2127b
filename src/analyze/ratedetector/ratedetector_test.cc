#include "ratedetector/ratedetector.h"

#include <gtest/gtest.h>

namespace qm::ratedetector {
namespace {

// A bucket-aligned start so that bucket changes fall on known seconds.
constexpr int64_t T0 = 1700000010;  // T0 % 90 == 0
static_assert(T0 % 90 == 0);

base::Time at(int64_t s) { return base::Time::Unix(s, 0); }

void feed(Detector& d, int64_t from, int64_t seconds, double perSecond) {
  for (int64_t s = from; s < from + seconds; ++s) d.Inc(at(s), perSecond);
}

TEST(RateDetector, AverageOfABucketAppearsAtTheNextBucketChange) {
  Detector d(10, at(T0));
  feed(d, T0, 90, 20);
  EXPECT_EQ(d.RealRate(), 0) << "bucket not finished yet";
  d.Inc(at(T0 + 90), 1);  // bucket change
  EXPECT_EQ(d.RealRate(), 20);
  EXPECT_EQ(d.Decay(), 20);
  EXPECT_EQ(d.IterationsOverThreshold(), 0) << "counted only at the bucket change after that";
  feed(d, T0 + 91, 89, 20);
  d.Inc(at(T0 + 180), 1);
  EXPECT_EQ(d.IterationsOverThreshold(), 1);
  // The bucket [90,180) got 1 + 89*20 over 90 distinct seconds.
  EXPECT_DOUBLE_EQ(d.RealRate(), (1 + 89 * 20.0) / 90);
}

TEST(RateDetector, AverageIsOverSecondsWithIncrements) {
  Detector d(10, at(T0));
  // Three increments in two distinct seconds of one bucket.
  d.Inc(at(T0 + 5), 4);
  d.Inc(at(T0 + 5), 4);
  d.Inc(at(T0 + 50), 4);
  d.Inc(at(T0 + 95), 0);
  EXPECT_EQ(d.RealRate(), 6);
  // An empty bucket (no seconds) averages 0.
  d.Inc(at(T0 + 400), 0);
  EXPECT_EQ(d.RealRate(), 0);
}

TEST(RateDetector, HighRateAfterThreeBucketsOverAndRateCappedOtherwise) {
  Detector d(10, at(T0));
  // Buckets 0..4 at 30 per second; each change after the first full bucket counts one.
  for (int b = 0; b < 5; ++b) feed(d, T0 + 90 * b, 90, 30);
  d.Inc(at(T0 + 450), 30);
  EXPECT_EQ(d.IterationsOverThreshold(), 4);
  EXPECT_TRUE(d.HighRate());
  EXPECT_EQ(d.Rate(), 30);

  Detector e(10, at(T0));
  for (int b = 0; b < 2; ++b) feed(e, T0 + 90 * b, 90, 30);
  e.Inc(at(T0 + 180), 30);
  EXPECT_EQ(e.IterationsOverThreshold(), 1);
  EXPECT_FALSE(e.HighRate());
  EXPECT_EQ(e.Rate(), 9) << "over the threshold but not high: threshold - 1";
  EXPECT_EQ(e.RealRate(), 30);

  // Falling fast (decay <= -0.5) is not high even after three buckets over.
  Detector f(10, at(T0));
  for (int b = 0; b < 4; ++b) feed(f, T0 + 90 * b, 90, 30);
  feed(f, T0 + 360, 90, 12);
  f.Inc(at(T0 + 450), 0);
  EXPECT_GE(f.IterationsOverThreshold(), 3);
  EXPECT_LE(f.Decay(), -0.5);
  EXPECT_FALSE(f.HighRate());
  EXPECT_EQ(f.Rate(), 9);
}

TEST(RateDetector, Primed) {
  Detector quiet(10, at(T0));
  EXPECT_FALSE(quiet.Primed(at(T0 + 179)));
  EXPECT_TRUE(quiet.Primed(at(T0 + 180)));
  Detector busy(10, at(T0));
  for (int b = 0; b < 3; ++b) feed(busy, T0 + 90 * b, 90, 30);
  busy.Inc(at(T0 + 270), 30);
  ASSERT_GT(busy.IterationsOverThreshold(), 0);
  EXPECT_FALSE(busy.Primed(at(T0 + 300))) << "a bucket over the threshold delays priming";
  EXPECT_FALSE(busy.Primed(at(T0 + 359)));
  EXPECT_TRUE(busy.Primed(at(T0 + 360))) << "after 360 s it is primed regardless";
}

}  // namespace
}  // namespace qm::ratedetector
