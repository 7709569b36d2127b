// One tag of one query, from the metrics task to the tag processor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"

namespace qm::queryagent {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};

using QueryTagChan = base::Chan<QueryTag>;

// Takes the query tags of the events accounted since the last hand-over, in
// order (the caller clears the list afterwards).
using TagSink = std::function<void(std::vector<QueryTag>&)>;

// Capacity of the tag queue.
inline constexpr size_t QueryTagQueueSize = 4096;

}  // namespace qm::queryagent
