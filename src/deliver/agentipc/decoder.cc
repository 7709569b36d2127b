/*
 * Turns a gob byte stream into MetricAgentData records. Next reads one length-framed message at a
 * time into a reused buffer and passes it to Message, where a negative type id stores a type
 * definition and any other id decodes a value. Definitions last as long as the decoder and a value
 * can use only ids already stored, so a decoder belongs to one stream. For a value, plan matches
 * the sender's fields by name, and the rest are skipped by walking their types. Format faults
 * carry the kind MalformedStream; a source's own error or an early end does not.
 */
#include "agentipc/decoder.h"

#include <climits>
#include <functional>

#include "agentipc/wire.h"
#include "base/format.h"

namespace qm::agentipc {
namespace {

using wire::Reader;

base::Error malformed(const std::string& msg) { return base::Error(msg, MalformedStream); }
template <class... A>
base::Error malformedf(std::string_view fmt, const A&... a) {
  return malformed(base::Sprintf(fmt, a...));
}
base::Error fail(const Reader& r) { return malformed(std::string("gob: ") + r.err()); }

// Walks the fields of one struct value whose fields are numbered 0..maxField:
// each an increase of the field number, then the field; ended by 0.
template <class F>
void structFields(Reader& r, size_t maxField, F&& onField) {
  int64_t last = -1;
  for (;;) {
    uint64_t d = r.Uint();
    if (!r.ok() || d == 0) return;
    // Comparing with the distance left, not with last + d, avoids overflow for a huge d. With
    // maxField 2 and last -1 the largest step is 3, so 4 is refused; once last is maxField, any
    // further step is.
    if (d > uint64_t(int64_t(maxField) - last)) return r.Fail("field number out of range");
    last += int64_t(d);
    onField(size_t(last));
    if (!r.ok()) return;
  }
}

// The view does not own its bytes, so define copies the name into the Field before the buffer is
// used for the next message.
std::string_view name(Reader& r) {
  std::string_view s = r.Bytes();
  if (s.size() > MaxNameLength) r.Fail("name too long");
  return s;
}

// CommonType{Name string; Id int}: only checked, the numbers in the message
// framing are the ones that count.
void commonType(Reader& r) {
  structFields(r, 1, [&](size_t f) {
    if (f == 0) name(r);
    else r.Int();
  });
}

bool isBasic(int64_t id) { return id >= wire::TypeBool && id <= wire::TypeInterface; }

}  // namespace

base::Error ReadMessage(Source& src, std::string& msg) {
  // The length: one byte below 128, else the negated count of bytes that follow.
  auto readFull = [&](char* p, size_t n, bool start) -> base::Error {
    size_t got = 0;
    while (got < n) {
      auto [k, err] = src.Read(p + got, n - got);
      if (err) return err;
      // Only an end before the first byte of a message is clean. The calls for the length bytes
      // and the body pass start as false, so an end there is always "unexpected EOF".
      if (k == 0) return base::Error(start && got == 0 ? "EOF" : "unexpected EOF");
      got += k;
      start = false;
    }
    return {};
  };
  char first;
  if (base::Error e = readFull(&first, 1, true)) return e;
  uint64_t len = (unsigned char)first;
  if (len >= 0x80) {
    // The byte read as a signed number is minus the count: ff gives 1, fc gives 4, and 80 gives
    // 128, which is refused. The bytes then follow with the highest first, so ff 80 is a length of
    // 128.
    int n = -int(int8_t(first));
    if (n > 8) return malformed("gob: message length longer than 8 bytes");
    char b[8];
    if (base::Error e = readFull(b, size_t(n), false)) return e;
    len = 0;
    for (int k = 0; k < n; ++k) len = (len << 8) | (unsigned char)b[k];
  }
  // Checked before the resize, so a length that is merely claimed cannot cause a large allocation.
  if (len > MaxMessageSize)
    return malformedf("gob: message of %d bytes exceeds the limit of %d", len, MaxMessageSize);
  if (len == 0) return malformed("gob: empty message");
  msg.resize(size_t(len));
  return readFull(msg.data(), msg.size(), false);
}

std::pair<RecordDecoder::Kind, base::Error> RecordDecoder::Message(std::string_view msg, MetricAgentData& out) {
  Reader r(msg);
  int64_t id = r.Int();
  if (!r.ok()) return {Kind::Value, fail(r)};
  std::string_view body = msg.substr(msg.size() - r.Left());
  if (id < 0) {
    // The smallest int64_t has no positive counterpart, so -id below would overflow.
    if (id == INT64_MIN) return {Kind::Definition, malformed("gob: bad type definition id")};
    return {Kind::Definition, define(-id, body)};
  }
  return {Kind::Value, value(id, body, out)};
}

base::Error RecordDecoder::Next(Source& src, MetricAgentData& out) {
  for (;;) {
    if (base::Error e = ReadMessage(src, buf_)) return e;
    auto [kind, err] = Message(buf_, out);
    if (err) return err;
    if (kind == Kind::Value) return {};
  }
}

base::Error RecordDecoder::define(int64_t id, std::string_view body) {
  if (id < wire::FirstUserType) return malformedf("gob: type definition id %d below %d", id, wire::FirstUserType);
  // Plans are cached by id and other types refer to ids, so an id must keep its first meaning for
  // the whole stream.
  if (types_.count(id)) return malformedf("gob: duplicate type definition %d", id);
  if (types_.size() >= MaxTypeDefinitions) return malformed("gob: too many type definitions");
  Reader r(body);
  Type t;
  int kinds = 0;
  // wireType{ArrayT, SliceT, StructT, MapT, GobEncoderT, BinaryMarshalerT, TextMarshalerT}
  structFields(r, 6, [&](size_t f) {
    // Counts the kinds present, since a second one would overwrite parts of t. The check after the
    // walk refuses none as well as two.
    ++kinds;
    switch (f) {
      case 0:  // arrayType{CommonType; Elem; Len}
        t.kind = TypeKind::Array;
        structFields(r, 2, [&](size_t g) {
          if (g == 0) commonType(r);
          else if (g == 1) t.elem = r.Int();
          else t.len = r.Int();
        });
        break;
      case 1:  // sliceType{CommonType; Elem}
        t.kind = TypeKind::Slice;
        structFields(r, 1, [&](size_t g) {
          if (g == 0) commonType(r);
          else t.elem = r.Int();
        });
        break;
      case 2:  // structType{CommonType; Field []fieldType{Name; Id}}
        t.kind = TypeKind::Struct;
        structFields(r, 1, [&](size_t g) {
          if (g == 0) return commonType(r);
          size_t n = r.Count(1);
          if (n > MaxStructFields) return r.Fail("too many struct fields");
          t.fields.clear();
          t.fields.reserve(n);
          for (size_t k = 0; k < n && r.ok(); ++k) {
            Field fd;
            structFields(r, 1, [&](size_t h) {
              if (h == 0) fd.name = std::string(name(r));
              else fd.id = r.Int();
            });
            t.fields.push_back(std::move(fd));
          }
        });
        break;
      case 3:  // mapType{CommonType; Key; Elem}
        t.kind = TypeKind::Map;
        structFields(r, 2, [&](size_t g) {
          if (g == 0) commonType(r);
          else if (g == 1) t.key = r.Int();
          else t.elem = r.Int();
        });
        break;
      // Covers fields 4 to 6. Values of these types travel as one byte string, so skip needs no
      // more detail than the kind.
      default:  // a type with its own byte encoding: gobEncoderType{CommonType}
        t.kind = TypeKind::External;
        structFields(r, 0, [&](size_t) { commonType(r); });
        break;
    }
  });
  if (!r.ok()) return fail(r);
  if (r.Left() != 0) return malformed("gob: extra data after a type definition");
  if (kinds != 1) return malformedf("gob: type definition %d describes %d kinds", id, kinds);
  // A negative length would turn into a huge count when skip converts it to unsigned.
  if (t.kind == TypeKind::Array && (t.len < 0 || t.len > int64_t(MaxMessageSize)))
    return malformedf("gob: bad array length %d", t.len);
  // Stored only after the whole body has passed. Element and field ids are not looked up here,
  // because a type may refer to itself, such as a slice 66 of 66, or to one defined later; skip
  // checks them when a value needs them.
  types_.emplace(id, std::move(t));
  return {};
}

// The result points into plans_; value finishes with it before another plan can be added.
base::Error RecordDecoder::plan(int64_t id, const Type& t, const Plan** out) {
  auto it = plans_.find(id);
  if (it != plans_.end()) {
    *out = &it->second;
    return {};
  }
  Plan p;
  bool matched = false;
  for (const Field& f : t.fields) {
    Target tg = Target::Ignore;
    int64_t want = 0;
    if (f.name == "Type") tg = Target::Type, want = wire::TypeUint;
    else if (f.name == "Name") tg = Target::Name, want = wire::TypeString;
    else if (f.name == "Value") tg = Target::Value, want = wire::TypeString;
    if (tg != Target::Ignore) {
      if (f.id != want) return malformedf("gob: wrong type (%d) for received field MetricAgentData.%s", f.id, f.name);
      matched = true;
    }
    // Ignored fields get an entry too, so that targets[f] in value lines up with field f of the
    // type.
    p.targets.push_back(tg);
  }
  // A struct with no fields at all is let through and gives a record of defaults.
  if (!matched && !t.fields.empty())
    return malformed("gob: type mismatch: no fields matched compiling decoder for MetricAgentData");
  *out = &plans_.emplace(id, std::move(p)).first->second;
  return {};
}

base::Error RecordDecoder::value(int64_t id, std::string_view body, MetricAgentData& out) {
  auto it = types_.find(id);
  if (it == types_.end()) {
    if (isBasic(id)) return malformedf("gob: type mismatch: expected a record, received type %d", id);
    return malformedf("gob: undefined type id %d", id);
  }
  const Type& t = it->second;
  if (t.kind != TypeKind::Struct) return malformedf("gob: type mismatch: expected a record, received type %d", id);
  const Plan* p = nullptr;
  if (base::Error e = plan(id, t, &p)) return e;

  Reader r(body);
  // Keeps the message that names the id, as the text given to r.Fail does not; it replaces the
  // reader's error at the end.
  std::string undefined;
  // Skips one value; depth counts the nesting below the record. Every element
  // takes at least one byte, so counts checked against the bytes left bound
  // the work.
  std::function<void(int64_t, int)> skip = [&](int64_t tid, int depth) {
    // The sender controls the depth: a slice of itself needs one byte per level, so a message of
    // 1048576 bytes could otherwise recurse about a million times and exhaust the stack.
    if (depth > MaxNesting) return r.Fail("nesting too deep");
    switch (tid) {
      case wire::TypeBool:
      case wire::TypeInt:
      case wire::TypeUint:
      case wire::TypeFloat:
        // These four share one wire form, so reading an unsigned number passes over any of them.
        r.Uint();
        return;
      case wire::TypeComplex:
        r.Uint();
        r.Uint();
        return;
      case wire::TypeBytes:
      case wire::TypeString:
        r.Bytes();
        return;
      // Sent as a type name, a type id, a byte length and the value. The length lets the value be
      // skipped without decoding it, but its type id must still be known.
      case wire::TypeInterface: {
        if (r.Bytes().empty()) return;  // no value
        int64_t vid = r.Int();
        if (!r.ok()) return;
        if (vid < 0) return r.Fail("type definition inside an interface value");
        if (!isBasic(vid) && !types_.count(vid)) {
          undefined = base::Sprintf("gob: undefined type id %d", vid);
          return r.Fail("undefined type id");
        }
        r.Skip(r.Length());
        return;
      }
    }
    auto jt = types_.find(tid);
    if (jt == types_.end()) {
      undefined = base::Sprintf("gob: undefined type id %d", tid);
      return r.Fail("undefined type id");
    }
    const Type& u = jt->second;
    switch (u.kind) {
      case TypeKind::Array: {
        uint64_t n = r.Uint();
        if (!r.ok()) return;
        // The count is sent although the type fixes it, and the two must agree.
        if (n != uint64_t(u.len)) return r.Fail("array length mismatch");
        if (n > r.Left()) return r.Fail("count exceeds the bytes left in the message");
        for (uint64_t k = 0; k < n && r.ok(); ++k) skip(u.elem, depth + 1);
        return;
      }
      case TypeKind::Slice: {
        size_t n = r.Count(1);
        for (size_t k = 0; k < n && r.ok(); ++k) skip(u.elem, depth + 1);
        return;
      }
      case TypeKind::Map: {
        // An entry takes at least two bytes, one for the key and one for the element.
        size_t n = r.Count(2);
        for (size_t k = 0; k < n && r.ok(); ++k) {
          skip(u.key, depth + 1);
          skip(u.elem, depth + 1);
        }
        return;
      }
      case TypeKind::Struct:
        // With no fields, size() - 1 would wrap around to a huge number. Passing 0 instead lets
        // field 0 through, which the check inside then refuses.
        structFields(r, u.fields.empty() ? 0 : u.fields.size() - 1, [&](size_t f) {
          if (f >= u.fields.size()) return r.Fail("field number out of range");
          skip(u.fields[f].id, depth + 1);
        });
        return;
      case TypeKind::External:
        r.Bytes();
        return;
    }
  };

  // Decoding into a local record leaves out untouched on failure, and fields the sender omitted
  // keep their defaults.
  MetricAgentData rec;
  structFields(r, t.fields.empty() ? 0 : t.fields.size() - 1, [&](size_t f) {
    if (f >= t.fields.size()) return r.Fail("field number out of range");
    switch (p->targets[f]) {
      case Target::Type: {
        uint64_t v = r.Uint();
        // Checked before the conversion, so 256 is refused and not forced into the enum.
        if (v > 0xff) return r.Fail("value out of range for MetricAgentData.Type");
        rec.Type = MetricAgentDataType(v);
        return;
      }
      case Target::Name:
        rec.Name = std::string(r.Bytes());
        return;
      case Target::Value:
        rec.Value = std::string(r.Bytes());
        return;
      case Target::Ignore:
        skip(t.fields[f].id, 1);
        return;
    }
  });
  if (!r.ok()) return undefined.empty() ? fail(r) : malformed(undefined);
  if (r.Left() != 0) return malformed("gob: extra data after a record");
  out = std::move(rec);
  return {};
}

}  // namespace qm::agentipc
