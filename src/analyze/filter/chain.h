// The sample filter chain as the options configure it.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <unordered_set>
#include <utility>

#include "base/error.h"
#include "config/defaults.h"
#include "filter/filter.h"

namespace qm::filter {

struct Options {
  double sampleMinFamilyTime = 1;  // seconds
  double sampleInterval = 360;     // seconds
  int64_t maxSampleSlots = config::DefaultMaxSampleSlots;
  int64_t sampleRateLimit = 120;   // per minute
  std::string queryAuditPattern;
  bool enableAuditFirstFilter = false;
  std::string debugQueries;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  int64_t maxQuerySlots = config::DefaultMaxQuerySlots;  // bounds the audit filter's set of matching ids
};

// The filters built once at option processing; absent ones are null.
struct OptionalFilters {
  std::shared_ptr<Filter> audit, auditFirst, debugQueries, pattern;
};

// Builds the optional filters; an invalid pattern is an error (the caller ends
// the process with its text).
std::pair<OptionalFilters, base::Error> BuildOptionalFilters(const Options& o);

// Parses debug-queries: pieces separated by single blanks, each a decimal id or
// 16 hexadecimal digits; ids of 0 are discarded, other pieces are logged at
// WARN and ignored.
std::unordered_set<uint64_t> ParseDebugQueries(const std::string& text);

// The chain: eligibility, long-running, probability, errors, the important
// sample limit, the optional filters (audit, audit-first, debug queries), drop
// of unsampled and of the agent's own queries, and the pattern filter.
// uniform replaces the probability filter's random draws (tests).
FilterChain AssembleChain(const Options& o, const OptionalFilters& optional,
                          std::function<double()> uniform = nullptr);

}  // namespace qm::filter
