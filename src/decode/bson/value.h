// Decoded BSON values.
//
// A `Value` is one dynamic value of any BSON element type. Documents decoded
// in order are `Document`s (elements in wire order, duplicates kept); when a
// single value is decoded on its own, embedded documents become `Map`s (keys
// sorted, the later of two equal names wins).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace qm::bson {

struct Value;
struct Elem;

// An ordered document: elements in wire order, duplicates kept.
struct Document {
  std::vector<Elem> elems;

  bool empty() const;
  size_t size() const;
  // The first element with this exact name, or nullptr.
  const Value* Find(std::string_view name) const;
  std::string String() const;
  std::string GoString() const;
  static const char* goTypeName() { return "bson.D"; }
};

// A hash map from text to value; kept sorted by key with unique keys.
struct Map {
  std::vector<Elem> elems;

  bool empty() const;
  const Value* Find(std::string_view key) const;
  // Inserts or replaces (the later value wins).
  void Set(std::string key, Value v);
};

using Array = std::vector<Value>;

// Binary data of a subtype other than 0x00 and 0x02 (those decode to Bytes).
struct Binary {
  uint8_t subtype = 0;
  std::string data;
};

// Binary data of subtype 0x00 or 0x02.
struct Bytes {
  std::string data;
};

struct ObjectId {
  std::array<uint8_t, 12> bytes{};
  std::string Hex() const;
};

// UTC datetime: milliseconds since the Unix epoch. The value
// ZeroTimeMillis is the zero time (0001-01-01T00:00:00Z).
struct DateTime {
  int64_t millis = 0;
};
inline constexpr int64_t ZeroTimeMillis = -62135596800000LL;

struct Regex {
  std::string pattern;
  std::string options;
};

struct DBPointer {
  std::string ns;
  ObjectId id;
};

struct Code {
  std::string code;
  std::optional<Map> scope;  // absent for plain JavaScript code
};

struct Symbol {
  std::string text;
};

// 64-bit timestamp: high 32 bits seconds, low 32 bits increment.
struct Timestamp {
  uint64_t value = 0;
};

struct Decimal128 {
  uint64_t high = 0;
  uint64_t low = 0;
};

struct Undefined {};
struct MinKey {};
struct MaxKey {};
struct Null {};

// The kinds a Value can hold, in the order of the variant.
enum class Kind : uint8_t {
  Null,
  Bool,
  Int32,  // the native integer
  Int64,
  Double,
  String,
  Symbol,
  Document,
  Map,
  Array,
  Bytes,
  Binary,
  ObjectId,
  DateTime,
  Regex,
  DBPointer,
  Code,
  Timestamp,
  Decimal128,
  Undefined,
  MinKey,
  MaxKey,
};

struct Value {
  // Rarely seen kinds are kept behind a shared pointer so that a Value stays small.
  using Storage = std::variant<Null, bool, int32_t, int64_t, double, std::string, Symbol, Document, Map, Array,
                               Bytes, Binary, ObjectId, DateTime, std::shared_ptr<const Regex>,
                               std::shared_ptr<const DBPointer>, std::shared_ptr<const Code>, Timestamp,
                               Decimal128, Undefined, MinKey, MaxKey>;
  Storage v;

  Value() = default;
  template <class T, class = std::enable_if_t<std::is_constructible_v<Storage, T&&> &&
                                              !std::is_same_v<std::remove_cvref_t<T>, Value>>>
  Value(T&& x) : v(std::forward<T>(x)) {}  // NOLINT: implicit on purpose
  Value(const char* s);  // NOLINT: implicit on purpose
  Value(Regex r);        // NOLINT
  Value(DBPointer p);    // NOLINT
  Value(Code c);         // NOLINT

  Kind kind() const { return Kind(v.index()); }
  template <class T>
  const T* get() const {
    return std::get_if<T>(&v);
  }
  template <class T>
  T* get() {
    return std::get_if<T>(&v);
  }
  const std::string* str() const { return std::get_if<std::string>(&v); }
  const Document* doc() const { return std::get_if<Document>(&v); }
  const Regex* regex() const;
  const DBPointer* dbPointer() const;
  const Code* code() const;

  // Go-like default text (%v) and detailed text (%#v).
  std::string String() const;
  std::string GoString() const;
};

struct Elem {
  std::string name;
  Value value;
};

// Defined here, where Elem is complete (the variant needs every alternative's
// destructor).
inline Value::Value(const char* s) : v(std::string(s)) {}
inline Value::Value(Regex r) : v(std::make_shared<const Regex>(std::move(r))) {}
inline Value::Value(DBPointer p) : v(std::make_shared<const DBPointer>(std::move(p))) {}
inline Value::Value(Code c) : v(std::make_shared<const Code>(std::move(c))) {}

inline bool Document::empty() const { return elems.empty(); }
inline size_t Document::size() const { return elems.size(); }
inline bool Map::empty() const { return elems.empty(); }

// The type name of a decoded value, as %T prints it in log and error texts:
// "float64", "string", "bson.D", "int", "int64", "bool", "<nil>", ...
std::string TypeName(const Value& v);

}  // namespace qm::bson
