// BSON 1.1 decoder. Every length is checked against the bytes present before
// anything is allocated, so a document that claims more than it holds fails
// without reserving memory for the claim.
#include <algorithm>
#include <bit>
#include <cstring>
#include <optional>

#include "base/format.h"
#include "bson/bson.h"

namespace qm::bson {

namespace {

const base::Error& errCorrupt() {
  static const base::Error e("Document is corrupted");
  return e;
}
const base::Error& errTooDeep() {
  static const base::Error e("Document is nested too deeply");
  return e;
}

inline int32_t le32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return int32_t(v);
}
inline uint64_t le64(const char* p) {
  uint64_t v;
  std::memcpy(&v, p, 8);
  return v;
}

// A reader over [pos, end) of one buffer; every read checks the remaining size.
struct Reader {
  const char* pos;
  const char* end;
  base::Error err;

  size_t left() const { return size_t(end - pos); }
  bool fail(const base::Error& e) {
    if (!err) err = e;
    pos = end;
    return false;
  }
  bool cstring(std::string_view& out) {
    // Names are short: looking at them eight bytes at a time in place costs
    // less than a call. The lowest byte flagged is the first zero byte.
    const char* zp = pos;
    if constexpr (std::endian::native == std::endian::little) {
      while (size_t(end - zp) >= 8) {
        const uint64_t v = le64(zp);
        const uint64_t zero = (v - 0x0101010101010101u) & ~v & 0x8080808080808080u;
        if (zero) {
          zp += std::countr_zero(zero) >> 3;
          out = std::string_view(pos, size_t(zp - pos));
          pos = zp + 1;
          return true;
        }
        zp += 8;
      }
    }
    const void* z = std::memchr(zp, 0, size_t(end - zp));
    if (!z) return fail(errCorrupt());
    zp = static_cast<const char*>(z);
    out = std::string_view(pos, size_t(zp - pos));
    pos = zp + 1;
    return true;
  }
  bool int32(int32_t& v) {
    if (left() < 4) return fail(errCorrupt());
    v = le32(pos);
    pos += 4;
    return true;
  }
  bool uint64(uint64_t& v) {
    if (left() < 8) return fail(errCorrupt());
    v = le64(pos);
    pos += 8;
    return true;
  }
  // A length-prefixed string: length >= 1, fits, ends with 0x00.
  bool lstring(std::string_view& out) {
    int32_t l = 0;
    if (!int32(l)) return false;
    if (l < 1 || size_t(l) > left() || pos[l - 1] != 0) return fail(errCorrupt());
    out = std::string_view(pos, size_t(l) - 1);
    pos += l;
    return true;
  }
  bool bytes(size_t n, std::string_view& out) {
    if (n > left()) return fail(errCorrupt());
    out = std::string_view(pos, n);
    pos += n;
    return true;
  }
  // The bounds [start, stop) of an embedded document: declared length > 4,
  // within the input, last byte 0x00. Leaves pos after the document.
  bool docBounds(const char*& start, const char*& stop) {
    if (left() < 4) return fail(errCorrupt());
    int32_t l = le32(pos);
    if (l < 5 || size_t(l) > left() || pos[l - 1] != 0) return fail(errCorrupt());
    start = pos + 4;
    stop = pos + l - 1;  // the terminating zero
    pos += l;
    return true;
  }
};

enum class DocMode { Ordered, Map };

bool readValue(Reader& r, uint8_t kind, Value& out, DocMode mode, int depth);

template <class Add>
bool readElements(Reader& r, const char* start, const char* stop, DocMode mode, int depth, Add&& add) {
  if (depth > MaxNesting) return r.fail(errTooDeep());
  Reader in{start, stop, {}};
  while (in.pos < in.end) {
    uint8_t kind = uint8_t(*in.pos++);
    std::string_view name;
    if (!in.cstring(name)) break;
    Value v;
    if (!readValue(in, kind, v, mode, depth)) break;
    add(name, std::move(v));
  }
  if (in.err) return r.fail(in.err);
  // The elements must end exactly at the terminating zero.
  if (in.pos != stop) return r.fail(errCorrupt());
  return true;
}

bool readDocument(Reader& r, Document& d, int depth) {
  const char *start = nullptr, *stop = nullptr;
  if (!r.docBounds(start, stop)) return false;
  return readElements(r, start, stop, DocMode::Ordered, depth, [&](std::string_view name, Value&& v) {
    d.elems.push_back(Elem{std::string(name), std::move(v)});
  });
}

bool readMap(Reader& r, Map& m, int depth) {
  const char *start = nullptr, *stop = nullptr;
  if (!r.docBounds(start, stop)) return false;
  if (!readElements(r, start, stop, DocMode::Map, depth, [&](std::string_view name, Value&& v) {
        m.elems.push_back(Elem{std::string(name), std::move(v)});
      }))
    return false;
  // Sort by key; of equal keys the later one wins (n log n, whatever the input).
  std::stable_sort(m.elems.begin(), m.elems.end(), [](const Elem& a, const Elem& b) { return a.name < b.name; });
  size_t w = 0;
  for (size_t i = 0; i < m.elems.size(); i++) {
    if (i + 1 < m.elems.size() && m.elems[i + 1].name == m.elems[i].name) continue;
    if (w != i) m.elems[w] = std::move(m.elems[i]);
    w++;
  }
  m.elems.resize(w);
  return true;
}

bool readArray(Reader& r, Array& a, DocMode mode, int depth) {
  const char *start = nullptr, *stop = nullptr;
  if (!r.docBounds(start, stop)) return false;
  return readElements(r, start, stop, mode, depth, [&](std::string_view, Value&& v) { a.push_back(std::move(v)); });
}

bool readValue(Reader& r, uint8_t kind, Value& out, DocMode mode, int depth) {
  switch (kind) {
    case 0x01: {
      uint64_t bits = 0;
      if (!r.uint64(bits)) return false;
      double d;
      std::memcpy(&d, &bits, 8);
      out.v = d;
      return true;
    }
    case 0x02: {
      std::string_view s;
      if (!r.lstring(s)) return false;
      out.v = std::string(s);
      return true;
    }
    case 0x03:
      if (mode == DocMode::Ordered) {
        Document d;
        if (!readDocument(r, d, depth + 1)) return false;
        out.v = std::move(d);
      } else {
        Map m;
        if (!readMap(r, m, depth + 1)) return false;
        out.v = std::move(m);
      }
      return true;
    case 0x04: {
      Array a;
      if (!readArray(r, a, mode, depth + 1)) return false;
      out.v = std::move(a);
      return true;
    }
    case 0x05: {
      int32_t l = 0;
      if (!r.int32(l)) return false;
      if (l < 0 || r.left() < 1 || size_t(l) > r.left() - 1) return r.fail(errCorrupt());
      uint8_t subtype = uint8_t(*r.pos++);
      std::string_view data;
      r.bytes(size_t(l), data);
      if (subtype == 0x02 && data.size() >= 4) data.remove_prefix(4);
      if (subtype == 0x00 || subtype == 0x02)
        out.v = Bytes{std::string(data)};
      else
        out.v = Binary{subtype, std::string(data)};
      return true;
    }
    case 0x06:
      out.v = Undefined{};
      return true;
    case 0x07: {
      std::string_view b;
      if (!r.bytes(12, b)) return false;
      ObjectId id;
      std::memcpy(id.bytes.data(), b.data(), 12);
      out.v = id;
      return true;
    }
    case 0x08: {
      if (r.left() < 1) return r.fail(errCorrupt());
      uint8_t b = uint8_t(*r.pos++);
      if (b > 1) return r.fail(base::Error("encoded boolean must be 1 or 0"));
      out.v = b == 1;
      return true;
    }
    case 0x09: {
      uint64_t ms;
      if (!r.uint64(ms)) return false;
      out.v = DateTime{int64_t(ms)};
      return true;
    }
    case 0x0A:
      out.v = Null{};
      return true;
    case 0x0B: {
      std::string_view p, o;
      if (!r.cstring(p) || !r.cstring(o)) return false;
      out = Value(Regex{std::string(p), std::string(o)});
      return true;
    }
    case 0x0C: {
      std::string_view ns, b;
      if (!r.lstring(ns) || !r.bytes(12, b)) return false;
      DBPointer p;
      p.ns = std::string(ns);
      std::memcpy(p.id.bytes.data(), b.data(), 12);
      out = Value(std::move(p));
      return true;
    }
    case 0x0D: {
      std::string_view c;
      if (!r.lstring(c)) return false;
      out = Value(Code{std::string(c), std::nullopt});
      return true;
    }
    case 0x0E: {
      std::string_view s;
      if (!r.lstring(s)) return false;
      out.v = Symbol{std::string(s)};
      return true;
    }
    case 0x0F: {
      // int32 total length, string, document; the parts must fill the total.
      const char* begin = r.pos;
      int32_t total;
      if (!r.int32(total)) return false;
      if (total < 14 || size_t(total) - 4 > r.left()) return r.fail(errCorrupt());
      Reader in{r.pos, begin + total, {}};
      std::string_view c;
      Map scope;
      if (!in.lstring(c) || !readMap(in, scope, depth + 1)) return r.fail(in.err);
      if (in.pos != in.end) return r.fail(errCorrupt());
      r.pos = in.end;
      out = Value(Code{std::string(c), std::move(scope)});
      return true;
    }
    case 0x10: {
      int32_t v = 0;
      if (!r.int32(v)) return false;
      out.v = v;
      return true;
    }
    case 0x11: {
      uint64_t v;
      if (!r.uint64(v)) return false;
      out.v = Timestamp{v};
      return true;
    }
    case 0x12: {
      uint64_t v;
      if (!r.uint64(v)) return false;
      out.v = int64_t(v);
      return true;
    }
    case 0x13: {
      uint64_t lo, hi;
      if (!r.uint64(lo) || !r.uint64(hi)) return false;
      out.v = Decimal128{hi, lo};
      return true;
    }
    case 0x7F:
      out.v = MaxKey{};
      return true;
    case 0xFF:
      out.v = MinKey{};
      return true;
    default:
      return r.fail(base::Errorf("Unknown element kind (0x%02X)", kind));
  }
}

// Where a check writes the outline (see AppendOutline) of the embedded
// documents and arrays it walks; stops writing for good once past limit. The
// bytes go straight into the string's buffer (grown ahead, cut to what was
// written at the end): appending piece by piece cost more than the walk.
class OutlineSink {
 public:
  OutlineSink(std::string& out, size_t limit) : out_(out), limit_(limit), n_(out.size()) {}
  ~OutlineSink() { out_.resize(n_); }
  OutlineSink(const OutlineSink&) = delete;
  OutlineSink& operator=(const OutlineSink&) = delete;

