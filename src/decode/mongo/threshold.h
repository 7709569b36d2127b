// The slow-query threshold watcher: applies the server's slowOpThresholdMs as
// reported by the sibling metrics agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/chan.h"

namespace qm::mongo {

// A typed name/value record from the metrics agent (type 1: server variable).
struct MetricAgentData {
  uint8_t Type = 0;
  std::string Name;
  std::string Value;
};

inline constexpr uint8_t MetricAgentVariable = 1;
// Capacity of the process-wide metrics-agent data queue.
inline constexpr size_t MetricStateQueueSize = 512;

// Handles one record (threshold update or log line).
void handleMetricAgentData(uint8_t type, std::string_view name, std::string_view value);

// Takes records from q until it is closed. R is any record with the fields
// Type, Name and Value.
template <class R>
void WatchMetricState(const base::Chan<R>& q) {
  while (auto r = q.Recv()) handleMetricAgentData(uint8_t(r->Type), r->Name, r->Value);
}

}  // namespace qm::mongo
