#include "parsebson/parsebson.h"

#include <algorithm>
#include <cstring>
#include <deque>
#include <mutex>
#include <unordered_set>
#include <utility>

#include "base/format.h"
#include "base/slotcache.h"
#include "base/strings.h"
#include "bson/bson.h"
#include "log/log.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/digestcache.h"

namespace qm::parsebson {

namespace {

std::string tagDelimiters = "= ";

// Warn-once sets: texts already reported. Each holds at most warnOnceLimit
// texts, so that a client inventing endless command names cannot grow them
// without bound; past the limit new texts are no longer reported.
constexpr size_t warnOnceLimit = 4096;
std::mutex warnMu;
std::unordered_set<std::string> warnedArgErrors;
std::unordered_set<std::string> warnedMethods;

// Texts longer than this are kept and logged cut (a command name can be
// megabytes long).
constexpr size_t warnTextLimit = 256;

std::string shortText(std::string_view s) {
  if (s.size() <= warnTextLimit) return std::string(s);
  return std::string(s.substr(0, warnTextLimit)) + "...";
}

bool firstTime(std::unordered_set<std::string>& set, const std::string& text) {
  std::lock_guard g(warnMu);
  if (set.size() >= warnOnceLimit) return false;
  return set.insert(text).second;
}

bool isIgnored(std::string_view key) {
  return key == "lsid" || key == "$clustertime" || key == "$db" || key == "$readpreference" || key == "$?";
}

// The kinds the field loop expands: documents, arrays and binary data; a map
// (never produced by ordered decoding) is the unexpected member of the family.
enum class Family { None, Document, Array, Binary, Unexpected };

Family familyOf(const bson::Value& v) {
  switch (v.kind()) {
    case bson::Kind::Document: return Family::Document;
    case bson::Kind::Array: return Family::Array;
    case bson::Kind::Bytes:
    case bson::Kind::Binary: return Family::Binary;
    case bson::Kind::Map: return Family::Unexpected;
    default: return Family::None;
  }
}

std::vector<const bson::Elem*> ordered(const std::vector<bson::Elem>& elems, bool sort) {
  std::vector<const bson::Elem*> v;
  v.reserve(elems.size());
  for (const auto& e : elems) v.push_back(&e);
  if (sort)
    std::stable_sort(v.begin(), v.end(), [](const bson::Elem* a, const bson::Elem* b) { return a->name < b->name; });
  return v;
}

bool writeNested(std::string& buf, const bson::Document& d, bool sort, bool expand, int depth);

// An array value: documents through the nested writer; at the first other
// element '?' and the rest is skipped; an empty array is '?'.
bool writeArray(std::string& buf, const bson::Array& a, bool sort, bool expand, int depth) {
  if (a.empty()) {
    buf += '?';
    return true;
  }
  for (size_t i = 0; i < a.size(); i++) {
    if (i) buf += ", ";
    const bson::Document* d = a[i].doc();
    if (!d) {
      buf += '?';
      return true;
    }
    if (!writeNested(buf, *d, sort, expand, depth + 1)) return false;
  }
  return true;
}

bool writeNested(std::string& buf, const bson::Document& d, bool sort, bool expand, int depth) {
  if (depth > 2 * bson::MaxNesting) {
    buf += "...";
    return false;
  }
  buf += '{';
  bool first = true;
  for (const bson::Elem* e : ordered(d.elems, sort)) {
    std::string key = mongodigest::DigestString(base::TrimSpace(e->name));
    if (isIgnored(key)) continue;
    if (!first) buf += ", ";
    first = false;
    buf += key;
    buf += ':';
    Family f = expand ? familyOf(e->value) : Family::None;
    switch (f) {
      case Family::None: buf += '?'; break;
      case Family::Binary: buf += '?'; break;
      case Family::Array:
        if (!writeArray(buf, *e->value.get<bson::Array>(), sort, expand, depth)) return false;
        break;
      case Family::Document:
        if (!writeNested(buf, *e->value.doc(), sort, expand, depth + 1)) return false;
        break;
      case Family::Unexpected:
        buf += "...";
        log::Debugf("arg type? [%#v]", e->value);
        return false;
    }
  }
  buf += '}';
  return true;
}

// What the head of a command tells the field loop.
struct commandHead {
  std::string collection, method, args, wrapped;
  std::string troublesome;  // the field digested by the strip rules of its own
  bool sortTop = false;     // the top-level fields are sorted
};

// The command's name: the first element's, trimmed, lower-cased, without a
// leading underscore. A command wrapped in $query or query is unwrapped: the
// wrapped document's first element takes the wrapper's place and its name
// goes to wrapped.
std::string commandName(bson::Document& doc, std::string& wrapped) {
  for (;;) {
    std::string name = base::Lower(base::TrimSpace(doc.elems[0].name));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    if (name == "$query" || name == "query") {
      const bson::Document* inner = doc.elems[0].value.doc();
      if (inner && !inner->empty()) {
        bson::Elem first = inner->elems[0];
        wrapped = std::string(base::TrimSpace(first.name));
        doc.elems[0] = std::move(first);
        continue;
      }
    }
    return name;
  }
}

// The collection of a command of the table, written into buf with its dot;
// false when the command names one that is empty.
bool commandCollection(bson::Document& doc, const MongoMethodDesc& desc, std::string& buf, std::string& collection) {
  if (desc.CollExtractor) {
    collection = desc.CollExtractor(doc);
  } else if (const std::string* s = doc.elems[0].value.str()) {
    collection = std::string(base::TrimSpace(*s));
  } else {
    // A command run on the database as a whole (aggregate: 1 for $currentOp,
    // change streams, ...): it names no collection.
    return true;
  }
  if (collection.empty()) {
    log::Debugf("cannot get collection %#v", doc);
    return false;
  }
  buf += mongodigest::DigestString(collection);
  buf += '.';
  return true;
}

// Reads the head of a command (its name, collection and arguments), writes
// "collection.method(" into buf and removes the method's element. False when
// the document is not a command that digests.
bool readCommandHead(bson::Document& doc, std::string& buf, int sortLevel, commandHead& h) {
  if (doc.empty()) return false;
  const std::string name = commandName(doc, h.wrapped);
  if (name == "$msg") return false;
  if (const MongoMethodDesc* desc = LookupMethod(name)) {
    if (desc->HasCollection && !commandCollection(doc, *desc, buf, h.collection)) return false;
    if (desc->ArgsExtractor) {
      auto [a, err] = desc->ArgsExtractor(doc);
      if (err) {
        std::string text = shortText(err.Text());
        if (firstTime(warnedArgErrors, text)) log::Warnf("invalid args for command [%s] err=%s", name, text);
        return false;
      }
      h.args = std::move(a);
    }
    h.sortTop = sortLevel == 3 || (sortLevel >= 2 && (desc->ItsAfind || !desc->TroublesomeField.empty()));
    h.troublesome = desc->TroublesomeField;
    h.method = name;
  } else {
    if (std::string text = shortText(name); firstTime(warnedMethods, text)) log::Println("Unknown method", text);
    h.method = mongodigest::DigestString(name);
    h.sortTop = true;
  }
  buf += h.method;
  buf += '(';
  doc.elems.erase(doc.elems.begin());
  return true;
}

// The tags of a $comment document: its text values under their names.
void appendCommentTreeTags(const bson::Document& comment, std::vector<digest::Tag>& tags) {
  for (const auto& c : comment.elems) {
    const std::string* s = c.value.str();
    if (!s) continue;
    std::string n = mongodigest::DigestTagName(c.name), v = mongodigest::DigestTagValue(*s);
    if (!n.empty() && !v.empty()) tags.push_back(digest::Tag{std::move(n), std::move(v)});
  }
}

// Writes the digest of one top-level value after its "key:"; a comment adds
// its tags. False when the value (or one inside it) is of an unexpected kind.
bool writeTopValue(std::string& buf, const std::string& key, const bson::Value& v, bool sort, bool expand,
                   std::vector<digest::Tag>& tags, const bson::Document& doc) {
  switch (familyOf(v)) {
    case Family::None:
      buf += '?';
      if (key == "comment")
        if (const std::string* s = v.str()) AppendTagsFromComment(*s, tags);
      return true;
    case Family::Binary: buf += '?'; return true;
    case Family::Array:
      if (key == "$comment") {
        buf += '?';
      } else if (!writeArray(buf, *v.get<bson::Array>(), sort, expand, 0)) {
        log::Debugf("full doc for previous arg type error1 [%s]: %#v", key, v);
        return false;
      }
      return true;
    case Family::Document:
      if (key == "$comment") {
        buf += '?';
        appendCommentTreeTags(*v.doc(), tags);
      } else if (!writeNested(buf, *v.doc(), sort, expand, 0)) {
        log::Debugf("full doc for previous arg type error2 [%s]: %#v", key, v);
        return false;
      }
      return true;
    case Family::Unexpected:
      if (key == "$comment") {
        buf += '?';
        return true;
      }
      buf += "...";
      log::Debugf("arg type? [%s] [%#v] %#v", key, v, doc);
      return false;
  }
  return true;
}

}  // namespace

void SetTagDelimiters(std::string delims) { tagDelimiters = std::move(delims); }

namespace {
// The tags of the "name=value" pieces of a comment.
void appendTagsOf(std::string_view text, char kv, char sep, std::vector<digest::Tag>& tags);
}  // namespace

void AppendTagsFromComment(std::string_view text, std::vector<digest::Tag>& tags) {
  if (tagDelimiters.size() != 2) return;
  const char kv = tagDelimiters[0], sep = tagDelimiters[1];
  // The same comments come back with every query of a kind: the tags of a
  // text are kept per thread, keyed by the whole text and the settings they
  // depend on (the delimiters, and the digest settings through their epoch).
  using TagMemo = base::SlotCache<std::vector<digest::Tag>, 64, 256>;
  thread_local TagMemo memo;
  thread_local std::string key;
  const uint64_t epoch = mongodigest::SettingsEpoch();
  const bool kept = text.size() + sizeof epoch + 2 <= TagMemo::kMaxKey;
  if (kept) {
    key.assign(reinterpret_cast<const char*>(&epoch), sizeof epoch);
    key += kv;
    key += sep;
    key += text;
    if (const std::vector<digest::Tag>* t = memo.Find(key)) {
      if (tags.capacity() == 0) tags.reserve(4);
      tags.insert(tags.end(), t->begin(), t->end());
      return;
    }
  }
  const size_t had = tags.size();
  appendTagsOf(text, kv, sep, tags);
  if (kept) memo.Put(key, std::vector<digest::Tag>(tags.begin() + ptrdiff_t(had), tags.end()));
}

namespace {

void appendTagsOf(std::string_view text, char kv, char sep, std::vector<digest::Tag>& tags) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find(sep, start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    size_t at = piece.find(kv);
    if (at != std::string_view::npos && piece.find(kv, at + 1) == std::string_view::npos) {
      std::string name = mongodigest::DigestTagName(piece.substr(0, at));
      std::string value = mongodigest::DigestTagValue(piece.substr(at + 1));
      if (!name.empty() && !value.empty()) {
        if (tags.capacity() == 0) tags.reserve(4);  // comments rarely carry more
        tags.push_back(digest::Tag{std::move(name), std::move(value)});
      }
    }
    start = end + 1;
  }
}

}  // namespace