  bool over() const { return over_; }
  size_t size() const { return n_; }
  void add(char c) {
    if (over_) return;
    *room(1) = c;
    over_ = ++n_ > limit_;
  }
  void element(uint8_t kind, std::string_view name) {
    if (over_) return;
    // A piece that cannot fit ends the outline without being copied.
    if (n_ > limit_ || name.size() + 2 > limit_ - n_) {
      n_ = std::max(n_, limit_ + 1);
      over_ = true;
      return;
    }
    char* p = room(name.size() + 2);
    p[0] = char(kind);
    std::memcpy(p + 1, name.data(), name.size());
    p[name.size() + 1] = '\0';
    n_ += name.size() + 2;
  }

 private:
  char* room(size_t k) {
    // Growing zero-fills the new bytes: start small, a command's outlines are short.
    if (out_.size() - n_ < k) out_.resize(std::max({out_.size() * 2, n_ + k, size_t(64)}));
    return out_.data() + n_;
  }

  std::string& out_;
  size_t limit_;
  size_t n_;
  bool over_ = false;
};

using NameTest = bool (*)(std::string_view name);

bool checkElements(Reader& r, int depth, std::vector<RawElement>* out = nullptr, OutlineSink* sink = nullptr,
                   NameTest noOutline = nullptr);

// Walks over one value of the given kind, checking its bounds, in one switch
// over the kinds. Check: exactly as readValue decodes it (same bounds, same
// nesting limit, same refusals) without building anything; with sink, an
// embedded document or array also writes its outline there. Without Check,
// embedded documents, booleans and code with scope are only bounded.
template <bool Check>
bool walkValue(Reader& r, uint8_t kind, int depth, OutlineSink* sink) {
  std::string_view tmp;
  switch (kind) {
    case 0x01: case 0x09: case 0x11: case 0x12:
      return r.bytes(8, tmp);
    case 0x02: case 0x0D: case 0x0E:
      return r.lstring(tmp);
    case 0x03: case 0x04: {
      if constexpr (Check) return checkElements(r, depth + 1, nullptr, sink);
      const char *s, *e;
      return r.docBounds(s, e);
    }
    case 0x05: {
      int32_t l = 0;
      if (!r.int32(l)) return false;
      if (l < 0 || r.left() < 1 || size_t(l) > r.left() - 1) return r.fail(errCorrupt());
      return r.bytes(size_t(l) + 1, tmp);
    }
    case 0x06: case 0x0A: case 0x7F: case 0xFF:
      return true;
    case 0x07:
      return r.bytes(12, tmp);
    case 0x08: {
      if constexpr (!Check) return r.bytes(1, tmp);
      if (r.left() < 1) return r.fail(errCorrupt());
      uint8_t b = uint8_t(*r.pos++);
      if (b > 1) return r.fail(base::Error("encoded boolean must be 1 or 0"));
      return true;
    }
    case 0x0B:
      return r.cstring(tmp) && r.cstring(tmp);
    case 0x0C:
      return r.lstring(tmp) && r.bytes(12, tmp);
    case 0x0F: {
      const char* begin = r.pos;
      int32_t total;
      if (!r.int32(total)) return false;
      if (total < 14 || size_t(total) - 4 > r.left()) return r.fail(errCorrupt());
      if constexpr (!Check) return r.bytes(size_t(total) - 4, tmp);
      Reader in{r.pos, begin + total, {}};
      if (!in.lstring(tmp) || !checkElements(in, depth + 1)) return r.fail(in.err);
      if (in.pos != in.end) return r.fail(errCorrupt());
      r.pos = in.end;
      return true;
    }
    case 0x10:
      return r.bytes(4, tmp);
    case 0x13:
      return r.bytes(16, tmp);
    default:
      return r.fail(base::Errorf("Unknown element kind (0x%02X)", kind));
  }
}

// Skips one value of the given kind, checking its bounds but not decoding it.
bool skipValue(Reader& r, uint8_t kind) { return walkValue<false>(r, kind, 0, nullptr); }

// With out, the document's own elements are added to it as they are checked
// (and with sink, each embedded one gets its outline's place there); without
// out, sink receives the outline of the document's elements. With out and
// sink, an embedded element whose name noOutline accepts writes no outline.
bool checkElements(Reader& r, int depth, std::vector<RawElement>* out, OutlineSink* sink, NameTest noOutline) {
  const char *start = nullptr, *stop = nullptr;
  if (!r.docBounds(start, stop)) return false;
  if (depth > MaxNesting) return r.fail(errTooDeep());
  Reader in{start, stop, {}};
  while (in.pos < in.end) {
    uint8_t kind = uint8_t(*in.pos++);
    std::string_view name;
    if (!in.cstring(name)) break;
    const char* value = in.pos;
    const bool nested = kind == 0x03 || kind == 0x04;
    if (sink && !out) sink->element(kind, name);
    const size_t at = sink ? sink->size() : 0;
    OutlineSink* into = nested && !(out && noOutline && noOutline(name)) ? sink : nullptr;
    if (!walkValue<true>(in, kind, depth, into)) break;
    if (sink && !out && nested) sink->add('\0');  // the end of the nested list
    if (out) {
      // Filled field by field where it lies: copying a whole record built on
      // the stack reloads the kind byte just stored with its neighbours,
      // which stalls.
      RawElement& e = out->emplace_back();
      e.name = name;
      e.kind = kind;
      e.data = std::string_view(value, size_t(in.pos - value));
      if (into && !sink->over()) {
        e.outlineAt = uint32_t(at);
        e.outlineLen = uint32_t(sink->size() - at);
      }
    }
  }
  if (in.err) return r.fail(in.err);
  if (in.pos != stop) return r.fail(errCorrupt());
  return true;
}

}  // namespace

