// Test helper: a tiny BSON writer for building fixtures in tests. Not used by
// the agent itself, which only decodes.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <string_view>

namespace qm::bson::test {

// Builds BSON documents in memory by appending elements in call order. Typed methods encode a
// value and pass it to put, which adds the element's header; Bytes then frames the collected body
// with its length and closing zero. Nested builders are copied as they stand at the call, so fill
// them first. Nothing is validated, so duplicate names and malformed values are written as given.
class Builder {
 public:
  Builder& Double(std::string_view name, double v) { return put(0x01, name, raw(&v, 8)); }
  Builder& Str(std::string_view name, std::string_view s) { return put(0x02, name, lstr(s)); }
  Builder& Doc(std::string_view name, const Builder& b) { return put(0x03, name, b.Bytes()); }
  Builder& Arr(std::string_view name, const Builder& b) { return put(0x04, name, b.Bytes()); }
  Builder& Bin(std::string_view name, uint8_t subtype, std::string_view data) {
    // The length counts the data alone, not the subtype byte. For subtype 0x02 the caller supplies
    // the inner four-byte length within data.
    std::string v = i32(int32_t(data.size()));
    v += char(subtype);
    v += data;
    return put(0x05, name, v);
  }
  Builder& Undefined(std::string_view name) { return put(0x06, name, ""); }
  // The length isn't checked: anything but 12 bytes shifts where a reader finds the next element.
  Builder& Oid(std::string_view name, std::string_view twelve) { return put(0x07, name, std::string(twelve)); }
  Builder& Bool(std::string_view name, bool b) { return put(0x08, name, std::string(1, char(b))); }
  Builder& Date(std::string_view name, int64_t ms) { return put(0x09, name, raw(&ms, 8)); }
  Builder& Null(std::string_view name) { return put(0x0A, name, ""); }
  Builder& Regex(std::string_view name, std::string_view p, std::string_view o) {
    return put(0x0B, name, std::string(p) + '\0' + std::string(o) + '\0');
  }
  Builder& DBPointer(std::string_view name, std::string_view ns, std::string_view twelve) {
    return put(0x0C, name, lstr(ns) + std::string(twelve));
  }
  Builder& Code(std::string_view name, std::string_view c) { return put(0x0D, name, lstr(c)); }
  Builder& Symbol(std::string_view name, std::string_view s) { return put(0x0E, name, lstr(s)); }
  Builder& CodeScope(std::string_view name, std::string_view c, const Builder& scope) {
    std::string body = lstr(c) + scope.Bytes();
    // The total includes its own four bytes: empty code (5) and an empty scope (5) give 14, the
    // least the decoder accepts.
    return put(0x0F, name, i32(int32_t(body.size() + 4)) + body);
  }
  Builder& Int32(std::string_view name, int32_t v) { return put(0x10, name, raw(&v, 4)); }
  Builder& Timestamp(std::string_view name, uint64_t v) { return put(0x11, name, raw(&v, 8)); }
  Builder& Int64(std::string_view name, int64_t v) { return put(0x12, name, raw(&v, 8)); }
  // The low half goes first, as the decoder reads it.
  Builder& Decimal(std::string_view name, uint64_t lo, uint64_t hi) { return put(0x13, name, raw(&lo, 8) + raw(&hi, 8)); }
  Builder& MinKey(std::string_view name) { return put(0xFF, name, ""); }
  Builder& MaxKey(std::string_view name) { return put(0x7F, name, ""); }
  // Any element, with raw value bytes.
  Builder& put(uint8_t kind, std::string_view name, const std::string& value) {
    body_ += char(kind);
    body_ += name;
    body_ += '\0';
    body_ += value;
    return *this;
  }

  // The extra 5 is the length field plus the final zero, so an empty builder yields five bytes.
  std::string Bytes() const { return i32(int32_t(body_.size() + 5)) + body_ + '\0'; }

 private:
  // Copies host byte order, which matches BSON only on little-endian machines.
  static std::string raw(const void* p, size_t n) { return std::string(static_cast<const char*>(p), n); }
  static std::string i32(int32_t v) { return raw(&v, 4); }
  // The length counts the trailing zero but not itself: "ab" is stored with length 3.
  static std::string lstr(std::string_view s) { return i32(int32_t(s.size() + 1)) + std::string(s) + '\0'; }
  std::string body_;
};

inline Builder D() { return Builder(); }

}  // namespace qm::bson::test