ParseResult ParseBSON(bson::Document& doc, std::string& buf, bool findMode) {
  const auto [sortLevel, stripLevel] = mongodigest::GetLevels();
  buf.clear();
  commandHead h;
  if (findMode) {
    buf += "find(";
    h.method = "find";
    h.sortTop = sortLevel >= 2;
  } else if (!readCommandHead(doc, buf, sortLevel, h)) {
    buf.clear();
    return ParseResult{};
  }

  // The fields, each as "key:value" (a stripped value as '?'), duplicates of
  // a sorted level once.
  ParseResult res;
  std::unordered_set<std::string> written;
  bool first = true;
  for (const bson::Elem* e : ordered(doc.elems, h.sortTop)) {
    // DigestString lower-cases on its own, so lower-casing first changes nothing.
    std::string key = mongodigest::DigestString(base::TrimSpace(e->name));
    if (isIgnored(key)) continue;
    if (h.sortTop && !written.insert(key).second) continue;
    if (!first) buf += ", ";
    first = false;
    buf += key;
    buf += ':';
    bool expand = true, nestedSort = h.sortTop;
    if (!h.troublesome.empty() && key == h.troublesome) {
      if (stripLevel >= 2) {
        buf += '?';
        continue;
      }
      expand = stripLevel == 0;
      nestedSort = sortLevel >= 1;
    } else if (stripLevel >= 3) {
      buf += '?';
      continue;
    }
    if (!writeTopValue(buf, key, e->value, nestedSort, expand, res.tags, doc)) {
      // The partial text stays (cut to the limit); every result but the flag is empty.
      const size_t limit = size_t(mongodigest::MaxDigestLength());
      if (buf.size() > limit) buf.resize(limit);
      ParseResult failed;
      failed.truncatedOrFailed = true;
      return failed;
    }
  }

  // The closing parenthesis, when the digest is not cut at the limit.
  const size_t limit = size_t(mongodigest::MaxDigestLength());
  const size_t c = buf.size();
  if (c < limit)
    buf += ')';
  else
    buf.resize(limit);
  res.collection = std::move(h.collection);
  res.method = std::move(h.method);
  res.args = std::move(h.args);
  res.wrapped = std::move(h.wrapped);
  res.truncatedOrFailed = c >= limit;
  return res;
}

