/*
 * Converts durations and instants, both counted in nanoseconds, to text, parses durations back,
 * and reads the system clocks. Duration::String fills a buffer from its end towards its start with
 * two digit helpers, while ParseDuration sums number-and-unit terms in unsigned arithmetic and
 * checks the range as it goes. Time::Format splits an instant into calendar fields once, then
 * walks a layout written as a sample date, replacing the pieces it knows and copying the rest.
 */
#include "base/time.h"

#include <ctime>
#include <thread>

#include "base/error.h"
#include "base/format.h"

namespace qm::base {

namespace {

// Writes the fraction v/10^prec into the tail of buf (omitting trailing zeros and
// the point when the fraction is zero); returns the new start and v/10^prec.
int fmtFrac(char* buf, int w, uint64_t v, int prec, uint64_t* rest) {
  // Digits come out last first, so zeros are dropped until the first nonzero one and kept after
  // it: v = 1050 with prec 3 writes ".05" and leaves 1 in rest.
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = int(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = char('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  *rest = v;
  return w;
}

// Writes v in decimal so that it ends just before index w and returns the new start. Zero needs
// its own branch, as the loop would write nothing for it, and "1h0m0s" relies on those zeros.
int fmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = char('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string Duration::String() const {
  char buf[40];
  int w = sizeof buf;
  uint64_t u = uint64_t(ns);
  bool neg = ns < 0;
  // Negating in unsigned arithmetic also works for the smallest int64, whose magnitude 2^63 has no
  // signed counterpart.
  if (neg) u = uint64_t(0) - u;
  // Below one second a single smaller unit is chosen so that the whole part is not zero: 1500 ns
  // takes prec 3 and becomes "1.5µs".
  if (u < uint64_t(Second.ns)) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) return "0s";
    if (u < uint64_t(Microsecond.ns)) {
      prec = 0;
      buf[--w] = 'n';
    } else if (u < uint64_t(Millisecond.ns)) {
      prec = 3;
      // The two UTF-8 bytes of µ (C2 B5) go in reverse order because the buffer is filled
      // backwards.
      buf[--w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    // Larger units appear only when reached, but smaller ones are then kept even at zero: 3600 s
    // gives "1h0m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  return std::string(buf + w, buf + sizeof buf);
}

// Each pass of the main loop takes one term, a number with its unit, and adds it to d: "1h30m"
// takes two passes. The sign is read once, before the loop, and applies to the whole sum.
std::pair<Duration, Error> ParseDuration(std::string_view s0) {
  const std::string orig(s0);
  auto bad = [&] { return std::pair<Duration, Error>{Duration(), Error("time: invalid duration " + Quote(orig))}; };
  std::string_view s = s0;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one number accepted without a unit, with or without a sign.
  if (s == "0") return {Duration(), Error()};
  if (s.empty()) return bad();
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return bad();
    size_t pl = s.size();
    bool overflow = false;
    while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
      // Testing before the multiplication keeps v from wrapping unnoticed; the flag stays set
      // while the remaining digits are consumed.
      if (v > (uint64_t(1) << 63) / 10) overflow = true;
      v = v * 10 + uint64_t(s[0] - '0');
      if (v > uint64_t(1) << 63) overflow = true;
      s.remove_prefix(1);
    }
    if (overflow) return {Duration(), Error("time: invalid duration " + Quote(orig))};
    bool pre = pl != s.size();
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t pl2 = s.size();
      bool ovf = false;
      while (!s.empty() && s[0] >= '0' && s[0] <= '9') {
        // Once f can hold no more, further fraction digits are skipped without growing scale, so a
        // very long fraction loses precision instead of failing.
        if (!ovf) {
          if (f > (uint64_t(1) << 63) / 10) {
            ovf = true;
          } else {
            uint64_t y = f * 10 + uint64_t(s[0] - '0');
            if (y > uint64_t(1) << 63) {
              ovf = true;
            } else {
              f = y;
              scale *= 10;
            }
          }
        }
        s.remove_prefix(1);
      }
      post = pl2 != s.size();
    }
    // Digits on one side of the point are enough: ".5s" and "5.s" pass, ".s" does not.
    if (!pre && !post) return bad();
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return {Duration(), Error("time: missing unit in duration " + Quote(orig))};
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit;
    if (u == "ns") unit = 1;
    else if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") unit = 1000;
    else if (u == "ms") unit = 1000000;
    else if (u == "s") unit = 1000000000ULL;
    else if (u == "m") unit = 60000000000ULL;
    else if (u == "h") unit = 3600000000000ULL;
    else return {Duration(), Error("time: unknown unit " + Quote(u) + " in duration " + Quote(orig))};
    // Dividing the limit by unit tests the product before it is formed, so the multiplication
    // below cannot wrap.
    if (v > (uint64_t(1) << 63) / unit) return bad();
    v *= unit;
    if (f > 0) {
      // For "1.5h", f is 5 and scale 10, so this adds 5 * 360000000000 ns, half an hour. Anything
      // below a nanosecond is cut off.
      v += uint64_t(double(f) * (double(unit) / scale));
      if (v > uint64_t(1) << 63) return bad();
    }
    d += v;
    if (d > uint64_t(1) << 63) return bad();
  }
  if (neg) return {Duration(-int64_t(d)), Error()};
  if (d > uint64_t(1) << 63) return bad();
  // A positive count of 2^63 is one more than int64 can hold.
  if (d == uint64_t(1) << 63) return bad();
  return {Duration(int64_t(d)), Error()};
}

Time Now() {
  timespec ts;
  clock_gettime(CLOCK_REALTIME, &ts);
  return Time(int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec);
}

Duration Since(Time t) { return Now().Sub(t); }

// Unlike Now, this clock does not jump when the system time is set. Its starting point is
// arbitrary, so only differences between readings mean anything.
int64_t MonoNow() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

void Sleep(Duration d) {
  if (d.ns > 0) std::this_thread::sleep_for(d.chrono());
}

namespace {

const char* kMonths[] = {"January", "February", "March",     "April",   "May",      "June",
                         "July",    "August",   "September", "October", "November", "December"};
const char* kDays[] = {"Sunday", "Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday"};

// Width is a minimum that leaves out the sign: -5 at width 2 gives "-05", and longer numbers are
// not cut.
void pad(std::string& out, long v, int width, char fill = '0') {
  std::string s = std::to_string(v < 0 ? -v : v);
  if (v < 0) out += '-';
  for (int i = int(s.size()); i < width; ++i) out += fill;
  out += s;
}

}  // namespace

std::string Time::Format(std::string_view layout, bool utc) const {
  time_t sec = time_t(Unix());
  long nsec = long(Nanosecond());
  struct tm tm {};
  if (utc)
    gmtime_r(&sec, &tm);
  else
    localtime_r(&sec, &tm);
  long off = utc ? 0 : tm.tm_gmtoff;
  const char* zone = utc ? "UTC" : tm.tm_zone;
  std::string out;
  auto starts = [&](size_t i, std::string_view p) { return layout.substr(i, p.size()) == p; };
  // The order of the tests is part of the format: a longer piece must precede its own prefix,
  // "2006" before "2" and "15" before "1", or the short one would match first. Literal text
  // holding such a piece is replaced too.
  for (size_t i = 0; i < layout.size();) {
    if (starts(i, "January")) { out += kMonths[tm.tm_mon]; i += 7; }
    else if (starts(i, "Jan")) { out += std::string(kMonths[tm.tm_mon]).substr(0, 3); i += 3; }
    else if (starts(i, "Monday")) { out += kDays[tm.tm_wday]; i += 6; }
    else if (starts(i, "Mon")) { out += std::string(kDays[tm.tm_wday]).substr(0, 3); i += 3; }
    else if (starts(i, "MST")) { out += zone ? zone : ""; i += 3; }
    else if (starts(i, "2006")) { pad(out, tm.tm_year + 1900, 4); i += 4; }
    else if (starts(i, "2")) { pad(out, tm.tm_mday, 1); i += 1; }
    else if (starts(i, "_2")) { pad(out, tm.tm_mday, 2, ' '); i += 2; }
    else if (starts(i, "01")) { pad(out, tm.tm_mon + 1, 2); i += 2; }
    else if (starts(i, "02")) { pad(out, tm.tm_mday, 2); i += 2; }
    else if (starts(i, "03")) { pad(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 2); i += 2; }
    else if (starts(i, "04")) { pad(out, tm.tm_min, 2); i += 2; }
    else if (starts(i, "05")) { pad(out, tm.tm_sec, 2); i += 2; }
    else if (starts(i, "06")) { pad(out, (tm.tm_year + 1900) % 100, 2); i += 2; }
    else if (starts(i, "15")) { pad(out, tm.tm_hour, 2); i += 2; }
    else if (starts(i, "1")) { pad(out, tm.tm_mon + 1, 1); i += 1; }
    else if (starts(i, "3")) { pad(out, tm.tm_hour % 12 == 0 ? 12 : tm.tm_hour % 12, 1); i += 1; }
    else if (starts(i, "4")) { pad(out, tm.tm_min, 1); i += 1; }
    else if (starts(i, "5")) { pad(out, tm.tm_sec, 1); i += 1; }
    else if (starts(i, "PM")) { out += tm.tm_hour >= 12 ? "PM" : "AM"; i += 2; }
    else if (starts(i, "pm")) { out += tm.tm_hour >= 12 ? "pm" : "am"; i += 2; }
    else if (starts(i, "Z07:00") || starts(i, "-07:00") || starts(i, "Z0700") || starts(i, "-0700") ||
             starts(i, "Z07") || starts(i, "-07")) {
      bool z = layout[i] == 'Z';
      bool colon = starts(i, "Z07:00") || starts(i, "-07:00");
      bool hoursOnly = !colon && !(starts(i, "Z0700") || starts(i, "-0700"));
      size_t len = colon ? 6 : hoursOnly ? 3 : 5;
      // Only the Z forms shorten a zero offset to "Z"; "-07:00" writes "+00:00" for it.
      if (z && off == 0) {
        out += 'Z';
      } else {
        // The sign is written apart so that the divisions work on a positive number: 19800 seconds
        // gives 5 hours and 330 % 60 = 30 minutes, "+05:30".
        long a = off < 0 ? -off : off;
        out += off < 0 ? '-' : '+';
        pad(out, a / 3600, 2);
        if (!hoursOnly) {
          if (colon) out += ':';
          pad(out, (a / 60) % 60, 2);
        }
      }
      i += len;
    } else if ((layout[i] == '.' || layout[i] == ',') && i + 1 < layout.size() &&
               (layout[i + 1] == '0' || layout[i + 1] == '9')) {
      char digit = layout[i + 1];
      size_t j = i + 1;
      while (j < layout.size() && layout[j] == digit) ++j;
      // only a fraction when not followed by another digit
      if (j < layout.size() && layout[j] >= '0' && layout[j] <= '9') {
        // In "02.01.2006" the point before "01" is only a separator, so it is copied alone and the
        // next round reads "01" as the month.
        out += layout[i];
        ++i;
        continue;
      }
      // The fraction is cut, not rounded, to n digits, at most nine. With 120000000 ns, ".000"
      // gives ".120" and ".999" gives ".12"; if only zeros remain, the nines form drops the point
      // as well.
      int n = int(j - i - 1);
      char fr[10];
      snprintf(fr, sizeof fr, "%09ld", nsec);
      std::string f(fr, std::min(n, 9));
      if (digit == '9') {
        while (!f.empty() && f.back() == '0') f.pop_back();
        if (!f.empty()) {
          out += layout[i];
          out += f;
        }
      } else {
        out += layout[i];
        out += f;
      }
      i = j;
    } else {
      out += layout[i];
      ++i;
    }
  }
  return out;
}

std::string Time::String() const { return Format("2006-01-02 15:04:05.999999999 -0700 MST"); }

}  // namespace qm::base
