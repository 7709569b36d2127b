// Command parsing: turns a MongoDB command or query document into its method,
// collection, digest text, argument text and query tags; field-list digests of
// the legacy messages; and the sample-text renderer BsonStringer.
//
// A parse never throws: failures come back as empty results (detection
// stopped) or as the truncated-or-failed flag (unexpected value kind).
#pragma once

#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/error.h"
#include "bson/bson.h"
#include "bson/value.h"
#include "digest/tag.h"

namespace qm::parsebson {

// Extracts the argument text of a command (user or cursor bookkeeping).
using ArgsExtractorFn = std::pair<std::string, base::Error> (*)(const bson::Document&);
// Extracts the collection of a command and removes its element from the document.
using CollExtractorFn = std::string (*)(bson::Document&);

struct MongoMethodDesc {
  bool HasCollection = false;
  bool IgnoreWarnings = false;
  bool ItsAfind = false;
  std::string TroublesomeField;
  ArgsExtractorFn ArgsExtractor = nullptr;
  CollExtractorFn CollExtractor = nullptr;
};

// The method table: lower-case command name to its description. Built once,
// read-only afterwards.
const std::unordered_map<std::string, MongoMethodDesc>& MethodTable();
// nullptr when the command is not in the table.
const MongoMethodDesc* LookupMethod(std::string_view lowerName);

struct ParseResult {
  std::string collection;
  std::string method;
  std::string args;
  std::vector<digest::Tag> tags;
  std::string wrapped;
  bool truncatedOrFailed = false;
};

// Parses a command (findMode false) or an OP_QUERY selector on a collection
// (findMode true) and writes its digest into buf. The document is modified:
// the method element and an extracted collection element are removed.
ParseResult ParseBSON(bson::Document& doc, std::string& buf, bool findMode);

struct QueryDigestResult {
  std::string digest;
  std::string collection;
  std::string method;
  std::string args;
  bool truncated = false;
  std::vector<digest::Tag> tags;
  std::string wrapped;
  size_t length = 0;  // declared document length (byte-level variant only)
  // The query id of digest when QueryDigestRaw already knows it, else 0.
  uint64_t id = 0;
};

// The query digest of a document; nullptr stands for an absent document. The
// document is modified as by ParseBSON.
QueryDigestResult QueryDigest(bson::Document* doc, bool findMode);
// Decodes the document at the start of data first; "corrupt query" and
// length 0 when it does not decode.
// Digests from the bytes without building the document whenever the command
// allows it (same texts as QueryDigest over the decoded document).
QueryDigestResult QueryDigestBytes(std::string_view data, bool findMode);
// The same through the decoded document always (the reference of the above).
QueryDigestResult QueryDigestTree(std::string_view data, bool findMode);
// QueryDigest over the top-level elements of a document that
// bson::CheckDocument accepted (merged OP_MSG sections may list several
// documents' elements); length stays 0. False, and r empty, when the command
// needs the decoded document (a wrapped command, an argument extractor):
// QueryDigest it then. outlines: the buffer the elements were checked with
// (bson::CheckDocumentRaw), which saves walking their embedded documents again.
bool QueryDigestRaw(const std::vector<bson::RawElement>& elems, bool findMode, QueryDigestResult& r,
                    std::string_view outlines = {});
// The outline buffer size worth filling for QueryDigestRaw: longer command
// shapes are not kept.
size_t OutlineLimit();
// Whether the digest never looks inside a top-level embedded element of this
// name when it is not the command's first (the session, cluster time and read
// preference a driver adds): its shape stays out of the cache key, only its
// kind and name count. For bson::CheckDocumentRaw's noOutline.
bool OutlineUnused(std::string_view name);

// "[a,b,c]" of the digested, trimmed field names (sorted when asked);
// "corrupt doc" for an absent document, "" for an empty one.
std::string FieldListDigest(const bson::Document* doc, bool sort);
// Byte-level variant: ("corrupt doc", 0) when the document does not decode.
std::pair<std::string, size_t> FieldListDigestBytes(std::string_view data, bool sort);

// Argument extractors and readers.
std::pair<std::string, base::Error> KillCursorsArgs(const bson::Document& doc);
std::pair<std::string, base::Error> AuthenticateArgs(const bson::Document& doc);
std::pair<std::string, base::Error> SaslStartArgs(const bson::Document& doc);
// variant is "1" or "256".
std::pair<std::string, base::Error> ReadScram(std::string_view payload, std::string_view variant);
std::pair<std::string, base::Error> ReadPlain(std::string_view payload);
// getMore: removes the first "collection" element when it is text and returns
// its trimmed value; otherwise "" and the document is unchanged.
std::string GetMoreCollection(bson::Document& doc);

// Tag delimiters (default "= "): the first character separates a name from its
// value, the second separates pairs. Used only when exactly two characters.
void SetTagDelimiters(std::string delims);
// Adds the tags of a comment text at the end of out.
void AppendTagsFromComment(std::string_view text, std::vector<digest::Tag>& out);

// Secrets: one table (secrets.cc) lists the commands that take a password,
// key or other credential (logins, user management, credential parameters of
// setParameter) with the fields whose values are masked, and the HTTP request
// headers whose values are masked. Masked values show as SecretMask. Whether a
// message carries secrets is decided from its raw bytes, never from a parse
// that may not have finished.
inline constexpr std::string_view SecretMask = "******";
// name: a command name in any case (a leading underscore is ignored).
bool IsSecretCommand(std::string_view name);
// Masks, at any depth, the table's fields of the document's command (found
// also inside $query/query), and every value of a speculativeAuthenticate
// element (wherever it is) but the login command, its mechanism and its database.
// command: the command's name when the message gives it apart from the
// document (OP_COMMAND); its entry in the table masks as well.
void MaskSecrets(bson::Document& d, std::string_view command = {});
// Whether the raw bytes of a command document must not be handed on: its
// first element's name (inside $query/query too) is a command of the table, it
// holds speculativeAuthenticate at any depth, or the bytes do not even show
// the command's name.
bool CarriesSecrets(std::string_view bsonBytes);
// The same, or verb is a command of the table.
bool CarriesSecrets(std::string_view verb, std::string_view bsonBytes);
// Whether any bytes of a message (of any opcode, corrupted or not) may hold a
// secret: they mention, in any case, a command of the table,
// speculativeAuthenticate, a masked HTTP header, a nonce, a payload or a word
// of credential names (password, pwd, secret, token, ...). No parse at all:
// what shows bytes that did not parse (a debug dump) asks this.
bool MayHoldSecrets(std::string_view bytes);
// The head of an HTTP request (lines split by '\n') with the values of the
// masked headers, folded continuation lines included, replaced by SecretMask.
std::string MaskHTTPHeaders(std::string_view head);

// The deferred sample text of a command; secrets are masked (MaskSecrets).
struct BsonStringer {
  bson::Document BsonD;
  std::string BsonBin;
  std::string Collection;
  std::string Wrapped;
  bool Find = false;
  // Decodes BsonBin when it holds more than one document; nullptr: BsonBin
  // is one BSON document.
  base::Error (*Decode)(std::string_view, bson::Document&) = nullptr;
  // The command's name when the message gives it apart from the document
  // (OP_COMMAND): masks as the document's own name does.
  std::string Command;

  std::string String() const;
};

}  // namespace qm::parsebson
