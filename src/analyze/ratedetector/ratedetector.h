// Watches the average rate per second of some event over 90-second buckets
// and tells when it stays at or above a threshold.
//
//   ratedetector::Detector d = ratedetector::New(10);
//   d.Inc(base::Now(), 1);
//   if (d.HighRate()) ...
#pragma once

#include <cstdint>

#include "base/time.h"

namespace qm::ratedetector {

inline constexpr int64_t BucketWidth = 90;  // seconds

class Detector {
 public:
  // startingTime = now's Unix second; everything else 0.
  explicit Detector(double threshold, base::Time now = base::Now());

  // Adds amount at time t (bucket changes are computed from t's Unix second).
  void Inc(base::Time t, double amount);
  // At least two whole buckets since creation, and four, or no bucket over the threshold.
  bool Primed(base::Time now = base::Now()) const;
  // Three or more consecutive buckets at or above the threshold, and a decay above -0.5.
  bool HighRate() const;
  // previousAvgRate, or threshold - 1 while that is at or above the threshold but not high.
  double Rate() const;
  // The average rate of the last completed bucket.
  double RealRate() const { return previousAvgRate_; }

  double Threshold() const { return threshold_; }
  double Decay() const { return decay_; }
  int64_t IterationsOverThreshold() const { return iterationsOverThreshold_; }

 private:
  double threshold_;
  int64_t startingTime_;
  int64_t currentTime_ = 0;
  double currentValue_ = 0;
  int64_t numSeconds_ = 0;
  double previousAvgRate_ = 0;
  double decay_ = 0;
  int64_t iterationsOverThreshold_ = 0;
};

inline Detector New(double threshold) { return Detector(threshold); }

}  // namespace qm::ratedetector
