/*
 * Inc sums amounts within a bucket and, on the first call in another bucket, rolls the sum into an
 * average that the const queries read. Nothing advances without Inc calls.
 */
#include "ratedetector/ratedetector.h"

namespace qm::ratedetector {

Detector::Detector(double threshold, base::Time now) : threshold_(threshold), startingTime_(now.Unix()) {}

void Detector::Inc(base::Time t, double amount) {
  const int64_t s = t.Unix();
  if (s == currentTime_) {  // the second of the last call: same bucket, no new second
    currentValue_ += amount;
    return;
  }
  if (s / BucketWidth != currentTime_ / BucketWidth) {
    // Tests the average of the bucket before the one now closing, so it must run before
    // previousAvgRate_ is replaced; the count therefore lags one bucket behind RealRate.
    if (previousAvgRate_ >= threshold_) {
      ++iterationsOverThreshold_;
    } else {
      iterationsOverThreshold_ = 0;
    }
    const double avg = numSeconds_ == 0 ? 0 : currentValue_ / double(numSeconds_);
    decay_ = avg - previousAvgRate_;
    previousAvgRate_ = avg;
    currentValue_ = 0;
    numSeconds_ = 0;
  }
  currentValue_ += amount;
  if (currentTime_ < s) ++numSeconds_;
  currentTime_ = s;
}

bool Detector::Primed(base::Time now) const {
  const int64_t b = (now.Unix() - startingTime_) / BucketWidth;
  return b >= 2 && (b >= 4 || iterationsOverThreshold_ == 0);
}

bool Detector::HighRate() const { return iterationsOverThreshold_ >= 3 && decay_ > -0.5; }

double Detector::Rate() const {
  if (!HighRate() && previousAvgRate_ >= threshold_) return threshold_ - 1;
  return previousAvgRate_;
}

}  // namespace qm::ratedetector
