/*
 * Turns a captured BSON command into text in mongosh syntax. MongoshText takes a masked copy of
 * the event's command, settles the database and collection, and passes them to MongoshCommand,
 * which unwraps legacy envelopes and picks a shell helper by the name of the first element, with
 * runCommand as the fallback. The text collects in one Writer, which stops adding values once it
 * passes MaxExampleBytes, so a branch that has written something returns through finish() to get
 * the final cut. HandshakeAppName starts from the same masked copy but only walks down to the
 * client's application name.
 */
#include "replay/mongosh.h"

#include <cmath>
#include <string_view>

#include "base/format.h"
#include "bson/bson.h"
#include "parsebson/parsebson.h"

namespace qm::replay {

namespace {

// Fields a driver adds to every command: not part of what the user asked.
bool driverField(std::string_view n) {
  // Names are compared whole, and only at the level where elems() was asked to skip them. Nested
  // documents are written through value(), which leaves skipDriver off, so a user's nested field
  // called lsid is kept.
  static constexpr std::string_view names[] = {
      "lsid", "$clusterTime", "$db", "txnNumber", "autocommit", "startTransaction", "$readPreference",
      "apiVersion", "apiStrict", "apiDeprecationErrors", "$audit", "$client", "$configServerState",
      "$topologyTime", "mayBypassWriteBlocking", "$queryOptions"};
  for (auto s : names)
    if (n == s) return true;
  return false;
}

// Decides whether a name can stand bare as a key or after a dot. Only ASCII counts and a digit may
// not come first: "a1" passes, while "1a", "a-b" and the empty string do not. A refused name is
// merely quoted, so being strict costs nothing.
bool identifier(std::string_view s) {
  if (s.empty()) return false;
  for (size_t i = 0; i < s.size(); i++) {
    char c = s[i];
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c == '$' || (i > 0 && c >= '0' && c <= '9');
    if (!ok) return false;
  }
  return true;
}

void quote(std::string& out, std::string_view s) { bson::AppendJSONString(out, s); }

// Three input bytes become four characters of six bits each. The casts to uint8_t matter: where
// char is signed, a byte from 0x80 up would be sign-extended and push the table index out of
// range.
void base64(std::string& out, std::string_view in) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16 | uint32_t(uint8_t(in[i + 1])) << 8 | uint8_t(in[i + 2]);
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += t[(v >> 6) & 63];
    out += t[v & 63];
  }
  // One leftover byte gives two characters and "==", two give three and "=". For "Ma", v is
  // 0x4D6100, the indexes are 19, 22 and 4, and the result is "TWE=".
  if (i < in.size()) {
    uint32_t v = uint32_t(uint8_t(in[i])) << 16;
    if (i + 1 < in.size()) v |= uint32_t(uint8_t(in[i + 1])) << 8;
    out += t[v >> 18];
    out += t[(v >> 12) & 63];
    out += i + 1 < in.size() ? t[(v >> 6) & 63] : '=';
    out += '=';
  }
}

// IEEE 754-2008 decimal128 (binary integer significand) as coefficient and
// exponent text: "-125E-2", "NaN", "Infinity".
std::string decimal(const bson::Decimal128& d) {
  const bool neg = d.high >> 63;
  // The five bits below the sign mark the special values: all ones is NaN, whose sign is dropped,
  // and 11110 is infinity.
  const unsigned comb = unsigned(d.high >> 58) & 0x1f;
  if (comb == 0x1f) return "NaN";
  if (comb == 0x1e) return neg ? "-Infinity" : "Infinity";
  int exp;
  unsigned __int128 coef;
  // With both of these bits set the exponent field lies two bits lower, hence the shift by 47 here
  // and by 49 below.
  if (((d.high >> 61) & 3) == 3) {
    exp = int((d.high >> 47) & 0x3fff);
    coef = 0;  // above the largest coefficient: non-canonical, read as zero
  } else {
    exp = int((d.high >> 49) & 0x3fff);
    // The coefficient has 113 bits, 49 from the high word and 64 from the low one, so it needs a
    // 128-bit integer.
    coef = (static_cast<unsigned __int128>(d.high & 0x1ffffffffffffULL) << 64) | d.low;
  }
  std::string digits;
  // The loop body runs before the test so that a zero coefficient still yields the digit "0".
  do {
    digits.insert(digits.begin(), char('0' + int(coef % 10)));
    coef /= 10;
  } while (coef);
  // The stored exponent is biased by 6176: coefficient 125 with a stored exponent of 6174 and the
  // sign set gives "-125E-2".
  return (neg ? "-" : "") + digits + "E" + std::to_string(exp - 6176);
}

