/*
 * Turns option text into integers, reals, booleans, durations, lists and choices, and prints reals
 * and lists back. Both integer parsers hand the digits to parseMagnitude, whose status code
 * numError turns into an error. Underscores are skipped while digits are read, and their placement
 * is checked afterwards by underscoreOK on the unstripped text. Results are stored only after the
 * checks have passed, so a rejected text leaves the caller's variable or the holder's old content
 * in place.
 */
#include "config/value.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/format.h"
#include "log/log.h"

namespace qm::config {

namespace {

// Sets bit 0x20, which maps 'A'..'Z' to 'a'..'z' but also alters other characters ('[' becomes
// '{'), so the result is only good for comparing with letters.
char lower(char c) { return char(c | 0x20); }

// Underscores may only separate digits, or a base prefix from a digit.
bool underscoreOK(std::string_view s) {
  // The class of the previous character: '^' at the start, '0' for a digit or base prefix, '_' for
  // an underscore, '!' for anything else.
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' && (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    // The prefix counts as a digit, which lets "0x_ff" pass.
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); i++) {
    char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    // An underscore must also be followed by a digit: "1_.5" stops here, while "1._5" already
    // fails at its underscore.
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

// 0 = ok, 1 = syntax, 2 = range
int parseMagnitude(std::string_view s, int bits, uint64_t* out) {
  if (s.empty()) return 1;
  const std::string_view s0 = s;
  int base = 10;
  if (s[0] == '0') {
    // With fewer than three characters there is no digit after the prefix. "0x" then falls through
    // to octal, where 'x' is refused as a digit.
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      // A lone "0" leaves no digits to read and yields 0. "017" gives 15, and "08" is a syntax
      // error.
      base = 8;
      s.remove_prefix(1);
    }
  }
  // Shifting a 64-bit value by 64 is undefined, so the full width has its own case.
  const uint64_t maxVal = bits >= 64 ? ~uint64_t(0) : (uint64_t(1) << bits) - 1;
  uint64_t n = 0;
  bool underscores = false, overflow = false;
  for (char c : s) {
    int d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = c - '0';
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = lower(c) - 'a' + 10;
    } else {
      return 1;
    }
    if (d >= base) return 1;
    // The scan goes on after an overflow because a bad character further on must be reported as
    // syntax, not range.
    if (overflow) continue;
    // Tests n * base + d > maxVal without overflowing. For 8 bits and n = 25, digit 5 gives (255 -
    // 5) / 10 = 25 and fits as 255; digit 6 gives 24 and overflows.
    if (n > (maxVal - uint64_t(d)) / uint64_t(base)) {
      overflow = true;
      continue;
    }
    n = n * uint64_t(base) + uint64_t(d);
  }
  if (underscores && !underscoreOK(s0)) return 1;
  if (overflow) return 2;
  *out = n;
  return 0;
}

base::Error numError(int code) { return base::Error(std::string(code == 2 ? kRangeError : kParseError)); }

}  // namespace

base::Error ParseUint(std::string_view s, int bits, uint64_t* out) {
  uint64_t v = 0;
  int rc = parseMagnitude(s, bits, &v);
  if (rc) return numError(rc);
  *out = v;
  return {};
}

base::Error ParseInt(std::string_view s, int bits, int64_t* out) {
  if (s.empty()) return numError(1);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  uint64_t mag = 0;
  // Read at full width, since the signed limit depends on the sign. A second sign, as in "+-1", is
  // refused here as a non-digit.
  int rc = parseMagnitude(s, 64, &mag);
  if (rc) return numError(rc);
  // For 8 bits the cutoff is 128: "127" and "-128" pass, "128" and "-129" do not. Negating in
  // unsigned arithmetic below keeps the lowest 64-bit value from overflowing.
  const uint64_t cutoff = uint64_t(1) << (bits - 1);
  if (!neg && mag >= cutoff) return numError(2);
  if (neg && mag > cutoff) return numError(2);
  *out = neg ? int64_t(uint64_t(0) - mag) : int64_t(mag);
  return {};
}

