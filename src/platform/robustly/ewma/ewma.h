// Exponentially weighted moving averages.
#pragma once

#include <cstdint>
#include <memory>

namespace qm::robustly::ewma {

class MovingAverage {
 public:
  virtual ~MovingAverage() = default;
  virtual void Add(double x) = 0;
  virtual double Value() const = 0;
};

// The average over about 30 samples (decay 2/31). The first sample added to a
// value of exactly 0 becomes the value.
class SimpleEWMA final : public MovingAverage {
 public:
  void Add(double x) override;
  double Value() const override { return value; }

 private:
  double value = 0;
};

// An average with any decay. It reads 0 during a warm-up of 10 samples; the
// eleventh sample starts the average from the mean of the first ten.
class VariableEWMA final : public MovingAverage {
 public:
  explicit VariableEWMA(double decay) : decay(decay) {}
  void Add(double x) override;
  double Value() const override { return count > warmupSamples ? value : 0; }

  static constexpr uint8_t warmupSamples = 10;

 private:
  double decay;
  double value = 0;
  uint8_t count = 0;  // samples seen during the warm-up, capped at warmupSamples + 1
};

// A SimpleEWMA for an age of exactly 30 samples, otherwise a VariableEWMA
// with decay 2/(age+1).
std::unique_ptr<MovingAverage> NewMovingAverage(double age);

}  // namespace qm::robustly::ewma
