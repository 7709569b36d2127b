// The per-second query metrics engine: accumulates every query event into its
// families (per digest and action, database, user, caller, verb and tag, plus
// totals) and emits them as one telemetry sample per tick.
//
// The engine reads events only through their const accessors: it never
// renders their text (the sampler renders the same event).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "apiclient/records.h"
#include "base/chan.h"
#include "base/hash.h"
#include "livewindow/window.h"
#include "checkin/state.h"
#include "quantile/histogram.h"
#include "quantile/stream.h"
#include "query/query.h"
#include "queryagent/querytag.h"
#include "queryagent/sametext.h"
#include "queryagent/settings.h"
#include "tagrate/tagrate.h"
#include "telemetry/sample.h"

namespace qm::queryagent {

// Hands an API event to the event sender (never waits) after filling an empty
// UUID with a new random identifier; empty when there is no API client.
using EventSink = std::function<void(apiclient::Event)>;
// Called with a tag name that must no longer produce tag families.
using TagBlockFn = std::function<void(const std::string&)>;

struct ErrorStat {
  std::string code;
  uint64_t count = 0;  // 64-bit so that count x scale never wraps
};

// The accumulator of one family for the current interval.
struct FamilyStats {
  explicit FamilyStats(double epsilon = 0.01);

  uint64_t Count = 0;
  int64_t Duration = 0;  // ns, saturating
  int64_t MaxDuration = 0;  // ns
  int64_t LockTime = 0;  // ns, saturating
  uint64_t Warnings = 0;
  uint64_t AffectedRows = 0;
  uint64_t ExaminedRows = 0;
  uint64_t SentRows = 0;
  uint64_t NoIndexFlag = 0;
  uint64_t NoGoodIndexFlag = 0;
  uint64_t SlowFlag = 0;
  uint64_t TotalErrors = 0;
  uint64_t RequestLen = 0;
  std::vector<ErrorStat> Errors;
  quantile::Stream Quantiles;
  // Tag families: the tag name (first seen) the family counts for.
  std::string tagName;
  // Digest families, with a live window: what names the digest.
  std::shared_ptr<const livewindow::DigestInfo> info;

  void reset();
};

// What handleHighTagRate remembers between calls: misfires and the time of
// the last misfire line written at INFO.
struct HighTagRateState {
  uint64_t misfires = 0;
  base::Time lastInfo;
};

// Called by the metrics task when the distinct tag rate is high: blocks the
// tag names that hold more than sqrt(N) of the N tag families (or disables
// tag metrics), raises the "High Distinct Tag Rate" event. True when tags
// were blocked or tag metrics disabled; false for a misfire (fewer than
// 10 x max-avg-digest-rate families).
bool handleHighTagRate(const std::unordered_map<std::string, FamilyStats>& families, const TagBlockFn& tagBlock,
                       const Settings& s, const EventSink& raiseEvent, HighTagRateState& st,
                       base::Time now = base::Now());

// Writes the points of one family into sample and resets the family.
void addSpecimens(const std::string& prefix, bool perDbType, const std::string& dbType, FamilyStats& f,
                  uint64_t scale, telemetry::Sample& sample);

class TagProcessor;

// The engine: the event path adds every event and takes each second's sample.
class Engine {
 public:
  // tags nil: the query tags are not handed on.
  Engine(const Settings& s, QueryTagChan tags, TagBlockFn tagBlock, EventSink raiseEvent,
         base::Time now = base::Now());

  // Accounts one event. Its query tags wait until FlushTags.
  void Add(const query::QueryEvent& ev) {
    int64_t now = kNoTime;
    add(ev, now);
  }
  // The same with the quantile gate's clock already read (monotonic ns).
  void Add(const query::QueryEvent& ev, int64_t monoNow) { add(ev, monoNow); }
  // Accounts events that were queued together, in order: the quantile gate
  // reads its clock once for all of them.
  void AddBatch(const std::vector<query::QueryEventPtr>& evs) {
    int64_t now = kNoTime;
    for (const auto& ev : evs) add(*ev, now);
  }
  // Hands the query tags of the events added since the last call to the tag
  // sink at once (a tag queue drops what does not fit). Tick calls it too.
  void FlushTags();
  // The sample of the tick at t, when one is due.
  std::optional<telemetry::Sample> Tick(base::Time t);
  // Forgets every family that counted nothing in the current interval.
  void MinuteTick(base::Time t);
  // The query tags go to tagSink from now on (empty: not handed on).
  void SetTagSink(TagSink tagSink) { tags_ = std::move(tagSink); }
  // The query tags go straight to p from now on, each as its event is added
  // (nothing waits for FlushTags), without copying their texts; p must be
  // called only where the engine is (the event path's lock) and outlive it.
  // Takes precedence over a tag sink; null: back to the tag sink.
  void SetTagProcessor(TagProcessor* p);
  // From now on each Tick hands its second's results to window first.
  void SetWindow(std::shared_ptr<livewindow::Window> window) { window_ = std::move(window); }

  uint64_t Processed() const { return processed_; }
  size_t Families() const;
  // Clock of the quantile gate (monotonic ns); tests replace it.
  void SetMonoClock(int64_t (*clock)()) { mono_ = clock; }
  tagrate::Detector* TagDetector() { return tagDetector_.get(); }

