// One host's metric points at one second: the unit every metric task puts on
// the stats queue and the aggregator sender delivers.
#pragma once

#include <cstdint>
#include <string>
#include <unordered_map>

#include "base/chan.h"

namespace qm::telemetry {

// Type letters of a point.
inline constexpr uint8_t TypeCount = 'c';    // count or sum over the second
inline constexpr uint8_t TypeGauge = 'g';    // level at the timestamp
inline constexpr uint8_t TypeDelta = 'd';    // running total since start
inline constexpr uint8_t TypeTiming = 't';   // duration in nanoseconds

struct Specimen {
  std::string Name;
  double Value = 0;
  uint8_t Type = TypeCount;
};

struct Sample {
  uint64_t Host = 0;
  uint32_t Timestamp = 0;  // Unix seconds
  std::unordered_map<std::string, Specimen> Points;

  // Sets (replaces) the point of that name.
  void Set(const std::string& name, double value, uint8_t type) {
    Points[name] = Specimen{name, value, type};
  }
};

using SampleChan = base::Chan<Sample>;

// Capacity of the stats queue.
inline constexpr size_t StatsQueueSize = 400;

}  // namespace qm::telemetry
