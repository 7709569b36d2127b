// Sample filters: each filter reads a query event and the verdict so far and
// returns a new verdict; a chain applies them in order until one drops.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "query/query.h"

namespace qm::filter {

// The verdict, a bit set.
struct Result {
  uint8_t bits = 0;

  static constexpr uint8_t DropBit = 0x01;         // no sample; ends the chain
  static constexpr uint8_t SampleBit = 0x02;       // take a sample
  static constexpr uint8_t ImportantBit = 0x04;    // longer text, important rate limits
  static constexpr uint8_t AuditBit = 0x08;        // with ImportantBit: an audit sample
  static constexpr uint8_t RateLimitedBit = 0x10;  // suppressed by a rate limit
  static constexpr uint8_t UnimportantBit = 0x20;  // no text or no duration (ignored when important)

  constexpr Result() = default;
  constexpr explicit Result(uint8_t b) : bits(b) {}

  constexpr bool Drop() const { return bits & DropBit; }
  constexpr bool Sample() const { return bits & SampleBit; }
  constexpr bool Important() const { return bits & ImportantBit; }
  constexpr bool Audit() const { return (bits & (AuditBit | ImportantBit)) == (AuditBit | ImportantBit); }
  constexpr bool RateLimited() const { return bits & RateLimitedBit; }
  constexpr bool Unimportant() const { return (bits & UnimportantBit) && !(bits & ImportantBit); }

  constexpr Result operator|(uint8_t b) const { return Result(uint8_t(bits | b)); }
  constexpr Result Without(uint8_t b) const { return Result(uint8_t(bits & ~b)); }
  constexpr bool operator==(const Result&) const = default;

  // "[PASSTHROUGH]" for 0, else the names of the predicates that hold, in the
  // order DROP, SAMPLE, IMPORTANT, UNIMPORTANT, AUDIT, RATELIMITED: "[SAMPLE|IMPORTANT]".
  std::string String() const;
};

// What the filters read of an event.
using Event = query::QueryEvent;

class Filter {
 public:
  virtual ~Filter() = default;
  // now: when the sampling task looks at the event (not the event's own time).
  virtual Result Check(base::Time now, Event& e, Result v) = 0;
};

// Seconds and minutes as the filters count them.
inline uint32_t UnixSecond(base::Time t) { return uint32_t(t.Unix()); }
inline uint32_t UnixMinute(base::Time t) { return uint32_t(t.Unix() / 60); }

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<std::shared_ptr<Filter>> filters) : filters_(std::move(filters)) {}

  // Applies the filters in order from verdict 0, stopping at the first drop.
  Result Check(base::Time now, Event& e) const;
  size_t Len() const { return filters_.size(); }
  const std::vector<std::shared_ptr<Filter>>& Filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<Filter>> filters_;
};

}  // namespace qm::filter
