// The sample filters. Each Check follows one rule; none is safe for
// concurrent use (the chain belongs to the sampling task).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <random>
#include <string>
#include <unordered_set>
#include <utility>
#include <vector>

#include "base/error.h"
#include "filter/filter.h"
#include "lru/lru.h"
#include "sketch/lastseen32.h"

namespace re2 {
class RE2;
}

namespace qm::filter {

// Returns v.
class DummyFilter final : public Filter {
 public:
  Result Check(base::Time, Event&, Result v) override { return v; }
};

// Drops everything but "query"/"execute" actions, cursor operations and the
// agent's own explain queries; marks events without text unimportant.
class EligibleFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
};

// Samples (important) events slower than the threshold in seconds; marks
// events of 0 or exactly 1000 ns unimportant.
class LongRunningFilter final : public Filter {
 public:
  explicit LongRunningFilter(double thresholdSeconds) : threshold_(thresholdSeconds) {}
  Result Check(base::Time now, Event& e, Result v) override;

 private:
  double threshold_;
};

// Samples a query id last seen e seconds ago with probability min(1, e/interval),
// at most 5 times per second.
class ProbabilityFilter final : public Filter {
 public:
  // uniform: draws from [0, 1); by default a seeded pseudo-random generator.
  ProbabilityFilter(double intervalSeconds, int64_t slots, std::function<double()> uniform = nullptr);
  Result Check(base::Time now, Event& e, Result v) override;

 private:
  double sampleInterval_;
  sketch::lastseen32::Sketch sketch_;
  // Most events repeat a query id already stored in the current second: a
  // direct-mapped memo of ids stored at second latest_ (the latest second
  // ever stored) answers for them without reading the sketch. All cells of
  // such an id hold latest_ as long as nothing older is stored, which empties
  // the memo.
  struct Stored {
    uint64_t id = 0;
    uint32_t second = 0;  // 0: empty
  };
  static constexpr size_t kStoredSlots = 1024;
  std::vector<Stored> stored_;
  uint32_t latest_ = 0;
  void remember(uint64_t id, uint32_t s);
  uint32_t rateLimitTime_ = 0;
  uint32_t rateLimitRemaining_ = 0;
  std::function<double()> uniform_;  // null: gen_
  std::mt19937_64 gen_;
};

// Errors, warnings and malformed queries are important samples (a malformed
// query without text is dropped).
class ErrorFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
};

// Important samples: at most max per minute (audit samples have their own
// budget), and one per query id per minute for non-audit ones.
class LimitFilter final : public Filter {
 public:
  explicit LimitFilter(uint32_t max);
  Result Check(base::Time now, Event& e, Result v) override;

 private:
  sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;
  uint32_t remaining_, auditedRemaining_, max_;
};

// A LimitFilter, or a DummyFilter when max <= 0.
std::shared_ptr<Filter> NewLimit(int64_t max);

// Audits queries whose text matches a pattern: one audit sample per id and
// second, the others marked rate-limited. The ids known to match are kept in a
// recency list of bounded size (the least recently matched id is forgotten
// first and is recognised again by its text).
class AuditFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
  ~AuditFilter() override;

 private:
  friend std::pair<std::shared_ptr<AuditFilter>, base::Error> NewAudit(const std::string&, uint32_t);
  AuditFilter(std::unique_ptr<re2::RE2> pattern, uint32_t maxAudited);
  sketch::lastseen32::Sketch sampled_{128};
  lru::Lru audited_;
  std::unique_ptr<re2::RE2> pattern_;
};

// Error "Invalid audit pattern: ..." when the pattern does not compile.
// maxAudited bounds the set of ids known to match (max-query-slots).
std::pair<std::shared_ptr<AuditFilter>, base::Error> NewAudit(const std::string& pattern, uint32_t maxAudited);

// Audits each (query, user) pair when first seen and again after an hour
// without sightings.
class AuditFirst final : public Filter {
 public:
  explicit AuditFirst(int64_t slots) : sketch_(slots) {}
  Result Check(base::Time now, Event& e, Result v) override;
  // The sketch key of a (query id, user) pair: MD5 of the id's 8 big-endian
  // bytes and the user, first 8 bytes big-endian.
  static uint64_t Key(uint64_t queryId, const std::string& user);

 private:
  sketch::lastseen32::Sketch sketch_;
};

// Important samples of the listed query ids.
class DebugQueriesFilter final : public Filter {
 public:
  explicit DebugQueriesFilter(std::unordered_set<uint64_t> ids) : ids_(std::move(ids)) {}
  Result Check(base::Time now, Event& e, Result v) override;
  const std::unordered_set<uint64_t>& Ids() const { return ids_; }

 private:
  std::unordered_set<uint64_t> ids_;
};

// Drops what no filter chose to sample.
class DropUnsampledFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
};

// Drops texts containing "sampleexplain" (the agent's own explain queries).
class DropQuillmarrowQueriesFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
};

// Drops texts that the blacklist matches or the whitelist (when present) does not.
class PatternFilter final : public Filter {
 public:
  Result Check(base::Time now, Event& e, Result v) override;
  bool CanSample(const std::string& text) const;
  ~PatternFilter() override;

 private:
  friend std::pair<std::shared_ptr<PatternFilter>, base::Error> NewPattern(const std::string&, const std::string&);
  PatternFilter() = default;
  std::unique_ptr<re2::RE2> whitelist_, blacklist_;
};

// Compiles the non-empty patterns; errors "Invalid whitelist pattern: ..." or
// "Invalid blacklist pattern: ...".
std::pair<std::shared_ptr<PatternFilter>, base::Error> NewPattern(const std::string& whitelist,
                                                                  const std::string& blacklist);

}  // namespace qm::filter