QueryDigestResult QueryDigest(bson::Document* doc, bool findMode) {
  QueryDigestResult r;
  if (!doc) {
    r.digest = "corrupt query";
    return r;
  }
  if (doc->empty()) {
    if (findMode) {
      r.digest = "find()";
      r.method = "find";
    } else {
      r.digest = "{}";
      r.method = "other";
    }
    return r;
  }
  ParseResult p = ParseBSON(*doc, r.digest, findMode);
  r.collection = std::move(p.collection);
  r.method = std::move(p.method);
  r.args = std::move(p.args);
  r.truncated = p.truncatedOrFailed;
  r.tags = std::move(p.tags);
  r.wrapped = std::move(p.wrapped);
  return r;
}

namespace {

// Digesting straight from the bytes of a document that CheckDocument accepted:
// the same texts as ParseBSON over its decoded tree, without building it.

inline int32_t rawLe32(const char* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return int32_t(v);
}

// The text of a string element's value (kind 0x02).
std::string_view rawString(const bson::RawElement& e) {
  return e.data.substr(4, size_t(rawLe32(e.data.data())) - 1);
}

// The elements of an embedded document or array value (kind 0x03 or 0x04);
// the value was checked, so element boundaries hold.
void rawElements(std::string_view value, std::vector<bson::RawElement>& out) {
  out.clear();
  (void)bson::DecodeRaw(value, out);
}

bool rawIsEmptyDoc(const bson::RawElement& e) { return e.data.size() <= 5; }

enum class RawFamily { None, Document, Array, Binary };

RawFamily rawFamilyOf(uint8_t kind) {
  switch (kind) {
    case 0x03: return RawFamily::Document;
    case 0x04: return RawFamily::Array;
    case 0x05: return RawFamily::Binary;
    default: return RawFamily::None;
  }
}

// Element lists per nesting depth, reused from call to call.
struct RawScratch {
  std::deque<std::vector<bson::RawElement>> levels;  // references stay valid as it grows
  std::vector<bson::RawElement> top;
  std::vector<std::string> written;
  std::vector<bson::RawElement>& at(size_t depth) {
    if (levels.size() <= depth) levels.resize(depth + 1);
    return levels[depth];
  }
};

// A stable sort by name; short lists (the usual case) by insertion, which
// needs no buffer.
void sortByName(std::vector<bson::RawElement>& v) {
  if (v.size() <= 32) {
    for (size_t i = 1; i < v.size(); i++) {
      bson::RawElement x = v[i];
      size_t j = i;
      for (; j > 0 && x.name < v[j - 1].name; j--) v[j] = v[j - 1];
      v[j] = x;
    }
    return;
  }
  std::stable_sort(v.begin(), v.end(),
                   [](const bson::RawElement& a, const bson::RawElement& b) { return a.name < b.name; });
}

void rawWriteNested(RawScratch& sc, std::string& buf, std::string_view value, bool sort, bool expand, size_t depth);

void rawWriteArray(RawScratch& sc, std::string& buf, std::string_view value, bool sort, bool expand, size_t depth) {
  std::vector<bson::RawElement>& items = sc.at(depth);
  rawElements(value, items);
  if (items.empty()) {
    buf += '?';
    return;
  }
  for (size_t i = 0; i < items.size(); i++) {
    if (i) buf += ", ";
    if (items[i].kind != 0x03) {
      buf += '?';
      return;
    }
    rawWriteNested(sc, buf, items[i].data, sort, expand, depth + 1);
  }
}

void rawWriteNested(RawScratch& sc, std::string& buf, std::string_view value, bool sort, bool expand, size_t depth) {
  std::vector<bson::RawElement>& elems = sc.at(depth);
  rawElements(value, elems);
  if (sort) sortByName(elems);
  buf += '{';
  bool first = true;
  for (const bson::RawElement& e : elems) {
    std::string key = mongodigest::DigestString(base::TrimSpace(e.name));
    if (isIgnored(key)) continue;
    if (!first) buf += ", ";
    first = false;
    buf += key;
    buf += ':';
    switch (expand ? rawFamilyOf(e.kind) : RawFamily::None) {
      case RawFamily::None:
      case RawFamily::Binary: buf += '?'; break;
      case RawFamily::Array: rawWriteArray(sc, buf, e.data, sort, expand, depth + 1); break;
      case RawFamily::Document: rawWriteNested(sc, buf, e.data, sort, expand, depth + 1); break;
    }
  }
  buf += '}';
}

// The tags of a comment string, and of the string fields of a $comment
// document.
void appendCommentTags(const bson::RawElement& e, std::vector<digest::Tag>& tags) {
  AppendTagsFromComment(rawString(e), tags);
}

void appendCommentDocTags(RawScratch& sc, const bson::RawElement& e, std::vector<digest::Tag>& tags) {
  std::vector<bson::RawElement>& inner = sc.at(0);
  rawElements(e.data, inner);
  for (const auto& c : inner) {
    if (c.kind != 0x02) continue;
    std::string n = mongodigest::DigestTagName(c.name), v = mongodigest::DigestTagValue(rawString(c));
    if (!n.empty() && !v.empty()) tags.push_back(digest::Tag{std::move(n), std::move(v)});
  }
}

// ParseBSON over raw top-level elements (elems is consumed as scratch). False
// when the command needs the decoded tree (a wrapped command, an argument
// extractor, a collection it cannot name); nothing is logged then. With
// tagSources, the names (as pointers into the command) of the elements whose
// values gave tags are added to it in order.
bool rawParse(RawScratch& sc, std::vector<bson::RawElement>& elems, std::string& buf, bool findMode,
              ParseResult& res, std::vector<const char*>* tagSources) {
  const auto [sortLevel, stripLevel] = mongodigest::GetLevels();
  buf.clear();
  std::string collection, method;
  std::string_view troublesome;
  bool sortTop = false;
  size_t from = 0;

  if (findMode) {
    buf += "find(";
    method = "find";
    sortTop = sortLevel >= 2;
  } else {
    if (elems.empty()) return true;
    std::string name = base::Lower(base::TrimSpace(elems[0].name));
    if (!name.empty() && name[0] == '_') name.erase(0, 1);
    if ((name == "$query" || name == "query") && elems[0].kind == 0x03 && !rawIsEmptyDoc(elems[0])) return false;
    if (name == "$msg") return true;
    const MongoMethodDesc* desc = LookupMethod(name);
    if (desc) {
      if (desc->ArgsExtractor) return false;
      if (desc->HasCollection) {
        bool hasName = true;
        if (desc->CollExtractor) {
          if (desc->CollExtractor != &GetMoreCollection) return false;
          for (size_t i = 0; i < elems.size(); i++) {
            if (elems[i].name != "collection") continue;
            if (elems[i].kind == 0x02) {
              collection = std::string(base::TrimSpace(rawString(elems[i])));
              elems.erase(elems.begin() + ptrdiff_t(i));
            }
            break;
          }
        } else if (elems[0].kind == 0x02) {
          collection = std::string(base::TrimSpace(rawString(elems[0])));
        } else {
          hasName = false;
        }
        if (hasName && collection.empty()) return false;
        if (hasName) {
          buf += mongodigest::DigestString(collection);
          buf += '.';
        }
      }
      sortTop = sortLevel == 3 || (sortLevel >= 2 && (desc->ItsAfind || !desc->TroublesomeField.empty()));
      troublesome = desc->TroublesomeField;
      method = name;
    } else {
      if (std::string text = shortText(name); firstTime(warnedMethods, text)) log::Println("Unknown method", text);
      method = mongodigest::DigestString(name);
      sortTop = true;
    }
    buf += method;
    buf += '(';
    from = 1;
  }
  elems.erase(elems.begin(), elems.begin() + ptrdiff_t(from));
  if (sortTop) sortByName(elems);

  sc.written.clear();
  bool first = true;
  for (const bson::RawElement& e : elems) {
    std::string key = mongodigest::DigestString(base::TrimSpace(e.name));
    if (isIgnored(key)) continue;
    if (sortTop) {
      if (std::find(sc.written.begin(), sc.written.end(), key) != sc.written.end()) continue;
      sc.written.push_back(key);
    }
    if (!first) buf += ", ";
    first = false;
    buf += key;
    buf += ':';

    bool expand = true, nestedSort = sortTop;
    if (!troublesome.empty() && key == troublesome) {
      if (stripLevel >= 2) {
        buf += '?';
        continue;
      }
      expand = stripLevel == 0;
      nestedSort = sortLevel >= 1;
    } else if (stripLevel >= 3) {
      buf += '?';
      continue;
    }

    switch (rawFamilyOf(e.kind)) {
      case RawFamily::None:
        buf += '?';
        if (key == "comment" && e.kind == 0x02) {
          appendCommentTags(e, res.tags);
          if (tagSources) tagSources->push_back(e.name.data());
        }
        break;
      case RawFamily::Binary: buf += '?'; break;
      case RawFamily::Array:
        if (key == "$comment")
          buf += '?';
        else
          rawWriteArray(sc, buf, e.data, nestedSort, expand, 0);
        break;
      case RawFamily::Document:
        if (key == "$comment") {
          buf += '?';
          appendCommentDocTags(sc, e, res.tags);
          if (tagSources) tagSources->push_back(e.name.data());
        } else {
          rawWriteNested(sc, buf, e.data, nestedSort, expand, 0);
        }
        break;
    }
  }

  const size_t limit = size_t(mongodigest::MaxDigestLength());
  const size_t c = buf.size();
  if (c < limit)
    buf += ')';
  else
    buf.resize(limit);
  res.collection = std::move(collection);
  res.method = std::move(method);
  res.truncatedOrFailed = c >= limit;
  return true;
}

thread_local RawScratch rawScratch;

// The shape of a command for the digest cache: the settings, then per
// top-level element its kind, name and nested shape, and the value of the
// elements a digest can show (a leading string: the collection; a string named
// "collection"). False when the shape is too long to be kept.
struct DigestSettings {
  std::pair<int, int> levels = mongodigest::GetLevels();
  uint64_t epoch = mongodigest::SettingsEpoch();
  bool operator==(const DigestSettings&) const = default;
};

// A shape is written into a fixed buffer: appending its many short pieces to
// a string cost about as much as the cache lookup it serves.
class ShapeWriter {
 public:
  static constexpr size_t Limit = internal::DigestCache::MaxText;

