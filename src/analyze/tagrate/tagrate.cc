/*
 * Counts sightings of name=value pairs that are new or have been absent long enough, and passes
 * just those to a rate detector. A pair becomes a 64-bit key, the key picks sketch cells, and the
 * time the sketch held for it decides whether the rate goes up. SketchCapacity sizes the sketch
 * for both the constructor, which throws on its error, and the start-up check, which returns it.
 */
#include "tagrate/tagrate.h"

#include <algorithm>
#include <cmath>
#include <string>

#include "base/format.h"
#include "sketch/set.h"

namespace qm::tagrate {

std::pair<int64_t, base::Error> SketchCapacity(int64_t capacity, uint32_t timeThreshold, double rate) {
  // Tested first because a NaN compares false with everything: it would pass the limit below and
  // reach the integer cast.
  if (!std::isfinite(rate)) return {0, base::Errorf("max-avg-digest-rate is %v: it must be a finite number", rate)};
  const double byRate = 2 * rate * double(timeThreshold);
  if (byRate > double(sketch::MaxCapacity)) {
    return {0, base::Errorf("max-avg-digest-rate is %v: its tag-rate sketch (2 x %v x %d s = %.0f slots) is above the "
                            "largest supported sketch capacity %d",
                            rate, rate, timeThreshold, byRate, sketch::MaxCapacity)};
  }
  const int64_t c = std::max({capacity, static_cast<int64_t>(byRate), int64_t(0)});
  if (base::Error e = sketch::CheckCapacity("max-sample-slots", c)) return {0, e};
  return {c, {}};
}

Detector::Detector(int64_t capacity, uint32_t timeThreshold, double rate, base::Time now)
    : sketch_([&] {
        auto [c, err] = SketchCapacity(capacity, timeThreshold, rate);
        if (err) throw base::Panic("NewSketch unsupported size");
        return c;
      }()),
      rate_(rate, now),
      timeThreshold_(timeThreshold) {}

uint64_t Detector::TagKey(std::string_view name, std::string_view value) {
  uint64_t crc = sketch::setbyte::Crc64(name);
  crc = sketch::setbyte::Crc64Continue(crc, "=");
  return sketch::setbyte::Crc64Continue(crc, value);
}

void Detector::AddTag(std::string_view name, std::string_view value, uint32_t t) { AddTagKey(TagKey(name, value), t); }

void Detector::AddTagKeyAt(uint64_t key, const Cells& cells, uint32_t t) {
  auto [last, status] = sketch_.LookupAndUpdateAt(key, cells, t);
  // The lookup above stores t even for an uncounted sighting, so a pair repeated within the
  // threshold keeps putting off its next count. With last 100 and threshold 60, t = 160 counts and
  // 159 does not.
  if (status != sketch::lastseen32p::Seen || uint32_t(t - timeThreshold_) >= last) {
    rate_.Inc(base::Time::Unix(t, 0), 1);
  }
}

std::unique_ptr<Detector> NewDetector(int64_t capacity, uint32_t timeThreshold, double rate) {
  return std::make_unique<Detector>(capacity, timeThreshold, rate);
}

base::Error CheckSettings(int64_t maxSampleSlots, double maxAvgDigestRate) {
  // max-sample-slots <= 0 turns the sampling sketches off; above the limit it
  // breaks them as well as the tag-rate detector.
  if (maxSampleSlots > 0) {
    if (base::Error e = sketch::CheckCapacity("max-sample-slots", maxSampleSlots)) return e;
  }
  return SketchCapacity(maxSampleSlots, DefaultTimeThreshold, maxAvgDigestRate).second;
}

}  // namespace qm::tagrate