// Appends BSON values to out as shell literals. The limit is soft while writing: full() is tested
// between values and not inside one, so a long string or the closing brackets can overshoot it
// until finish() cuts the text.
class Writer {
 public:
  std::string out;
  // Strictly greater: a text of exactly MaxExampleBytes is complete and is not cut.
  bool full() const { return out.size() > MaxExampleBytes; }

  // Recurses with elems(), each container level adding one to depth. Beyond 100 levels an ellipsis
  // stands for the value, which bounds the stack use on deeply nested input.
  void value(const bson::Value& v, int depth = 0) {
    if (full()) return;
    if (depth > 100) {
      out += "…";
      return;
    }
    using K = bson::Kind;
    switch (v.kind()) {
      case K::Null: out += "null"; return;
      case K::Bool: out += *v.get<bool>() ? "true" : "false"; return;
      case K::Int32: out += std::to_string(*v.get<int32_t>()); return;
      // The number is passed as a string because a JavaScript number literal is exact only up to
      // 2^53 and would alter larger 64-bit values.
      case K::Int64: out += "Long(\"" + std::to_string(*v.get<int64_t>()) + "\")"; return;
      case K::Double: {
        double d = *v.get<double>();
        if (std::isnan(d)) out += "NaN";
        else if (std::isinf(d)) out += d > 0 ? "Infinity" : "-Infinity";
        else out += base::FormatFloat(d, 'g', -1, 64);
        return;
      }
      case K::String: quote(out, *v.str()); return;
      case K::Symbol: quote(out, v.get<bson::Symbol>()->text); return;
      case K::Document: elems(v.doc()->elems, depth); return;
      case K::Map: elems(v.get<bson::Map>()->elems, depth); return;
      case K::Array: {
        const auto& a = *v.get<bson::Array>();
        out += '[';
        for (size_t i = 0; i < a.size() && !full(); i++) {
          if (i) out += ", ";
          value(a[i], depth + 1);
        }
        out += ']';
        return;
      }
      case K::Bytes:
        out += "BinData(0, \"";
        base64(out, v.get<bson::Bytes>()->data);
        out += "\")";
        return;
      case K::Binary:
        out += "BinData(" + std::to_string(v.get<bson::Binary>()->subtype) + ", \"";
        base64(out, v.get<bson::Binary>()->data);
        out += "\")";
        return;
      case K::ObjectId: out += "ObjectId(\"" + v.get<bson::ObjectId>()->Hex() + "\")"; return;
      case K::DateTime: {
        // The date text is borrowed from the JSON form. {"$date":"2024-01-02T03:04:05Z"} has 32
        // characters; dropping the 10 of the prefix and the closing quote and brace leaves the 20
        // of the date. Any other JSON shape falls back to the raw milliseconds.
        std::string j;
        bson::AppendJSON(j, v);
        constexpr std::string_view pre = "{\"$date\":\"";
        if (j.starts_with(pre) && j.size() > pre.size() + 2) out += "ISODate(\"" + j.substr(pre.size(), j.size() - pre.size() - 2) + "\")";
        else out += "new Date(" + std::to_string(v.get<bson::DateTime>()->millis) + ")";
        return;
      }
      case K::Regex: {
        const bson::Regex* r = v.regex();
        out += "RegExp(";
        quote(out, r->pattern);
        out += ", ";
        quote(out, r->options);
        out += ')';
        return;
      }
      case K::DBPointer:
        out += "DBPointer(";
        quote(out, v.dbPointer()->ns);
        out += ", ObjectId(\"" + v.dbPointer()->id.Hex() + "\"))";
        return;
      case K::Code:
        out += "Code(";
        quote(out, v.code()->code);
        out += ')';
        return;
      case K::Timestamp: {
        uint64_t t = v.get<bson::Timestamp>()->value;
        // The upper 32 bits are t and the lower 32 are i: 0x0000000A00000003 is written as {t: 10,
        // i: 3}.
        out += "Timestamp({t: " + std::to_string(t >> 32) + ", i: " + std::to_string(t & 0xFFFFFFFFu) + "})";
        return;
      }
      case K::Decimal128: out += "Decimal128(\"" + decimal(*v.get<bson::Decimal128>()) + "\")"; return;
      case K::Undefined: out += "undefined"; return;
      case K::MinKey: out += "MinKey()"; return;
      case K::MaxKey: out += "MaxKey()"; return;
    }
  }

