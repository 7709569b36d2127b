/*
 * Turns a reported server variable into the process's slow-query threshold; records of another
 * type or name are only logged.
 */
#include "mongo/threshold.h"

#include <charconv>

#include "log/log.h"
#include "mongo/event.h"

namespace qm::mongo {

void handleMetricAgentData(uint8_t type, std::string_view name, std::string_view value) {
  if (type != MetricAgentVariable) {
    log::Warnf("MetricAgentData Type=%d [%s]=[%s]", type, name, value);
    return;
  }
  if (name != "slowOpThresholdMs") {
    log::Printf("MetricAgentVariable [%s]=[%s]", name, value);
    return;
  }
  int64_t ms = 0;
  // Parsing 100ms stops at the m, short of the end, so that value is refused.
  auto [p, ec] = std::from_chars(value.data(), value.data() + value.size(), ms);
  // Values too large for a duration in nanoseconds are refused as well.
  if (ec != std::errc() || p != value.data() + value.size() || ms < 1 || ms > INT64_MAX / 1000000) {
    log::Warnf("MetricAgentVariable [%s]=[%s]", name, value);
    return;
  }
  const base::Duration next = base::Millisecond * ms;
  // The swap hands back the old threshold, so repeating a value logs nothing.
  const base::Duration old = SwapSlowQueryThreshold(next);
  if (old != next) log::Printf("SlowQueryDuration changed from %v to %v", old, next);
}

}  // namespace qm::mongo
