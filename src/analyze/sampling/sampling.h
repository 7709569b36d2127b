// Sampling: for every query event the sampler makes sure the API
// learns the event's digest (digest queue, query log) and, when the sample
// filters choose it, builds a query sample for the metrics agent. Outcomes go
// to the bookkeeping task (TrackSamplesDigests), which keeps running totals,
// watches the rate of new digests and raises the digest level when it stays
// too high.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "apiclient/querysample.h"
#include "apiclient/records.h"
#include "base/chan.h"
#include "base/time.h"
#include "config/defaults.h"
#include "filter/chain.h"
#include "query/query.h"
#include "sampling/digestqueue.h"
#include "sampling/querylog.h"
#include "telemetry/sample.h"

namespace qm::ratedetector {
class Detector;
}

namespace qm::sampling {

// Outcome codes sent to TrackSamplesDigests.
enum class SampleDigestState : uint8_t {
  SampleSent = 0,
  SampleFailedSend = 1,
  SampleAudit = 2,
  SampleImportant = 3,
  SampleRateLimited = 4,
  SampleDropped = 5,
  DigestSent = 6,
  DigestDiscarded = 7,
};
using enum SampleDigestState;
using StateChan = base::Chan<SampleDigestState>;

// The agent's metric name component.
inline constexpr const char* AgentComponent = "qm_docdb_query";

// Both sample lengths clamped (query::ClampSampleLength); the important
// length is at least the normal one.
void NormalizeSampleLengths(int64_t& maxSampleLength, int64_t& maxImportantSampleLength);

struct SampleSettings {
  uint64_t hostId = 0;
  int64_t maxSampleLength = config::DefaultMaxSampleLength;            // normalized
  int64_t maxImportantSampleLength = config::DefaultMaxImportantSampleLength;  // normalized
  bool dryRun = false;
  filter::Options filters;
  filter::OptionalFilters optionalFilters;
  QueryLog* queryLog = nullptr;  // none when null
  // The sampling task's clock (the filters read it) and random source.
  std::function<base::Time()> clock = base::Now;
  std::function<double()> uniform;  // null: a seeded generator
};

// One event through the sampling steps, on the thread that decoded it.
// samples may be nil (sampling disabled); digests may be null (no digest
// queue).
class Sampler {
 public:
  Sampler(std::shared_ptr<DigestQueue> digests, apiclient::QuerySampleChan samples, StateChan outcomes,
          bool truncateOnTruncatedDigest, const SampleSettings& settings);
  void Process(query::QueryEvent& e) { Process(e, s_.clock()); }
  // With the filters' time given (the caller read the clock).
  void Process(query::QueryEvent& e, base::Time now);
  // Sends the outcomes of the events processed since the last call (waits
  // for room in the outcome queue).
  void Flush();
  // The outcomes of the events processed since they were last taken (for an
  // owner that counts them itself instead of queueing them; it clears them).
  std::vector<SampleDigestState>& Outcomes() { return pending_; }

 private:
  // Outcomes wait in pending_ until Flush, so that a batch of events costs
  // one hand-off to the tracking task.
  void outcome(SampleDigestState s) { pending_.push_back(s); }
  std::vector<SampleDigestState> pending_;
  std::shared_ptr<DigestQueue> digests_;
  apiclient::QuerySampleChan samples_;
  StateChan outcomes_;
  bool truncateOnTruncatedDigest_;
  const SampleSettings& s_;
  filter::FilterChain chain_;
};

struct TrackSettings {
  uint64_t hostId = 0;
  bool dryRun = false;
  double maxAvgDigestRate = config::DefaultMaxAvgDigestRate;
  bool autolimitDigestRate = config::DefaultAutolimitDigestRate;
  // Creates an API event (waits for the answer).
  std::function<base::Error(const apiclient::Event&)> createEvent;
  // Raises the decoder's digest level one step; false when already highest.
  std::function<bool()> increaseDigestLevel;
  std::function<base::Time()> clock = base::Now;
};

// The bookkeeping of outcomes: running totals and the rate of new digests.
class Tracker {
 public:
  explicit Tracker(const TrackSettings& settings);
  ~Tracker();
  // Counts outcomes that happened at now.
  void Count(const std::vector<SampleDigestState>& outcomes, base::Time now);
  // The sample of the tick at t; when the rate of new digests stays too high,
  // raises the digest level and the "High Distinct Query Rate" event.
  telemetry::Sample Tick(base::Time t);

 private:
  TrackSettings s_;
  std::function<base::Time()> clock_;
  std::string prefix_, avgName_;
  std::array<uint64_t, 8> totals_{};
  std::unique_ptr<ratedetector::Detector> detector_;
};

// Runs until outcomes or ticks is closed.
void TrackSamplesDigests(StateChan outcomes, Ticks ticks, telemetry::SampleChan stats, const TrackSettings& settings);

}  // namespace qm::sampling
