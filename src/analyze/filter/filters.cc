/*
 * Decides, event by event, whether a query is sampled, dropped or passed on. A Check takes the
 * Result built so far and returns it with bits added; LimitFilter can also take SampleBit away.
 * Order matters, since ProbabilityFilter reads the unimportant mark while LimitFilter and
 * DropUnsampledFilter judge the sample bit, so they belong after the filters that set these.
 * Filters with memory compare the time passed in with the last second or minute stored for an id,
 * so their state follows the caller's now.
 */
#include "filter/filters.h"

#include <openssl/md5.h>
#include <re2/re2.h>

#include <algorithm>
#include <random>

#include "log/log.h"
#include "mongodigest/mongodigest.h"

namespace qm::filter {

namespace {

bool hasTag(const Event& e, std::string_view name, std::string_view value) {
  for (const auto& t : e.Tags())
    if (t.Name == name && t.Value == value) return true;
  return false;
}

uint64_t malformedQueryId() {
  static const uint64_t id = mongodigest::QueryID("malformed query");
  return id;
}

}  // namespace

Result EligibleFilter::Check(base::Time, Event& e, Result v) {
  const std::string_view action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return v | Result::DropBit;
  if (e.TextIsEmpty()) v = v | Result::UnimportantBit;
  if (hasTag(e, "qmopts", "sampleexplain")) return v | Result::DropBit;
  return v;
}

Result LongRunningFilter::Check(base::Time, Event& e, Result v) {
  base::Duration d = e.Duration();
  if (d.Seconds() > threshold_) return v | Result::SampleBit | Result::ImportantBit;
  if (d.ns == 0 || d.ns == 1000) return v | Result::UnimportantBit;
  return v;
}

ProbabilityFilter::ProbabilityFilter(double intervalSeconds, int64_t slots, std::function<double()> uniform)
    : sampleInterval_(intervalSeconds), sketch_(slots), uniform_(std::move(uniform)) {
  if (!uniform_) gen_.seed(std::random_device{}());
}

namespace {
// The product wraps modulo 2^64 and its top 24 bits choose the slot. With id 1 and 1024 slots the
// shift leaves 0x9E3779, and the remainder is slot 889.
inline size_t storedSlot(uint64_t id, size_t slots) { return size_t((id * 0x9E3779B97F4A7C15ull) >> 40) % slots; }
}  // namespace

// Called once the sketch holds s in every cell of id.
void ProbabilityFilter::remember(uint64_t id, uint32_t s) {
  if (s != latest_ || s == 0) return;
  if (stored_.empty()) stored_.resize(kStoredSlots);
  stored_[storedSlot(id, kStoredSlots)] = Stored{id, s};
}

Result ProbabilityFilter::Check(base::Time now, Event& e, Result v) {
  const uint64_t id = e.QueryID();
  const uint32_t s = UnixSecond(now);
  if (s == latest_ && !stored_.empty()) {
    const Stored& m = stored_[storedSlot(id, kStoredSlots)];
    // Both fields must match: the slot may hold another id that overwrote this one, or this id
    // from an earlier second. A miss just costs the sketch lookup.
    if (m.second == s && m.id == id) return v;
  }
  const uint32_t c = sketch_.Lookup(id);
  if (c == s) {
    remember(id, s);
    return v;
  }
  // An id with an empty cell has c = 0, so elapsed is the whole Unix time and the sampling test
  // passes for ordinary intervals.
  const uint32_t elapsed = s - c;
  // Returns without updating the sketch, so elapsed keeps growing. With an interval of 60, an
  // unimportant id stored at second 100 is passed over until 160, when the ratio reaches 1 and the
  // draw cannot fail.
  if (v.Unimportant() && double(elapsed) < sampleInterval_) return v;
  const double u = uniform_ ? uniform_() : std::uniform_real_distribution<double>(0.0, 1.0)(gen_);
  // u lies in [0, 1), so the test holds with a probability equal to the ratio: at 15 s of a 60 s
  // interval the ratio is 0.25 and u must be at least 0.75.
  if (double(elapsed) / sampleInterval_ >= 1 - u) {
    if (rateLimitTime_ != s) {
      rateLimitTime_ = s;
      rateLimitRemaining_ = 5;
    }
    if (rateLimitRemaining_ > 0) {
      rateLimitRemaining_--;
      v = v | Result::SampleBit;
    }
  }
  // Runs whether or not the event was sampled, so a lost draw or a spent budget also restarts the
  // id's elapsed time.
  sketch_.Update(id, s);
  if (s > latest_) {
    latest_ = s;
  } else if (s < latest_) {
    // Cells of remembered ids may now hold less than latest_.
    std::fill(stored_.begin(), stored_.end(), Stored{});
  }
  remember(id, s);
  return v;
}

Result ErrorFilter::Check(base::Time, Event& e, Result v) {
  // Tested first, so a malformed query that carries an error or warnings is sampled even without
  // text.
  if (!e.Error().empty() || e.Warnings() != 0) return v | Result::SampleBit | Result::ImportantBit;
  if (e.QueryID() == malformedQueryId())
    return e.TextIsEmpty() ? v | Result::DropBit : v | Result::SampleBit | Result::ImportantBit;
  return v;
}

LimitFilter::LimitFilter(uint32_t max) : sampled_(int64_t(max)), remaining_(max), auditedRemaining_(max), max_(max) {}

Result LimitFilter::Check(base::Time now, Event& e, Result v) {
  // Samples without the important mark, such as those ProbabilityFilter adds to an unmarked event,
  // pass without using the budget.
  if (!v.Sample() || !v.Important()) return v;
  const bool audit = v.Audit();
  uint32_t& counter = audit ? auditedRemaining_ : remaining_;
  const uint32_t m = UnixMinute(now);
  // A new minute refills both budgets and skips the zero test. That relies on max_ being at least
  // 1, which NewLimit ensures, because the decrement below would wrap from 0.
  if (m != last_) {
    last_ = m;
    remaining_ = auditedRemaining_ = max_;
  } else if (counter == 0) {
    log::Debugf("rate limiting sample for %016x/%s", e.QueryID(), e.Action());
    return v.Without(Result::SampleBit) | Result::RateLimitedBit;
  }
  if (!audit) {
    // A repeat leaves before the decrement and so costs no budget. With max 2 and ids A, A, B, C
    // in one minute, A and B are sampled, the second A is a repeat, and C finds the budget at 0.
    if (sampled_.Lookup(e.QueryID()) == last_) return v.Without(Result::SampleBit) | Result::RateLimitedBit;
    sampled_.Update(e.QueryID(), last_);
  }
  counter--;
  return v;
}

std::shared_ptr<Filter> NewLimit(int64_t max) {
  if (max <= 0) return std::make_shared<DummyFilter>();
  return std::make_shared<LimitFilter>(uint32_t(std::min<int64_t>(max, UINT32_MAX)));
}

AuditFilter::AuditFilter(std::unique_ptr<re2::RE2> pattern, uint32_t maxAudited)
    : audited_(maxAudited), pattern_(std::move(pattern)) {}

// Defaulted here because the header just declares RE2, and unique_ptr needs the complete type to
// delete it.
AuditFilter::~AuditFilter() = default;

Result AuditFilter::Check(base::Time now, Event& e, Result v) {
  const uint64_t id = e.QueryID();
  bool eligible = audited_.Contains(id);
  if (eligible) {
    audited_.Push(id);
  } else if (re2::RE2::PartialMatch(e.Text(), *pattern_)) {
    audited_.Push(id);
    eligible = true;
  }
  if (!eligible) return v;
  const uint32_t s = UnixSecond(now);
  // The comparison also catches events that arrive out of order: after second 100 was stored, one
  // from 99 is rate-limited as well.
  if (sampled_.Lookup(id) >= s) return v | Result::ImportantBit | Result::AuditBit | Result::RateLimitedBit;
  sampled_.Update(id, s);
  return v | Result::SampleBit | Result::ImportantBit | Result::AuditBit;
}

std::pair<std::shared_ptr<AuditFilter>, base::Error> NewAudit(const std::string& pattern, uint32_t maxAudited) {
  auto re = std::make_unique<re2::RE2>(pattern, re2::RE2::Quiet);
  if (!re->ok()) return {nullptr, base::Error("Invalid audit pattern: " + re->error())};
  if (maxAudited == 0) maxAudited = 1;
  return {std::shared_ptr<AuditFilter>(new AuditFilter(std::move(re), maxAudited)), base::Error()};
}

uint64_t AuditFirst::Key(uint64_t queryId, const std::string& user) {
  std::string buf(8, '\0');
  for (int i = 0; i < 8; ++i) buf[i] = char(queryId >> (56 - 8 * i));
  buf += user;
  unsigned char md[MD5_DIGEST_LENGTH];
  MD5(reinterpret_cast<const unsigned char*>(buf.data()), buf.size(), md);
  uint64_t k = 0;
  for (int i = 0; i < 8; ++i) k = (k << 8) | md[i];
  return k;
}

Result AuditFirst::Check(base::Time now, Event& e, Result v) {
  const uint64_t key = Key(e.QueryID(), e.User());
  const uint32_t s = UnixSecond(now);
  // The smallest of the key's cells before this sighting (0 when any was empty).
  const uint32_t b = sketch_.Lookup(key);
  // Stored before the test, so every sighting restarts the hour. Sightings at seconds 10000, 13000
  // and 16600 give gaps of 3000 and 3600: the second is passed over and the third audited.
  sketch_.Update(key, s);
  if (uint32_t(s - b) < 3600) return v;
  return v | Result::SampleBit | Result::ImportantBit | Result::AuditBit;
}

Result DebugQueriesFilter::Check(base::Time, Event& e, Result v) {
  if (ids_.count(e.QueryID())) return v | Result::SampleBit | Result::ImportantBit;
  return v;
}

Result DropUnsampledFilter::Check(base::Time, Event&, Result v) {
  if (!v.Sample()) return v | Result::DropBit;
  return v;
}

Result DropQuillmarrowQueriesFilter::Check(base::Time, Event& e, Result v) {
  if (e.Text().find("sampleexplain") != std::string::npos) return v | Result::DropBit;
  return v;
}

PatternFilter::~PatternFilter() = default;

bool PatternFilter::CanSample(const std::string& text) const {
  if (blacklist_ && re2::RE2::PartialMatch(text, *blacklist_)) return false;
  if (!whitelist_) return true;
  return re2::RE2::PartialMatch(text, *whitelist_);
}

Result PatternFilter::Check(base::Time, Event& e, Result v) {
  if (CanSample(e.Text())) return v;
  return v | Result::DropBit;
}

std::pair<std::shared_ptr<PatternFilter>, base::Error> NewPattern(const std::string& whitelist,
                                                                  const std::string& blacklist) {
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  // An empty pattern leaves its pointer null, which CanSample reads as no such rule.
  if (!whitelist.empty()) {
    f->whitelist_ = std::make_unique<re2::RE2>(whitelist, re2::RE2::Quiet);
    if (!f->whitelist_->ok()) return {nullptr, base::Error("Invalid whitelist pattern: " + f->whitelist_->error())};
  }
  if (!blacklist.empty()) {
    f->blacklist_ = std::make_unique<re2::RE2>(blacklist, re2::RE2::Quiet);
    if (!f->blacklist_->ok()) return {nullptr, base::Error("Invalid blacklist pattern: " + f->blacklist_->error())};
  }
  return {f, base::Error()};
}

}  // namespace qm::filter
