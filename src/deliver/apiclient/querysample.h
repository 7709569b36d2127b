// A query sample: the full text of one selected query with its context, sent to
// the metrics agent.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"

namespace qm::apiclient {

struct RuleResult {
  std::string Id;
  std::string Message;
};

struct ExplainError {
  int64_t Code = 0;
  std::string CodeStr;
  std::string Message;
};

struct QuerySample {
  uint64_t Query = 0;
  std::string Database;
  std::string User;
  std::string Origin;
  std::string ApplicationName;
  uint64_t Host = 0;
  uint32_t Ts = 0;          // Unix seconds
  double Latency = 0;       // seconds
  std::string Text;         // bytes
  bool Truncated = false;
  std::string SampleError;
  uint32_t SampleWarnings = 0;
  std::optional<std::string> Plan;  // absent when the event offers none
  std::vector<RuleResult> FailedRules;
  std::optional<apiclient::ExplainError> ExplainError;  // qualified: the member hides the type
  std::string ConnectionId;
  std::unordered_map<std::string, std::string> Internal;  // text -> bytes
  std::string TextEmptyReason;
};

using QuerySamplePtr = std::shared_ptr<QuerySample>;
using QuerySampleChan = base::Chan<QuerySamplePtr>;

}  // namespace qm::apiclient
