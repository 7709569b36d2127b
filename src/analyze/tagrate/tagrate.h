// Distinct tag-pair rate: counts, per second, tag pairs (name=value) that are
// new or were not seen for at least a time threshold, and watches that rate
// with a rate detector.
//
//   auto d = tagrate::NewDetector(7500, 60, 10);
//   d->AddTag("app", "web", unixSecond);
//   if (d->HighRate()) ...
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>

#include "base/error.h"
#include "ratedetector/ratedetector.h"
#include "sketch/lastseen32.h"

namespace qm::tagrate {

// The metrics engine's time threshold (seconds).
inline constexpr uint32_t DefaultTimeThreshold = 60;

class Detector {
 public:
  // Sketch capacity max(capacity, 2 * rate * timeThreshold). Throws
  // base::Panic("NewSketch unsupported size") when that is too large; call
  // CheckSettings at start-up to refuse such settings first.
  Detector(int64_t capacity, uint32_t timeThreshold, double rate, base::Time now = base::Now());

  // Reports one tag pair seen at Unix second t.
  void AddTag(std::string_view name, std::string_view value, uint32_t t);
  // AddTag of the pair whose TagKey is key.
  void AddTagKey(uint64_t key, uint32_t t) { AddTagKeyAt(key, CellsOf(key), t); }
  // The sketch cells of a key: a caller that keeps them for a pair it sees
  // often spares their computing (the same for every detector of the same
  // capacity, time threshold and rate).
  using Cells = sketch::lastseen32p::Sketch::Cells;
  Cells CellsOf(uint64_t key) const { return sketch_.CellsOf(key); }
  void AddTagKeyAt(uint64_t key, const Cells& cells, uint32_t t);
  // The sketch key of a pair: CRC-64/XZ of name "=" value.
  static uint64_t TagKey(std::string_view name, std::string_view value);

  bool Primed(base::Time now = base::Now()) const { return rate_.Primed(now); }
  bool HighRate() const { return rate_.HighRate(); }
  double RealRate() const { return rate_.RealRate(); }
  double Rate() const { return rate_.Rate(); }
  const ratedetector::Detector& RateDetector() const { return rate_; }
  const sketch::lastseen32p::Sketch& TagSketch() const { return sketch_; }

 private:
  sketch::lastseen32p::Sketch sketch_;
  ratedetector::Detector rate_;
  uint32_t timeThreshold_;
};

std::unique_ptr<Detector> NewDetector(int64_t capacity, uint32_t timeThreshold, double rate);

// The sketch capacity NewDetector would use; an error (never a fatal one) when
// the rate is not a finite number >= 0 or the capacity is out of range.
std::pair<int64_t, base::Error> SketchCapacity(int64_t capacity, uint32_t timeThreshold, double rate);

// Start-up check of max-sample-slots and max-avg-digest-rate: an error with a
// clear message when the detector's sketch (or the sampling sketches of
// max-sample-slots) could not be built.
base::Error CheckSettings(int64_t maxSampleSlots, double maxAvgDigestRate);

}  // namespace qm::tagrate
