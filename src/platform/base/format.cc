/*
 * Turns a format string and a span of type-erased operands into text by Go's formatting
 * conventions. VAppendf parses each directive into a fresh FmtSpec and calls the operand's fn,
 * which leads through the Formatter templates back to the fmtimpl writers here. Most writers build
 * the text of one value and leave the width to Pad. Reals go through FormatFloat, which reduces
 * them to a Decimal and lays the digits out with fmtE or fmtF, except for fixed notation with a
 * given precision. No state outlives a call, and a bad directive shows up as %!... text in the
 * output instead of an error.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/utf8.h"

namespace qm::base {

namespace {

// Number of runes in s (invalid bytes count as one each).
size_t runeCount(std::string_view s) {
  size_t n = 0;
  // The step is the decoded size, so the loop relies on Decode reporting at least 1 for non-empty
  // input.
  for (size_t i = 0; i < s.size();) {
    i += utf8::Decode(s.substr(i)).size;
    ++n;
  }
  return n;
}

// Cuts after prec runes rather than bytes, so a multi-byte character stays whole: "éab" with prec
// 2 is cut after byte 3, giving "éa". A negative prec means no limit. The result is a view into s
// and must not outlive its storage.
std::string_view truncRunes(std::string_view s, int prec) {
  if (prec < 0) return s;
  size_t i = 0;
  for (int n = 0; n < prec && i < s.size(); ++n) i += utf8::Decode(s.substr(i)).size;
  return s.substr(0, i);
}

void padSpaces(std::string& out, size_t n) { out.append(n, ' '); }

// Shortest or fixed-precision decimal digits of |v|: digits (no leading zeros) and
// the decimal point position dp (value = 0.digits × 10^dp).
struct Decimal {
  std::string digits;
  int dp = 0;
};

// Uses to_chars without a precision, which yields the fewest digits that read back as the same
// value, then takes that text apart. 123456 becomes "1.23456e+05", so digits is "123456" and dp is
// 6. v must be finite, because the text of an infinity or NaN has no exponent to find.
Decimal shortestDigits(double v, int bitSize) {
  char buf[64];
  std::to_chars_result r;
  // Narrowing to float first matters: 0.1f held as a double would need many more digits to be told
  // from its neighbours, while as a float it is just 0.1.
  if (bitSize == 32)
    r = std::to_chars(buf, buf + sizeof buf, float(v), std::chars_format::scientific);
  else
    r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view s(buf, r.ptr - buf);
  Decimal d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') d.digits += s[i];
  int exp = 0;
  // from_chars accepts a minus sign but not a plus, so a '+' after the 'e' is stepped over.
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  // Zero is represented by empty digits; fmtE and fmtF write a '0' wherever a digit is lacking.
  if (d.digits == "0") {
    d.digits.clear();
    d.dp = 0;
  } else {
    d.dp = exp + 1;
  }
  return d;
}

// Digits rounded to n significant digits (n ≥ 1).
Decimal precisionDigits(double v, int n) {
  char buf[512];
  // Scientific notation has one digit before the point, so n significant digits need n - 1 after
  // it. 1234.5678 with n = 3 gives "1.23e+03": digits "123", dp 4.
  auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific, n - 1);
  std::string_view s(buf, r.ptr - buf);
  Decimal d;
  size_t e = s.find('e');
  for (size_t i = 0; i < e; ++i)
    if (s[i] >= '0' && s[i] <= '9') d.digits += s[i];
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  if (v == 0) {
    d.dp = 0;
  } else {
    d.dp = exp + 1;
  }
  return d;
}

// Writes d.ddde±dd. Positions past the stored digits are filled with '0', and digits beyond prec
// are dropped without rounding, so the caller must already have rounded to prec + 1 digits.
void fmtE(std::string& out, const Decimal& d, int prec, char fmt) {
  // prec < 0: all digits
  char first = d.digits.empty() ? '0' : d.digits[0];
  out += first;
  int nd = int(d.digits.size());
  int p = prec < 0 ? std::max(nd - 1, 0) : prec;
  if (p > 0) {
    out += '.';
    for (int i = 1; i <= p; ++i) out += i < nd ? d.digits[i] : '0';
  }
  out += fmt;
  // dp puts the point before the first digit, but here it stands after it, hence the exponent is
  // one less.
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  if (exp < 0) {
    out += '-';
    exp = -exp;
  } else {
    out += '+';
  }
  // The exponent has at least two digits: 5 becomes "05", while 100 is written as it is.
  if (exp < 10) {
    out += '0';
    out += char('0' + exp);
  } else {
    out += std::to_string(exp);
  }
}

// Writes plain notation. The first dp digits form the integer part, filled up with zeros when
// there are fewer: digits "1" with dp 7 gives 1000000. Like fmtE, it does not round.
void fmtF(std::string& out, const Decimal& d, int prec) {
  int nd = int(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  int p = prec;
  // A negative prec asks for exactly the fraction digits there are, and for no point when there
  // are none.
  if (p < 0) p = std::max(nd - d.dp, 0);
  if (p > 0) {
    out += '.';
    for (int i = 0; i < p; ++i) {
      // j is negative while the zeros between the point and the first digit are written. For
      // 0.0001, digits is "1" and dp is -3, so j runs from -3 to 0 and yields "0001".
      int j = d.dp + i;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
}

void appendRuneEscaped(std::string& out, uint32_t r, bool asciiOnly, char quote) {
  static const char* hex = "0123456789abcdef";
  // Tested before printability, since both characters are printable and would otherwise go out
  // bare. Only the quote in use is escaped, so a double quote inside '...' stays as it is.
  if (r == uint32_t(quote) || r == '\\') {
    out += '\\';
    out += char(r);
    return;
  }
  // asciiOnly matters only from 0x80 up; below that the printable range is the same in both modes.
  if (r < 0x80 ? (r >= 0x20 && r < 0x7f) : (!asciiOnly && utf8::IsPrint(r))) {
    utf8::Append(out, r);
    return;
  }
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
  }
  if (r < 0x20 || r == 0x7f) {
    out += "\\x";
    out += hex[r >> 4];
    out += hex[r & 15];
  } else if (r < 0x10000) {
    out += "\\u";
    for (int s = 12; s >= 0; s -= 4) out += hex[(r >> s) & 15];
  } else {
    out += "\\U";
    for (int s = 28; s >= 0; s -= 4) out += hex[(r >> s) & 15];
  }
}

std::string quoteWith(std::string_view s, char quote, bool asciiOnly) {
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::Decode(s.substr(i));
    // The size tells a broken byte from a genuine U+FFFD in the text, which takes three bytes in
    // UTF-8. The broken byte is written by its own value, such as \xff, so it is not lost.
    if (d.size == 1 && d.rune == utf8::RuneError) {
      out += "\\x";
      out += hex[uint8_t(s[i]) >> 4];
      out += hex[uint8_t(s[i]) & 15];
    } else {
      appendRuneEscaped(out, d.rune, asciiOnly, quote);
    }
    i += d.size;
  }
  out += quote;
  return out;
}

// A backquoted string has no escapes, so text qualifies only if every rune can stand there
// literally. Line feeds are refused along with the other controls; tab is the one exception. Str
// falls back to Quote or QuoteToASCII when this returns false.
bool canBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = utf8::Decode(s.substr(i));
    if (d.size == 1 && d.rune == utf8::RuneError) return false;
    if (d.rune == '`' || d.rune == 0xFEFF) return false;
    if (d.rune < 0x20 && d.rune != '\t') return false;
    if (d.rune == 0x7f) return false;
    i += d.size;
  }
  return true;
}

void hexBytes(std::string& out, const uint8_t* p, size_t n, const FmtSpec& sp, bool upper) {
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    // The space flag separates the bytes and also makes the sharp prefix repeat: de ad prints as
    // "0xdead" with '#', but as "0xde 0xad" with both flags.
    if (sp.space && i > 0) s += ' ';
    if (sp.sharp && (sp.space || i == 0)) s += upper ? "0X" : "0x";
    s += digits[p[i] >> 4];
    s += digits[p[i] & 15];
  }
  FmtSpec ns = sp;
  ns.zero = false;
  fmtimpl::Pad(out, s, ns);
}

}  // namespace

std::string Quote(std::string_view s) { return quoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return quoteWith(s, '"', true); }
void AppendTerminalSafe(std::string& out, std::string_view s, bool lineBreaksAsBlanks) {
  static const char hex[] = "0123456789abcdef";
  while (!s.empty()) {
    // the run of printable ASCII goes as it is
    size_t plain = 0;
    while (plain < s.size() && uint8_t(s[plain]) >= 0x20 && uint8_t(s[plain]) < 0x7f) plain++;
    out.append(s.substr(0, plain));
    s.remove_prefix(plain);
    if (s.empty()) break;
    const utf8::Rune r = utf8::Decode(s);
    // A CR becomes a blank only in lineBreaksAsBlanks mode; otherwise it falls through to the next
    // branch and shows as \x0d.
    if (r.rune == '\n' || r.rune == '\t' || (r.rune == '\r' && lineBreaksAsBlanks)) {
      out += lineBreaksAsBlanks ? ' ' : char(r.rune);
    } else if ((r.rune == utf8::RuneError && r.size == 1) || r.rune < 0x80) {
      // Both cases that lead here, an ASCII control and an undecodable byte, are a single byte
      // long, so s[0] is all there is to show.
      out += "\\x";
      out += hex[uint8_t(s[0]) >> 4];
      out += hex[uint8_t(s[0]) & 15];
    } else if (!utf8::IsPrint(r.rune) && r.rune != ' ') {
      out += "\\u{";
      // A code point has at most six hex digits, so eight characters are enough.
      char buf[8];
      auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r.rune, 16);
      out.append(buf, end);
      out += '}';
    } else {
      out.append(s.substr(0, r.size));
    }
    s.remove_prefix(r.size);
  }
}

std::string Itoa(int64_t v) { return std::to_string(v); }

// A negative prec asks for the shortest digits that read back as the same value, and only then
// does bitSize count. The sign is written first and removed from v, so the digit helpers see a
// non-negative number.
std::string FormatFloat(double v, char fmt, int prec, int bitSize) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string out;
  // signbit also catches -0.0, which compares equal to zero and would lose its minus with a v < 0
  // test.
  if (std::signbit(v)) {
    out += '-';
    v = -v;
  }
  const bool shortest = prec < 0;
  switch (fmt) {
    case 'e':
    case 'E': {
      Decimal d = shortest ? shortestDigits(v, bitSize) : precisionDigits(v, prec + 1);
      fmtE(out, d, prec, fmt);
      break;
    }
    case 'f':
    case 'F': {
      if (shortest) {
        fmtF(out, shortestDigits(v, bitSize), -1);
      } else {
        // The largest double has 309 digits before the point, so with the usual six decimals the
        // text fits here.
        char buf[512];
        // Rounding starts from the exact binary value, and a true tie goes to the even digit: 2.5
        // with prec 0 gives "2".
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, prec);
        if (r.ec == std::errc()) {
          out.append(buf, r.ptr);
        } else {
          std::string big(1200, '\0');
          auto r2 = std::to_chars(big.data(), big.data() + big.size(), v, std::chars_format::fixed, prec);
          out.append(big.data(), r2.ptr);
        }
      }
      break;
    }
    case 'g':
    case 'G':
    default: {
      Decimal d;
      int eprec = prec;
      if (shortest) {
        d = shortestDigits(v, bitSize);
        // Shortest form has no precision to compare with, so 6 is the limit: 123456 has exponent 5
        // and stays plain, 1234567 has exponent 6 and becomes 1.234567e+06.
        eprec = 6;
      } else {
        // precisionDigits needs at least one significant digit, so a precision of 0 counts as 1.
        if (prec == 0) prec = 1;
        d = precisionDigits(v, prec);
        while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
        // 100 with prec 3 has exponent 2, below the limit, and prints as "100"; with prec 2 it
        // prints as "1e+02".
        eprec = prec;
        if (eprec > int(d.digits.size()) && int(d.digits.size()) >= d.dp) eprec = int(d.digits.size());
      }
      // Empty digits come from shortestDigits for zero. dp 1 makes the exponent 0, so plain
      // notation is chosen and prints "0".
      if (d.digits.empty()) d.dp = 1;  // zero
      int exp = d.dp - 1;
      if (exp < -4 || exp >= eprec) {
        int p = shortest ? -1 : int(d.digits.size()) - 1;
        fmtE(out, d, p < 0 && !shortest ? 0 : p, fmt == 'G' ? 'E' : 'e');
      } else {
        int p = std::max(int(d.digits.size()) - d.dp, 0);
        fmtF(out, d, p);
      }
      break;
    }
  }
  return out;
}

namespace fmtimpl {

// Fills s up to the width, counted in runes, so "é" at width 5 gets four blanks. Longer text is
// never cut, a negative width means none was given, and minus takes precedence over zero.
void Pad(std::string& out, std::string_view s, const FmtSpec& sp) {
  if (sp.width < 0) {
    out += s;
    return;
  }
  size_t n = runeCount(s);
  if (n >= size_t(sp.width)) {
    out += s;
    return;
  }
  size_t fill = size_t(sp.width) - n;
  if (sp.minus) {
    out += s;
    padSpaces(out, fill);
  } else if (sp.zero) {
    // zero padding goes after a sign
    if (!s.empty() && (s[0] == '-' || s[0] == '+' || s[0] == ' ')) {
      // The sign moves ahead of the zeros: -42 at width 5 becomes "-0042", not "00-42".
      out += s[0];
      out.append(fill, '0');
      out += s.substr(1);
    } else {
      out.append(fill, '0');
      out += s;
    }
  } else {
    padSpaces(out, fill);
    out += s;
  }
}

// Reports an operand whose type does not know the verb, as in "%!d(string=x)". Width and flags are
// not applied.
void BadVerb(std::string& out, const FmtSpec& sp, const char* type, std::string_view valueText) {
  out += "%!";
  utf8::Append(out, uint8_t(sp.verb));
  out += '(';
  out += type;
  out += '=';
  out += valueText;
  out += ')';
}

void Nil(std::string& out, const FmtSpec& sp) {
  if (sp.verb == 'v') {
    Pad(out, "<nil>", sp);
  } else {
    out += "%!";
    out += sp.verb;
    out += "(<nil>)";
  }
}

// Takes magnitude and sign apart so that the smallest int64, whose magnitude does not fit in an
// int64, needs no special case. The type name is used only for the bad-verb report.
void Int(std::string& out, uint64_t mag, bool neg, const FmtSpec& sp, const char* type) {
  int base = 10;
  bool upper = false;
  switch (sp.verb) {
    case 'v':
    case 'd': base = 10; break;
    case 'b': base = 2; break;
    case 'o':
    case 'O': base = 8; break;
    case 'x': base = 16; break;
    case 'X': base = 16; upper = true; break;
    case 'c': {
      std::string s;
      utf8::Append(s, neg || mag > 0x10FFFF ? utf8::RuneError : uint32_t(mag));
      Pad(out, s, sp);
      return;
    }
    case 'q': {
      std::string s = "'";
      uint32_t r = neg || mag > 0x10FFFF ? utf8::RuneError : uint32_t(mag);
      appendRuneEscaped(s, r, sp.plus, '\'');
      s += '\'';
      Pad(out, s, sp);
      return;
    }
    case 'U': {
      char buf[32];
      snprintf(buf, sizeof buf, "U+%04llX", (unsigned long long)mag);
      std::string s = buf;
      // %#U adds the character itself when it can be shown, as in U+4E16 '世'.
      if (sp.sharp && mag <= 0x10FFFF && utf8::IsPrint(uint32_t(mag))) {
        s += " '";
        utf8::Append(s, uint32_t(mag));
        s += '\'';
      }
      Pad(out, s, sp);
      return;
    }
    default: {
      std::string v = neg ? "-" : "";
      v += std::to_string(mag);
      BadVerb(out, sp, type, v);
      return;
    }
  }
  const char* digits = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char buf[80];
  int i = sizeof buf;
  uint64_t m = mag;
  // The body runs at least once, so 0 yields one digit. Base 2 needs at most 64 characters of buf.
  do {
    buf[--i] = digits[m % base];
    m /= base;
  } while (m);
  std::string num(buf + i, buf + sizeof buf);
  // Precision is a minimum count of digits: 42 with %.5d gives "00042". Zero with precision 0
  // prints no digits at all.
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) num.clear();
    while (int(num.size()) < sp.prec) num.insert(num.begin(), '0');
  }
  // The octal prefix is left out when precision has already put a zero in front. The verb 'O'
  // overrides whatever was chosen and gets "0o" even without the sharp flag.
  std::string prefix;
  if (sp.sharp) {
    if (base == 16) prefix = upper ? "0X" : "0x";
    else if (base == 8 && (num.empty() || num[0] != '0')) prefix = "0";
    else if (base == 2) prefix = "0b";
  }
  if (sp.verb == 'O') prefix = "0o";
  std::string sign = neg ? "-" : sp.plus ? "+" : sp.space ? " " : "";
  std::string body = prefix + num;
  // The zeros must go between prefix and digits, which Pad cannot do because it knows only about
  // signs. 255 with %#08x has body "0xff", so fill is 4 and the result is "0x0000ff". An explicit
  // precision turns this off, and the width is then filled with blanks.
  if (sp.zero && !sp.minus && sp.prec < 0 && sp.width > 0) {
    int fill = sp.width - int(sign.size() + body.size());
    std::string s = sign + prefix + std::string(std::max(fill, 0), '0') + num;
    out += s;
    return;
  }
  FmtSpec ns = sp;
  ns.zero = false;
  Pad(out, sign + body, ns);
}

void Float(std::string& out, double v, int bits, const FmtSpec& sp, const char* type) {
  char verb = sp.verb;
  int prec = sp.prec;
  std::string s;
  switch (verb) {
    case 'v': s = FormatFloat(v, 'g', prec, bits); break;
    // Without a precision, 'e' and 'f' use six decimals, while 'v' and 'g' pass the negative value
    // on and get the shortest digits.
    case 'e': case 'E': s = FormatFloat(v, verb, prec < 0 ? 6 : prec, bits); break;
    case 'f': case 'F': s = FormatFloat(v, 'f', prec < 0 ? 6 : prec, bits); break;
    case 'g': case 'G': s = FormatFloat(v, verb, prec, bits); break;
    default: BadVerb(out, sp, type, FormatFloat(v, 'g', -1, bits)); return;
  }
  if (sp.sharpV && verb == 'v') {
    // %#v of a whole float keeps a decimal point
    if (s.find_first_of(".eIN") == std::string::npos) s += ".0";
  }
  bool special = std::isinf(v) || std::isnan(v);
  if (special) {
    // +Inf keeps its sign only with the plus flag; NaN never pads with zeros
    if (s == "+Inf" && !sp.plus) s = sp.space ? " Inf" : "+Inf";
    if (s == "NaN" && (sp.plus || sp.space)) s = (sp.plus ? "+" : " ") + s;
    FmtSpec ns = sp;
    ns.zero = false;
    // Go prints +Inf for %v; keep the sign as strconv does
    Pad(out, s, ns);
    return;
  }
  // The sign is read from the text, so -0.0 counts as signed and gets no plus or blank.
  if (s[0] != '-') {
    if (sp.plus) s = "+" + s;
    else if (sp.space) s = " " + s;
  }
  FmtSpec ns = sp;
  if (sp.minus) ns.zero = false;
  Pad(out, s, ns);
}

// Precision limits runes for text and quoted output but bytes for hex. It is applied before
// quoting, so the quotes are not counted and the closing one is never cut off.
void Str(std::string& out, std::string_view s, const FmtSpec& sp, const char* type) {
  switch (sp.verb) {
    case 'v':
      if (sp.sharpV) {
        Pad(out, Quote(s), sp);
        return;
      }
      [[fallthrough]];
    case 's': Pad(out, truncRunes(s, sp.prec), sp); return;
    case 'q': {
      std::string_view t = truncRunes(s, sp.prec);
      if (sp.sharp && canBackquote(t)) {
        std::string b = "`";
        b += t;
        b += '`';
        Pad(out, b, sp);
      } else {
        Pad(out, sp.plus ? QuoteToASCII(t) : Quote(t), sp);
      }
      return;
    }
    case 'x':
    case 'X': {
      // substr clamps the count, so a precision beyond the end takes the whole text.
      std::string_view t = sp.prec >= 0 ? s.substr(0, size_t(sp.prec)) : s;
      hexBytes(out, reinterpret_cast<const uint8_t*>(t.data()), t.size(), sp, sp.verb == 'X');
      return;
    }
    default: BadVerb(out, sp, type, s); return;
  }
}

void Bool(std::string& out, bool b, const FmtSpec& sp) {
  if (sp.verb == 'v' || sp.verb == 't') {
    Pad(out, b ? "true" : "false", sp);
  } else {
    BadVerb(out, sp, "bool", b ? "true" : "false");
  }
}

void Bytes(std::string& out, const uint8_t* p, size_t n, const FmtSpec& sp) {
  if (sp.verb == 'x' || sp.verb == 'X') {
    hexBytes(out, p, n, sp, sp.verb == 'X');
  } else {
    Str(out, std::string_view(reinterpret_cast<const char*>(p), n), sp, "[]uint8");
  }
}

}  // namespace fmtimpl

namespace {

// Reads decimal digits at i, moves i past them and tells whether there were any; n is 0 if not.
// Once n reaches 1000000 further digits are consumed but ignored, which keeps n below 10000000 and
// the int from overflowing.
bool parseNum(std::string_view f, size_t& i, int& n) {
  size_t start = i;
  n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (n < 1000000) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return i > start;
}

}  // namespace

void VAppendf(std::string& out, std::string_view f, std::span<const FmtArg> args) {
  size_t argi = 0;
  bool reordered = false;
  for (size_t i = 0; i < f.size();) {
    size_t pct = f.find('%', i);
    if (pct == std::string_view::npos) {
      out += f.substr(i);
      break;
    }
    out += f.substr(i, pct - i);
    i = pct + 1;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    FmtSpec sp;
    // flags
    for (; i < f.size(); ++i) {
      char c = f[i];
      // Minus cancels zero padding whichever flag comes first, since a later '0' is ignored once
      // minus is set.
      if (c == '-') { sp.minus = true; sp.zero = false; }
      else if (c == '+') sp.plus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == ' ') sp.space = true;
      else if (c == '0') sp.zero = !sp.minus;
      else break;
    }
    // width
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argi < args.size() && args[argi].isInt) {
        int64_t w = args[argi].intValue;
        // A negative width operand means left alignment: -4 followed by the value 7 prints "7" and
        // three blanks.
        if (w < 0) { sp.minus = true; sp.zero = false; w = -w; }
        sp.width = int(std::min<int64_t>(w, 1000000));
      } else {
        out += "%!(BADWIDTH)";
      }
      // The operand is used up even when it could not serve as a width, so the verb takes the one
      // after it.
      ++argi;
    } else {
      int n;
      if (parseNum(f, i, n)) sp.width = n;
    }
    // precision
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && args[argi].isInt && args[argi].intValue >= 0) {
          sp.prec = int(std::min<int64_t>(args[argi].intValue, 1000000));
        } else {
          out += "%!(BADPREC)";
        }
        ++argi;
      } else {
        // A point without digits means precision 0, not an absent one, so the result of parseNum
        // is not needed.
        int n = 0;
        parseNum(f, i, n);
        sp.prec = n;
      }
    }
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    // Decoding a whole rune steps over a multi-byte verb in one go and lets the MISSING report
    // repeat it intact.
    auto vr = utf8::Decode(f.substr(i));
    i += vr.size;
    if (vr.rune == '%') {
      out += '%';
      continue;
    }
    // The spec holds a single char, so a verb outside ASCII becomes '?', which the writers here
    // report as a bad verb.
    sp.verb = vr.rune < 0x80 ? char(vr.rune) : '?';
    if (sp.verb == 'v') {
      // With %v these flags select another style instead of a prefix or sign, so they move to
      // fields of their own; otherwise %#v of an octal-like or signed number would pick up the
      // numeric flags' effect.
      if (sp.sharp) { sp.sharp = false; sp.sharpV = true; }
      if (sp.plus) { sp.plus = false; sp.plusV = true; }
    }
    if (argi >= args.size()) {
      out += "%!";
      out += f.substr(i - vr.size, vr.size);
      out += "(MISSING)";
      continue;
    }
    const FmtArg& a = args[argi++];
    if (sp.verb == 'T') {
      // The type name is printed as text with verb 's', so width and precision apply to it as to a
      // string.
      FmtSpec ts = sp;
      ts.verb = 's';
      fmtimpl::Str(out, a.type(), ts, "string");
      continue;
    }
    // p points at the caller's value and fn casts it back to the type MakeArg saw, so the operands
    // must still be alive here.
    a.fn(out, a.p, sp);
  }
  if (!reordered && argi < args.size()) {
    // Left-over operands are listed with type and default formatting: "x" given an extra 3 yields
    // "x%!(EXTRA int32=3)".
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += args[k].type();
      out += '=';
      FmtSpec sp;
      args[k].fn(out, args[k].p, sp);
    }
    out += ')';
  }
}

std::string VSprintf(std::string_view f, std::span<const FmtArg> args) {
  std::string out;
  // Sixteen bytes per operand is only a starting size; the string grows when that is not enough.
  out.reserve(f.size() + 16 * args.size());
  VAppendf(out, f, args);
  return out;
}

std::string VSprint(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec sp;
  for (size_t k = 0; k < args.size(); ++k) {
    // A text on either side suppresses the blank, so "a", 1, 2, "b" joins to "a1 2b".
    if (k > 0 && !args[k].isString && !args[k - 1].isString) out += ' ';
    args[k].fn(out, args[k].p, sp);
  }
  return out;
}

std::string VSprintln(std::span<const FmtArg> args) {
  std::string out;
  FmtSpec sp;
  for (size_t k = 0; k < args.size(); ++k) {
    if (k > 0) out += ' ';
    args[k].fn(out, args[k].p, sp);
  }
  out += '\n';
  return out;
}

}  // namespace qm::base