  void clear() { n_ = 0; }
  std::string_view view() const { return {buf_, n_}; }
  // False, and nothing written, when the bytes do not fit.
  bool put(std::string_view b) {
    if (b.size() > Limit - n_) return false;
    std::memcpy(buf_ + n_, b.data(), b.size());
    n_ += b.size();
    return true;
  }
  bool put(char c) {
    if (n_ == Limit) return false;
    buf_[n_++] = c;
    return true;
  }

 private:
  char buf_[Limit];
  size_t n_ = 0;
};

bool commandShape(ShapeWriter& out, const std::vector<bson::RawElement>& elems, bool findMode,
                  const DigestSettings& settings, std::string_view outlines) {
  const auto [sortLevel, stripLevel] = settings.levels;
  const uint64_t epoch = settings.epoch;
  out.clear();
  const char head[3] = {char(findMode), char(sortLevel), char(stripLevel)};
  out.put(std::string_view(head, 3));
  out.put(std::string_view(reinterpret_cast<const char*>(&epoch), sizeof epoch));
  for (size_t i = 0; i < elems.size(); i++) {
    const bson::RawElement& e = elems[i];
    if (!out.put(char(e.kind)) || !out.put(e.name) || !out.put('\0')) return false;
    if (e.kind == 0x02 && (i == 0 || e.name == "collection") && !out.put(e.data)) return false;  // length-prefixed
    if ((e.kind == 0x03 || e.kind == 0x04) && !(i > 0 && OutlineUnused(e.name))) {
      if (e.outlineLen != bson::RawElement::NoOutline && e.outlineAt <= outlines.size() &&
          e.outlineLen <= outlines.size() - e.outlineAt) {
        if (!out.put(outlines.substr(e.outlineAt, e.outlineLen))) return false;
      } else {
        thread_local std::string outline;
        outline.clear();
        if (!bson::AppendOutline(e.data, outline, ShapeWriter::Limit) || !out.put(outline)) return false;
      }
      if (!out.put('\0')) return false;
    }
  }
  return true;
}

}  // namespace