base::Error ParseFloat(std::string_view s, double* out) {
  std::string_view body = s;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) body.remove_prefix(1);
  if (body.empty()) return numError(1);
  std::string lowerBody;
  for (char c : body) lowerBody += lower(c);
  if (lowerBody == "inf" || lowerBody == "infinity" || lowerBody == "nan") {
    if (lowerBody == "nan") {
      *out = std::nan("");
    } else {
      *out = s[0] == '-' ? -HUGE_VAL : HUGE_VAL;
    }
    return {};
  }
  const bool hex = body.size() >= 2 && body[0] == '0' && lower(body[1]) == 'x';
  bool sawExp = false, underscores = false, sawDigit = false;
  std::string clean;
  clean.reserve(s.size());
  if (s[0] == '-' || s[0] == '+') clean += s[0];
  for (size_t i = 0; i < body.size(); i++) {
    char c = body[i];
    if (c == '_') {
      underscores = true;
      continue;
    }
    // Letters count as hex digits only before the exponent, which is decimal: "0x1p4" is 16.
    const bool digit = (c >= '0' && c <= '9') || (hex && i >= 2 && lower(c) >= 'a' && lower(c) <= 'f' && !sawExp);
    if (digit) {
      sawDigit = true;
    } else if (c == '.' || (hex && i == 1)) {
    } else if (!hex && lower(c) == 'e') {
      sawExp = true;
    } else if (hex && lower(c) == 'p') {
      sawExp = true;
    } else if ((c == '+' || c == '-') && i > 0 && (lower(body[i - 1]) == 'e' || lower(body[i - 1]) == 'p')) {
    } else {
      return numError(1);
    }
    clean += c;
  }
  // strtod would take "0x1", but here a hex mantissa needs its 'p' exponent.
  if (!sawDigit || (hex && !sawExp)) return numError(1);
  if (underscores && !underscoreOK(s)) return numError(1);
  errno = 0;
  char* end = nullptr;
  double v = std::strtod(clean.c_str(), &end);
  // The scan lets through texts such as "1.2.3" and "1e"; strtod stops early on them, which shows
  // here.
  if (end != clean.c_str() + clean.size()) return numError(1);
  // ERANGE may also signal underflow, so only an infinite result is refused.
  if (errno == ERANGE && std::isinf(v)) return numError(2);
  *out = v;
  return {};
}

base::Error ParseBool(std::string_view s, bool* out) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") {
    *out = true;
    return {};
  }
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") {
    *out = false;
    return {};
  }
  return numError(1);
}

std::string FormatReal(double v) { return base::FormatFloat(v, 'g', -1, 64); }

base::Error DurationValue::Set(std::string_view s) {
  auto [d, err] = base::ParseDuration(s);
  if (err) return numError(1);
  *p_ = d;
  return {};
}

base::Error StringSlice::Set(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  // The bound includes s.size() so that an empty last field gets its own pass, where it is
  // dropped.
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    if (comma > start) out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  if (out.empty()) return base::Error("empty list");
  values = std::move(out);
  return {};
}

std::string StringSlice::String() const {
  std::string out;
  for (size_t i = 0; i < values.size(); i++) {
    if (i) out += ',';
    out += values[i];
  }
  return out;
}

StringChoose::StringChoose(std::map<std::string, int> options, std::string choice)
    : options_(std::move(options)), choice_(std::move(choice)) {
  // Reads the members, because the parameters have been moved from.
  if (!options_.count(choice_)) log::Fatalln("Invalid StringChoose map default option [" + choice_ + "]");
}

base::Error StringChoose::Set(std::string_view s) {
  if (!options_.count(std::string(s))) return base::Error("value not allowed");
  choice_ = s;
  return {};
}

int StringChoose::Int() const {
  auto it = options_.find(choice_);
  // The 0 serves a default-constructed object, which has no options.
  return it == options_.end() ? 0 : it->second;
}

}  // namespace qm::config
