// Settings of the metrics engine and the tag processor, written once at
// start-up; the tagging switch may also be set at run time and is atomic.
#pragma once

#include <cstdint>
#include <set>
#include <string>

#include "base/time.h"
#include "config/defaults.h"

namespace qm::queryagent {

struct Settings {
  uint64_t hostId = 0;
  std::string agentName = "qm-docdb-query";
  // The agent's metric name component and the database type name.
  std::string agentMetricName = "qm_docdb_query";
  std::string dbType = "docdb";
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  bool digestMetrics = true;
  bool dryRun = false;
  double maxAvgDigestRate = config::DefaultMaxAvgDigestRate;
  int64_t maxSampleSlots = config::DefaultMaxSampleSlots;
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  // Executions whose duration does not exceed this are not counted.
  base::Duration countingThreshold{-1};
  // Tag associations.
  int64_t maxTagSlots = config::DefaultMaxTagSlots;
  std::set<std::string> tagDenySet{"uuid"};
  std::set<std::string> tagAllowSet;

  // 2**captureSubsampling when subsampleScaling is set (0 from 2**64 on), else 1.
  uint64_t Scale() const {
    if (!subsampleScaling) return 1;
    return captureSubsampling >= 64 ? 0 : uint64_t(1) << captureSubsampling;
  }
};

// The process-wide tagging switch (disable-tagging).
bool TaggingDisabled();
void SetTaggingDisabled(bool disabled);

}  // namespace qm::queryagent
