// ASCII text helpers shared by every package. Whitespace is the set of C's
// isspace in the "C" locale: space, \t, \n, \v, \f and \r; case folding maps
// A-Z only, whatever the locale and whatever the bytes above 0x7f.
#pragma once

#include <string>
#include <string_view>

namespace qm::base {

constexpr bool IsSpace(char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

constexpr char LowerChar(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

// s without its leading and trailing whitespace.
constexpr std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// s with A-Z folded to a-z.
inline std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = LowerChar(c);
  return out;
}

// Whether a and b are equal once A-Z are folded.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (LowerChar(a[i]) != LowerChar(b[i])) return false;
  return true;
}

}  // namespace qm::base
