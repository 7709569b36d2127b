// MongoDB wire messages: opcodes, the parsed-message records and the
// per-opcode validators that turn a payload (the bytes after the 16-byte
// header) into a record. Validators take hostile bytes: they never throw and
// report every malformed payload as an error.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "bson/value.h"
#include "config/defaults.h"
#include "digest/tag.h"

namespace qm::mongo {

inline constexpr int32_t opReplyCode = 1;
inline constexpr int32_t opMessageCode = 1000;
inline constexpr int32_t opUpdateCode = 2001;
inline constexpr int32_t opInsertCode = 2002;
inline constexpr int32_t opGetByOidCode = 2003;
inline constexpr int32_t opQueryCode = 2004;
inline constexpr int32_t opGetMoreCode = 2005;
inline constexpr int32_t opDeleteCode = 2006;
inline constexpr int32_t opKillCursorsCode = 2007;
inline constexpr int32_t opCommandCode = 2010;
inline constexpr int32_t opCommandReplyCode = 2011;
inline constexpr int32_t opCompressedCode = 2012;
inline constexpr int32_t opMsgCode = 2013;

// An opcode; %#v prints its display name.
struct MongoOpcode {
  int32_t v = 0;
  std::string GoString() const;
  std::string String() const { return std::to_string(v); }
  bool operator==(const MongoOpcode&) const = default;
};

// Command documents longer than this are not kept for samples.
inline constexpr int DefaultMaxImportantSampleLength = int(config::DefaultMaxImportantSampleLength);
// Clamped as every sample length (query::ClampSampleLength).
void SetMaxImportantSampleLength(int64_t n);
int MaxImportantSampleLength();

// OP_QUERY and OP_MSG requests.
struct OpQueryMsg {
  std::string database, collection, method, args, query, fields, wrapped;
  bool digestTruncated = false;
  bson::Document bdoc;  // OP_MSG only, when sections come before the body
  std::string bson;     // bytes kept for the sample
  // Decodes the kept bytes into the sample's document when they are more than
  // one document (OP_MSG document sequences); nullptr for one document.
  base::Error (*decode)(std::string_view, bson::Document&) = nullptr;
  std::vector<digest::Tag> tags;
  bool find = false;
  uint64_t queryId = 0;  // the query id of `query` when the digest step knew it, else 0

  // Empties the record in place (its texts keep their buffers).
  void Clear() {
    database.clear();
    collection.clear();
    method.clear();
    args.clear();
    query.clear();
    fields.clear();
    wrapped.clear();
    digestTruncated = false;
    bdoc.elems.clear();
    bson.clear();
    decode = nullptr;
    tags.clear();
    find = false;
    queryId = 0;
  }
};

struct OpReplyMsg {
  std::string errorCode, warnCode;
  // A one-document reply's code (else its err text): the outcome of a legacy
  // write when the reply answers the getlasterror that followed it.
  std::string lastError;
  uint64_t cursorID = 0;
};

// OP_COMMANDREPLY and OP_MSG replies.
struct OpDbCommandReplyMsg {
  std::string errorCode;
  bool warnings = false;
};

struct OpUpdateMsg {
  std::string collection, selector, update;
};

struct OpInsertMsg {
  std::string collection;
};

struct OpDeleteMsg {
  std::string collection, condition;
  bool singleRow = false;
};

struct OpGetMoreMsg {
  std::string collection;
  uint64_t cursorID = 0;
};

struct OpKillCursorsMsg {
  std::vector<uint64_t> cursorID;
};

struct OpDbCommandMsg {
  std::string database, collection, command, queryDigest, args, wrapped;
  bool digestTruncated = false;
  std::string bsonQuery;
  std::vector<digest::Tag> tags;
};

// The parsed payload of one message; %#v prints the record.
struct OpArgs {
  std::variant<std::monostate, OpQueryMsg, OpReplyMsg, OpDbCommandReplyMsg, OpUpdateMsg, OpInsertMsg, OpDeleteMsg, OpGetMoreMsg,
               OpKillCursorsMsg, OpDbCommandMsg>
      v;
  std::string GoString() const;
  std::string String() const { return GoString(); }
};

// A validator fills out or returns an error. `truncated`: the payload was cut
// at the opcode's read limit.
using ValidatorFn = base::Error (*)(std::string_view payload, bool truncated, OpArgs& out);

base::Error validateAlwaysFails(std::string_view, bool, OpArgs&);
base::Error validateOpQuery(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpMsgRequest(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpReply(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpMsgReply(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpCommandReply(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpCommand(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpUpdate(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpInsert(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpDelete(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpGetMore(std::string_view p, bool truncated, OpArgs& out);
base::Error validateOpKillCursors(std::string_view p, bool truncated, OpArgs& out);

// The error a payload that ends too early gives.
const base::Error& errUnexpectedEOF();

}  // namespace qm::mongo