DeclaredLen DeclaredLength(std::string_view data) {
  if (data.size() < 4) return {};
  int32_t l = le32(data.data());
  if (l <= 3 || size_t(l) > data.size()) return {l, false};
  return {l, true};
}

base::Error DecodeDocument(std::string_view data, Document& out, size_t* consumed) {
  out.elems.clear();
  Reader r{data.data(), data.data() + data.size(), {}};
  if (!readDocument(r, out, 0)) {
    out.elems.clear();
    return r.err;
  }
  if (consumed) *consumed = size_t(r.pos - data.data());
  return {};
}

bool CheckDocument(std::string_view data, size_t* consumed) {
  Reader r{data.data(), data.data() + data.size(), {}};
  if (!checkElements(r, 0)) return false;
  if (consumed) *consumed = size_t(r.pos - data.data());
  return true;
}

// The check's walk writes the outline: a document that CheckDocument accepts
// has one, any other has none.
bool AppendOutline(std::string_view data, std::string& out, size_t limit) {
  Reader r{data.data(), data.data() + data.size(), {}};
  OutlineSink sink(out, limit);
  return checkElements(r, 0, nullptr, &sink) && !sink.over() && sink.size() <= limit;
}

bool CheckDocumentRaw(std::string_view data, size_t& consumed, std::vector<RawElement>& out, std::string* outlines,
                      size_t outlineLimit, NameTest noOutline) {
  out.clear();
  Reader r{data.data(), data.data() + data.size(), {}};
  std::optional<OutlineSink> sink;
  // Offsets are kept in 32 bits.
  if (outlines) sink.emplace(*outlines, std::min<size_t>(outlineLimit, UINT32_MAX - 1));
  if (!checkElements(r, 0, &out, sink ? &*sink : nullptr, noOutline)) {
    out.clear();
    return false;
  }
  consumed = size_t(r.pos - data.data());
  return true;
}