size_t OutlineLimit() { return internal::DigestCache::MaxText; }

bool OutlineUnused(std::string_view name) {
  // The exact names drivers send; each is one the digest skips (isIgnored), a
  // test holds that.
  switch (name.size()) {
    case 4: return name == "lsid";
    case 12: return name == "$clusterTime";
    case 15: return name == "$readPreference";
    default: return false;
  }
}

namespace {

// Empties a result in place (its strings keep their buffers).
void reset(QueryDigestResult& r) {
  r.digest.clear();
  r.collection.clear();
  r.method.clear();
  r.args.clear();
  r.truncated = false;
  r.tags.clear();
  r.wrapped.clear();
  r.length = 0;
  r.id = 0;
}

}  // namespace

bool QueryDigestRaw(const std::vector<bson::RawElement>& elems, bool findMode, QueryDigestResult& r,
                    std::string_view outlines) {
  reset(r);
  if (elems.empty()) {
    if (findMode) {
      r.digest = "find()";
      r.method = "find";
    } else {
      r.digest = "{}";
      r.method = "other";
    }
    return true;
  }
  RawScratch& sc = rawScratch;
  thread_local ShapeWriter shapeBuf;
  thread_local internal::CachedDigest cached;
  thread_local std::vector<std::pair<uint32_t, bool>> hitTagSources;
  // The levels can change at any time (the digest level is raised while
  // decoding goes on): an entry is kept only when they held for the whole
  // digest.
  const DigestSettings before;
  const bool keep = commandShape(shapeBuf, elems, findMode, before, outlines);
  const std::string_view shape = shapeBuf.view();
  // A hit is copied straight into the result.
  if (keep && internal::DigestCache::Process().With(shape, [&](const internal::CachedDigest& c) {
        r.digest = c.digest;
        r.collection = c.collection;
        r.method = c.method;
        r.truncated = c.truncated;
        r.id = c.id;
        hitTagSources = c.tagSources;
      })) {
    for (const auto& [ix, isDoc] : hitTagSources) {
      if (isDoc)
        appendCommentDocTags(sc, elems[ix], r.tags);
      else
        appendCommentTags(elems[ix], r.tags);
    }
    return true;
  }
  sc.top.assign(elems.begin(), elems.end());
  r.digest.reserve(256);
  ParseResult p;
  thread_local std::vector<const char*> tagNames;
  tagNames.clear();
  if (!rawParse(sc, sc.top, r.digest, findMode, p, keep ? &tagNames : nullptr)) {
    r = QueryDigestResult{};
    return false;
  }
  r.collection = std::move(p.collection);
  r.method = std::move(p.method);
  r.truncated = p.truncatedOrFailed;
  r.tags = std::move(p.tags);
  if (keep && DigestSettings() == before) {
    r.id = mongodigest::QueryID(r.digest);
    cached.id = r.id;
    cached.digest = r.digest;
    cached.collection = r.collection;
    cached.method = r.method;
    cached.truncated = r.truncated;
    cached.tagSources.clear();
    for (const char* name : tagNames) {
      size_t i = 0;
      while (i < elems.size() && elems[i].name.data() != name) i++;
      if (i == elems.size()) return true;  // not one of the command's elements: keep nothing
      cached.tagSources.emplace_back(uint32_t(i), elems[i].kind == 0x03);
    }
    internal::DigestCache::Process().Put(shape, cached);
  }
  return true;
}

