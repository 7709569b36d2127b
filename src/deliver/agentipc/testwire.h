// Builders of hand-made record streams for tests: the layout of Go's
// encoding/gob (codec_test checks them against bytes Go wrote).
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>

#include "agentipc/wire.h"

namespace qm::agentipc::testwire {

inline std::string hex(std::string_view s) {
  static const char* d = "0123456789abcdef";
  std::string out;
  // Reading each byte as unsigned keeps the table index within 0 to 15: byte 0xfe gives d[15] and
  // d[14], "fe".
  for (unsigned char c : s) out += {d[c >> 4], d[c & 15]};
  return out;
}

inline std::string unhex(std::string_view h) {
  std::string out;
  // The bound i + 1 leaves out an odd last digit instead of reading past the end.
  for (size_t i = 0; i + 1 < h.size(); i += 2) out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// defineStruct and madValue are checked against Go's own messages in
// codec_test, so malformed variants differ from real streams only where a
// case says.
inline std::string U(uint64_t x) {
  std::string s;
  wire::AppendUint(s, x);
  return s;
}
inline std::string I(int64_t x) {
  std::string s;
  wire::AppendInt(s, x);
  return s;
}
inline std::string S(std::string_view v) {
  std::string s;
  wire::AppendBytes(s, v);
  return s;
}
inline std::string frame(std::string_view body) {
  std::string s;
  wire::AppendMessage(s, body);
  return s;
}
inline std::string cat(std::initializer_list<std::string> parts) {
  std::string s;
  for (const auto& p : parts) s += p;
  return s;
}
// The first "\x01" opens the enclosing definition's first field, the second the name inside it.
// Zero bytes are built by count because a "\0" literal would convert to an empty string.
inline std::string common(std::string_view name, int64_t id) { return cat({"\x01", "\x01", S(name), "\x01", I(id), std::string(1, '\0')}); }
inline std::string defineStruct(int64_t id, std::string_view name, std::initializer_list<std::pair<std::string, int64_t>> fields) {
  // A negative number marks a definition: I(-65) encodes 129, bytes ff 81. The "\x03" selects the
  // struct variant; arrays, slices and maps use 1, 2 and 4.
  std::string b = cat({I(-id), "\x03", common(name, id), "\x01", U(fields.size())});
  for (const auto& [n, t] : fields) b += cat({"\x01", S(n), "\x01", I(t), std::string(1, '\0')});
  // Two terminators are needed, one for the struct description and one for the definition around
  // it.
  b += std::string(2, '\0');
  return frame(b);
}
inline std::string defineSlice(int64_t id, int64_t elem) {
  return frame(cat({I(-id), "\x02", common("[]x", id), "\x01", I(elem), std::string(2, '\0')}));
}
inline std::string defineMap(int64_t id, int64_t key, int64_t elem) {
  return frame(cat({I(-id), "\x04", common("map[x]y", id), "\x01", I(key), "\x01", I(elem), std::string(2, '\0')}));
}
inline std::string defineArray(int64_t id, int64_t elem, int64_t len) {
  return frame(cat({I(-id), "\x01", common("[2]x", id), "\x01", I(elem), "\x01", I(len), std::string(2, '\0')}));
}
inline const std::string kMadDef = defineStruct(65, "MetricAgentData", {{"Type", 3}, {"Name", 6}, {"Value", 6}});
inline std::string madValue(uint64_t type, std::string_view name, std::string_view value) {
  // All three fields are written with step 1, even zero or empty ones, which Go's encoder would
  // omit while widening the next step.
  return frame(cat({I(65), "\x01", U(type), "\x01", S(name), "\x01", S(value), std::string(1, '\0')}));
}


}  // namespace qm::agentipc::testwire
