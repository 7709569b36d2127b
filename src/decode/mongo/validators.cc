// Per-opcode payload validators.
#include <algorithm>
#include <atomic>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "bson/bson.h"
#include "mongo/wire.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"
#include "query/query.h"
#include "sniffer/tcp_reader.h"

namespace qm::mongo {

namespace {

std::atomic<int> importantSampleLength{DefaultMaxImportantSampleLength};

inline int32_t rdI32(std::string_view p, size_t o) {
  int32_t v;
  std::memcpy(&v, p.data() + o, 4);
  return v;
}
inline uint64_t rdU64(std::string_view p, size_t o) {
  uint64_t v;
  std::memcpy(&v, p.data() + o, 8);
  return v;
}


// The C-string at offset o; false when it has no terminating zero byte.
bool cstring(std::string_view p, size_t o, std::string_view& out) {
  if (o >= p.size()) return false;
  const void* z = std::memchr(p.data() + o, 0, p.size() - o);
  if (!z) return false;
  out = p.substr(o, size_t(static_cast<const char*>(z) - (p.data() + o)));
  return true;
}

int sortLevel() { return mongodigest::GetLevels().first; }
int stripLevel() { return mongodigest::GetLevels().second; }

// The text form of an error `code` value of a failed reply.
std::string codeText(const bson::Value& v) {
  if (const std::string* s = v.str()) return *s;
  if (const int32_t* i = v.get<int32_t>()) return std::to_string(*i);
  if (v.kind() == bson::Kind::Null) return "UNK-null";
  return "UNK-" + bson::TypeName(v);
}

std::string errmsgText(const bson::Value& v) {
  if (const std::string* s = v.str()) return *s;
  if (v.kind() == bson::Kind::Null) return "UNK-null";
  return "UNK-" + bson::TypeName(v);
}

// The integer `code` of a write error document (writeErrors element or
// writeConcernError); empty when there is none.
std::string writeErrorCode(const bson::Value* v) {
  if (!v) return {};
  const bson::Map* m = v->get<bson::Map>();
  const bson::Document* d = v->doc();
  const bson::Value* code = m ? m->Find("code") : d ? d->Find("code") : nullptr;
  if (!code) return {};
  if (const int32_t* i = code->get<int32_t>()) return std::to_string(*i);
  if (const int64_t* i = code->get<int64_t>()) return std::to_string(*i);
  return {};
}

// Whether an `ok` value says the command failed.
bool okIsZero(const bson::Value& v) {
  if (const double* d = v.get<double>()) return *d == 0;
  if (const int32_t* i = v.get<int32_t>()) return *i == 0;
  if (const int64_t* i = v.get<int64_t>()) return *i == 0;
  if (const bool* b = v.get<bool>()) return !*b;
  return false;
}

// The code of a write that failed inside an acknowledged command: the first
// writeErrors entry's, else the writeConcernError's; empty when neither has
// an integer code. Either value may be absent (null).
std::string writeFailureCode(const bson::Value* writeErrors, const bson::Value* writeConcernError) {
  std::string code;
  if (writeErrors)
    if (const bson::Array* a = writeErrors->get<bson::Array>(); a && !a->empty()) code = writeErrorCode(&(*a)[0]);
  if (code.empty()) code = writeErrorCode(writeConcernError);
  return code;
}

// The named top-level elements of the document at the start of data, each
// decoded on its own; false when the document does not decode.
struct replyFields {
  bool hasCode = false, hasErrmsg = false, hasOk = false, hasWriteErrors = false, hasWriteConcernError = false,
       hasErr = false;
  bson::Value code, errmsg, ok, writeErrors, writeConcernError, err;

