/*
 * Folds each sample into a running average without storing samples; during its warm-up
 * VariableEWMA uses value as a plain sum.
 */
#include "robustly/ewma/ewma.h"

namespace qm::robustly::ewma {

namespace {
constexpr double simpleDecay = 2.0 / (30 + 1);
}

void SimpleEWMA::Add(double x) {
  if (value == 0)
    value = x;
  else
    value = x * simpleDecay + value * (1 - simpleDecay);
}

void VariableEWMA::Add(double x) {
  if (count < warmupSamples) {
    ++count;
    value += x;
  } else if (count == warmupSamples) {
    count = warmupSamples + 1;
    // With decay 0.5, samples 1 to 10 sum to 55, and an eleventh of 0 gives 5.5 * 0.5 + 0 = 2.75.
    value = value / double(warmupSamples) * (1 - decay) + x * decay;
  } else {
    value = value * (1 - decay) + x * decay;
  }
}

std::unique_ptr<MovingAverage> NewMovingAverage(double age) {
  if (age == 30) return std::make_unique<SimpleEWMA>();
  return std::make_unique<VariableEWMA>(2 / (age + 1));
}

}  // namespace qm::robustly::ewma
