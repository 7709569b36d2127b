// Per-interval counts of executions in fixed latency bands, emitted as
// "host.totals.queries.latency.band_<lower>_<upper>.count" points.
//
//   quantile::Histogram h = quantile::NewLatencyHistogram();
//   h.Inc(0.00042);            // seconds
//   h.AddSpecimen(sample);     // 13 points of type 'c'
//   h.Reset();
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "telemetry/sample.h"

namespace qm::quantile {

struct Band {
  uint64_t count = 0;
  double max = 0;          // inclusive upper bound in seconds
  std::string unitStr;     // label of the upper bound, e.g. "100us"
};

class Histogram {
 public:
  // Counts one execution of the given latency in seconds: nothing at or below
  // one microsecond, otherwise the first band whose bound is >= seconds.
  void Inc(double seconds);
  // Sets one point per band (value = the band's count, type 'c') in sample.
  void AddSpecimen(telemetry::Sample& sample) const;
  // Every band count back to 0.
  void Reset();

  const std::vector<Band>& Bands() const { return bands_; }
  // Point names in band order, built once.
  const std::vector<std::string>& PointNames() const { return names_; }

 private:
  friend Histogram newHistogram(size_t, const std::string&, const std::string&, std::vector<Band>);
  std::string minUnitStr_;
  std::string maxUnitStr_;
  std::string padding_;
  std::vector<Band> bands_;
  std::vector<std::string> names_;
};

// Label width = max(minWidth, every label's length); appends a final band
// {0, +infinity, maxUnitStr}.
Histogram newHistogram(size_t minWidth, const std::string& minUnitStr, const std::string& maxUnitStr,
                       std::vector<Band> bands);

// The thirteen bands of the metrics engine: 100us, 500us, 1000us, 5000us,
// 10000us, ..., 1000000us and inf, labels padded to 9 characters.
Histogram NewLatencyHistogram();

}  // namespace qm::quantile