QueryDigestResult QueryDigestBytes(std::string_view data, bool findMode) {
  size_t consumed = 0;
  thread_local std::vector<bson::RawElement> elems;
  thread_local std::string outlines;
  outlines.clear();
  if (!bson::CheckDocumentRaw(data, consumed, elems, &outlines, OutlineLimit(), &OutlineUnused))
    return QueryDigest(nullptr, findMode);
  {
    QueryDigestResult r;
    if (QueryDigestRaw(elems, findMode, r, outlines)) {
      r.length = consumed;
      return r;
    }
  }
  return QueryDigestTree(data, findMode);
}

QueryDigestResult QueryDigestTree(std::string_view data, bool findMode) {
  bson::Document doc;
  size_t consumed = 0;
  if (bson::DecodeDocument(data, doc, &consumed)) return QueryDigest(nullptr, findMode);
  QueryDigestResult r = QueryDigest(&doc, findMode);
  r.length = consumed;
  return r;
}

std::string FieldListDigest(const bson::Document* doc, bool sort) {
  if (!doc) return "corrupt doc";
  if (doc->empty()) return std::string();
  std::string out = "[";
  bool first = true;
  for (const bson::Elem* e : ordered(doc->elems, sort)) {
    if (!first) out += ',';
    first = false;
    out += mongodigest::DigestString(base::TrimSpace(e->name));
  }
  out += ']';
  return out;
}

