// BSON 1.1 decoding and extended-JSON text.
//
// Every decoder here takes hostile bytes: it checks every length against the
// bytes actually present before it allocates or reads, never throws, and
// returns an error for anything that is not well-formed BSON.
#pragma once

#include "base/json.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bson/value.h"

namespace qm::bson {

// Documents nested deeper than this are refused (keeps every recursive walk
// over decoded values, and the stack, bounded).
inline constexpr int MaxNesting = 200;

// The declared length of the document at the start of data: ok when at least
// 4 bytes are present, the length is above 3 and does not exceed data.size().
struct DeclaredLen {
  int32_t len = 0;
  bool ok = false;
};
DeclaredLen DeclaredLength(std::string_view data);

// Decodes the document at the start of data into an ordered document. Only
// the first `declared length` bytes are read; bytes after them are ignored.
// On success *consumed (when given) is the declared length.
base::Error DecodeDocument(std::string_view data, Document& out, size_t* consumed = nullptr);

// Whether DecodeDocument would accept the document at the start of data,
// without building it; on success *consumed (when given) is its declared length.
bool CheckDocument(std::string_view data, size_t* consumed = nullptr);

// One top-level element, not decoded. The views point into the bytes given to
// DecodeRaw, which must outlive them.
struct RawElement {
  static constexpr uint32_t NoOutline = UINT32_MAX;

  std::string_view name;
  uint8_t kind = 0;
  std::string_view data;
  // For an embedded document or array checked by CheckDocumentRaw with an
  // outline buffer: where that buffer holds the element's AppendOutline
  // (outlineLen is NoOutline when it does not).
  uint32_t outlineAt = 0;
  uint32_t outlineLen = NoOutline;
};

// Splits the document at the start of data into raw elements. Element
// boundaries are checked; the values themselves are decoded only on demand.
base::Error DecodeRaw(std::string_view data, std::vector<RawElement>& out);

// Where the value of a top-level element lies; kind 0 when there is none.
struct FoundValue {
  const char* data = nullptr;
  uint32_t size = 0;
  uint8_t kind = 0;
  std::string_view bytes() const { return {data, size}; }
};
// DecodeRaw without the list: the same checks, and for each names[i] the
// value of the last top-level element of that name in found[i] (a name given
// twice gets it twice). elements is
// the number of top-level elements, consumed the declared length. On error
// every found[i] is empty.
base::Error FindLastRaw(std::string_view data, std::span<const std::string_view> names, FoundValue* found,
                        size_t& elements, size_t& consumed);

// CheckDocument and DecodeRaw in one pass: whether DecodeDocument would
// accept the document at the start of data, and if so its declared length in
// consumed and its top-level elements in out (empty when refused).
bool CheckDocumentRaw(std::string_view data, size_t& consumed, std::vector<RawElement>& out);
// The same, and while checking it appends to *outlines the AppendOutline of
// each top-level embedded document or array, recording where in its
// elements' outlineAt/outlineLen. Once *outlines would pass outlineLimit
// bytes nothing more is appended and the elements left get NoOutline. A
// top-level one whose name noOutline accepts is checked all the same but gets
// no outline (NoOutline): for elements whose shape the caller never uses.
bool CheckDocumentRaw(std::string_view data, size_t& consumed, std::vector<RawElement>& out, std::string* outlines,
                      size_t outlineLimit, bool (*noOutline)(std::string_view name) = nullptr);

// Appends the outline of the document at the start of data: per element, at
// every depth, its kind byte, its name and a 0 byte; the outline of an
// embedded document or array follows its element and ends with a 0 byte (no
// element has kind 0). False, with out partly written, when CheckDocument
// would refuse the document or out grows past limit bytes.
bool AppendOutline(std::string_view data, std::string& out, size_t limit);

// Decodes one value of the given element type; embedded documents (and the
// scope of code) become Maps.
base::Error DecodeValue(uint8_t kind, std::string_view data, Value& out);
inline base::Error DecodeValue(const RawElement& e, Value& out) { return DecodeValue(e.kind, e.data, out); }

// Extended JSON of a value: the text ends with one newline. Fails only for a
// NaN or an infinite double anywhere in the value.
std::pair<std::string, base::Error> MarshalJSON(const Value& v);
std::pair<std::string, base::Error> MarshalJSON(const Document& d);
// Appends the JSON of v (no newline); false on NaN/infinity.
bool AppendJSON(std::string& out, const Value& v);
bool AppendJSON(std::string& out, const Document& d);
// Quoted JSON text with HTML-safe escapes.
using base::AppendJSONString;

}  // namespace qm::bson
