/*
 * Counts latencies in bands and writes the counts as named points. newHistogram builds the names
 * once, in band order, so AddSpecimen can pair names_ and bands_ by index. Counts keep growing
 * until Reset, as writing them does not clear them.
 */
#include "quantile/histogram.h"

#include <algorithm>
#include <limits>

namespace qm::quantile {

Histogram newHistogram(size_t minWidth, const std::string& minUnitStr, const std::string& maxUnitStr,
                       std::vector<Band> bands) {
  Histogram h;
  h.minUnitStr_ = minUnitStr;
  h.maxUnitStr_ = maxUnitStr;
  // Added before the width is measured, so its label counts too. Bands must arrive in ascending
  // order, because Inc stops at the first match.
  bands.push_back(Band{0, std::numeric_limits<double>::infinity(), maxUnitStr});
  size_t w = minWidth;
  for (const Band& b : bands) w = std::max(w, b.unitStr.size());
  h.padding_.assign(w, '0');
  h.bands_ = std::move(bands);

  auto pad = [&](const std::string& label) { return h.padding_.substr(0, w - label.size()) + label; };
  std::string lower = pad(minUnitStr);
  for (size_t i = 0; i < h.bands_.size(); ++i) {
    const bool last = i + 1 == h.bands_.size();
    // The last label stays unpadded, giving "inf", while "100us" becomes "0000100us" at width 9.
    std::string upper = last ? h.bands_[i].unitStr : pad(h.bands_[i].unitStr);
    h.names_.push_back("host.totals.queries.latency.band_" + lower + "_" + upper + ".count");
    lower = std::move(upper);
  }
  return h;
}

Histogram NewLatencyHistogram() {
  std::vector<Band> bands = {
      {0, 0.0001, "100us"},     {0, 0.0005, "500us"},       {0, 0.001, "1000us"},    {0, 0.005, "5000us"},
      {0, 0.01, "10000us"},     {0, 0.02, "20000us"},       {0, 0.04, "40000us"},    {0, 0.08, "80000us"},
      {0, 0.16, "160000us"},    {0, 0.32, "320000us"},      {0, 0.64, "640000us"},   {0, 1.0, "1000000us"},
  };
  return newHistogram(9, "0us", "inf", std::move(bands));
}

void Histogram::Inc(double seconds) {
  // Written as a negated comparison because comparisons with NaN are false.
  if (!(seconds > 0.000001)) return;  // also a NaN
  for (Band& b : bands_) {
    if (b.max >= seconds) {
      ++b.count;
      return;
    }
  }
}

void Histogram::AddSpecimen(telemetry::Sample& sample) const {
  for (size_t i = 0; i < bands_.size(); ++i) sample.Set(names_[i], double(bands_[i].count), telemetry::TypeCount);
}

void Histogram::Reset() {
  for (Band& b : bands_) b.count = 0;
}

}  // namespace qm::quantile
