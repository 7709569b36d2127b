/*
 * Checks the histogram through the points it writes: their names, the band each latency falls
 * into, accumulation and reset, and label padding. Most tests build the standard thirteen bands
 * and read a sample back by name; the last one builds its own bands to see the width grow.
 */
#include "quantile/histogram.h"

#include <gtest/gtest.h>

namespace qm::quantile {
namespace {

// In band order, so an index here is also the band number in the cases below.
const char* const kNames[13] = {
    "host.totals.queries.latency.band_0000000us_0000100us.count",
    "host.totals.queries.latency.band_0000100us_0000500us.count",
    "host.totals.queries.latency.band_0000500us_0001000us.count",
    "host.totals.queries.latency.band_0001000us_0005000us.count",
    "host.totals.queries.latency.band_0005000us_0010000us.count",
    "host.totals.queries.latency.band_0010000us_0020000us.count",
    "host.totals.queries.latency.band_0020000us_0040000us.count",
    "host.totals.queries.latency.band_0040000us_0080000us.count",
    "host.totals.queries.latency.band_0080000us_0160000us.count",
    "host.totals.queries.latency.band_0160000us_0320000us.count",
    "host.totals.queries.latency.band_0320000us_0640000us.count",
    "host.totals.queries.latency.band_0640000us_1000000us.count",
    "host.totals.queries.latency.band_1000000us_inf.count",
};

TEST(Histogram, FreshHistogramWritesAllThirteenZeroPoints) {
  Histogram h = NewLatencyHistogram();
  telemetry::Sample s;
  h.AddSpecimen(s);
  ASSERT_EQ(s.Points.size(), 13u);
  for (const char* n : kNames) {
    ASSERT_TRUE(s.Points.count(n)) << n;
    EXPECT_EQ(s.Points[n].Value, 0);
    EXPECT_EQ(s.Points[n].Type, 'c');
    EXPECT_EQ(s.Points[n].Name, n);
  }
}

TEST(Histogram, LatencyGoesToTheFirstBandWhoseInclusiveBoundHoldsIt) {
  const struct {
    double seconds;
    // The values sit on and just beside the bounds: 0.0001 still belongs to band 0, 0.00010001 to
    // band 1.
    int band;  // -1: not counted
  } cases[] = {
      {0.0000005, -1}, {0.000001, -1}, {0, -1}, {-1, -1},
      {0.0000011, 0},  {0.0001, 0},    {0.00010001, 1}, {0.0005, 1},  {0.00075, 2},
      {0.003, 3},      {0.01, 4},      {0.015, 5},      {0.04, 6},    {0.07, 7},
      {0.16, 8},       {0.2, 9},       {0.64, 10},      {0.99, 11},   {1.0, 11},
      {1.0000001, 12}, {1000, 12},
  };
  for (const auto& c : cases) {
    // A new histogram per case keeps earlier counts out of the comparison.
    Histogram h = NewLatencyHistogram();
    h.Inc(c.seconds);
    telemetry::Sample s;
    h.AddSpecimen(s);
    // Looks at all thirteen bands, so a latency counted twice or in a wrong band fails as well.
    for (int b = 0; b < 13; ++b) EXPECT_EQ(s.Points[kNames[b]].Value, b == c.band ? 1 : 0) << c.seconds << " band " << b;
  }
}

TEST(Histogram, CountsAccumulateUntilReset) {
  Histogram h = NewLatencyHistogram();
  for (int i = 0; i < 5; ++i) h.Inc(0.0003);
  // Two seconds is above the last finite bound of 1.0, so it lands in the infinite band, index 12.
  h.Inc(2);
  telemetry::Sample s;
  s.Set(kNames[1], 99, 'g');  // replaced, not added to
  h.AddSpecimen(s);
  EXPECT_EQ(s.Points[kNames[1]].Value, 5);
  EXPECT_EQ(s.Points[kNames[1]].Type, 'c');
  EXPECT_EQ(s.Points[kNames[12]].Value, 1);
  h.Reset();
  // A second sample, so the zeros read below cannot be mixed up with the points written before
  // Reset.
  telemetry::Sample s2;
  h.AddSpecimen(s2);
  for (const char* n : kNames) EXPECT_EQ(s2.Points[n].Value, 0);
}

TEST(Histogram, LabelWidthGrowsToTheLongestLabel) {
  // "10000s" has six characters and outweighs the minimum of 3, so "0" is padded to "000000" and
  // "1s" to "00001s".
  Histogram h = newHistogram(3, "0", "inf", {{0, 1, "1s"}, {0, 10, "10000s"}});
  ASSERT_EQ(h.PointNames().size(), 3u);
  EXPECT_EQ(h.PointNames()[0], "host.totals.queries.latency.band_000000_00001s.count");
  EXPECT_EQ(h.PointNames()[1], "host.totals.queries.latency.band_00001s_10000s.count");
  EXPECT_EQ(h.PointNames()[2], "host.totals.queries.latency.band_10000s_inf.count");
}

}  // namespace
}  // namespace qm::quantile