  // Writes the elements in their stored order, beginning at index from, so that a caller can leave
  // out the leading command name. The comma depends on first and not on i, because skipped fields
  // may precede the first one printed.
  void elems(const std::vector<bson::Elem>& es, int depth, bool skipDriver = false, size_t from = 0) {
    out += '{';
    bool first = true;
    for (size_t i = from; i < es.size() && !full(); i++) {
      if (skipDriver && driverField(es[i].name)) continue;
      if (!first) out += ", ";
      first = false;
      if (identifier(es[i].name)) out += es[i].name;
      else quote(out, es[i].name);
      out += ": ";
      value(es[i].value, depth + 1);
    }
    out += '}';
  }

  // Ends the writing: the text is moved out, so the Writer is not to be used afterwards. The " …"
  // mark is added on top of the limit.
  std::string finish() {
    if (full()) {
      // Since full() holds, index n exists. If a three-byte character fills bytes 2047 to 2049, n
      // steps back from 2048 to 2047 and the character is dropped whole.
      size_t n = MaxExampleBytes;
      while (n > 0 && (static_cast<unsigned char>(out[n]) & 0xc0) == 0x80) n--;  // not inside a UTF-8 sequence
      out.resize(n);
      out += " …";
    }
    return std::move(out);
  }
};

const bson::Value* field(const bson::Document& d, std::string_view name) { return d.Find(name); }

// Flags may arrive as a boolean or as a number of several widths, so limit: 1 and limit: 1.0 both
// count. An absent field and a value of any other kind are false.
bool truthy(const bson::Value* v) {
  if (!v) return false;
  switch (v->kind()) {
    case bson::Kind::Bool: return *v->get<bool>();
    case bson::Kind::Int32: return *v->get<int32_t>() != 0;
    case bson::Kind::Int64: return *v->get<int64_t>() != 0;
    case bson::Kind::Double: return *v->get<double>() != 0;
    default: return false;
  }
}

// The collection accessor: .orders, or .getCollection("a-b") for a name that
// is no identifier or that a database method would shadow.
std::string collectionRef(const std::string& c) {
  static constexpr std::string_view shadowed[] = {"aggregate", "watch", "version", "stats", "help", "auth", "logout",
                                                  "hello", "runCommand", "adminCommand", "getName", "dropDatabase"};
  // The "get" prefix covers the database's many getter methods without listing them. It also
  // catches a harmless name such as "getaways", which is then just written in the longer form for
  // the same collection.
  bool plain = identifier(c) && !c.starts_with("get") && !c.starts_with("$");
  for (auto s : shadowed) plain &= c != s;
  if (plain) return "." + c;
  std::string out = ".getCollection(";
  quote(out, c);
  return out + ")";
}

std::string dbRef(const std::string& db) {
  std::string out = "db.getSiblingDB(";
  // An empty name becomes "test", the database mongosh itself starts in.
  quote(out, db.empty() ? "test" : db);
  return out + ")";
}

// A single statement of an update or delete command, or nullptr.
const bson::Document* only(const bson::Value* list) {
  // A missing list, a list of zero or several statements, or an element that is no document gives
  // nullptr. The callers then fall through to runCommand, which can show all the statements.
  if (!list) return nullptr;
  const bson::Array* a = list->get<bson::Array>();
  if (!a || a->size() != 1) return nullptr;
  return (*a)[0].doc();
}

// Options of a statement or command, the named fields that are present, as one document.
bool options(Writer& w, const bson::Document& d, std::initializer_list<std::string_view> names) {
  // The fields come out in the order of names, not of the document. As the text starts with a
  // comma, an argument must already have been written; when no field is present nothing is added,
  // which avoids an empty trailing document.
  bson::Document o;
  for (auto n : names)
    if (const bson::Value* v = d.Find(n)) o.elems.push_back(bson::Elem{std::string(n), *v});
  if (o.empty()) return false;
  w.out += ", ";
  w.elems(o.elems, 0);
  return true;
}

// Only the first field name is looked at: {$set: {a: 1}} is an operator document, {a: 1} and {}
// are not. An array is no document either, so the caller tests for a pipeline separately.
bool isOperatorDoc(const bson::Value& u) {
  const bson::Document* d = u.doc();
  return d && !d->empty() && d->elems[0].name.starts_with("$");
}

}  // namespace

