// The server-state record the metrics agent sends on its connection.
#pragma once

#include <cstdint>
#include <string>

namespace qm::agentipc {

// Kind of a MetricAgentData record.
using MetricAgentDataType = uint8_t;
inline constexpr MetricAgentDataType MetricAgentDataNone = 0;
inline constexpr MetricAgentDataType MetricAgentDataVariable = 1;  // a server variable

struct MetricAgentData {
  MetricAgentDataType Type = MetricAgentDataNone;
  std::string Name;   // for example "slowOpThresholdMs"
  std::string Value;  // the variable's value as text
};

// Capacity of the process-wide queue of these records.
inline constexpr size_t MetricStateQueueSize = 512;

}  // namespace qm::agentipc
