// The slow-query threshold watcher: applies the server's slowOpThresholdMs as
// reported by the sibling metrics agent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/chan.h"

namespace qm::mongo {

// The record type of a server variable, as the metrics agent sends it.
inline constexpr uint8_t MetricAgentVariable = 1;

// Handles one record (threshold update or log line).
void handleMetricAgentData(uint8_t type, std::string_view name, std::string_view value);

// Takes records from q until it is closed. R is any record with the fields
// Type, Name and Value (the agent's: agentipc::MetricAgentData).
template <class R>
void WatchMetricState(const base::Chan<R>& q) {
  while (auto r = q.Recv()) handleMetricAgentData(uint8_t(r->Type), r->Name, r->Value);
}

}  // namespace qm::mongo