std::pair<std::string, size_t> FieldListDigestBytes(std::string_view data, bool sort) {
  size_t consumed = 0;
  thread_local std::vector<bson::RawElement> elems;
  if (!bson::CheckDocumentRaw(data, consumed, elems)) return {"corrupt doc", 0};
  if (elems.empty()) return {std::string(), consumed};
  if (sort) sortByName(elems);
  std::string out = "[";
  bool first = true;
  for (const bson::RawElement& e : elems) {
    if (!first) out += ',';
    first = false;
    out += mongodigest::DigestString(base::TrimSpace(e.name));
  }
  out += ']';
  return {std::move(out), consumed};
}

std::pair<std::string, base::Error> KillCursorsArgs(const bson::Document& doc) {
  const bson::Value* v = doc.Find("cursors");
  if (!v) return {"", base::Error("no cursors")};
  const bson::Array* a = v->get<bson::Array>();
  if (!a) return {"", base::Errorf("cursors type %s", bson::TypeName(*v))};
  std::string out;
  for (const auto& c : *a) {
    const int64_t* id = c.get<int64_t>();
    if (!id) return {"", base::Errorf("cursor type %s", bson::TypeName(c))};
    if (*id < 0) continue;
    if (!out.empty()) out += ',';
    out += std::to_string(*id);
  }
  return {out, {}};
}

