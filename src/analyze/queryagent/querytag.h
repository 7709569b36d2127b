// One tag of one query, from the metrics task to the tag processor.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/chan.h"
#include "base/hash.h"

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

// A query tag as the metrics engine hands it to the tag processor: its texts
// by reference, no copies. origin, when not null, names the pair of texts for
// as long as generation lasts: whoever hands tags over promises that while it
// hands over the same generation, the same origin always comes with the same
// key and value, so that a processor may recognise a pair it saw before by
// (origin, generation) instead of comparing the texts; it also hands over the
// texts' hash, computed once.
struct TagRef {
  uint64_t Query = 0;
  const std::string& Key;
  const std::string& Value;
  const void* Origin = nullptr;
  uint64_t Generation = 0;
  uint64_t TextHash = 0;  // TagTextHash(Key, Value) when Origin is set
};

// The hash of a tag's texts that TagRef::TextHash carries.
inline uint64_t TagTextHash(std::string_view key, std::string_view value) {
  return base::HashText(value) * 0x9E3779B97F4A7C15ull ^ base::HashText(key);
}

// A generation no caller has had yet (for TagRef::Generation).
uint64_t NewTagGeneration();

// Capacity of the tag queue.
inline constexpr size_t QueryTagQueueSize = 4096;

}  // namespace qm::queryagent
