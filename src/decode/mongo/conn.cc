// Connection state machine, message framing (with OP_COMPRESSED) and the
// pending-command list of the MongoDB decoder.
#include "mongo/conn.h"

#include <snappy.h>
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "log/log.h"
#include "mongodigest/mongodigest.h"

namespace qm::mongo {

namespace {

inline int32_t le32(const uint8_t* p) {
  // memcpy because the bytes may lie at an unaligned address. The value takes the byte order of
  // the host, which matches the wire on little-endian machines.
  int32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

std::string offsetText(const sniffer::Offset& o) { return base::Sprintf("{%d %d}", o.packetIx, o.packetOffset); }

const char* dirName(bool isRequest) { return isRequest ? "Request" : "Response"; }

// Output buffers grow with what a stream really produces, so a forged size
// field cannot make the decoder allocate 16 MB for a few input bytes.
size_t nextSize(size_t have, size_t limit) { return std::min(limit, std::max<size_t>(have * 2, 64 * 1024)); }

// Decodes a zlib stream into out, producing at most limit bytes; *total is
// the number of bytes the stream produced (limit + 1 when it had more).
base::Error inflateZlib(std::string_view in, std::string& out, size_t limit, size_t* total) {
  z_stream zs{};
  if (inflateInit(&zs) != Z_OK) return base::Error("zlib: init failed");
  // Starts with four times the input, at least 4096 bytes and at most limit; the loop enlarges the
  // buffer when the stream fills it.
  out.resize(std::min(limit, std::max<size_t>(in.size() * 4, 4096)));
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = uInt(in.size());
  size_t produced = 0;
  base::Error err;
  bool ended = false, over = false;
  for (;;) {
    if (produced == out.size()) {
      // The buffer may not grow further, so a single byte outside it is offered. If the stream
      // fills that byte it is longer than allowed; if it ends instead, it fitted exactly.
      if (out.size() >= limit) {
        // Full: one more byte tells whether the stream has more.
        uint8_t probe;
        zs.next_out = &probe;
        zs.avail_out = 1;
        int rc = inflate(&zs, Z_NO_FLUSH);
        if (zs.avail_out == 0) over = true;
        else if (rc == Z_STREAM_END) ended = true;
        else if (rc != Z_OK && rc != Z_BUF_ERROR) err = base::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
        else err = base::Error("unexpected EOF");
        break;
      }
      out.resize(nextSize(out.size(), limit));
    }
    zs.next_out = reinterpret_cast<Bytef*>(out.data() + produced);
    zs.avail_out = uInt(out.size() - produced);
    int rc = inflate(&zs, Z_NO_FLUSH);
    produced = out.size() - zs.avail_out;
    if (rc == Z_STREAM_END) {
      ended = true;
      break;
    }
    // Running out of output space is no error here: the next round finds the buffer full and
    // either enlarges it or probes for the end.
    if (rc == Z_BUF_ERROR && zs.avail_out == 0) continue;
    if (rc != Z_OK) {
      err = rc == Z_BUF_ERROR ? base::Error("unexpected EOF")
                              : base::Error(std::string("zlib: ") + (zs.msg ? zs.msg : "invalid data"));
      break;
    }
    // Input used up with output space left and no end marker means that the stream was cut short.
    // Without this test the loop would call inflate again with nothing to read.
    if (zs.avail_in == 0 && zs.avail_out != 0) {
      err = base::Error("unexpected EOF");
      break;
    }
  }
  inflateEnd(&zs);
  // Cuts the buffer to the bytes really written. With a limit of 1000 and a stream of 5000 bytes,
  // out holds 1000 and *total is 1001, so the size comparison in decompress fails.
  out.resize(produced);
  *total = over ? limit + 1 : produced;
  (void)ended;
  return err;
}

// Works like inflateZlib, with the same limit, probe byte and meaning of *total. It stops at the
// end of the first frame, so input behind that frame is not looked at.
base::Error inflateZstd(std::string_view in, std::string& out, size_t limit, size_t* total) {
  ZSTD_DCtx* dctx = ZSTD_createDCtx();
  if (!dctx) return base::Error("zstd: out of memory");
  out.resize(std::min(limit, std::max<size_t>(in.size() * 4, 4096)));
  ZSTD_inBuffer ib{in.data(), in.size(), 0};
  size_t produced = 0;
  base::Error err;
  bool over = false;
  for (;;) {
    if (produced == out.size()) {
      if (out.size() >= limit) {
        uint8_t probe;
        ZSTD_outBuffer pb{&probe, 1, 0};
        size_t rc = ZSTD_decompressStream(dctx, &pb, &ib);
        if (ZSTD_isError(rc)) err = base::Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
        else if (pb.pos == 1) over = true;
        else if (rc != 0) err = base::Error("unexpected EOF");
        break;
      }
      out.resize(nextSize(out.size(), limit));
    }
    // The output position starts at produced, so each call appends behind the earlier bytes and
    // ob.pos is the new total.
    ZSTD_outBuffer ob{out.data(), out.size(), produced};
    size_t rc = ZSTD_decompressStream(dctx, &ob, &ib);
    produced = ob.pos;
    if (ZSTD_isError(rc)) {
      err = base::Error(std::string("zstd: ") + ZSTD_getErrorName(rc));
      break;
    }
    if (rc == 0) break;  // frame complete
    // Space is left and the input is used up, yet the frame is not complete, so the data was cut
    // short.
    if (ob.pos < ob.size && ib.pos == ib.size) {
      err = base::Error("unexpected EOF");
      break;
    }
  }
  ZSTD_freeDCtx(dctx);
  out.resize(produced);
  *total = over ? limit + 1 : produced;
  return err;
}

}  // namespace

const char* stateName(MongoDBTransactionState s) {
  static const char* names[] = {"ST_INIT",          "ST_RESET",          "ST_REQ_PROCESSING", "ST_REQ_PROCESSED",
                                "ST_RSP_PROCESSING", "ST_RSP_PROCESSED", "ST_CORRUPTED_REQ",  "ST_CORRUPTED_RSP"};
  const auto i = uint8_t(s);
  // States past the table, such as the nuked ones, give an empty string instead of reading beyond
  // the array.
  return i < 8 ? names[i] : "";
}

const base::Error& errPayloadLooksLikeSSL() {
  // One shared object, because processMessages recognises this case by comparing with it through
  // Is and then gives up on the connection instead of marking it corrupted.
  static const base::Error err("payload looks like SSL");
  return err;
}

MongoDBConnectionState::MongoDBConnectionState(query::EventSinkPtr sink, std::shared_ptr<DecoderStats> stats)
    : events_(std::move(sink)), stats_(std::move(stats)) {
  // Relaxed order is enough for a plain counter that publishes no other data.
  if (stats_) stats_->connections.fetch_add(1, std::memory_order_relaxed);
}

void MongoDBConnectionState::zeroTimes() {
  startingOffset_.Reset();
  onRequestStartTs_ = onRequestFinishTs_ = onResponseStartTs_ = onResponseFinishTs_ = base::Time();
}

// Moves the reader to the saved position. A position that no longer lies in
// the stream (which the state machine should never produce) restarts at the
// head of the stream instead of bringing the connection down.
bool MongoDBConnectionState::restoreOffset(sniffer::TcpReader& r) {
  const auto& pk = r.Stream().packets;
  const sniffer::Offset o = startingOffset_;
  // The position just behind the last packet is valid too: it is where a reader stands that has
  // consumed the whole stream.
  const bool ok = (o.packetIx == pk.size() && o.packetOffset == 0) ||
                  (o.packetIx < pk.size() && o.packetOffset <= pk[o.packetIx].Payload.size());
  if (!ok) {
    log::Debugf("{%s} saved offset %s outside the stream of %d packets", origin_, offsetText(o), pk.size());
    r.ix = r.offset = 0;
    return false;
  }
  r.SetOffset(o);
  return true;
}

// Large message buffers are not kept between calls: thousands of idle
// connections must not each hold megabytes.
void MongoDBConnectionState::trimBuffers() {
  // Swapping with an empty string releases the memory, which clear() would not do. Smaller buffers
  // stay for the next message.
  if (payload_.capacity() > 256 * 1024) std::string().swap(payload_);
  if (inflated_.capacity() > 256 * 1024) std::string().swap(inflated_);
}

sniffer::DecoderResponse MongoDBConnectionState::finish(sniffer::TcpReader& r) {
  // The end of a fully handled batch. The saved position refers to the stream being cleared here,
  // so the two have to be reset together.
  r.Clear();
  startingOffset_.Reset();
  trimBuffers();
  return sniffer::DecoderConsumed;
}

// ---- framing --------------------------------------------------------------

base::Error MongoDBConnectionState::decompress(int32_t compressor, std::string_view data, int32_t uncompressedSize) {
  // The declared size caps the output, itself capped by maxPayload, so decompression stops early
  // when a stream yields more than its message announced. A negative size gives 0 and is rejected
  // by the comparisons below.
  const size_t limit = uncompressedSize < 0 ? 0 : size_t(std::min<int64_t>(uncompressedSize, maxPayload));
  size_t got = 0;
  const char* name = "";
  if (compressor == 1) {
    name = "snappy";
    size_t n = 0;
    // The snappy block states its own length, so it can be compared with maxPayload and with the
    // message's size before inflated_ is resized. The other two formats learn their length only
    // while decompressing.
    if (!snappy::GetUncompressedLength(data.data(), data.size(), &n))
      return base::Error("error decompressing snappy: snappy: corrupt input");
    if (n > size_t(maxPayload)) return base::Error("error decompressing snappy: snappy: decoded block is too large");
    // Validate before allocating for the declared length.
    if (!snappy::IsValidCompressedBuffer(data.data(), data.size()))
      return base::Error("error decompressing snappy: snappy: corrupt input");
    if (uncompressedSize < 0 || n != size_t(uncompressedSize))
      return base::Errorf("expected snappy to produce %d bytes, but got %d", uncompressedSize, n);
    inflated_.resize(n);
    if (!snappy::RawUncompress(data.data(), data.size(), inflated_.data()))
      return base::Error("error decompressing snappy: snappy: corrupt input");
    got = n;
  } else if (compressor == 2) {
    name = "zlib";
    if (base::Error err = inflateZlib(data, inflated_, limit, &got))
      return base::Errorf("error decompressing zlib: %v", err);
  } else if (compressor == 3) {
    name = "zstd";
    if (base::Error err = inflateZstd(data, inflated_, limit, &got))
      return base::Errorf("error decompressing zstd: %v", err);
  } else {
    return base::Errorf("unsupported compression protocol %d", compressor);
  }
  // Both too few and too many bytes are errors; an overlong stream reports one byte more than the
  // limit.
  if (uncompressedSize < 0 || got != size_t(uncompressedSize))
    return base::Errorf("expected %s to produce %d bytes, but got %d", name, uncompressedSize, got);
  return {};
}

namespace {

// The error of a plain HTTP request on the database port, with the request's
// head (secret headers masked); r is at the start of the request.
base::Error httpRequestError(sniffer::TcpReader& r) {
  static constexpr uint8_t crlf2[] = {'\r', '\n', '\r', '\n'};
  // Takes the request up to and including the blank line that ends its headers. If that line has
  // not arrived, only the fixed text is returned, so no unmasked part of the request gets into the
  // error.
  auto [bytes, err] = r.ReadMultiBytes(crlf2);
  if (err) return base::Error(std::string(httpDetected));
  std::string_view s(reinterpret_cast<const char*>(bytes.data()), bytes.size() - 4);
  std::string joined;
  for (size_t pos = 0;;) {
    size_t e = s.find("\r\n", pos);
    // Lines are joined by a bare newline in place of CR LF. The test on pos also keeps an empty
    // first line, for which joined would still be empty.
    if (!joined.empty() || pos > 0) joined += '\n';
    joined.append(s.substr(pos, e == std::string_view::npos ? std::string_view::npos : e - pos));
    if (e == std::string_view::npos) break;
    pos = e + 2;
  }
  std::string_view t = joined;
  while (!t.empty() && (t.front() == '\r' || t.front() == '\n')) t.remove_prefix(1);
  while (!t.empty() && (t.back() == '\r' || t.back() == '\n')) t.remove_suffix(1);
  return base::Error(std::string(httpDetected) + ":\n" + parsebson::MaskHTTPHeaders(t));
}

base::Error invalidLength(const MongoMsgType& m, bool isRequest) {
  return base::Errorf("invalid msgLen [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t", m.msgLen, m.reqID, m.rspTo,
                      m.op.v, isRequest);
}

// An opcode no table knows: a TLS record (handshake or application data)
// when the request's header reads as one.
base::Error unknownOpcode(const uint8_t* hdr, const MongoMsgType& m, bool isRequest) {
  // A TLS record starts with its type, two version bytes and two length bytes, so byte 5 is the
  // first byte of the content. For a handshake record (22) it has to be a client hello (1) or a
  // client key exchange (16); application data (23) is encrypted, so there only the type and the
  // version are compared.
  if (isRequest && ((hdr[0] == 22 && hdr[1] == 3 && hdr[2] <= 4 && (hdr[5] == 1 || hdr[5] == 16)) ||
                    (hdr[0] == 23 && hdr[1] == 3 && hdr[2] <= 4)))
    return errPayloadLooksLikeSSL();
  return base::Errorf("invalid opcode [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t", m.msgLen, m.reqID, m.rspTo,
                      m.op.v, isRequest);
}

}  // namespace

// OP_COMPRESSED: reads the whole message into payload_ and replaces it with
// the wrapped message's payload (decompressed when a compressor is named);
// m takes the wrapped opcode and length.
inline base::Error MongoDBConnectionState::unwrapCompressed(sniffer::TcpReader& r, bool isRequest, MongoMsgType& m) {
  // Unsigned: a length near INT_MIN must not overflow the subtraction.
  if (uint32_t(m.msgLen) - 25u > 16777207u) return invalidLength(m, isRequest);
  // The range test above admits lengths from 25 (a 16-byte header plus 9 bytes of wrapper fields)
  // to 16777232, that is 16 MiB of payload. A length of 0 wraps round to a huge number and is
  // refused, so P is at least 9 and the three reads of wrapper fields stay inside the payload.
  const int64_t P = int64_t(m.msgLen) - 16;
  // Tested before the buffer is sized, so that an incomplete message costs no allocation and is
  // tried again when more data is there.
  if (r.PayloadStats().readableBytes < uint64_t(P)) return sniffer::ErrEndOfData();
  payload_.resize(size_t(P));
  if (auto [n, err] = r.Read({reinterpret_cast<uint8_t*>(payload_.data()), payload_.size()}); err)
    return base::Errorf("error reading payload: %v", err);
  const auto* pp = reinterpret_cast<const uint8_t*>(payload_.data());
  const int32_t wrapped = le32(pp);
  const int32_t uncompressedSize = le32(pp + 4);
  const int32_t compressor = pp[8];
  m.op.v = wrapped;
  // Compressor 0 means that the payload was only wrapped. Dropping the 9 wrapper bytes keeps
  // msgLen equal to the payload plus 16: a length of 100 has 84 bytes, leaves 75 and becomes 91.
  if (compressor == 0) {
    payload_.erase(0, 9);
    m.msgLen -= 9;
    return {};
  }
  if (base::Error err = decompress(compressor, std::string_view(payload_).substr(9), uncompressedSize)) return err;
  // Exchanging the buffers avoids a copy and keeps both allocations for the next message.
  payload_.swap(inflated_);
  m.msgLen = int32_t(payload_.size() + 16);
  return {};
}

// Reads the P payload bytes of an uncompressed message (at most the opcode's
// read limit: *truncated then) and leaves r after the whole message. A
// payload inside one segment is read where it lies; one that spans segments
// is copied into payload_.
inline base::Error MongoDBConnectionState::readPayload(sniffer::TcpReader& r, const MongoPayloadType& entry, int64_t P,
                                                       std::string_view& payload, bool& truncated) {
  payload_.clear();
  payload = {};
  if (P < 1) return {};
  // The whole message has to be there even when only its head will be read, because the rest is
  // skipped in the same call. For this reason a failing Read or Seek below is treated as an
  // internal error and not as missing data.
  if (r.PayloadStats().readableBytes < uint64_t(P)) return sniffer::ErrEndOfData();
  int64_t toRead = P;
  if (entry.readPayloadLimit != 0 && entry.readPayloadLimit < P) {
    toRead = entry.readPayloadLimit;
    truncated = true;
  }
  const auto& pk = r.Stream().packets;
  // Tests whether the part to be read ends inside the current segment. The view then points into
  // the packet, so it may be used only as long as that packet's data stays in place.
  const bool inPlace = r.ix < pk.size() && size_t(r.offset) + size_t(toRead) <= pk[r.ix].Payload.size();
  if (inPlace) {
    payload = {reinterpret_cast<const char*>(pk[r.ix].Payload.data()) + r.offset, size_t(toRead)};
  } else {
    payload_.resize(size_t(toRead));
    if (auto [n, err] = r.Read({reinterpret_cast<uint8_t*>(payload_.data()), payload_.size()}); err)
      return base::Error("Error reading payload... this should not happen, ever");
    payload = payload_;
  }
  // Reading in place does not move the reader, so the whole payload is skipped; after a copy only
  // the remainder is. For P = 5000 and a limit of 1000 that is 5000 or 4000 bytes, and both end at
  // the next message.
  if (const int64_t skip = inPlace ? P : P - toRead; skip > 0) {
    if (auto [n, err] = r.Seek(skip, 1); err) return base::Error("Error skipping payload... this should not happen, ever");
  }
  return {};
}

// Frames the message whose header m holds: unwraps a compressed message,
// checks the opcode and the length, reads the payload and validates it into
// m.args.
inline base::Error MongoDBConnectionState::frameMessage(sniffer::TcpReader& r, bool isRequest, const uint8_t* hdr,
                                                        MongoMsgType& m) {
  const bool compressed = m.op.v == opCompressedCode;
  if (compressed)
    if (base::Error err = unwrapCompressed(r, isRequest, m)) return err;
  const int64_t P = compressed ? int64_t(payload_.size()) : int64_t(m.msgLen) - 16;
  // Looked up after unwrapping, when m.op holds the opcode of the wrapped message. The lookup also
  // depends on the direction, so an opcode may be known in requests and unknown in responses.
  const MongoPayloadType* entry = lookupOpcode(m.op.v, isRequest);
  if (!entry) return unknownOpcode(hdr, m, isRequest);
  if (P < entry->minPayload || P > maxPayload) return invalidLength(m, isRequest);
  bool truncated = false;
  // This view is right for a compressed message, whose bytes unwrapCompressed left in payload_.
  // Otherwise readPayload replaces it. The entry's read limit applies only in that second case, so
  // truncated stays false for compressed messages.
  std::string_view payload = payload_;
  if (!compressed)
    if (base::Error err = readPayload(r, *entry, P, payload, truncated)) return err;
  base::Error verr = entry->validator(payload, truncated, m.args);
  // A validator has to leave a record in m.args; reporting no error but storing nothing counts as
  // corrupt too, so a processor is not handed a message without arguments.
  if (verr || std::holds_alternative<std::monostate>(m.args.v))
    return base::Errorf("payload corrupt [msgLen:%d][reqID:%d][rspTo:%d][op:%d] req=%t ERR=[%v]", m.msgLen, m.reqID,
                        m.rspTo, m.op.v, isRequest, verr);
  return {};
}

base::Error MongoDBConnectionState::GetMsg(sniffer::TcpReader& r, bool isRequest, MongoMsgType& m) {
  m.msgLen = 0;
  m.reqID = m.rspTo = 0;
  m.op.v = 0;
  // A command record stays (its validator empties it and reuses its buffers).
  if (!std::holds_alternative<OpQueryMsg>(m.args.v)) m.args.v.emplace<std::monostate>();
  const sniffer::Offset start = r.GetOffset();
  uint8_t hdr[16];
  if (auto [n, err] = r.Read(hdr); err) return sniffer::ErrEndOfData();
  // Has to come before the header is read as numbers: the characters "GET " taken as a
  // little-endian length are 542393671, and the request would end up as some other framing error.
  if (isRequest && std::memcmp(hdr, "GET /", 5) == 0) {
    r.SetOffset(start);
    return httpRequestError(r);
  }
  m.msgLen = le32(hdr);
  std::memcpy(&m.reqID, hdr + 4, 4);
  std::memcpy(&m.rspTo, hdr + 8, 4);
  m.op.v = le32(hdr + 12);
  // A message that cannot be framed yet (or at all) is read again from its start.
  base::Error err = frameMessage(r, isRequest, hdr, m);
  if (err) r.SetOffset(start);
  return err;
}

// ---- processing loop -----------------------------------------------------

sniffer::DecoderResponse MongoDBConnectionState::processMessages(sniffer::TcpReader& r, bool isRequest) {
  int i = 0;
  // Message records of the connection, reused from message to message (GetMsg
  // resets them); `next` holds a message read ahead while looking for a
  // getlasterror.
  MongoMsgType& msg = isRequest ? reqMsg_ : msg_;
  // Each direction has its own pair of records, so requests and responses do not overwrite each
  // other's messages.
  MongoMsgType& next = isRequest ? reqNext_ : next_;
  bool lookahead = false;
  for (;;) {
    if (lookahead) {
      // The message read ahead in the previous round becomes the current one. It was counted when
      // it was read, so this path does not count it again.
      std::swap(msg, next);
      lookahead = false;
    } else {
      // The stream ended exactly between two messages, which completes this direction. OnResponse
      // decodes replies only after a request has got this far.
      if (r.PayloadStats().readableBytes == 0) {
        log::Debugf("{%s} %s consumed packets containing %d msg", origin_, dirName(isRequest), i);
        if (state_ == ST_REQ_PROCESSING || state_ == ST_RSP_PROCESSING)
          state_ = MongoDBTransactionState(uint8_t(state_) + 1);  // processing -> processed
        return finish(r);
      }
      if (base::Error err = GetMsg(r, isRequest, msg)) {
        if (err.Is(errPayloadLooksLikeSSL())) {
          trimBuffers();
          return sniffer::DecoderGiveUp;
        }
        if (err.Is(sniffer::ErrEndOfData())) {
          // Trimming comes first because it can renumber the packets; the saved position has to
          // fit the stream as it will be on the next call. The state stays at processing, which
          // tells that call to resume from there.
          r.TrimConsumed();
          startingOffset_ = r.GetOffset();
          trimBuffers();
          return sniffer::DecoderNeedMore;
        }
        bump(&Counters::decodeErrors, &DecoderStats::decodeErrors);
        // HTTP is accepted only as the first thing in this call. The error event made here waits
        // in the pending list until OnResponse sees ST_NUKED and sends it.
        if (i == 0 && err.Text().starts_with(httpDetected)) {
          log::Debugf("{%s} ### HTTP detected, conn nuked: %s", origin_, err.Text());
          addCustomErrorQuery("HTTP_TO_NATIVE_PORT", err.Text(), "http detected in native driver port");
          state_ = ST_NUKED;
          return finish(r);
        }
        // Drops whatever the failed read left in the record. setCorrupted then raises the state,
        // so the processing block below is skipped and the loop ends at the corruption branch.
        msg = MongoMsgType{};
        setCorrupted(err.Text(), "GetMsg");
      } else {
        isRequest ? bump(&Counters::requests, &DecoderStats::requests) : bump(&Counters::responses, &DecoderStats::responses);
      }
    }

    if (state_ < ST_CORRUPTED_REQ) {
      const MongoPayloadType* entry = lookupOpcode(msg.op.v, isRequest);
      if (entry && entry->processor) {
        // The result of such an operation arrives as the reply to a getlasterror sent right behind
        // it. If that is the next message, msg takes over its request id, so the reply's rspTo
        // finds the operation among the pending commands. A getlasterror used this way is consumed
        // and not processed on its own.
        if (entry->needGetLastErr) {
          msg.reqID = 0;
          const sniffer::Offset before = r.GetOffset();
          base::Error err = GetMsg(r, isRequest, next);
          if (!err) {
            isRequest ? bump(&Counters::requests, &DecoderStats::requests) : bump(&Counters::responses, &DecoderStats::responses);
            const OpQueryMsg* q = std::get_if<OpQueryMsg>(&next.args.v);
            if (next.op.v == opQueryCode && next.reqID != 0 && q && q->method == "getlasterror") {
              msg.reqID = next.reqID;
            } else {
              lookahead = true;
            }
          } else if (r.GetOffset().packetIx != before.packetIx || r.GetOffset().packetOffset != before.packetOffset) {
            r.SetOffset(before);
          }
        }
        if (base::Error perr = entry->processor(*this, msg)) {
          bump(&Counters::decodeErrors, &DecoderStats::decodeErrors);
          setCorrupted(base::Sprintf("corruption detected processing %s[%d] op=[%#v] reqID=%d rspTo=%d args=%#v err=[%s]",
                                     dirName(isRequest), i, msg.op, msg.reqID, msg.rspTo, msg.args, perr.Text()),
                       "processor");
        }
      }
      if (state_ < ST_CORRUPTED_REQ)
        log::Debugf("{%s} %s[%d] processed op=[%#v] reqID=%d rspTo=%d args=%#v", origin_, dirName(isRequest), i, msg.op,
                    msg.reqID, msg.rspTo, msg.args);
    }
    i++;

    // Corruption ends the batch: the rest of the stream is dropped, and in debug logging the bytes
    // at the saved position are shown first. The log texts use i - 1 because i has already been
    // raised.
    if (state_ == ST_CORRUPTED_REQ || state_ == ST_CORRUPTED_RSP) {
      if (log::Enabled(log::DEBUG)) {
        restoreOffset(r);
        const uint64_t avail = r.PayloadStats().readableBytes;
        // The bytes of a message that did not parse are shown only when none
        // of what is readable of it (up to 1 MiB) may hold a secret; never
        // those of a compressed message.
        std::vector<uint8_t> buf(size_t(std::min<uint64_t>(avail, uint64_t(1) << 20)));
        if (auto [n, err] = r.Read(buf); !err) {
          const std::string_view seen(reinterpret_cast<const char*>(buf.data()), buf.size());
          const bool compressed = buf.size() >= 16 && le32(buf.data() + 12) == opCompressedCode;
          if (compressed || parsebson::MayHoldSecrets(seen)) {
            log::Debugf("{%s} %s[%d] ### corrupted %d: (bytes not shown: they may hold secrets)", origin_,
                        dirName(isRequest), i - 1, avail);
            return finish(r);
          }
          // Cut to 100 bytes only after the test for secrets, which therefore sees everything that
          // was read and not just the part to be shown.
          buf.resize(std::min<size_t>(buf.size(), 100));
          std::string printable, hex;
          static const char digits[] = "0123456789abcdef";
          for (uint8_t c : buf) {
            printable += (c >= 32 && c <= 126) ? char(c) : '.';
            hex += digits[c >> 4];
            hex += digits[c & 15];
          }
          log::Debugf("{%s} %s[%d] ### corrupted %d:[%s][%s]", origin_, dirName(isRequest), i - 1, avail, printable, hex);
        }
      }
      return finish(r);
    }
  }
}

// ---- pending commands and events --------------------------------------------

std::shared_ptr<QueryState> MongoDBConnectionState::newQueryState() {
  // A kept record that only this connection holds is free: whoever had it
  // (the sink, a queue, a consumer) let it go, and nobody can take it again.
  // The acquire fence orders this thread's writes after theirs (their last
  // release of the reference is what the count shows).
  std::shared_ptr<QueryState> st;
  for (auto& kept : reuse_)
    if (kept && kept.use_count() == 1) {
      std::atomic_thread_fence(std::memory_order_acquire);
      st = kept;
      st->Reset();
      if (st->spareBin.capacity() > maxKeptBuffer) std::string().swap(st->spareBin);
      break;
    }
  if (!st) {
    // No kept record is free, so a new one is made and takes the next slot in turn. The record it
    // displaces lives on with its other holders and is no longer reused here.
    st = std::make_shared<QueryState>();
    reuse_[nextReuse_] = st;
    nextReuse_ = (nextReuse_ + 1) % reuse_.size();
  }
  // A reused record mostly has these already.
  auto set = [](std::string& to, std::string_view v) {
    if (std::string_view(to) != v) to.assign(v);
  };
  set(st->evt->origin, origin_);
  set(st->evt->user, user_);
  // The time at which the latest request data arrived; sendCustomEvent measures the duration from
  // it.
  st->evt->timestamp = onRequestFinishTs_;
  set(st->evt->action, "query");
  return st;
}

void MongoDBConnectionState::dontReuse(const QueryState* st) {
  // Only the connection's own reference is dropped. Other holders keep the record, and
  // newQueryState can no longer find and reset it.
  for (auto& kept : reuse_)
    if (kept.get() == st) kept.reset();
}

void MongoDBConnectionState::addPending(RunningCommand cmd) {
  // Keeps the list within maxPending when replies are missing. The oldest command is sent as an
  // event and not lost, though without having been matched to a reply.
  if (pending_.size() >= maxPending) {
    RunningCommand oldest = std::move(pending_.front());
    pending_.pop_front();
    sendCustomEvent(std::move(oldest));
  }
  pending_.push_back(std::move(cmd));
}

std::optional<RunningCommand> MongoDBConnectionState::takePending(uint32_t rspTo) {
  // Replies mostly come in the order of their requests: the oldest first.
  if (!pending_.empty() && pending_.front().params && pending_.front().params->reqID == rspTo) {
    std::optional<RunningCommand> c(std::move(pending_.front()));
    pending_.pop_front();
    return c;
  }
  for (auto it = pending_.begin(); it != pending_.end(); ++it) {
    // Entries without a record are passed over. A reply that answers no listed command gives
    // nullopt and leaves the list as it is.
    if (it->params && it->params->reqID == rspTo) {
      RunningCommand c = std::move(*it);
      pending_.erase(it);
      return c;
    }
  }
  return std::nullopt;
}

void MongoDBConnectionState::sendCustomEvent(RunningCommand&& cmd) {
  if (!cmd.params || !cmd.params->evt) {
    log::Warnf("sendCustomEvent: params nil");
    return;
  }
  QueryEvent& e = *cmd.params->evt;
  // The time of the last response outlives its exchange, so it can lie before this command: a
  // response at 10 s and a request at 12 s would give -2 s, which becomes 0. Without any response
  // time the duration is left untouched.
  if (!onResponseFinishTs_.IsZero()) {
    e.duration = onResponseFinishTs_.Sub(e.timestamp);
    if (e.duration.ns < 0) e.duration = base::Duration(0);
  }
  bump(&Counters::events, &DecoderStats::events);
  // The record's reference moves into the event handed over.
  if (events_) events_->Put(query::QueryEventPtr(std::move(cmd.params), &e));
}

void MongoDBConnectionState::sendAllPendings(std::string_view reason) {
  if (pending_.empty()) return;
  log::Debugf("{%s} *** %s has %d pending_", origin_, reason, pending_.size());
  while (!pending_.empty()) {
    RunningCommand c = std::move(pending_.front());
    // Each command leaves the list before it is sent, oldest first, so the list holds only unsent
    // commands at each call of the sink.
    pending_.pop_front();
    sendCustomEvent(std::move(c));
  }
}

void MongoDBConnectionState::deleteAllPendings() {
  log::Debugf("deleteAllPendings %d", pending_.size());
  pending_.clear();
}

void MongoDBConnectionState::setCorrupted(std::string_view reason, const char* fn) {
  // The first corruption decides: a later one changes neither the state nor the counter. Which
  // side is blamed follows from the state, so this has to run before anything else changes it.
  if (state_ >= ST_CORRUPTED_REQ) return;
  state_ = (state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) ? ST_CORRUPTED_RSP : ST_CORRUPTED_REQ;
  bump(&Counters::corrupted, &DecoderStats::corrupted);
  // Dropped without events, because replies can no longer be matched to these commands once the
  // stream has lost its place.
  pending_.clear();
  log::Debugf("{%s} FN=%s ERR=[%s]", origin_, fn, reason);
}

void MongoDBConnectionState::addCustomErrorQuery(std::string_view errorCode, std::string_view text,
                                                 std::string_view digest) {
  // A record of its own, outside the reuse pool. User and database are placeholders, since no
  // command of the protocol was decoded.
  auto st = std::make_shared<QueryState>();
  QueryEvent* e = st->evt;
  e->query = mongodigest::QueryID(digest);
  e->origin = origin_;
  e->digest = digest;
  e->text = text;
  e->errors = errorCode;
  e->action = "query";
  e->verb = "invalid";
  e->database = "unknown_database";
  e->user = "unknown_user";
  e->timestamp = onRequestFinishTs_;
  addPending(RunningCommand{MongoOpcode{0}, std::move(st)});
}

void MongoDBConnectionState::forgetCursor(uint64_t id) {
  if (!cursors_) return;
  // The map holds the queries and the LRU list decides which id has to go, so an id must be
  // removed from both.
  cursors_->erase(id);
  cursorLru_->Evict(id);
}

void MongoDBConnectionState::rememberCursor(uint64_t id, const MongoCursoredQuery& q) {
  if (!cursors_) {
    // Created at the first cursor, so a connection that uses none pays for neither structure.
    cursors_ = std::make_unique<std::unordered_map<uint64_t, MongoCursoredQuery>>();
    cursorLru_ = std::make_unique<lru::Lru>(cursorLruSize);
  }
  (*cursors_)[id] = q;
  auto [evicted, res] = cursorLru_->Push(id);
  // Erasing the id that the LRU pushed out keeps the map to the same bounded set of cursors.
  if (res == lru::Lru::PushedEvicting) cursors_->erase(evicted);
}

const MongoCursoredQuery* MongoDBConnectionState::findCursor(uint64_t id) const {
  if (!cursors_) return nullptr;
  // The lookup leaves the LRU order alone. The pointer stays valid while the entry exists, even if
  // the map grows; forgetting or evicting the cursor ends that.
  auto it = cursors_->find(id);
  return it == cursors_->end() ? nullptr : &it->second;
}

// ---- handler operations --------------------------------------------------

sniffer::DecoderResponse MongoDBConnectionState::OnRequest(base::Time t, sniffer::TcpReader* reader) {
  // Further requests are ignored after a bad one. OnResponse turns this state into
  // ST_CORRUPTED_RSP, and the request after that starts afresh, so recovery waits for a change of
  // direction at which a new message is likely to begin.
  if (state_ == ST_CORRUPTED_REQ) {
    startingOffset_.Reset();
    return sniffer::DecoderConsumed;
  }
  if (state_ == ST_NUKED || state_ == ST_NUKED_DONE) return sniffer::DecoderConsumed;
  // Taken from the source of the first packet seen here and kept until OnClear, so events and log
  // lines of the connection carry the same origin.
  if (origin_.empty() && reader && !reader->Stream().packets.empty()) origin_ = reader->Stream().packets[0].GetSrc();
  if (state_ == ST_CORRUPTED_RSP) {
    log::Debugf("{%s} #### OnRequest recovering from ST_CORRUPTED_RSP", origin_);
    zeroTimes();
    state_ = ST_RESET;
    deleteAllPendings();
  } else if (state_ == ST_INIT) {
    log::Debugf("{%s} #### OnRequest state_ %d %s", origin_, int(state_), stateName(state_));
    state_ = ST_RESET;
  } else if (log::Enabled(log::DEBUG)) {  // the offset text is built only when it is logged
    log::Debugf("{%s} #### OnRequest state_ %d %s ofs=%v reader=%t", origin_, int(state_), stateName(state_),
                offsetText(startingOffset_), reader != nullptr);
  }
  if (!reader) {
    // The request side has ended, but replies may still come, so the pending commands are kept;
    // OnResponse sends them at its own end.
    startingOffset_.Reset();
    if (!pending_.empty()) log::Debugf("{%s} *** OnRequest EOF and %d pendings", origin_, pending_.size());
    return sniffer::DecoderConsumed;
  }
  // Only a fresh start sends leftovers and sets the start time. A request that is still incomplete
  // resumes at the position saved when data ran out.
  if (state_ == ST_RESET) {
    sendAllPendings("OnRequest overdue");
    onRequestStartTs_ = t;
  } else if (state_ == ST_REQ_PROCESSING) {
    restoreOffset(*reader);
  }
  state_ = ST_REQ_PROCESSING;
  onRequestFinishTs_ = t;
  return processMessages(*reader, true);
}

sniffer::DecoderResponse MongoDBConnectionState::OnResponse(base::Time t, sniffer::TcpReader* reader) {
  if (state_ == ST_NUKED_DONE) return sniffer::DecoderConsumed;
  // The error event was queued while the request was decoded. Setting the response time before
  // sending gives it a duration, and ST_NUKED_DONE makes sure that it is sent only once.
  if (state_ == ST_NUKED) {
    state_ = ST_NUKED_DONE;
    onResponseFinishTs_ = t;
    sendAllPendings("OnResponse NUKED");
    return sniffer::DecoderConsumed;
  }
  if (state_ == ST_CORRUPTED_REQ || state_ == ST_CORRUPTED_RSP) {
    // Blame moves to the response side even for a bad request, because this is the state from
    // which OnRequest recovers.
    state_ = ST_CORRUPTED_RSP;
    startingOffset_.Reset();
    return sniffer::DecoderConsumed;
  }
  if (log::Enabled(log::DEBUG))
    log::Debugf("{%s} #### OnResponse state_ %d %s ofs=%v", origin_, int(state_), stateName(state_), offsetText(startingOffset_));
  if (!reader) {
    // Set before sending, because the durations of the events are computed from it.
    onResponseFinishTs_ = t;
    startingOffset_.Reset();
    sendAllPendings("OnResponse EOF");
    return sniffer::DecoderConsumed;
  }
  // The start time belongs to the first piece of a reply; later pieces arrive in one of the
  // response states and move only the finish time.
  if (state_ == ST_REQ_PROCESSED) onResponseStartTs_ = t;
  if (state_ == ST_REQ_PROCESSED || state_ == ST_RSP_PROCESSING || state_ == ST_RSP_PROCESSED) {
    state_ = ST_RSP_PROCESSING;
    onResponseFinishTs_ = t;
    restoreOffset(*reader);
    return processMessages(*reader, false);
  }
  // No complete request precedes this data, as when capture began in the middle of a connection,
  // so it is consumed without decoding.
  startingOffset_.Reset();
  return sniffer::DecoderConsumed;
}

void MongoDBConnectionState::OnReset() {
  // A connection found to speak HTTP stays marked across a reset; only OnClear takes it back to
  // ST_INIT.
  if (state_ == ST_NUKED || state_ == ST_NUKED_DONE) return;
  log::Debugf("{%s} #### OnReset state_ %d %s", origin_, int(state_), stateName(state_));
  // Has to come before zeroTimes, which wipes the response time that the durations are measured
  // with.
  sendAllPendings("OnReset");
  zeroTimes();
  state_ = ST_RESET;
}

void MongoDBConnectionState::OnClear() {
  log::Debugf("{%s} #### OnClear state_ %d %s", origin_, int(state_), stateName(state_));
  // Sent first, while the times and the origin are still those of the connection that is ending.
  sendAllPendings("OnClear");
  zeroTimes();
  origin_.clear();
  pending_.clear();
  // An idle decoder keeps no records nor their buffers.
  for (auto& kept : reuse_) kept.reset();
  reqMsg_ = MongoMsgType{};
  reqNext_ = MongoMsgType{};
  // Cursors belong to one connection, so the next one must not find them. rememberCursor creates
  // both structures again when needed.
  cursors_.reset();
  cursorLru_.reset();
  user_ = "unknown_user";
  state_ = ST_INIT;
}

sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::QueryEventChan queryEvents,
                                                       std::shared_ptr<DecoderStats> stats) {
  return NewHandlerFactory(query::QueueSink(std::move(queryEvents)), std::move(stats));
}

sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::EventSinkPtr sink, std::shared_ptr<DecoderStats> stats) {
  // The lambda holds its own references to the sink and the stats, so the connections it creates
  // share them. OnClear brings each new handler to the same starting state that a reused one gets.
  return [sink, stats]() -> std::unique_ptr<sniffer::TcpConnectionHandler> {
    auto h = std::make_unique<MongoDBConnectionState>(sink, stats);
    h->OnClear();
    return h;
  };
}

}  // namespace qm::mongo
