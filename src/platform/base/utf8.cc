/*
 * Converts between UTF-8 bytes and code points and tells which code points are printable. Decode
 * does the strict checking, and Valid simply steps through the text with it. Append is the reverse
 * and replaces what cannot be encoded.
 */
#include "base/utf8.h"

namespace qm::base::utf8 {

Rune Decode(std::string_view s) {
  if (s.empty()) return {RuneError, 0};
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  uint8_t c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < s.size() && (p[i] & 0xC0) == 0x80; };
  // Lead bytes C0 and C1 are left out because they could only start overlong forms of ASCII. For
  // example, C3 A9 gives 0x03 << 6 | 0x29 = 0xE9.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {RuneError, 1};
    return {uint32_t(c0 & 0x1F) << 6 | (p[1] & 0x3F), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {RuneError, 1};
    // A smaller second byte would encode a value below 0x800, which has a shorter form.
    if (c0 == 0xE0 && p[1] < 0xA0) return {RuneError, 1};
    if (c0 == 0xED && p[1] > 0x9F) return {RuneError, 1};  // surrogates
    return {uint32_t(c0 & 0x0F) << 12 | uint32_t(p[1] & 0x3F) << 6 | (p[2] & 0x3F), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {RuneError, 1};
    if (c0 == 0xF0 && p[1] < 0x90) return {RuneError, 1};
    // F4 90 and up would pass 0x10FFFF, the last code point.
    if (c0 == 0xF4 && p[1] > 0x8F) return {RuneError, 1};
    return {uint32_t(c0 & 0x07) << 18 | uint32_t(p[1] & 0x3F) << 12 | uint32_t(p[2] & 0x3F) << 6 | (p[3] & 0x3F), 4};
  }
  return {RuneError, 1};
}

void Append(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = RuneError;
  if (r < 0x80) {
    out += char(r);
  } else if (r < 0x800) {
    out += char(0xC0 | (r >> 6));
    out += char(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += char(0xE0 | (r >> 12));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  } else {
    out += char(0xF0 | (r >> 18));
    out += char(0x80 | ((r >> 12) & 0x3F));
    out += char(0x80 | ((r >> 6) & 0x3F));
    out += char(0x80 | (r & 0x3F));
  }
}

bool Valid(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto d = Decode(s.substr(i));
    // A genuine U+FFFD in the text decodes with size 3, so the size tells it from an invalid byte.
    if (d.rune == RuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

bool IsPrint(uint32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r < 0xA0) return false;  // C1 controls
  if (r == 0xA0 || r == 0xAD) return false;  // no-break space, soft hyphen
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces and format characters
  if (r >= 0x2028 && r <= 0x202F) return false;
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000 || r == 0xFEFF) return false;
  if (r >= 0xD800 && r <= 0xDFFF) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;  // private use
  if (r >= 0xFFF0 && r <= 0xFFFB) return false;
  // Matches the last two code points of a plane: 0x1FFFE & 0xFFFE is 0xFFFE.
  if ((r & 0xFFFE) == 0xFFFE) return false;  // noncharacters
  if (r >= 0xF0000) return false;
  if (r > 0x10FFFF) return false;
  return true;
}

}  // namespace qm::base::utf8