bool CheckDocumentRaw(std::string_view data, size_t& consumed, std::vector<RawElement>& out) {
  return CheckDocumentRaw(data, consumed, out, nullptr, 0);
}

namespace {

// Walks the top-level elements of the document at the start of data, each
// value bounded as skipValue does, calling add for each; the reader's error
// when the document does not split into elements.
template <class Add>
base::Error splitRaw(std::string_view data, Add&& add) {
  Reader r{data.data(), data.data() + data.size(), {}};
  const char *start = nullptr, *stop = nullptr;
  if (!r.docBounds(start, stop)) return r.err;
  Reader in{start, stop, {}};
  while (in.pos < in.end) {
    uint8_t kind = uint8_t(*in.pos++);
    std::string_view name;
    if (!in.cstring(name)) break;
    const char* vstart = in.pos;
    if (!skipValue(in, kind)) break;
    add(name, kind, std::string_view(vstart, size_t(in.pos - vstart)));
  }
  if (!in.err && in.pos != stop) in.err = errCorrupt();
  return in.err;
}

}  // namespace

base::Error DecodeRaw(std::string_view data, std::vector<RawElement>& out) {
  out.clear();
  base::Error err = splitRaw(data, [&](std::string_view name, uint8_t kind, std::string_view value) {
    out.push_back(RawElement{name, kind, value});
  });
  if (err) out.clear();
  return err;
}

