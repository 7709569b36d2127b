/*
 * Looks up and changes fields of decoded values and renders values as text for logs and errors.
 * Document lookups scan in stored order, while Map lookups and inserts use binary search and so
 * depend on elems being sorted by name. The text functions share one recursive pair: appendDefault
 * writes a single value and hands documents and maps to appendElems, which calls it back for each
 * field with the depth raised by one. A flag picks the plain or the detailed form, and dates
 * borrow their text from AppendJSON.
 */
#include "bson/value.h"

#include <algorithm>

#include "base/format.h"
#include "bson/bson.h"

namespace qm::bson {

const Value* Document::Find(std::string_view name) const {
  // A linear scan, since elements keep their wire order; of two equal names the earlier one is
  // found.
  for (const auto& e : elems)
    if (e.name == name) return &e.value;
  return nullptr;
}

const Value* Map::Find(std::string_view key) const {
  // lower_bound gives the first name not less than key, which is either the match or the place
  // where it would be, hence the second comparison. The result is wrong if elems was filled
  // without keeping it sorted.
  auto it = std::lower_bound(elems.begin(), elems.end(), key,
                             [](const Elem& e, std::string_view k) { return e.name < k; });
  if (it != elems.end() && it->name == key) return &it->value;
  return nullptr;
}

void Map::Set(std::string key, Value v) {
  auto it = std::lower_bound(elems.begin(), elems.end(), key,
                             [](const Elem& e, const std::string& k) { return e.name < k; });
  // Inserting at the lower bound keeps the names sorted and unique, as Find needs. Pointers
  // returned by an earlier Find may dangle after an insert, because the vector can move its
  // elements.
  if (it != elems.end() && it->name == key)
    it->value = std::move(v);
  else
    elems.insert(it, Elem{std::move(key), std::move(v)});
}

std::string ObjectId::Hex() const {
  static const char digits[] = "0123456789abcdef";
  std::string s(24, '0');
  for (size_t i = 0; i < 12; i++) {
    // Byte i fills characters 2i and 2i + 1, high digit first: 0x0a becomes "0a".
    s[2 * i] = digits[bytes[i] >> 4];
    s[2 * i + 1] = digits[bytes[i] & 15];
  }
  return s;
}

const Regex* Value::regex() const {
  // This kind is stored as a shared pointer, so the generic get would need the pointer type; the
  // accessor unwraps it and gives nullptr for a value of another kind. The Value keeps the
  // ownership.
  auto p = std::get_if<std::shared_ptr<const Regex>>(&v);
  return p ? p->get() : nullptr;
}
const DBPointer* Value::dbPointer() const {
  auto p = std::get_if<std::shared_ptr<const DBPointer>>(&v);
  return p ? p->get() : nullptr;
}
const Code* Value::code() const {
  auto p = std::get_if<std::shared_ptr<const Code>>(&v);
  return p ? p->get() : nullptr;
}

std::string TypeName(const Value& v) {
  switch (v.kind()) {
    case Kind::Null: return "<nil>";
    case Kind::Bool: return "bool";
    case Kind::Int32: return "int";
    case Kind::Int64: return "int64";
    case Kind::Double: return "float64";
    case Kind::String: return "string";
    case Kind::Symbol: return "bson.Symbol";
    case Kind::Document: return "bson.D";
    case Kind::Map: return "bson.M";
    case Kind::Array: return "[]interface {}";
    case Kind::Bytes: return "[]uint8";
    case Kind::Binary: return "bson.Binary";
    case Kind::ObjectId: return "bson.ObjectId";
    case Kind::DateTime: return "time.Time";
    case Kind::Regex: return "bson.RegEx";
    case Kind::DBPointer: return "bson.DBPointer";
    case Kind::Code: return "bson.JavaScript";
    case Kind::Timestamp: return "bson.MongoTimestamp";
    case Kind::Decimal128: return "bson.Decimal128";
    case Kind::Undefined: return "bson.Undefined";
    case Kind::MinKey: return "bson.MinKey";
    case Kind::MaxKey: return "bson.MaxKey";
  }
  // Reached when the index matches no kind, as with a variant left without a value by an
  // exception.
  return "?";
}

namespace {

void appendDefault(std::string& out, const Value& v, bool detailed, int depth);

void appendElems(std::string& out, const std::vector<Elem>& elems, bool detailed, int depth, bool isMap) {
  // A field a with the value 1 reads bson.D{bson.DocElem{Name:"a", Value:1}} or bson.M{"a":1} in
  // detail, and [{a 1}] or map[a:1] in the plain form. Names are quoted only in the detailed form.
  if (detailed) {
    out += isMap ? "bson.M{" : "bson.D{";
    for (size_t i = 0; i < elems.size(); i++) {
      if (i) out += ", ";
      if (isMap) {
        out += base::Quote(elems[i].name);
        out += ':';
      } else {
        out += "bson.DocElem{Name:";
        out += base::Quote(elems[i].name);
        out += ", Value:";
      }
      appendDefault(out, elems[i].value, true, depth + 1);
      if (!isMap) out += '}';
    }
    out += '}';
    return;
  }
  out += isMap ? "map[" : "[";
  for (size_t i = 0; i < elems.size(); i++) {
    if (i) out += ' ';
    if (isMap) {
      out += elems[i].name;
      out += ':';
      appendDefault(out, elems[i].value, false, depth + 1);
    } else {
      out += '{';
      out += elems[i].name;
      out += ' ';
      appendDefault(out, elems[i].value, false, depth + 1);
      out += '}';
    }
  }
  out += ']';
}

void appendDefault(std::string& out, const Value& v, bool detailed, int depth) {
  // Bounds the recursion for deeply nested values. Unlike the JSON writer, which fails at its
  // limit, this prints dots and goes on, so a log text is still produced.
  if (depth > MaxNesting * 2) {
    out += "...";
    return;
  }
  switch (v.kind()) {
    case Kind::Null: out += detailed ? "interface {}(nil)" : "<nil>"; return;
    case Kind::Bool: out += *v.get<bool>() ? "true" : "false"; return;
    case Kind::Int32: out += std::to_string(*v.get<int32_t>()); return;
    case Kind::Int64: out += std::to_string(*v.get<int64_t>()); return;
    case Kind::Double: out += base::FormatFloat(*v.get<double>(), 'g', -1, 64); return;
    case Kind::String:
      out += detailed ? base::Quote(*v.str()) : *v.str();
      return;
    case Kind::Symbol:
      out += detailed ? "bson.Symbol(" + base::Quote(v.get<Symbol>()->text) + ")" : v.get<Symbol>()->text;
      return;
    case Kind::Document: appendElems(out, v.doc()->elems, detailed, depth, false); return;
    case Kind::Map: appendElems(out, v.get<Map>()->elems, detailed, depth, true); return;
    case Kind::Array: {
      const auto& a = *v.get<Array>();
      out += detailed ? "[]interface {}{" : "[";
      for (size_t i = 0; i < a.size(); i++) {
        if (i) out += detailed ? ", " : " ";
        appendDefault(out, a[i], detailed, depth + 1);
      }
      out += detailed ? "}" : "]";
      return;
    }
    case Kind::Bytes: {
      const auto& d = v.get<Bytes>()->data;
      out += detailed ? "[]byte{" : "[";
      for (size_t i = 0; i < d.size(); i++) {
        if (i) out += detailed ? ", " : " ";
        // The cast matters because char may be signed: byte 0xff would otherwise print as -1. The
        // bytes 1 and 255 read [1 255], or []byte{0x1, 0xff} in detail.
        out += detailed ? base::Sprintf("0x%x", uint8_t(d[i])) : std::to_string(uint8_t(d[i]));
      }
      out += detailed ? "}" : "]";
      return;
    }
    case Kind::Binary: {
      const auto* b = v.get<Binary>();
      out += base::Sprintf("bson.Binary{Kind:0x%x, Data:%q}", b->subtype, b->data);
      return;
    }
    case Kind::ObjectId: out += "ObjectIdHex(\"" + v.get<ObjectId>()->Hex() + "\")"; return;
    case Kind::DateTime: {
      // The result needs no check: a date at depth 0 takes neither of the failing paths of the
      // JSON writer.
      std::string j;
      AppendJSON(j, v);
      out += j;
      return;
    }
    case Kind::Regex:
      out += base::Sprintf("bson.RegEx{Pattern:%q, Options:%q}", v.regex()->pattern, v.regex()->options);
      return;
    case Kind::DBPointer:
      out += base::Sprintf("bson.DBPointer{Namespace:%q, Id:ObjectIdHex(\"%s\")}", v.dbPointer()->ns,
                           v.dbPointer()->id.Hex());
      return;
    case Kind::Code:
      // Only the code is printed; a scope does not show in this text.
      out += base::Sprintf("bson.JavaScript{Code:%q}", v.code()->code);
      return;
    case Kind::Timestamp: out += std::to_string(v.get<Timestamp>()->value); return;
    case Kind::Decimal128: out += "{}"; return;
    case Kind::Undefined: out += "bson.Undefined"; return;
    case Kind::MinKey: out += "bson.MinKey"; return;
    case Kind::MaxKey: out += "bson.MaxKey"; return;
  }
}

}  // namespace

std::string Value::String() const {
  std::string s;
  appendDefault(s, *this, false, 0);
  return s;
}
std::string Value::GoString() const {
  std::string s;
  appendDefault(s, *this, true, 0);
  return s;
}
std::string Document::String() const {
  std::string s;
  appendElems(s, elems, false, 0, false);
  return s;
}
std::string Document::GoString() const {
  std::string s;
  appendElems(s, elems, true, 0, false);
  return s;
}

}  // namespace qm::bson
