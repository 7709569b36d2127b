#include "queryagent/metrics.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "dbstatus/dbstatus.h"
#include "log/log.h"
#include "mongodigest/mongodigest.h"
#include "queryagent/tags.h"

namespace qm::queryagent {

namespace {

std::atomic<bool> taggingDisabled{false};

// Strings, not C strings: a comparison with a name of another length reads
// no bytes.
const std::string kUnknownDatabase = "unknown_database";
const std::string kUnknownUser = "unknown_user";
// Name caches are bounded: a cache that reaches this size starts over.
constexpr size_t kNameCacheLimit = 4096;
// The quantile streams take at most one value per this many ns.
constexpr int64_t kQuantileGateNs = 333'333;

int64_t monoNow() { return base::MonoNow(); }

inline int64_t saturatingAdd(int64_t a, int64_t b) {
  int64_t r;
  if (__builtin_add_overflow(a, b, &r)) return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
  return r;
}

// value x scale as a double, without wrapping.
double scaled(uint64_t v, uint64_t scale) { return double(static_cast<unsigned __int128>(v) * scale); }

// (ns x scale) / 1000 with signed integer division, in a type wide enough for
// any int64 x uint64 product.
double scaledMicros(int64_t ns, uint64_t scale) {
  __int128 p = static_cast<__int128>(ns) * static_cast<__int128>(scale);
  return double(p / 1000);
}

enum CacheKind { kDatabase, kUser, kCaller, kVerb, kError };

// The keys of the names' query tags.
const std::string kDbKey = "db", kUserKey = "user", kOriginKey = "origin";

}  // namespace

bool TaggingDisabled() { return taggingDisabled.load(std::memory_order_relaxed); }
void SetTaggingDisabled(bool disabled) { taggingDisabled.store(disabled, std::memory_order_relaxed); }

FamilyStats::FamilyStats(double epsilon) : Quantiles(quantile::NewTargeted({0.99})) {
  Quantiles.SetEpsilon(epsilon);
}

void FamilyStats::reset() {
  Count = 0;
  Duration = 0;
  MaxDuration = 0;
  LockTime = 0;
  Warnings = AffectedRows = ExaminedRows = SentRows = 0;
  NoIndexFlag = NoGoodIndexFlag = SlowFlag = TotalErrors = RequestLen = 0;
  Errors.clear();
  Quantiles.Reset();
}

void addSpecimens(const std::string& prefix, bool perDbType, const std::string& dbType, FamilyStats& f,
                  uint64_t scale, telemetry::Sample& sample) {
  using telemetry::TypeCount;
  if (dbType.empty()) perDbType = false;
  auto set = [&](const char* suffix, double v) { sample.Set(prefix + suffix, v, TypeCount); };
  if (f.Count > 0) {
    set(".tput", scaled(f.Count, scale));
    if (f.LockTime != 0) set(".lock_time_us", scaledMicros(f.LockTime, scale));
    set(".time_us", scaledMicros(f.Duration, scale));
    double q = f.Quantiles.Query(0.99);
    if (q != 0) set(".p99_latency_us", q / 1000);
  }
  if (f.Warnings > 0) set(".warnings.tput", scaled(f.Warnings, scale));
  if (f.AffectedRows > 0) set(".affected_rows.tput", scaled(f.AffectedRows, scale));
  if (f.ExaminedRows > 0) set(".rows_examined.tput", scaled(f.ExaminedRows, scale));
  if (f.SentRows > 0) set(".rows_sent.tput", scaled(f.SentRows, scale));
  if (f.RequestLen > 0) set(".sql_bytes", scaled(f.RequestLen, scale));
  if (f.NoIndexFlag > 0) set(".no_index.tput", scaled(f.NoIndexFlag, scale));
  if (f.NoGoodIndexFlag > 0) set(".no_good_index.tput", scaled(f.NoGoodIndexFlag, scale));
  if (f.SlowFlag > 0) set(".slow.tput", scaled(f.SlowFlag, scale));
  if (f.TotalErrors > 0) {
    set(".errors.tput", scaled(f.TotalErrors, scale));
    if (perDbType) sample.Set(prefix + ".errors." + dbType + ".tput", scaled(f.TotalErrors, scale), TypeCount);
  }
  for (const auto& e : f.Errors) {
    double v = scaled(e.count, scale);
    sample.Set(prefix + ".errors." + e.code + ".tput", v, TypeCount);
    if (perDbType) sample.Set(prefix + ".errors." + dbType + "." + e.code + ".tput", v, TypeCount);
  }
  f.reset();
}

namespace {
TagSink queueTags(QueryTagChan tags) {
  if (tags.IsNil()) return nullptr;
  return [tags](std::vector<QueryTag>& list) { tags.TrySendBatch(list); };
}
}  // namespace

Engine::Engine(const Settings& s, QueryTagChan tags, TagBlockFn tagBlock, EventSink raiseEvent, base::Time now)
    : s_(s),
      tags_(queueTags(std::move(tags))),
      tagBlock_(std::move(tagBlock)),
      raiseEvent_(std::move(raiseEvent)),
      mono_(&monoNow),
      histogram_(quantile::NewLatencyHistogram()) {
  S_ = uint32_t(now.Unix());
  if (!tagBlock_) {
    tagBlock_ = [](const std::string& name) {
      log::Warnf("cannot blacklist individual tags [%q]; disabling tag metrics", name);
      SetTaggingDisabled(true);
    };
  }
  if (!TaggingDisabled())
    tagDetector_ = tagrate::NewDetector(s_.maxSampleSlots, tagrate::DefaultTimeThreshold, s_.maxAvgDigestRate);
}

size_t Engine::Families() const {
  size_t n = dbs_.size() + users_.size() + callers_.size() + verbs_.size() + tagFamilies_.size();
  for (const auto& t : actions_) n += t.size();
  return n;
}

Engine::NameCacheEntry& Engine::cached(NameCache& c, const std::string& raw, int kind) {
  // Most events name the same database and user as the one before: the
  // entry found last is compared first.
  static_assert(std::size(decltype(lastName_){}) == kError + 1, "one last name per cache kind");
  LastName& last = lastName_[kind];
  if (last.raw && SameText(*last.raw, raw)) return *last.entry;
  // Then the recent entry in the key's slot, then the cache.
  const uint64_t h = base::HashText(raw);
  LastName& recent = recentNames_[kind][h % kRecentNames];
  if (recent.raw && recent.hash == h && SameText(*recent.raw, raw)) {
    last = recent;
    return *recent.entry;
  }
  auto it = c.find(raw);
  if (it != c.end()) {
    last = recent = LastName{&it->first, &it->second, h};
    return it->second;
  }
  if (c.size() >= kNameCacheLimit) {
    newNameGeneration();
    c.clear();
    std::fill(std::begin(recentNames_[kind]), std::end(recentNames_[kind]), LastName{});
    if (kind <= kCaller) tagNames_[kind].clear();
  }
  NameCacheEntry e;
  switch (kind) {
    case kDatabase:
      e.name = mongodigest::ScrubMetricNameComponent(base::TrimSpace(raw));
      if (e.name.empty()) e.name = kUnknownDatabase;
      e.digested = e.name == kUnknownDatabase ? e.name : mongodigest::DigestNumbers(e.name);
      break;
    case kUser:
      e.name = mongodigest::ScrubMetricNameComponent(base::TrimSpace(raw));
      break;
    case kCaller:
      e.name = mongodigest::ScrubOriginTag(raw);
      break;
    default:  // verbs and error codes
      e.name = mongodigest::ScrubMetricNameComponent(raw);
      break;
  }
  if (kind <= kCaller) {
    static const std::string* const keys[] = {&kDbKey, &kUserKey, &kOriginKey};
    e.tagName = &*tagNames_[kind].insert(e.name).first;
    e.tagHash = TagTextHash(*keys[kind], e.name);
  }
  it = c.emplace(raw, std::move(e)).first;
  last = recent = LastName{&it->first, &it->second, h};
  return it->second;
}

Engine::TagCacheEntry* Engine::cachedTag(const digest::Tag& t) {
  tagCacheKey_.assign(t.Name);
  tagCacheKey_.push_back('\0');
  tagCacheKey_.append(t.Value);
  auto it = tagCache_.find(tagCacheKey_);
  if (it == tagCache_.end()) {
    if (tagCache_.size() >= kNameCacheLimit) {
      newTagGeneration();
      tagCache_.clear();
    }
    TagCacheEntry e;
    e.name = mongodigest::ScrubMetricNameComponent(t.Name);
    e.value = mongodigest::ScrubMetricNameComponent(t.Value);
    if (!e.name.empty() && !e.value.empty()) {
      e.key = tagrate::Detector::TagKey(e.name, e.value);
      e.tagHash = TagTextHash(e.name, e.value);
    }
    it = tagCache_.emplace(tagCacheKey_, std::move(e)).first;
  }
  TagCacheEntry& e = it->second;
  if (e.name.empty() || e.value.empty()) return nullptr;
  if (e.famEpoch != tagFamEpoch_) {
    // Keyed by the emitted name, so that pairs that print alike add up.
    auto [fit, created] = tagFamilies_.try_emplace(e.name + "." + e.value);
    if (created) fit->second.tagName = e.name;
    e.fam = &fit->second;
    e.famEpoch = tagFamEpoch_;
  }
  return &e;
}

namespace {

// What one event adds to each family it counts in.
struct eventFigures {
  bool counted = false;  // counts towards throughput, time and latency
  bool explain = false;  // an explain sample: no flags, warnings or errors
  bool feedQuantiles = false;
  int64_t duration = 0, lockTime = 0;
  uint64_t affected = 0, examined = 0, sent = 0;
  uint32_t warnings = 0;
  bool slow = false, badIndex = false, noIndex = false;
  const std::string* code = nullptr;  // the scrubbed error code
  // Whether any of the rows, or of the warnings, flags and error, is set
  // (most events have none): the families skip what adds nothing.
  bool rows = false, marks = false;
};

inline void countError(FamilyStats& f, const std::string& code) {
  ++f.TotalErrors;
  for (auto& es : f.Errors)
    if (es.code == code) {
      ++es.count;
      return;
    }
  f.Errors.push_back(ErrorStat{code, 1});
}

// What a counted event adds to a family: its count and times.
inline void addCounted(FamilyStats& f, const eventFigures& x) {
  ++f.Count;
  f.Duration = saturatingAdd(f.Duration, x.duration);
  if (x.duration > f.MaxDuration) f.MaxDuration = x.duration;
  f.LockTime = saturatingAdd(f.LockTime, x.lockTime);
}

inline void addFigures(FamilyStats& f, const eventFigures& x) {
  if (x.counted) addCounted(f, x);
  if (x.rows) {
    f.AffectedRows += x.affected;
    f.ExaminedRows += x.examined;
    f.SentRows += x.sent;
  }
  if (x.marks) {
    f.Warnings += x.warnings;
    if (x.slow) ++f.SlowFlag;
    if (x.badIndex) ++f.NoGoodIndexFlag;
    if (x.noIndex) ++f.NoIndexFlag;
    if (x.code) countError(f, *x.code);
  }
  if (x.feedQuantiles) f.Quantiles.Insert(double(x.duration));
}

// The index of the action's family table (q, f, e, p, c), or -1.
inline int actionTable(const std::string& action) {
  switch (action.empty() ? '\0' : action[0]) {
    case 'q': return 0;
    case 'f': return 1;
    case 'e': return 2;
    case 'p': return 3;
    case 'c': return 4;
    default: return -1;
  }
}

}  // namespace

void Engine::forgetNames() {
  for (LastName& l : lastName_) l = LastName{};
  for (auto& table : recentNames_) std::fill(std::begin(table), std::end(table), LastName{});
}

void Engine::SetTagProcessor(TagProcessor* p) {
  processor_ = p;
  if (p) {
    acceptDb_ = p->Accepts(kDbKey);
    acceptUser_ = p->Accepts(kUserKey);
    acceptOrigin_ = p->Accepts(kOriginKey);
  }
  // The verdicts kept with the comment tags were another processor's.
  newTagGeneration();
  tagCache_.clear();
}

inline void Engine::handTag(uint64_t id, const std::string& key, const std::string& value, const void* origin,
                            uint64_t generation, uint64_t textHash, bool accepted) {
  if (processor_) {
    if (accepted) processor_->AddAccepted(TagRef{id, key, value, origin, generation, textHash});
  } else {
    tagOutbox_.push_back(QueryTag{id, key, value});
  }
}

// The database, user, caller and verb families of the event go on list; the
// event's database, user and caller are handed on as query tags when handTags.
inline void Engine::addNameFamilies(const query::QueryEvent& ev, uint64_t id, bool handTags, FamilyStats** list,
                                    int& n) {
  if (!s_.disableDbMetrics) {
    const std::string& raw = ev.Database();
    if (raw.empty() || raw == kUnknownDatabase) {
      list[n++] = &dbs_.try_emplace(kUnknownDatabase).first->second;
    } else {
      auto& e = cached(dbCache_, raw, kDatabase);
      const bool known = e.name != kUnknownDatabase;
      if (handTags && known) handTag(id, kDbKey, *e.tagName, e.tagName, nameGeneration_, e.tagHash, acceptDb_);
      if (!e.fam) e.fam = &dbs_.try_emplace(s_.digestMetrics && known ? e.digested : e.name).first->second;
      list[n++] = e.fam;
    }
  }
  if (!s_.disableUserMetrics) {
    const std::string& raw = ev.User();
    if (!raw.empty()) {
      auto& e = cached(userCache_, raw, kUser);
      if (!e.name.empty()) {
        if (handTags && e.name != kUnknownUser)
          handTag(id, kUserKey, *e.tagName, e.tagName, nameGeneration_, e.tagHash, acceptUser_);
        if (!e.fam) e.fam = &users_.try_emplace(e.name).first->second;
        list[n++] = e.fam;
      }
    }
  }
  if (!s_.disableCallerMetrics) {
    const std::string& raw = ev.Origin();
    if (!raw.empty()) {
      auto& e = cached(callerCache_, raw, kCaller);
      if (!e.name.empty()) {
        if (handTags) handTag(id, kOriginKey, *e.tagName, e.tagName, nameGeneration_, e.tagHash, acceptOrigin_);
        if (!e.fam) e.fam = &callers_.try_emplace(e.name).first->second;
        list[n++] = e.fam;
      }
    }
  }
  // A family under the raw verb is used as it is; otherwise the scrubbed verb.
  const std::string& verb = ev.Verb();
  if (!verb.empty()) {
    auto& e = cached(verbCache_, verb, kVerb);
    if (!e.fam) {
      auto it = verbs_.find(verb);
      if (it != verbs_.end())
        e.fam = &it->second;
      else if (!e.name.empty())
        e.fam = &verbs_.try_emplace(e.name).first->second;
    }
    if (e.fam) list[n++] = e.fam;
  }
}

namespace {

// An explain sample (qmopts=sampleexplain).
inline bool isExplain(const std::vector<digest::Tag>& tags) {
  for (const auto& t : tags)
    if (t.Name == "qmopts" && t.Value == "sampleexplain") return true;
  return false;
}

}  // namespace

// The event's comment tags (when it is to be tagged): their families go on
// tagList_ (with the tagged totals), the tags to the rate detector and, when
// handTags, on to the tag processor or the outbox.
inline void Engine::addCommentTags(const std::vector<digest::Tag>& tags, uint64_t id, bool handTags) {
  for (const auto& t : tags) {
    TagCacheEntry* e = cachedTag(t);
    if (!e) continue;
    tagList_.push_back(e->fam);
    if (tagDetector_) {
      if (!e->hasCells) {
        e->cells = tagDetector_->CellsOf(e->key);
        e->hasCells = true;
      }
      tagDetector_->AddTagKeyAt(e->key, e->cells, S_);
    }
    if (handTags) {
      if (processor_ && e->accepted < 0) e->accepted = processor_->Accepts(e->name);
      handTag(id, e->name, e->value, e, tagGeneration_, e->tagHash, e->accepted > 0);
    }
  }
  if (!tagList_.empty()) tagList_.push_back(&taggedTotals_);
}

// Whether this counted event's latency feeds the quantile streams: at most
// one value per gate period (the clock is read once per batch of events).
inline bool Engine::quantileGate(int64_t& now) {
  if (now == kNoTime) now = mono_();
  if (lastQuantile_ != INT64_MIN && now - lastQuantile_ < kQuantileGateNs) return false;
  lastQuantile_ = now;
  return true;
}

void Engine::add(const query::QueryEvent& ev, int64_t& now) {
  if (ev.IsBlacklisted()) return;
  const int table = actionTable(ev.Action());
  if (table < 0) return;
  eventFigures x;
  x.duration = ev.Duration().ns;
  // A close always counts; any other event above the counting threshold
  // unless it is a cursor operation.
  x.counted = table == 4 || (x.duration > s_.countingThreshold.ns && !ev.IsCursorOp());

  // The families the event counts in: the totals, its digest's, its names'.
  const uint64_t id = ev.QueryID();
  FamilyStats* list[8];
  int n = 0;
  list[n++] = &totals_;
  {
    auto [it, created] = actions_[table].try_emplace(id);
    if (created && window_)
      it->second.info = std::make_shared<const livewindow::DigestInfo>(
          livewindow::DigestInfo{ev.Action(), ev.Verb(), ev.Database(), ev.Digest()});
    list[n++] = &it->second;
  }
  if (ev.DigestIsTruncated()) ++truncated_;
  // An explain sample and an event while tagging is off are not tagged:
  // neither the names nor the comment tags are handed on, and the comment
  // tags count in no family.
  const std::vector<digest::Tag>& evTags = ev.Tags();
  x.explain = isExplain(evTags);
  const bool tag = !x.explain && !TaggingDisabled();
  const bool handTags = tag && (processor_ || tags_);
  addNameFamilies(ev, id, handTags, list, n);
  tagList_.clear();
  if (tag && !evTags.empty()) addCommentTags(evTags, id, handTags);

  // What the event adds to each of them.
  if (x.counted) {
    x.feedQuantiles = quantileGate(now);
    histogram_.Inc(double(x.duration) / 1e9);
  }
  x.lockTime = ev.LockTime().ns;
  x.affected = ev.AffectedRows();
  x.examined = ev.ExaminedRows();
  x.sent = ev.SentRows();
  if (!x.explain) {
    x.warnings = ev.Warnings();
    x.slow = ev.SlowQueryFlag();
    x.badIndex = ev.BadIndexFlag();
    x.noIndex = ev.NoIndexFlag();
    const std::string& err = ev.Error();
    if (!err.empty()) {
      const auto& e = cached(errorCache_, err, kError);
      if (!e.name.empty()) x.code = &e.name;
    }
    x.marks = x.warnings != 0 || x.slow || x.badIndex || x.noIndex || x.code;
  }
  x.rows = (x.affected | x.examined | x.sent) != 0;
  if (x.counted && !x.rows && !x.marks && !x.feedQuantiles) {
    // Most events only count, with their time.
    for (int i = 0; i < n; ++i) addCounted(*list[i], x);
    for (FamilyStats* f : tagList_) addCounted(*f, x);
  } else {
    for (int i = 0; i < n; ++i) addFigures(*list[i], x);
    for (FamilyStats* f : tagList_) addFigures(*f, x);
  }
  ++processed_;
}

void Engine::dropTags() {
  ++tagFamEpoch_;
  if (!tagFamilies_.empty()) NameTable().swap(tagFamilies_);
  taggedTotals_.reset();
}

void Engine::emitTags(telemetry::Sample& sample, uint64_t scale) {
  if (taggedTotals_.Count == 0 || TaggingDisabled()) {
    dropTags();
    return;
  }
  const std::string agent = "agents." + s_.agentMetricName + ".tags.";
  bool high = false, primed = false;
  if (tagDetector_) {
    high = tagDetector_->HighRate();
    primed = tagDetector_->Primed();
    sample.Set(agent + "avg_tput", tagDetector_->RealRate(), telemetry::TypeGauge);
  } else {
    sample.Set(agent + "avg_tput", 0, telemetry::TypeGauge);
  }
  sample.Set(agent + "per_tag_totals", double(taggedTotals_.Count), telemetry::TypeGauge);
  if (high) sample.Set(agent + "high_rate", 1, telemetry::TypeGauge);
  if (primed) sample.Set(agent + "primed", 1, telemetry::TypeGauge);
  bool emit;
  if (high) {
    if (handleHighTagRate(tagFamilies_, tagBlock_, s_, raiseEvent_, highRate_)) {
      if (TaggingDisabled())
        tagDetector_.reset();
      else
        tagDetector_ = tagrate::NewDetector(s_.maxSampleSlots, tagrate::DefaultTimeThreshold, s_.maxAvgDigestRate);
      dropTags();
      return;
    }
  }
  double limit = s_.maxAvgDigestRate;
  uint64_t ulimit = std::isfinite(limit) && limit > 0 ? (limit >= 1.8e19 ? UINT64_MAX : uint64_t(limit)) : 0;
  emit = primed || taggedTotals_.Count < ulimit;
  if (!emit) {
    dropTags();
    return;
  }
  for (auto& [key, f] : tagFamilies_) addSpecimens("host.queries.tagged." + key, false, s_.dbType, f, scale, sample);
  addSpecimens("host.totals.queries.tagged", false, s_.dbType, taggedTotals_, scale, sample);
}

void Engine::FlushTags() {
  if (tagOutbox_.empty()) return;
  tags_(tagOutbox_);
  tagOutbox_.clear();
}

std::optional<telemetry::Sample> Engine::Tick(base::Time t) {
  FlushTags();
  // The second being closed; the live window gets its results first.
  S_ = uint32_t(t.Unix());
  if (window_) pushSecond(t.Unix());
  // Nothing counted in any action family: no sample (except in dry-run).
  bool empty = true;
  for (const auto& tb : actions_) empty = empty && tb.empty();
  if (empty && !s_.dryRun) return std::nullopt;
  // The sample of the host at that second.
  telemetry::Sample sample;
  sample.Host = s_.hostId;
  sample.Timestamp = S_;
  const uint64_t scale = s_.Scale();
  // Per query id and action.
  static const char letters[5] = {'q', 'f', 'e', 'p', 'c'};
  for (int i = 0; i < 5; ++i)
    for (auto& [id, f] : actions_[i])
      addSpecimens(base::Sprintf("host.queries.%c.%016x", letters[i], id), true, s_.dbType, f, scale, sample);
  // Totals, with per-database-type errors.
  if (totals_.Count > 0) addSpecimens("host.totals.queries", true, s_.dbType, totals_, scale, sample);
  // Databases, users, verbs and callers.
  for (auto& [k, f] : dbs_) addSpecimens("host.dbs." + k, false, s_.dbType, f, scale, sample);
  for (auto& [k, f] : users_) addSpecimens("host.users." + k, false, s_.dbType, f, scale, sample);
  for (auto& [k, f] : verbs_) addSpecimens("host.verbs." + k, false, s_.dbType, f, scale, sample);
  for (auto& [k, f] : callers_) addSpecimens("host.callers." + k, false, s_.dbType, f, scale, sample);
  // Tag families.
  emitTags(sample, scale);
  // The latency bands of the second.
  histogram_.AddSpecimen(sample);
  histogram_.Reset();
  // A sample with points carries the running totals.
  if (sample.Points.empty() && !s_.dryRun) return std::nullopt;
  sample.Set("agents." + s_.agentMetricName + ".queries.tput", double(processed_), telemetry::TypeDelta);
  sample.Set("host.totals.queries.digest_truncated.tput", double(truncated_), telemetry::TypeDelta);
  return sample;
}

namespace {

livewindow::Figures figuresOf(FamilyStats& f) {
  livewindow::Figures g;
  g.count = f.Count;
  g.totalNs = f.Duration;
  g.maxNs = f.MaxDuration;
  if (f.Count > 0) g.p99Ns = f.Quantiles.Query(0.99);
  g.warnings = f.Warnings;
  g.errors.reserve(f.Errors.size());
  for (const auto& e : f.Errors) g.errors.emplace_back(e.code, e.count);
  return g;
}

bool active(const FamilyStats& f) { return f.Count > 0 || f.TotalErrors > 0; }

void namedRows(std::unordered_map<std::string, FamilyStats>& table, std::vector<livewindow::NamedRow>& out) {
  for (auto& [name, f] : table)
    if (active(f)) out.push_back(livewindow::NamedRow{name, figuresOf(f)});
}

}  // namespace

// The second's results as they stand before Tick resets the families; unlike
// the metrics, not scaled by capture subsampling: the window shows what was
// captured.
void Engine::pushSecond(int64_t unix) {
  livewindow::Second s;
  s.unix = unix;
  s.totals = figuresOf(totals_);
  for (auto& table : actions_)
    for (auto& [id, f] : table)
      if (active(f) && f.info) s.digests.push_back(livewindow::DigestRow{id, f.info, figuresOf(f)});
  namedRows(dbs_, s.databases);
  namedRows(verbs_, s.verbs);
  namedRows(callers_, s.clients);
  window_->Push(std::move(s));
}

void Engine::MinuteTick(base::Time t) {
  log::Debugf("minute ticker %v", t);
  auto prune = [](auto& table) {
    for (auto it = table.begin(); it != table.end();) {
      if (it->second.Count == 0)
        it = table.erase(it);
      else
        ++it;
    }
  };
  // The name caches point at families: they start over.
  newNameGeneration();
  for (NameCache* c : {&dbCache_, &userCache_, &callerCache_, &verbCache_}) c->clear();
  for (auto& names : tagNames_) names.clear();
  forgetNames();
  ++tagFamEpoch_;
  for (auto& tb : actions_) prune(tb);
  prune(verbs_);
  prune(tagFamilies_);
  prune(dbs_);
  prune(users_);
  prune(callers_);
}

}  // namespace qm::queryagent
