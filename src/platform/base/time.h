// Nanosecond time points and durations with Go-compatible text forms.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qm::base {

class Error;

// A signed count of nanoseconds.
struct Duration {
  int64_t ns = 0;

  constexpr Duration() = default;
  constexpr explicit Duration(int64_t n) : ns(n) {}
  template <class Rep, class Period>
  constexpr Duration(std::chrono::duration<Rep, Period> d)  // NOLINT: implicit on purpose
      : ns(std::chrono::duration_cast<std::chrono::nanoseconds>(d).count()) {}

  constexpr int64_t Nanoseconds() const { return ns; }
  constexpr int64_t Microseconds() const { return ns / 1000; }
  constexpr int64_t Milliseconds() const { return ns / 1000000; }
  constexpr double Seconds() const { return double(ns) / 1e9; }
  constexpr double Minutes() const { return double(ns) / 6e10; }
  constexpr double Hours() const { return double(ns) / 3.6e12; }
  std::chrono::nanoseconds chrono() const { return std::chrono::nanoseconds(ns); }

  // Go's text form: "1h0m0s", "500ms", "1.5µs", "0s".
  std::string String() const;
  static const char* goTypeName() { return "time.Duration"; }

  constexpr auto operator<=>(const Duration&) const = default;
  constexpr Duration operator+(Duration o) const { return Duration(ns + o.ns); }
  constexpr Duration operator-(Duration o) const { return Duration(ns - o.ns); }
  constexpr Duration operator-() const { return Duration(-ns); }
  constexpr Duration operator*(int64_t k) const { return Duration(ns * k); }
  friend constexpr Duration operator*(int64_t k, Duration d) { return Duration(k * d.ns); }
  constexpr Duration operator/(int64_t k) const { return Duration(ns / k); }
  constexpr int64_t operator/(Duration o) const { return ns / o.ns; }
  constexpr Duration operator%(Duration o) const { return Duration(ns % o.ns); }
  Duration& operator+=(Duration o) { ns += o.ns; return *this; }
  Duration& operator-=(Duration o) { ns -= o.ns; return *this; }
};

inline constexpr Duration Nanosecond{1};
inline constexpr Duration Microsecond{1000};
inline constexpr Duration Millisecond{1000000};
inline constexpr Duration Second{1000000000};
inline constexpr Duration Minute{60000000000};
inline constexpr Duration Hour{3600000000000};

// Parses Go duration syntax: "300ms", "-1.5h", "2h45m", "1µs"; "0" needs no unit.
std::pair<Duration, Error> ParseDuration(std::string_view s);

// A wall-clock point in time: nanoseconds since the Unix epoch.
struct Time {
  int64_t ns = 0;  // 0 is "unset" (Go's zero time is printed specially only where a caller asks)

  constexpr Time() = default;
  constexpr explicit Time(int64_t unixNanos) : ns(unixNanos) {}

  static Time Unix(int64_t sec, int64_t nsec) { return Time(sec * 1000000000 + nsec); }
  constexpr int64_t Unix() const { return ns >= 0 ? ns / 1000000000 : -((-ns + 999999999) / 1000000000); }
  constexpr int64_t UnixNano() const { return ns; }
  constexpr int64_t UnixMilli() const { return Unix() * 1000 + Nanosecond() / 1000000; }
  constexpr int64_t Nanosecond() const { return ns - Unix() * 1000000000; }
  constexpr bool IsZero() const { return ns == 0; }

  constexpr Time Add(Duration d) const { return Time(ns + d.ns); }
  constexpr Duration Sub(Time o) const { return Duration(ns - o.ns); }
  constexpr bool Before(Time o) const { return ns < o.ns; }
  constexpr bool After(Time o) const { return ns > o.ns; }
  constexpr auto operator<=>(const Time&) const = default;

  // Go layout formatting ("2006-01-02T15:04:05.999999999Z07:00"), in UTC or local time.
  std::string Format(std::string_view layout, bool utc = false) const;
  // "2006-01-02 15:04:05.999999999 -0700 MST" in local time, like Go's String.
  std::string String() const;
  static const char* goTypeName() { return "time.Time"; }
};

inline constexpr std::string_view RFC3339 = "2006-01-02T15:04:05Z07:00";
inline constexpr std::string_view RFC3339Nano = "2006-01-02T15:04:05.999999999Z07:00";

// The current wall-clock time.
Time Now();
// Time elapsed since t on the wall clock.
Duration Since(Time t);
// A monotonic reading in nanoseconds, for measuring intervals and deadlines.
int64_t MonoNow();

// Pauses the calling thread.
void Sleep(Duration d);

}  // namespace qm::base