// An empty command gives "", while an empty legacy find gives .find({}). A known command that
// lacks the fields its helper needs is not refused but falls through to runCommand at the end.
std::string MongoshCommand(const bson::Document& in, const std::string& db, const std::string& collection, bool find) {
  Writer w;
  // Points into the caller's document and may move to the wrapped one below, which leaves out
  // whatever stood beside the wrapper's first element.
  const bson::Document* cmd = &in;
  // A legacy command wraps its document in $query (or query).
  if (!find && !cmd->empty() && (cmd->elems[0].name == "$query" || cmd->elems[0].name == "query") &&
      cmd->elems[0].value.doc())
    cmd = cmd->elems[0].value.doc();
  const std::string base = dbRef(db);
  // A find command is marked as a find too: its document names the command.
  if (find && !cmd->empty() && cmd->elems[0].name == "find" && cmd->elems[0].value.str()) find = false;
  // A legacy filter such as {find: 3} still arrives here, because its value is no string; {find:
  // "orders"} has been switched to the command path.
  if (find) {
    // A legacy find: the document is the filter, or $query with $orderby beside it.
    w.out = base + collectionRef(collection) + ".find(";
    const bson::Value* q = field(*cmd, "$query");
    if (!q) q = field(*cmd, "query");
    // Only a document counts as the wrapped filter. With {query: "x"} the field is an ordinary
    // condition, and the whole document is written as the filter.
    if (q && q->doc()) {
      w.value(*q);
      w.out += ')';
      const bson::Value* order = field(*cmd, "$orderby");
      if (!order) order = field(*cmd, "orderby");
      if (order) {
        w.out += ".sort(";
        w.value(*order);
        w.out += ')';
      }
    } else {
      w.elems(cmd->elems, 0);
      w.out += ')';
    }
    return w.finish();
  }
  // Unwrapping can leave an empty document, as with {$query: {}}, and elems[0] is read next.
  if (cmd->empty()) return "";
  const std::string& name = cmd->elems[0].name;
  const bson::Value& first = cmd->elems[0].value;
  const std::string* coll = first.str();
  // The command's own value names the collection, as in {find: "orders"}. For a value that is no
  // string or is empty the argument is used, and if that is empty too, on is just the database.
  const std::string c = coll && !coll->empty() ? *coll : collection;
  const std::string on = base + (c.empty() ? "" : collectionRef(c));

  if (name == "find" && !c.empty()) {
    w.out = on + ".find(";
    const bson::Value* filter = field(*cmd, "filter");
    const bson::Value* proj = field(*cmd, "projection");
    // The projection is the second argument, so without a filter an empty one has to hold the
    // first place: .find({}, {a: 1}).
    if (filter) w.value(*filter);
    else if (proj) w.out += "{}";
    if (proj) {
      w.out += ", ";
      w.value(*proj);
    }
    w.out += ')';
    for (auto [key, method] : {std::pair{"sort", "sort"}, {"skip", "skip"}, {"limit", "limit"}, {"hint", "hint"},
                               {"collation", "collation"}, {"maxTimeMS", "maxTimeMS"}, {"batchSize", "batchSize"},
                               {"comment", "comment"}}) {
      if (const bson::Value* v = field(*cmd, key)) {
        w.out += std::string(".") + method + "(";
        w.value(*v);
        w.out += ')';
      }
    }
    if (truthy(field(*cmd, "allowDiskUse"))) w.out += ".allowDiskUse()";
    if (truthy(field(*cmd, "tailable"))) w.out += ".tailable()";
    return w.finish();
  }
  if (name == "aggregate" && field(*cmd, "pipeline")) {
    // Tests coll and not c: {aggregate: 1} runs on the database, and a collection passed in as an
    // argument must not be attached to it.
    w.out = (coll ? on : base) + ".aggregate(";
    w.value(*field(*cmd, "pipeline"));
    options(w, *cmd, {"allowDiskUse", "collation", "hint", "let", "maxTimeMS", "comment"});
    w.out += ')';
    return w.finish();
  }
  if (name == "distinct" && !c.empty() && field(*cmd, "key")) {
    w.out = on + ".distinct(";
    w.value(*field(*cmd, "key"));
    if (const bson::Value* q = field(*cmd, "query")) {
      w.out += ", ";
      w.value(*q);
    }
    w.out += ')';
    return w.finish();
  }
  if (name == "insert" && !c.empty()) {
    const bson::Value* docs = field(*cmd, "documents");
    const bson::Array* a = docs ? docs->get<bson::Array>() : nullptr;
    if (a && a->size() == 1) {
      w.out = on + ".insertOne(";
      w.value((*a)[0]);
      w.out += ')';
      return w.finish();
    }
    if (a) {
      w.out = on + ".insertMany(";
      w.value(*docs);
      // Written only when the field is present and false, since ordered inserts are the default.
      if (const bson::Value* o = field(*cmd, "ordered"); o && !truthy(o)) w.out += ", {ordered: false}";
      w.out += ')';
      return w.finish();
    }
  }
  if (name == "update" && !c.empty()) {
    if (const bson::Document* s = only(field(*cmd, "updates")); s && field(*s, "q") && field(*s, "u")) {
      const bson::Value& u = *field(*s, "u");
      // An array is an update pipeline and a leading $ marks operators; anything else replaces the
      // document. So {$set: {a: 1}} with multi set becomes updateMany, and {a: 1} becomes
      // replaceOne.
      const bool replace = !u.get<bson::Array>() && !isOperatorDoc(u);
      w.out = on + (replace ? ".replaceOne(" : truthy(field(*s, "multi")) ? ".updateMany(" : ".updateOne(");
      w.value(*field(*s, "q"));
      w.out += ", ";
      w.value(u);
      options(w, *s, {"upsert", "arrayFilters", "collation", "hint"});
      w.out += ')';
      return w.finish();
    }
  }
  if (name == "delete" && !c.empty()) {
    if (const bson::Document* s = only(field(*cmd, "deletes")); s && field(*s, "q")) {
      // In a delete statement limit 1 removes one match and 0 removes all of them.
      w.out = on + (truthy(field(*s, "limit")) ? ".deleteOne(" : ".deleteMany(");
      w.value(*field(*s, "q"));
      options(w, *s, {"collation", "hint"});
      w.out += ')';
      return w.finish();
    }
  }
  if ((name == "findAndModify" || name == "findandmodify") && !c.empty()) {
    w.out = on + ".findAndModify(";
    // Starts at index 1 because the method name already says what the first element does.
    w.elems(cmd->elems, 0, true, 1);
    w.out += ')';
    return w.finish();
  }
  // Anything else: the command itself.
  w.out = base + ".runCommand(";
  w.elems(cmd->elems, 0, true);
  w.out += ')';
  return w.finish();
}

