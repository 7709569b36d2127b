/*
 * Renders a query event's text on first demand from its raw BSON sample, gives out that sample
 * with its context, and empties the record for its next use; the slow-query threshold is one
 * process-wide atomic.
 */
#include "mongo/event.h"

namespace qm::mongo {

namespace {
std::atomic<int64_t> slowQueryThresholdNs{1000000000};
}

base::Duration SlowQueryThreshold() { return base::Duration(slowQueryThresholdNs.load(std::memory_order_relaxed)); }

base::Duration SwapSlowQueryThreshold(base::Duration d) {
  return base::Duration(slowQueryThresholdNs.exchange(d.ns, std::memory_order_relaxed));
}

std::string QueryEvent::Text() {
  if (!text.empty()) return text;
  if (uncookedText) {
    text = uncookedText->String();
    // An empty rendering drops the sample, so TextIsEmpty() turns true, later calls don't render
    // again and Internal() returns null.
    if (text.empty()) uncookedText.reset();
  }
  return text;
}

std::unique_ptr<QueryEvent::InternalMap> QueryEvent::Internal() const {
  if (!uncookedText || uncookedText->BsonBin.empty()) return nullptr;
  // The raw bytes of a login or user-management command hold its secrets.
  if (parsebson::CarriesSecrets(verb, uncookedText->BsonBin)) return nullptr;
  auto m = std::make_unique<InternalMap>();
  (*m)["bson"] = uncookedText->BsonBin;
  if (!collection.empty()) (*m)["collection"] = collection;
  if (itsAfind) (*m)["find"] = std::string(1, '\x01');
  return m;
}

void QueryEvent::Reset(std::string* spareBin) {
  query = 0;
  database.clear();
  collection.clear();
  verb.clear();
  // clear() keeps the capacity, so a buffer above 4096 bytes is swapped away instead.
  if (text.capacity() > maxKeptBuffer)
    std::string().swap(text);
  else
    text.clear();
  digest.clear();
  errors.clear();
  tags.clear();
  if (uncookedText) {
    // Must precede reset(), which destroys the sample: a 3000-byte buffer replaces a 1000-byte
    // spare, a smaller one is freed.
    if (spareBin && uncookedText->BsonBin.capacity() > spareBin->capacity()) *spareBin = std::move(uncookedText->BsonBin);
    uncookedText.reset();
  }
  timestamp = {};
  duration = {};
  warnings = 0;
  flags = 0;
  truncated = false;
  itsAfind = false;
  replied = false;
  textEmptyReason.clear();
}

}  // namespace qm::mongo