 private:
  using IdTable = std::unordered_map<uint64_t, FamilyStats>;
  using NameTable = std::unordered_map<std::string, FamilyStats>;
  struct TextHash {
    size_t operator()(const std::string& s) const { return base::HashText(s); }
  };
  struct TextEqual {
    bool operator()(const std::string& a, const std::string& b) const { return SameText(a, b); }
  };
  struct NameCacheEntry {
    std::string name;      // scrubbed
    std::string digested;  // the database's number-digested name
    FamilyStats* fam = nullptr;  // the family it counts in (caches are cleared when families are pruned)
    // Databases, users and callers: name as kept once for all raw names that
    // scrub to it (in tagNames_), the origin of its query tags.
    const std::string* tagName = nullptr;
    uint64_t tagHash = 0;  // TagTextHash of the query tag
  };
  using NameCache = std::unordered_map<std::string, NameCacheEntry, TextHash, TextEqual>;
  // A comment tag as its raw name and value (joined by a NUL) map to it.
  struct TagCacheEntry {
    std::string name, value;     // scrubbed
    FamilyStats* fam = nullptr;  // its tag family, when famEpoch is tagFamEpoch_
    uint64_t famEpoch = 0;
    uint64_t key = 0;            // the tag-rate detector's key of the pair
    // The detector's cells of key, once computed (every detector the engine
    // makes has the same settings, hence the same cells).
    tagrate::Detector::Cells cells{};
    bool hasCells = false;
    int8_t accepted = -1;        // the tag processor's verdict on name; -1: not asked yet
    uint64_t tagHash = 0;        // TagTextHash(name, value)
  };
  using TagCache = std::unordered_map<std::string, TagCacheEntry, TextHash, TextEqual>;
  TagCacheEntry* cachedTag(const digest::Tag& t);

  static constexpr int64_t kNoTime = INT64_MIN;
  // now: the gate's clock reading, taken on first need when kNoTime.
  void add(const query::QueryEvent& ev, int64_t& now);
  NameCacheEntry& cached(NameCache& c, const std::string& raw, int kind);
  void addNameFamilies(const query::QueryEvent& ev, uint64_t id, bool handTags, FamilyStats** list, int& n);
  void addCommentTags(const std::vector<digest::Tag>& tags, uint64_t id, bool handTags);
  // Hands one query tag on (origin: the cache entry it comes from).
  void handTag(uint64_t id, const std::string& key, const std::string& value, const void* origin,
               uint64_t generation, uint64_t textHash, bool accepted);
  // The name caches' or the tag cache's entries are about to go: their tags
  // carry a new generation from now on.
  void newNameGeneration() { nameGeneration_ = NewTagGeneration(); }
  void newTagGeneration() { tagGeneration_ = NewTagGeneration(); }
  bool quantileGate(int64_t& now);
  void emitTags(telemetry::Sample& sample, uint64_t scale);
  void dropTags();
  void pushSecond(int64_t unix);

  Settings s_;
  TagSink tags_;
  TagProcessor* processor_ = nullptr;
  // The processor's verdicts on the names' tag keys.
  bool acceptDb_ = false, acceptUser_ = false, acceptOrigin_ = false;
  uint64_t nameGeneration_ = NewTagGeneration(), tagGeneration_ = NewTagGeneration();
  TagBlockFn tagBlock_;
  EventSink raiseEvent_;
  int64_t (*mono_)();

  IdTable actions_[5];  // q, f, e, p, c
  NameTable dbs_, users_, callers_, verbs_, tagFamilies_;
  FamilyStats totals_{0.001};
  FamilyStats taggedTotals_;
  quantile::Histogram histogram_;
  std::unique_ptr<tagrate::Detector> tagDetector_;

  NameCache dbCache_, userCache_, callerCache_, verbCache_, errorCache_;
  // Per kind (database, user, caller) the scrubbed names of the cache.
  std::unordered_set<std::string, TextHash, TextEqual> tagNames_[3];
  // Per cache (indexed by its kind) the entry found last and its key, both
  // in the cache's node, and a direct-mapped table of recent entries by the
  // hash of their key: forgotten whenever the cache is cleared.
  struct LastName {
    const std::string* raw = nullptr;
    NameCacheEntry* entry = nullptr;
    uint64_t hash = 0;
  };
  static constexpr size_t kRecentNames = 64;
  LastName lastName_[5];
  LastName recentNames_[5][kRecentNames];
  void forgetNames();
  TagCache tagCache_;
  // Moves whenever tag families are dropped or pruned: the tag cache's
  // family pointers of an earlier epoch are found again by name.
  uint64_t tagFamEpoch_ = 1;
  std::string tagCacheKey_;  // reused lookup key
  std::vector<QueryTag> tagOutbox_;  // of the events added since FlushTags
  std::vector<FamilyStats*> tagList_;

  uint64_t processed_ = 0;
  uint64_t truncated_ = 0;
  int64_t lastQuantile_ = INT64_MIN;
  uint32_t S_ = 0;
  HighTagRateState highRate_;
  std::shared_ptr<livewindow::Window> window_;
};

}  // namespace qm::queryagent
