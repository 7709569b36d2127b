// Query-to-tag associations for the API: the tag processor deduplicates the
// tags of the metrics task with a large probabilistic set and sends new
// associations in batches (PUT /queries), at most one call in flight.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "queryagent/querytag.h"
#include "queryagent/settings.h"
#include "sketch/set.h"
#include "telemetry/sample.h"

namespace qm::queryagent {

// Receives every batch of associations (the sampling package's result logger).
using TagReporter = std::function<void(const std::vector<apiclient::Query>&)>;
// The plain result logger: a debug line per batch handed to the API.
TagReporter ResultLogger();
// One PUT /queries call: the HTTP status code, or an error for a transport
// failure.
using SendTagsFn = std::function<std::pair<int, base::Error>(const std::vector<apiclient::Query>&)>;

// One API call with its warnings.
void sendTags(const std::vector<apiclient::Query>& list, const SendTagsFn& send);

// The tag processor's state, driven directly by tests.
class TagProcessor {
 public:
  TagProcessor(const Settings& s, const std::string& agentName, SendTagsFn sendTags, TagReporter reporter,
               base::Time now = base::Now());

  void Add(const QueryTag& tag) {
    if (Accepts(tag.Key)) AddAccepted(TagRef{tag.Query, tag.Key, tag.Value});
  }
  // Whether the allow and deny lists let tags of this name through; a caller
  // that keeps the verdict of a name hands its tags to AddAccepted.
  bool Accepts(const std::string& name);
  void AddAccepted(const TagRef& tag);
  // The sample of the tick at t, when it has points.
  std::optional<telemetry::Sample> Tick(base::Time t);

  // Waits until a batch being sent has been sent (tests).
  void WaitIdle();
  size_t Capacity() const { return k_; }
  size_t Accepted() const { return accepted_; }

 private:

  Settings s_;
  std::string prefix_;
  SendTagsFn send_;
  TagReporter reporter_;
  std::unique_ptr<sketch::setbyte::Sketch> sketch_;
  // The sketch key of a tag is the CRC-64 of "<query id>:<key>:<value>". The
  // same tags of the same queries come back all the time: a direct-mapped
  // memo keeps, per recent (query, key, value), the key and its cells, so
  // that such a tag costs neither the CRC nor the seven remainders. A tag
  // with an origin is found by (query, origin, generation), without reading
  // its texts.
  struct SketchKey {
    uint64_t query = 0;
    const void* origin = nullptr;
    uint64_t generation = 0;
    std::string key, value;
    uint64_t crc = 0;
    sketch::set::Sketch::Cells cells{};
    bool valid = false;
    // The sketch's Changes() right after this key's last update (none: the
    // largest value): while it still reads so, the key is Seen again.
    uint64_t changes = UINT64_MAX;
  };
  static constexpr size_t kKeyMemoSlots = 1024;
  // Longer tags are not kept (the memo stays small whatever the tags).
  static constexpr size_t kKeyMemoText = 128;
  SketchKey& keyOf(const TagRef& tag);
  std::vector<SketchKey> keyMemo_;
  SketchKey longKey_;
  // The verdicts of the allow and deny lists on the first names seen: the
  // same few names come with every query, and a short list compares faster
  // than the sets are searched.
  struct NameVerdict {
    std::string name;
    bool ok = false;
  };
  std::array<NameVerdict, 8> verdicts_;
  size_t nVerdicts_ = 0;
  size_t k_ = 300;
  std::unordered_map<uint64_t, std::vector<QueryTag>> pending_;
  base::Chan<base::Unit> token_{1};
  base::Time deadline_;
  uint64_t accepted_ = 0, discarded_ = 0, seen_ = 0, perhaps_ = 0, never_ = 0;
  telemetry::Sample sample_;
  // Sends one batch at a time (it holds the token meanwhile); the processor's
  // end waits for the batch in flight.
  std::jthread sender_;
};

}  // namespace qm::queryagent