namespace {

// The event's command document with its secrets masked, or false.
bool maskedDocument(const mongo::QueryEvent& e, bson::Document& d) {
  // Prefers the decoded document and decodes the raw bytes only when that is empty; a result that
  // tests true from either decoder means failure. Masking is applied to d before true is returned,
  // so callers must ignore d after false.
  if (!e.uncookedText) return false;
  const parsebson::BsonStringer& s = *e.uncookedText;
  d = s.BsonD;
  if (d.empty() && !s.BsonBin.empty()) {
    if (s.Decode ? s.Decode(s.BsonBin, d) : bson::DecodeDocument(s.BsonBin, d)) return false;
  }
  if (d.empty()) return false;
  parsebson::MaskSecrets(d, s.Command);
  return true;
}

}  // namespace

std::string MongoshText(const mongo::QueryEvent& e) {
  bson::Document d;
  if (!maskedDocument(e, d)) return "";
  const parsebson::BsonStringer& s = *e.uncookedText;
  std::string db = e.database;
  // A $db string in the command overrides the database the event recorded.
  if (const bson::Value* v = d.Find("$db"); v && v->str()) db = *v->str();
  return MongoshCommand(d, db, s.Collection.empty() ? e.collection : s.Collection, s.Find);
}

std::string HandshakeAppName(const mongo::QueryEvent& e) {
  // Checked before the document is fetched, so that other requests cost no decoding.
  if (e.verb != "hello" && e.verb != "ismaster") return "";
  bson::Document d;
  if (!maskedDocument(e, d)) return "";
  const bson::Document* cmd = &d;
  if (!d.empty() && (d.elems[0].name == "$query" || d.elems[0].name == "query") && d.elems[0].value.doc())
    cmd = d.elems[0].value.doc();
  // Each step yields nullptr when a field is absent or of the wrong kind, and the chain then ends
  // in "".
  const bson::Value* client = cmd->Find("client");
  const bson::Document* c = client ? client->doc() : nullptr;
  const bson::Value* app = c ? c->Find("application") : nullptr;
  const bson::Document* a = app ? app->doc() : nullptr;
  const bson::Value* name = a ? a->Find("name") : nullptr;
  return name && name->str() ? *name->str() : "";
}

}  // namespace qm::replay
