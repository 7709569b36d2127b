// Test helper: builds MongoDB wire messages (requests and replies of every
// opcode the decoder knows) for unit tests, fuzz seeds and crafted captures.
// Not used by the agent itself.
#pragma once

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/bsontest.h"

namespace qm::mongo::test {

using bson::test::D;

// Copies the integer's bytes as they lie in memory, so the field is little-endian, as the wire
// format needs, on a little-endian host. The explicit length keeps zero bytes: le32(1) is 01 00 00
// 00.
inline std::string le32(int32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }
inline std::string le64(uint64_t v) { return std::string(reinterpret_cast<const char*>(&v), 8); }
inline std::string cstr(std::string_view s) { return std::string(s) + '\0'; }

// A whole message: header and payload.
inline std::string Message(int32_t op, int32_t reqID, int32_t rspTo, std::string_view payload) {
  // The length field counts the 16-byte header too: a 5-byte payload gives 21. Compressed() reads
  // the other three fields back at offsets 4, 8 and 12, so their order must not change.
  return le32(int32_t(payload.size() + 16)) + le32(reqID) + le32(rspTo) + le32(op) + std::string(payload);
}

// OP_MSG with one kind-0 body and optional kind-1 sequences (identifier, documents).
inline std::string OpMsg(int32_t reqID, int32_t rspTo, const std::string& body,
                         const std::vector<std::pair<std::string, std::vector<std::string>>>& seqs = {},
                         uint32_t flags = 0) {
  // The '\0' is the kind byte of the body section, a real byte in the string. The body must
  // already be an encoded document.
  std::string p = le32(int32_t(flags)) + '\0' + body;
  for (const auto& [id, docs] : seqs) {
    std::string sec = cstr(id);
    for (const auto& d : docs) sec += d;
    // The section size counts its own four bytes but not the kind byte. With identifier
    // "documents" (10 bytes with its terminator) and one 5-byte document, sec is 15 bytes, the
    // size says 19 and 20 bytes are appended.
    p += '\x01' + le32(int32_t(sec.size() + 4)) + sec;
  }
  return Message(2013, reqID, rspTo, p);
}

inline std::string OpQuery(int32_t reqID, std::string_view ns, const std::string& query,
                           const std::string& fields = "", int32_t flags = 0, int32_t skip = 0, int32_t ret = -1) {
  return Message(2004, reqID, 0, le32(flags) + cstr(ns) + le32(skip) + le32(ret) + query + fields);
}

inline std::string OpReply(int32_t reqID, int32_t rspTo, const std::vector<std::string>& docs, uint64_t cursorID = 0,
                           int32_t flags = 0) {
  // The count comes from docs, so it matches the documents that follow.
  std::string p = le32(flags) + le64(cursorID) + le32(0) + le32(int32_t(docs.size()));
  for (const auto& d : docs) p += d;
  return Message(1, reqID, rspTo, p);
}

inline std::string OpInsert(int32_t reqID, std::string_view ns, const std::vector<std::string>& docs) {
  std::string p = le32(0) + cstr(ns);
  for (const auto& d : docs) p += d;
  return Message(2002, reqID, 0, p);
}

inline std::string OpUpdate(int32_t reqID, std::string_view ns, const std::string& sel, const std::string& upd,
                            int32_t flags = 0) {
  // Flags come after the namespace here and in OpDelete, but before it in OpQuery; the leading
  // zero is a separate reserved field.
  return Message(2001, reqID, 0, le32(0) + cstr(ns) + le32(flags) + sel + upd);
}

inline std::string OpDelete(int32_t reqID, std::string_view ns, const std::string& sel, int32_t flags = 0) {
  return Message(2006, reqID, 0, le32(0) + cstr(ns) + le32(flags) + sel);
}

inline std::string OpGetMore(int32_t reqID, std::string_view ns, uint64_t cursorID, int32_t n = 0) {
  return Message(2005, reqID, 0, le32(0) + cstr(ns) + le32(n) + le64(cursorID));
}

inline std::string OpKillCursors(int32_t reqID, const std::vector<uint64_t>& ids) {
  std::string p = le32(0) + le32(int32_t(ids.size()));
  for (uint64_t id : ids) p += le64(id);
  return Message(2007, reqID, 0, p);
}

inline std::string OpCommand(int32_t reqID, std::string_view db, std::string_view name, const std::string& args) {
  // D() with nothing added supplies the document that follows the arguments.
  return Message(2010, reqID, 0, cstr(db) + cstr(name) + args + D().Bytes());
}

inline std::string OpCommandReply(int32_t reqID, int32_t rspTo, const std::string& reply) {
  return Message(2011, reqID, rspTo, reply + D().Bytes());
}

// Wraps a whole message in OP_COMPRESSED: 0 no-op, 1 snappy, 2 zlib, 3 zstd.
// sizeOverride >= 0 replaces the uncompressedSize field.
inline std::string Compressed(const std::string& msg, uint8_t compressor, int32_t sizeOverride = -1) {
  // The message must hold at least a full 16-byte header, since these fields are read before
  // anything looks at its size.
  int32_t reqID, rspTo, op;
  std::memcpy(&reqID, msg.data() + 4, 4);
  std::memcpy(&rspTo, msg.data() + 8, 4);
  std::memcpy(&op, msg.data() + 12, 4);
  std::string body = msg.substr(16), data;
  switch (compressor) {
    case 1: snappy::Compress(body.data(), body.size(), &data); break;
    case 2: {
      // n goes in as the buffer's capacity, the worst case for this input, and comes out as the
      // bytes written, hence the second resize.
      uLongf n = compressBound(uLong(body.size()));
      data.resize(n);
      compress(reinterpret_cast<Bytef*>(data.data()), &n, reinterpret_cast<const Bytef*>(body.data()), uLong(body.size()));
      data.resize(n);
      break;
    }
    case 3: {
      data.resize(ZSTD_compressBound(body.size()));
      // The inner call runs first and fills the buffer at its full bound; its result then becomes
      // the new size.
      data.resize(ZSTD_compress(data.data(), data.size(), body.data(), body.size(), 1));
      break;
    }
    // Covers 0 and also unknown ids: the body is stored as it is while the given id is still
    // written.
    default: data = body;
  }
  // Zero counts as an override, so a message can claim an empty body.
  const int32_t size = sizeOverride >= 0 ? sizeOverride : int32_t(body.size());
  // The original opcode moves into the payload, and the outer header keeps the request and
  // response ids.
  return Message(2012, reqID, rspTo, le32(op) + le32(size) + char(compressor) + data);
}

}  // namespace qm::mongo::test
