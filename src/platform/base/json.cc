/*
 * Writes the JSON literal in one pass, copying plain text in whole runs: bytes from start up to i
 * are accepted but not yet appended, so each escape first flushes that run, then moves start past
 * the input it replaced.
 */
#include "base/json.h"

#include <cstdint>

#include "base/utf8.h"

namespace qm::base {

void AppendJSONString(std::string& out, std::string_view s, bool escapeHTML) {
  static const char hexDigits[] = "0123456789abcdef";
  out += '"';
  size_t i = 0, start = 0;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  while (i < s.size()) {
    uint8_t c = p[i];
    if (c < 0x80) {
      if (c >= 0x20 && c != '"' && c != '\\' && !(escapeHTML && (c == '<' || c == '>' || c == '&'))) {
        i++;
        continue;
      }
      out.append(s.data() + start, i - start);
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        default:
          out += "\\u00";
          out += hexDigits[c >> 4];
          out += hexDigits[c & 15];
      }
      i++;
      start = i;
      continue;
    }
    auto r = utf8::Decode(s.substr(i));
    // The size test matters: a genuine U+FFFD takes three bytes in UTF-8 and is copied unchanged.
    if (r.rune == utf8::RuneError && r.size == 1) {
      out.append(s.data() + start, i - start);
      out += "\\ufffd";
      i++;
      start = i;
      continue;
    }
    if (r.rune == 0x2028 || r.rune == 0x2029) {
      out.append(s.data() + start, i - start);
      out += r.rune == 0x2028 ? "\\u2028" : "\\u2029";
      i += r.size;
      start = i;
      continue;
    }
    i += r.size;
  }
  out.append(s.data() + start, s.size() - start);
  out += '"';
}

}  // namespace qm::base