  bool failed() const { return hasOk && okIsZero(ok); }
  // The code of a failed write of a command that succeeded (ok: 1). A reply
  // without ok is no command's (a document a legacy find returned, say).
  std::string writeFailure() const {
    if (!hasOk || failed()) return {};
    return writeFailureCode(hasWriteErrors ? &writeErrors : nullptr,
                            hasWriteConcernError ? &writeConcernError : nullptr);
  }
  // What a getlasterror reply says about the write before it: its code, else
  // its err text; empty when the write succeeded (err null or absent).
  std::string lastError() const {
    if (hasCode) {
      if (const int32_t* i = code.get<int32_t>()) return *i == 0 ? std::string() : std::to_string(*i);
      if (const int64_t* i = code.get<int64_t>()) return *i == 0 ? std::string() : std::to_string(*i);
      if (const std::string* t = code.str(); t && !t->empty()) return *t;
    }
    if (hasErr)
      if (const std::string* t = err.str()) return *t;
    return {};
  }
};
bool readReplyFields(std::string_view data, replyFields& f) {
  std::vector<bson::RawElement> raw;
  if (bson::DecodeRaw(data, raw)) return false;
  for (const auto& e : raw) {
    bson::Value* dst = nullptr;
    bool* has = nullptr;
    if (e.name == "code") {
      dst = &f.code, has = &f.hasCode;
    } else if (e.name == "errmsg") {
      dst = &f.errmsg, has = &f.hasErrmsg;
    } else if (e.name == "ok") {
      dst = &f.ok, has = &f.hasOk;
    } else if (e.name == "writeErrors") {
      dst = &f.writeErrors, has = &f.hasWriteErrors;
    } else if (e.name == "writeConcernError") {
      dst = &f.writeConcernError, has = &f.hasWriteConcernError;
    } else if (e.name == "err") {
      dst = &f.err, has = &f.hasErr;
    } else {
      continue;
    }
    if (*has) continue;  // the first of two equal names counts
    if (bson::DecodeValue(e, *dst)) return false;
    *has = true;
  }
  return true;
}

// Walks the sections of an OP_MSG after its flag bits. onBody is called for
// every kind-0 document (with its offset), onSeq for every document of a
// kind-1 section. Returns an error for a bad kind-0 document or an unknown
// section kind; `sawBody` tells whether a kind-0 section was seen.
template <class Body, class Seq>
base::Error walkSections(std::string_view p, Body&& onBody, Seq&& onSeq, bool& sawBody) {
  size_t o = 4;
  sawBody = false;
  while (o < p.size() && p.size() - o >= 5) {
    const uint8_t kind = uint8_t(p[o]);
    if (kind == 0) {
      size_t used = 0;
      if (base::Error err = onBody(p.substr(o + 1), o + 1, used)) return err;
      sawBody = true;
      o += 1 + used;
    } else if (kind == 1) {
      const size_t after = p.size() - (o + 1);
      if (after > 4) {
        const int32_t size = rdI32(p, o + 1);
        if (size > 4 && size_t(size) <= after) {
          std::string_view sec = p.substr(o + 1, size_t(size));
          std::string_view ident;
          if (cstring(sec, 4, ident)) {
            size_t d = 4 + ident.size() + 1;
            while (d < sec.size()) {
              size_t used = 0;
              if (!onSeq(sec.substr(d), used) || used == 0) break;
              d += used;
            }
          }
          o += 1 + size_t(size);
          continue;
        }
      }
      o += 1;
    } else {
      return base::Errorf("unsupported payloadType %d", int(kind));
    }
  }
  return {};
}

// Decodes the sections of an OP_MSG into one merged document: each kind-0
// body goes before everything collected so far, the documents of kind-1
// sections after it. bodyOffset is the offset of the (last) kind-0 body.
base::Error mergeSections(std::string_view p, bson::Document& merged, size_t& bodyOffset, bool* sawSeq = nullptr) {
  bool sawBody = false;
  base::Error err = walkSections(
      p,
      [&](std::string_view data, size_t offset, size_t& used) -> base::Error {
        bson::Document d;
        if (bson::DecodeDocument(data, d, &used) || d.empty()) return base::Error("cannot parse BSON");
        bodyOffset = offset;
        if (!merged.elems.empty() && sawSeq) *sawSeq = true;  // more than the body alone
        d.elems.insert(d.elems.end(), std::make_move_iterator(merged.elems.begin()),
                       std::make_move_iterator(merged.elems.end()));
        merged.elems = std::move(d.elems);
        return {};
      },
      [&](std::string_view data, size_t& used) {
        bson::Document d;
        if (bson::DecodeDocument(data, d, &used) || d.empty()) return false;
        for (auto& e : d.elems) merged.elems.push_back(std::move(e));
        if (sawSeq) *sawSeq = true;
        return true;
      },
      sawBody);
  if (err) return err;
  if (!sawBody) return errUnexpectedEOF();
  return {};
}

// mergeSections over raw top-level elements: the same checks and the same
// element order, nothing decoded (views into p).
base::Error mergeRawSections(std::string_view p, std::vector<bson::RawElement>& merged, size_t& bodyOffset,
                             bool* sawSeq, std::string& outlines) {
  thread_local std::vector<bson::RawElement> doc;
  merged.clear();
  outlines.clear();
  const size_t limit = parsebson::OutlineLimit();
  bool sawBody = false;
  base::Error err = walkSections(
      p,
      [&](std::string_view data, size_t offset, size_t& used) -> base::Error {
        if (!bson::CheckDocumentRaw(data, used, doc, &outlines, limit, &parsebson::OutlineUnused) || doc.empty())
          return base::Error("cannot parse BSON");
        bodyOffset = offset;
        if (!merged.empty() && sawSeq) *sawSeq = true;
        doc.insert(doc.end(), merged.begin(), merged.end());
        merged.swap(doc);
        return {};
      },
      [&](std::string_view data, size_t& used) {
        if (!bson::CheckDocumentRaw(data, used, doc, &outlines, limit, &parsebson::OutlineUnused) || doc.empty())
          return false;
        merged.insert(merged.end(), doc.begin(), doc.end());
        if (sawSeq) *sawSeq = true;
        return true;
      },
      sawBody);
  if (err) return err;
  if (!sawBody) return errUnexpectedEOF();
  return {};
}

// The text of a checked string element.
std::string_view rawString(const bson::RawElement& e) { return e.data.substr(4, size_t(rdI32(e.data, 0)) - 1); }

// The merged document of kept OP_MSG bytes that start with the body (the
// sections after it follow): decoded only when the sample text is asked for.
base::Error decodeBodyAndSections(std::string_view kept, bson::Document& out) {
  std::string msg(5, '\0');  // flag bits and the body's section kind
  msg.append(kept);
  size_t bodyOffset = 0;
  return mergeSections(msg, out, bodyOffset);
}

}  // namespace

void SetMaxImportantSampleLength(int64_t n) {
  importantSampleLength.store(int(query::ClampSampleLength(n)), std::memory_order_relaxed);
}
int MaxImportantSampleLength() { return importantSampleLength.load(std::memory_order_relaxed); }

const base::Error& errUnexpectedEOF() {
  static const base::Error err("unexpected EOF");
  return err;
}

base::Error validateAlwaysFails(std::string_view, bool, OpArgs&) { return base::Error("unsupported opcode"); }

base::Error validateOpQuery(std::string_view p, bool, OpArgs& out) {
  if (p.size() < 4) return sniffer::ErrEndOfData();
  const int32_t flags = rdI32(p, 0);
  if (flags & ~int32_t(0xFE)) return base::Errorf("unknown bits set in flag=%04x", flags);
  std::string_view ns;
  if (!cstring(p, 4, ns)) return sniffer::ErrEndOfData();
  const size_t n = ns.size();
  if (p.size() < n + 17) return sniffer::ErrEndOfData();
  const int32_t skip = rdI32(p, n + 5);
  if (skip < 0) return base::Errorf("numberToSkip=%d < 0", skip);
  const bool findMode = !ns.ends_with(".$cmd");

  std::string_view docBytes = p.substr(n + 13);
  parsebson::QueryDigestResult qd = parsebson::QueryDigestBytes(docBytes, findMode);
  if (qd.length == 0) return base::Errorf("cannot parse query [%s]", qd.digest);

  OpQueryMsg q;
  std::vector<std::string_view> parts;
  for (size_t start = 0;;) {
    size_t dot = ns.find('.', start);
    parts.push_back(ns.substr(start, dot == std::string_view::npos ? std::string_view::npos : dot - start));
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  q.database = base::TrimSpace(parts[0]);
  if (findMode) {
    if (base::EqualFold(parts[0], "admin") || (parts.size() > 1 && base::EqualFold(parts[1], "system"))) {
      q.query = mongodigest::DigestString(ns) + "." + qd.digest;
    } else {
      q.query = mongodigest::DigestString(parts.back()) + "." + qd.digest;
      if (parts.size() == 2) q.collection = base::TrimSpace(parts[1]);
    }
  } else {
    q.query = std::move(qd.digest);
    q.collection = base::TrimSpace(qd.collection);
  }
  const size_t rest = n + 13 + qd.length;
  if (p.size() > rest + 4) {
    auto [fields, used] = parsebson::FieldListDigestBytes(p.substr(rest), sortLevel() >= 1);
    if (used == 0) return base::Errorf("cannot parse fields [%s]", fields);
    q.fields = std::move(fields);
  }
  if (qd.length <= size_t(MaxImportantSampleLength())) q.bson.assign(docBytes.substr(0, qd.length));
  q.method = std::move(qd.method);
  q.args = std::move(qd.args);
  q.wrapped = std::move(qd.wrapped);
  q.digestTruncated = qd.truncated;
  q.tags = std::move(qd.tags);
  q.find = findMode;
  out.v = std::move(q);
  return {};
}

base::Error validateOpMsgRequest(std::string_view p, bool, OpArgs& out) {
  thread_local std::vector<bson::RawElement> merged;
  thread_local std::string outlines;
  size_t bodyOffset = 0;
  bool sawSeq = false;
  if (base::Error err = mergeRawSections(p, merged, bodyOffset, &sawSeq, outlines)) return err;
  // Filled in place; a command record left from the connection's last
  // request keeps its buffers.
  OpQueryMsg* kept = std::get_if<OpQueryMsg>(&out.v);
  if (kept) kept->Clear();
  OpQueryMsg& q = kept ? *kept : out.v.emplace<OpQueryMsg>();
  const bson::RawElement* db = nullptr;
  for (const auto& e : merged)
    if (e.name == "$db") {
      db = &e;
      break;
    }
  if (!db || db->kind != 0x02) return base::Error("missing $db");
  q.database.assign(rawString(*db));
  // Command documents longer than the important-sample length are not kept
  // (a connection holds up to 32 pending commands). The sample text decodes
  // the kept bytes again when asked for: the body alone, or the body and the
  // document sequences after it. Only sections before the body (or a second
  // body) need the merged copy now.
  const bool keep = p.size() - bodyOffset <= size_t(MaxImportantSampleLength());
  const bool bodyFirst = bodyOffset == 5;
  // Per thread: its texts trade buffers with the record's (moves), so that
  // neither allocates from one command to the next.
  thread_local parsebson::QueryDigestResult qd;
  if ((keep && sawSeq && !bodyFirst) || !parsebson::QueryDigestRaw(merged, false, qd, outlines)) {
    bson::Document tree;
    size_t treeBody = 0;
    if (base::Error err = mergeSections(p, tree, treeBody)) return err;
    if (keep && sawSeq && !bodyFirst) q.bdoc = tree;
    qd = parsebson::QueryDigest(&tree, false);
  }
  if (qd.method.empty()) return base::Error("cannot parse query");
  if (keep) {
    q.bson.assign(p.substr(bodyOffset));
    if (sawSeq && bodyFirst) q.decode = decodeBodyAndSections;
  }
  if (const std::string_view c = base::TrimSpace(qd.collection); c.size() == qd.collection.size())
    q.collection = std::move(qd.collection);
  else
    q.collection.assign(c);
  q.find = std::string_view(qd.method) == "find";
  q.query = std::move(qd.digest);
  q.queryId = qd.id;
  q.method = std::move(qd.method);
  q.args = std::move(qd.args);
  q.wrapped = std::move(qd.wrapped);
  q.digestTruncated = qd.truncated;
  q.tags.swap(qd.tags);  // q.tags was emptied: qd keeps its buffer
  return {};
}

base::Error validateOpReply(std::string_view p, bool truncated, OpArgs& out) {
  OpReplyMsg r;
  const int32_t flags = rdI32(p, 0);
  if (uint32_t(flags) >= 16) return base::Errorf("unknown bits set in flag=%04x", flags);
  const bool cursorNotFound = flags & 1, queryFailure = flags & 2;
  if (!cursorNotFound && !queryFailure) r.cursorID = rdU64(p, 4);
  const int32_t startingFrom = rdI32(p, 12), numberReturned = rdI32(p, 16);
  if (startingFrom < 0) return base::Errorf("startingFrom=%d < 0", startingFrom);
  if (numberReturned < 0) return base::Errorf("numberReturned=%d < 0", numberReturned);
  replyFields f;
  if (queryFailure) {
    if (!readReplyFields(p.substr(20), f)) {
      r.errorCode = truncated ? "UNK-Truncated" : "UNK-BsonParse";
    } else if (!f.hasCode) {
      r.errorCode = "NOCODE";
    } else {
      r.errorCode = codeText(f.code);
    }
  } else if (numberReturned == 1 && !truncated && readReplyFields(p.substr(20), f)) {
    // A command answered over OP_QUERY reports failure with ok: 0 and its code,
    // a failed write inside a successful command with writeErrors or
    // writeConcernError.
    if (f.failed() && f.hasCode && f.code.get<int32_t>()) {
      r.errorCode = std::to_string(*f.code.get<int32_t>());
    } else {
      if (f.hasErrmsg) r.warnCode = errmsgText(f.errmsg);
      r.errorCode = f.writeFailure();
    }
    r.lastError = f.lastError();
  }
  out.v = std::move(r);
  return {};
}

base::Error validateOpMsgReply(std::string_view p, bool, OpArgs& out) {
  OpDbCommandReplyMsg r;
  // Only the status fields matter: each document's elements are checked and
  // skipped, and just those are looked at. Of equal names the later one wins
  // in the merged order (every body before what came earlier, the documents
  // of sequences after): a sequence's latest, else the first body's.
  static constexpr std::string_view names[] = {"code", "errmsg", "writeErrors", "writeConcernError"};
  constexpr size_t N = std::size(names);
  bson::FoundValue fromBody[N], fromSeq[N], doc[N];
  bool seenBody = false, seenSeq = false;
  auto scan = [&](std::string_view data, bson::FoundValue* into, size_t& used) {
    size_t elements = 0;
    return !bson::FindLastRaw(data, names, into, elements, used) && elements > 0;
  };
  bool sawBody = false;
  base::Error err = walkSections(
      p,
      [&](std::string_view data, size_t, size_t& used) -> base::Error {
        if (!seenBody) {  // the usual reply: one body, scanned in place
          if (!scan(data, fromBody, used)) return base::Error("cannot parse BSON");
          seenBody = true;
          return {};
        }
        if (!scan(data, doc, used)) return base::Error("cannot parse BSON");
        for (size_t i = 0; i < N; i++)
          if (fromBody[i].kind == 0) fromBody[i] = doc[i];
        return {};
      },
      [&](std::string_view data, size_t& used) {
        if (!scan(data, doc, used)) return false;
        for (size_t i = 0; i < N; i++)
          if (doc[i].kind != 0) fromSeq[i] = doc[i];
        seenSeq = true;
        return true;
      },
      sawBody);
  if (err || !sawBody) {
    out.v = std::move(r);
    return {};
  }
  const bson::FoundValue* found[N];
  for (size_t i = 0; i < N; i++) {
    const bson::FoundValue& e = seenSeq && fromSeq[i].kind != 0 ? fromSeq[i] : fromBody[i];
    found[i] = e.kind != 0 ? &e : nullptr;
  }
  const bson::FoundValue *code = found[0], *errmsg = found[1], *writeErrors = found[2], *writeConcernError = found[3];
  if (code) {
    bson::Value v;
    if (!bson::DecodeValue(code->kind, code->bytes(), v))
      if (const int32_t* i = v.get<int32_t>()) r.errorCode = std::to_string(*i);
  } else if (errmsg) {
    r.warnings = true;
  }
  if (!code && (writeErrors || writeConcernError)) {
    // A write that failed inside an acknowledged batch: the first write error
    // (or else the write concern error) carries the code.
    bson::Value we, wce;
    const bool hasWe = writeErrors && !bson::DecodeValue(writeErrors->kind, writeErrors->bytes(), we);
    const bool hasWce =
        writeConcernError && !bson::DecodeValue(writeConcernError->kind, writeConcernError->bytes(), wce);
    r.errorCode = writeFailureCode(hasWe ? &we : nullptr, hasWce ? &wce : nullptr);
  }
  out.v = std::move(r);
  return {};
}

base::Error validateOpCommandReply(std::string_view p, bool, OpArgs& out) {
  OpDbCommandReplyMsg r;
  replyFields f;
  if (readReplyFields(p, f)) {
    if (f.hasCode) {
      if (const int32_t* i = f.code.get<int32_t>()) r.errorCode = std::to_string(*i);
    } else {
      if (f.hasErrmsg) r.warnings = true;
      r.errorCode = f.writeFailure();
    }
  }
  out.v = std::move(r);
  return {};
}

base::Error validateOpCommand(std::string_view p, bool, OpArgs& out) {
  std::string_view db, name;
  if (!cstring(p, 0, db)) return sniffer::ErrEndOfData();
  if (!cstring(p, db.size() + 1, name)) return sniffer::ErrEndOfData();
  const size_t docAt = db.size() + name.size() + 2;
  std::string_view docBytes = p.substr(docAt);
  OpDbCommandMsg c;
  c.command = mongodigest::DigestString(name);
  parsebson::QueryDigestResult qd = parsebson::QueryDigestBytes(docBytes, false);
  if (qd.length == 0)
    return base::Errorf("invalid BSON document returned for command %s: %d len payload for args.", c.command,
                        docBytes.size());
  c.database = base::TrimSpace(db);
  c.collection = base::TrimSpace(qd.collection);
  c.queryDigest = std::move(qd.digest);
  c.args = std::move(qd.args);
  c.wrapped = std::move(qd.wrapped);
  c.digestTruncated = qd.truncated;
  c.tags = std::move(qd.tags);
  if (qd.length <= size_t(MaxImportantSampleLength())) c.bsonQuery.assign(docBytes);
  out.v = std::move(c);
  return {};
}

base::Error validateOpUpdate(std::string_view p, bool, OpArgs& out) {
  const int32_t zero = rdI32(p, 0);
  if (zero != 0) return base::Errorf("ZERO reserved field must be 0, but is %d", zero);
  std::string_view ns;
  if (!cstring(p, 4, ns)) return sniffer::ErrEndOfData();
  const size_t n = ns.size();
  if (p.size() < n + 5 + 12) return sniffer::ErrEndOfData();
  const int32_t flags = rdI32(p, n + 5);
  if (uint32_t(flags) > 3) return base::Errorf("unknown bits set in flag=%04x", flags);
  OpUpdateMsg u;
  u.collection = mongodigest::DigestString(ns);
  const bool sort = sortLevel() >= 1;
  auto [sel, used] = parsebson::FieldListDigestBytes(p.substr(n + 9), sort);
  if (used == 0) return base::Errorf("cannot parse selector [%s]", sel);
  u.selector = std::move(sel);
  if (stripLevel() <= 1) {
    auto [upd, used2] = parsebson::FieldListDigestBytes(p.substr(n + 9 + used), sort);
    if (used2 == 0) return base::Errorf("cannot parse update [%s]", upd);
    u.update = std::move(upd);
  } else {
    u.update = "[?]";
  }
  out.v = std::move(u);
  return {};
}

base::Error validateOpInsert(std::string_view p, bool, OpArgs& out) {
  const int32_t flags = rdI32(p, 0);
  if (uint32_t(flags) > 1) return base::Errorf("unknown bits set in flag=%04x", flags);
  std::string_view ns;
  if (!cstring(p, 4, ns)) return sniffer::ErrEndOfData();
  out.v = OpInsertMsg{mongodigest::DigestString(ns)};
  return {};
}

base::Error validateOpDelete(std::string_view p, bool, OpArgs& out) {
  const int32_t zero = rdI32(p, 0);
  if (zero != 0) return base::Errorf("ZERO reserved field must be 0, but is %d", zero);
  std::string_view ns;
  if (!cstring(p, 4, ns)) return sniffer::ErrEndOfData();
  const size_t n = ns.size();
  if (p.size() <= n + 5 + 7) return sniffer::ErrEndOfData();
  const int32_t flags = rdI32(p, n + 5);
  if (uint32_t(flags) > 1) return base::Errorf("unknown bits set in flag=%04x", flags);
  OpDeleteMsg d;
  d.collection = mongodigest::DigestString(ns);
  d.singleRow = flags & 1;
  auto [cond, used] = parsebson::FieldListDigestBytes(p.substr(n + 9), sortLevel() >= 1);
  if (used == 0) return base::Errorf("cannot parse document [%s]", cond);
  d.condition = std::move(cond);
  out.v = std::move(d);
  return {};
}

base::Error validateOpGetMore(std::string_view p, bool, OpArgs& out) {
  std::string_view ns;
  if (!cstring(p, 4, ns)) return sniffer::ErrEndOfData();
  const size_t after = p.size() - (ns.size() + 5);
  if (after < 12) return sniffer::ErrEndOfData();
  if (after > 12) return base::Errorf("%d extra bytes after packet end", after - 12);
  out.v = OpGetMoreMsg{mongodigest::DigestString(ns), rdU64(p, ns.size() + 9)};
  return {};
}

base::Error validateOpKillCursors(std::string_view p, bool, OpArgs& out) {
  const int32_t zero = rdI32(p, 0);
  if (zero != 0) return base::Errorf("ZERO reserved field must be 0, but is %d", zero);
  const int32_t num = rdI32(p, 4);
  const int64_t follow = int64_t(p.size()) - 8;
  if (num < 0 || follow != int64_t(num) * 8) return base::Errorf("numberOfCursorIDs=%d and %d bytes follow", num, follow);
  OpKillCursorsMsg k;
  k.cursorID.reserve(size_t(num));
  for (int32_t i = 0; i < num; i++) k.cursorID.push_back(rdU64(p, 8 + size_t(i) * 8));
  out.v = std::move(k);
  return {};
}

}  // namespace qm::mongo