std::pair<std::string, base::Error> AuthenticateArgs(const bson::Document& doc) {
  const bson::Value* v = doc.Find("user");
  if (!v) return {"", base::Error("no user")};
  const std::string* s = v->str();
  if (!s) return {"", base::Errorf("user type %s", bson::TypeName(*v))};
  return {std::string(base::TrimSpace(*s)), {}};
}

std::pair<std::string, base::Error> SaslStartArgs(const bson::Document& doc) {
  const bson::Value* m = doc.Find("mechanism");
  if (!m) return {"", base::Error("no mechanism")};
  const std::string* mech = m->str();
  if (!mech) return {"", base::Errorf("unsupported mechanism type %s", bson::TypeName(*m))};
  const bson::Value* p = doc.Find("payload");
  if (!p) return {"", base::Error(*mech + " with no payload")};
  std::string_view payload;
  if (const std::string* s = p->str())
    payload = *s;
  else if (const bson::Bytes* b = p->get<bson::Bytes>())
    payload = b->data;
  else if (const bson::Binary* bin = p->get<bson::Binary>())
    payload = bin->data;
  else
    return {"", base::Errorf("%s with payload type %s", *mech, bson::TypeName(*p))};
  if (*mech == "SCRAM-SHA-1") return ReadScram(payload, "1");
  if (*mech == "SCRAM-SHA-256") return ReadScram(payload, "256");
  if (*mech == "PLAIN") return ReadPlain(payload);
  return {"", base::Error("unsupported mechanism " + *mech)};
}

std::pair<std::string, base::Error> ReadScram(std::string_view payload, std::string_view variant) {
  if (payload == "xxx") return {"censored", {}};
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t c = payload.find(',', start);
    parts.push_back(payload.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  if (parts.size() == 4 && parts[0] == "n" && parts[1].empty() && parts[2].starts_with("n=") &&
      parts[3].starts_with("r="))
    return {std::string(base::TrimSpace(parts[2].substr(2))), {}};
  return {"", base::Errorf("SCRAM-SHA-%s with %d parts", variant, parts.size())};
}

std::pair<std::string, base::Error> ReadPlain(std::string_view payload) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t z = payload.find('\0', start);
    parts.push_back(payload.substr(start, z == std::string_view::npos ? std::string_view::npos : z - start));
    if (z == std::string_view::npos) break;
    start = z + 1;
  }
  if (parts.size() == 2) {
    std::string_view u = base::TrimSpace(parts[0]);
    if (!u.empty()) return {std::string(u), {}};
  } else if (parts.size() == 3) {
    // authzid NUL authcid NUL password: the authorization identity when it
    // names the authenticated user, the authenticated user when it is empty
    // (what drivers send).
    std::string_view z = base::TrimSpace(parts[0]), c = base::TrimSpace(parts[1]);
    if (!z.empty() && parts[0] == parts[1]) return {std::string(z), {}};
    if (parts[0].empty() && !c.empty()) return {std::string(c), {}};
  }
  return {"", base::Errorf("PLAIN with %d parts", parts.size())};
}

std::string GetMoreCollection(bson::Document& doc) {
  for (auto it = doc.elems.begin(); it != doc.elems.end(); ++it) {
    if (it->name != "collection") continue;
    const std::string* s = it->value.str();
    if (!s) return std::string();
    std::string c(base::TrimSpace(*s));
    doc.elems.erase(it);
    return c;
  }
  return std::string();
}

}  // namespace qm::parsebson
