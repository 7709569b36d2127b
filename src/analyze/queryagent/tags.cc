/*
 * Tags pass the name lists, then a probabilistic set that recognises associations already taken,
 * and wait in pending_ until Tick closes a batch. A background task sends the batch while it holds
 * the single token of token_; a tick that finds the token gone leaves the batch open. Apart from
 * the processor, handleHighTagRate reacts to an explosion of tag families by blocking single names
 * or by turning the process-wide tagging switch off.
 */
#include "queryagent/tags.h"

#include <atomic>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <random>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"
#include "mongodigest/mongodigest.h"
#include "queryagent/metrics.h"

namespace qm::queryagent {

namespace {
constexpr size_t kFirstBatch = 300;
constexpr size_t kLastBatch = 3000;
// (3000 - 300) / 60 = 45, so sixty closed batches take the capacity from 300 to exactly 3000.
constexpr size_t kBatchStep = (kLastBatch - kFirstBatch) / 60;
constexpr int64_t kBatchPeriodNs = 60'000'000'000;
}  // namespace

// Returns false for a misfire, when nothing is changed, and true once names were blocked or tag
// metrics are off.
bool handleHighTagRate(const std::unordered_map<std::string, FamilyStats>& families, const TagBlockFn& tagBlock,
                       const Settings& s, const EventSink& raiseEvent, HighTagRateState& st, base::Time now) {
  const size_t n = families.size();
  const double r = s.maxAvgDigestRate;
  // An infinite or NaN rate gives the largest threshold, so the detector then misfires whatever
  // the number of families.
  const int64_t least = std::isfinite(r * 10) ? int64_t(r * 10) : INT64_MAX;
  // Too few families to be an explosion of tag values.
  if (int64_t(n) < least) {
    ++st.misfires;
    // At most one misfire per 300 seconds reaches the normal log; the others are debug lines, but
    // all are counted.
    if (now.UnixNano() - st.lastInfo.UnixNano() >= 300 * base::Second.ns) {
      st.lastInfo = now;
      log::Printf("tagrate detector misfire: %d < %d tags; misfire number %d", n, least, st.misfires);
    } else {
      log::Debugf("tagrate detector misfire: %d < %d tags; misfire number %d", n, least, st.misfires);
    }
    return false;
  }
  // Names holding more than sqrt(N) of the families are blocked.
  std::map<std::string, size_t> perName;
  for (const auto& [key, f] : families) ++perName[f.tagName];
  // Rounded down: 410 families give a limit of 20, so a name with 21 is blocked and one with 20 is
  // kept.
  const size_t limit = size_t(std::sqrt(double(n)));
  const std::string metric = "agents." + s.agentMetricName + ".tags.avg_tput";
  auto raise = [&](const char* level, std::string message) {
    apiclient::Event ev;
    ev.Start = uint32_t(now.Unix());
    ev.Host = s.hostId;
    ev.Type = "High Distinct Tag Rate";
    ev.Metric = metric;
    ev.Level = level;
    ev.Message = std::move(message);
    raiseEvent(std::move(ev));
  };
  bool blocked = false;
  for (const auto& [name, count] : perName) {
    if (count <= limit) continue;
    log::Printf("tag %v triggered the Tag Rate detector [%d in %d; %d tag names], blocking", name, count, n,
                perName.size());
    if (tagBlock) tagBlock(name);
    blocked = true;
    // The switch is read again after tagBlock, because the callback may itself turn tagging off;
    // the closing warning then replaces the event per name.
    if (raiseEvent && !TaggingDisabled())
      raise("info", base::Sprintf(
                        "High distinct tag rate detected for %q. Tag metrics disabled for that particular tag.", name));
  }
  // Some names were blocked and tag metrics as a whole go on.
  if (blocked && !TaggingDisabled()) return true;
  // No single culprit: tag metrics stop as a whole.
  if (!blocked) {
    log::Warnf("too many tag names [%d names for %d tags], disabling tag metrics", perName.size(), n);
    SetTaggingDisabled(true);
  }
  // Tag metrics are off: the API learns it.
  if (raiseEvent)
    raise("warn", "High distinct tag rate detected. Tag metrics disabled. Please contact Quillmarrow for support.");
  return true;
}

// A failed call is only logged; the batch is not queued again.
void sendTags(const std::vector<apiclient::Query>& list, const SendTagsFn& send) {
  auto [status, err] = send(list);
  if (err) {
    log::Warnln("can't update tags:", err);
  } else if (status != 200) {
    log::Warnln("can't update tags: HTTP", status);
  }
}

// The first value is 1, so the default generation 0 is never handed out. Relaxed order is enough,
// as only uniqueness matters.
uint64_t NewTagGeneration() {
  static std::atomic<uint64_t> last{0};
  return last.fetch_add(1, std::memory_order_relaxed) + 1;
}

TagProcessor::TagProcessor(const Settings& s, const std::string& agentName, SendTagsFn sendTags,
                           TagReporter reporter, base::Time now)
    : s_(s),
      prefix_("agents." + mongodigest::ScrubMetricNameComponent(agentName) + ".querytag."),
      send_(std::move(sendTags)),
      reporter_(std::move(reporter)),
      sketch_(sketch::setbyte::NewSketch(s.maxTagSlots)),
      k_(kFirstBatch),
      deadline_(now.Add(base::Duration(kBatchPeriodNs))) {
  // A token in the channel means that no batch is being sent; without this first one no batch
  // could ever start.
  token_.Send(base::Unit{});
}

// The reference points into a memo slot or longKey_, and the next call may overwrite it, so use it
// before asking for another key.
TagProcessor::SketchKey& TagProcessor::keyOf(const TagRef& tag) {
  if (keyMemo_.empty()) keyMemo_.resize(kKeyMemoSlots);
  // Both ways give the same hash for the same texts, so a tag with an origin and one without share
  // a slot.
  const uint64_t text = tag.Origin ? tag.TextHash : TagTextHash(tag.Key, tag.Value);
  uint64_t h = (tag.Query ^ text) * 0xFF51AFD7ED558CCDull;
  h ^= h >> 29;
  const bool keep = tag.Key.size() + tag.Value.size() <= kKeyMemoText;
  SketchKey& m = keep ? keyMemo_[h % kKeyMemoSlots] : longKey_;
  // valid keeps an unused slot from matching query 0 with its default fields.
  if (keep && m.valid && m.query == tag.Query) {
    if (tag.Origin && m.origin == tag.Origin && m.generation == tag.Generation) return m;
    if (m.key == tag.Key && m.value == tag.Value) {
      // Same texts under another origin or generation: remembering the new pair lets the next
      // lookup skip the text comparison.
      m.origin = tag.Origin;
      m.generation = tag.Generation;
      return m;
    }
  }
  // The CRC of "<query id>:<key>:<value>", computed part by part.
  char id[24];
  // At most 20 digits and the colon, so 24 bytes suffice.
  auto end = std::to_chars(id, id + sizeof id, tag.Query).ptr;
  *end++ = ':';
  uint64_t crc = sketch::setbyte::Crc64(std::string_view(id, size_t(end - id)));
  crc = sketch::setbyte::Crc64Continue(crc, tag.Key);
  crc = sketch::setbyte::Crc64Continue(crc, ":");
  m.crc = sketch::setbyte::Crc64Continue(crc, tag.Value);
  m.cells = sketch_->Inner().CellsOf(m.crc);
  // The slot may have held another key; its old change count would make AddAccepted take the new
  // key for seen.
  m.changes = UINT64_MAX;
  if (keep) {
    m.query = tag.Query;
    m.origin = tag.Origin;
    m.generation = tag.Generation;
    m.key = tag.Key;
    m.value = tag.Value;
    m.valid = true;
  }
  return m;
}

// A non-empty allow list decides alone and the deny list is then ignored. The first eight names of
// up to 128 bytes keep their verdict for good; other names search the sets each time.
bool TagProcessor::Accepts(const std::string& name) {
  for (size_t i = 0; i < nVerdicts_; i++)
    if (verdicts_[i].name == name) return verdicts_[i].ok;
  const bool ok = s_.tagAllowSet.empty() ? s_.tagDenySet.count(name) == 0 : s_.tagAllowSet.count(name) > 0;
  if (nVerdicts_ < verdicts_.size() && name.size() <= kKeyMemoText) verdicts_[nVerdicts_++] = NameVerdict{name, ok};
  return ok;
}

void TagProcessor::AddAccepted(const TagRef& tag) {
  // Checked before the sketch is touched, so a discarded tag is not marked as seen and can be
  // accepted when it comes back in a later batch.
  if (accepted_ >= k_) {
    ++discarded_;
    return;
  }
  SketchKey& k = keyOf(tag);
  // No cell changed since this key's last update: it is seen again, and
  // the update would change nothing.
  if (k.changes == sketch_->Inner().Changes()) {
    ++seen_;
    return;
  }
  int r = sketch_->UpdateCrcAt(k.crc, k.cells);
  // Read after the update, so that the key's own changes do not count against it.
  k.changes = sketch_->Inner().Changes();
  if (r == sketch::set::Seen) {
    ++seen_;
    return;
  }
  if (r == sketch::set::PerhapsSeen)
    ++perhaps_;
  else
    ++never_;
  // A perhaps-seen tag is queued like a new one: a possible repeat is preferred to a lost
  // association.
  pending_[tag.Query].push_back(QueryTag{tag.Query, tag.Key, tag.Value});
  ++accepted_;
}

std::optional<telemetry::Sample> TagProcessor::Tick(base::Time t) {
  using telemetry::TypeGauge;
  // With nothing accepted the deadline stays expired, and the first tick after a new tag closes
  // the batch.
  if (t.UnixNano() > deadline_.UnixNano() && accepted_ > 0) {
    auto [tok, st] = token_.TryRecv();
    if (st == base::RecvStatus::Ok) {
      static thread_local std::mt19937_64 rng{std::random_device{}()};
      double u = std::uniform_real_distribution<double>(0, 1)(rng);
      // The next batch is due 54 to 66 seconds from now.
      deadline_ = base::Now().Add(base::Duration(int64_t(double(kBatchPeriodNs) * (0.9 + u / 5))));
      if (k_ < kLastBatch) k_ += kBatchStep;
      std::vector<apiclient::Query> list;
      for (auto& [id, tags] : pending_) {
        // Tags of query 0 took capacity and count in new.tput, but are not sent.
        if (id == 0) continue;
        apiclient::Query q;
        q.Id = id;
        for (auto& tg : tags) q.Tags[tg.Key].push_back(std::move(tg.Value));
        list.push_back(std::move(q));
      }
      pending_.clear();
      if (reporter_) reporter_(list);
      sample_.Set(prefix_ + "new.tput", double(accepted_), TypeGauge);
      if (send_ && !s_.dryRun && !list.empty()) {
        // The task works on its own captures and not on the processor's members, which later ticks
        // go on changing.
        auto token = token_;
        auto send = send_;
        // The token came back: the previous batch's task has ended.
        sender_ = base::Start([token, send, list = std::move(list)](std::stop_token) {
          sendTags(list, send);
          token.Send(base::Unit{});
        });
      } else {
        // Nothing is sent, so the token goes back at once; otherwise later ticks would wait for it
        // forever.
        token_.Send(base::Unit{});
      }
      accepted_ = 0;
    } else {
      sample_.Set(prefix_ + "send_wait.tput", 1, TypeGauge);
    }
  }
  // Zero counters leave no point, and reading a counter resets it, so each sample covers the time
  // since the previous tick.
  auto gauge = [&](const char* name, uint64_t& v) {
    if (v != 0) sample_.Set(prefix_ + name, double(v), TypeGauge);
    v = 0;
  };
  gauge("sketch.definitely_seen.tput", seen_);
  gauge("sketch.perhaps_seen.tput", perhaps_);
  gauge("sketch.never_seen.tput", never_);
  gauge("discarded.tput", discarded_);
  if (sample_.Points.empty()) return std::nullopt;
  sample_.Host = s_.hostId;
  sample_.Timestamp = uint32_t(t.Unix());
  telemetry::Sample out = std::move(sample_);
  sample_ = telemetry::Sample{};
  return out;
}

// Blocks while a batch holds the token, then puts it back so that the next Tick can send.
void TagProcessor::WaitIdle() {
  token_.Recv();
  token_.Send(base::Unit{});
}

TagReporter ResultLogger() {
  return [](const std::vector<apiclient::Query>& list) { log::Debugf("Sent tags for %d queries", list.size()); };
}

}  // namespace qm::queryagent
