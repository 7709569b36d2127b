// 32-bit Unix-second timestamps, the check-in spreading function and random
// identifiers.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/time.h"

namespace qm::apiclient {

// Seconds since 1970-01-01 UTC, as sent in every API record.
struct Ts {
  uint32_t value = 0;

  static Ts Now();
  base::Time Time() const { return base::Time::Unix(int64_t(value), 0); }
  operator uint32_t() const { return value; }  // NOLINT: a Ts is used as its count
};

// start + (first four bytes of MD5(big-endian 4 bytes of start + salt)) mod span.
// span must not be 0 (a broken invariant: throws base::Panic).
uint32_t RandomlyWithinNext(uint32_t start, uint32_t span, std::optional<uint32_t> salt = std::nullopt);

// n bytes from the system's cryptographic source as 2n lower-case hex digits.
std::string RandomID(int n = 16);
// An event UUID: RandomID(16).
inline std::string NewUUID() { return RandomID(16); }

}  // namespace qm::apiclient
