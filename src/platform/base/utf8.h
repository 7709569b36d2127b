// UTF-8 decoding and encoding with Go's rules (invalid bytes decode as
// U+FFFD of width 1).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::base::utf8 {

inline constexpr uint32_t RuneError = 0xFFFD;

struct Rune {
  uint32_t rune;
  size_t size;  // bytes consumed, 0 only for empty input
};

// Decodes the first rune of s.
Rune Decode(std::string_view s);
// Appends the UTF-8 encoding of r (invalid runes as U+FFFD).
void Append(std::string& out, uint32_t r);
bool Valid(std::string_view s);
// Whether Go's unicode.IsPrint would hold (close approximation outside ASCII).
bool IsPrint(uint32_t r);

}  // namespace qm::base::utf8