base::Error FindLastRaw(std::string_view data, std::span<const std::string_view> names, FoundValue* found,
                        size_t& elements, size_t& consumed) {
  // The lengths of the names wanted, one bit each: most names are passed over
  // by one test.
  uint64_t lengths = 0, longer = 0;
  for (size_t i = 0; i < names.size(); i++) {
    found[i] = FoundValue{};
    if (names[i].size() < 64) lengths |= uint64_t(1) << names[i].size();
    else longer = 1;
  }
  size_t n = 0;
  base::Error err = splitRaw(data, [&](std::string_view name, uint8_t kind, std::string_view value) {
    n++;
    if (name.size() < 64 ? !((lengths >> name.size()) & 1) : !longer) return;
    for (size_t i = 0; i < names.size(); i++)
      if (name == names[i])
        found[i] = FoundValue{value.data(), uint32_t(value.size()), kind};
  });
  if (err) {
    for (size_t i = 0; i < names.size(); i++) found[i] = FoundValue{};
    elements = consumed = 0;
    return err;
  }
  elements = n;
  consumed = size_t(le32(data.data()));
  return {};
}

base::Error DecodeValue(uint8_t kind, std::string_view data, Value& out) {
  Reader r{data.data(), data.data() + data.size(), {}};
  Value v;
  if (!readValue(r, kind, v, DocMode::Map, 0)) return r.err;
  out = std::move(v);
  return {};
}

}  // namespace qm::bson
