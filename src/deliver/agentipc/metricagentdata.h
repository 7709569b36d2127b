// The server-state record the metrics agent sends on its connection.
#pragma once

#include <cstdint>
#include <string>

namespace qm::agentipc {

// Kind of a MetricAgentData record.
enum class MetricAgentDataType : uint8_t {
  MetricAgentDataNone = 0,
  MetricAgentDataVariable = 1,  // a server variable
};
using enum MetricAgentDataType;

struct MetricAgentData {
  MetricAgentDataType Type = MetricAgentDataNone;
  std::string Name;   // for example "slowOpThresholdMs"
  std::string Value;  // the variable's value as text
};

// Capacity of the process-wide queue of these records.
inline constexpr size_t MetricStateQueueSize = 512;

}  // namespace qm::agentipc
