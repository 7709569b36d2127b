// One tag of one query, from the metrics task to the tag processor.
#pragma once

#include <cstdint>
#include <string>

#include "base/chan.h"

namespace qm::queryagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};

using QueryTagChan = base::Chan<QueryTag>;

// Capacity of the tag queue.
inline constexpr size_t QueryTagQueueSize = 4096;

}  // namespace qm::queryagent
