// The per-connection MongoDB decoder: frames wire messages out of the
// reassembled request and response streams, pairs requests with replies and
// hands finished query events to its event sink.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>

#include "base/error.h"
#include "base/time.h"
#include "lru/lru.h"
#include "mongo/event.h"
#include "mongo/wire.h"
#include "query/query.h"
#include "sniffer/handler.h"
#include "sniffer/tcp_reader.h"

namespace qm::mongo {

enum class MongoDBTransactionState : uint8_t {
  ST_INIT = 0,
  ST_RESET = 1,
  ST_REQ_PROCESSING = 2,
  ST_REQ_PROCESSED = 3,
  ST_RSP_PROCESSING = 4,
  ST_RSP_PROCESSED = 5,
  ST_CORRUPTED_REQ = 6,
  ST_CORRUPTED_RSP = 7,
  ST_NUKED = 8,
  ST_NUKED_DONE = 9,
};
using enum MongoDBTransactionState;
// "ST_INIT" ... "ST_CORRUPTED_RSP"; empty for 8 and 9.
const char* stateName(MongoDBTransactionState s);

// Maximum number of requests waiting for their reply on one connection.
inline constexpr size_t maxPending = 32;
// Capacity of the cursor recency list of one connection.
inline constexpr uint32_t cursorLruSize = 256;
// Largest payload a message may declare.
inline constexpr int64_t maxPayload = 16777216;

// The error of a TLS record on the database port.
const base::Error& errPayloadLooksLikeSSL();
inline constexpr std::string_view httpDetected = "HTTP detected in native driver port";

// A command waiting for its reply, with the event it becomes. The event lives
// in the same allocation; it is handed over as a shared pointer that keeps
// this record alive (one allocation per query instead of two). The
// connection keeps the records it handed out last and reuses one once it
// holds the only reference again (see MongoDBConnectionState::newQueryState).
struct QueryState {
  QueryState() = default;
  QueryState(const QueryState&) = delete;
  QueryState& operator=(const QueryState&) = delete;

  // Makes the record a new one, keeping its buffers.
  void Reset() {
    event.Reset(&spareBin);
    method.clear();
    metArg.clear();
    cursorID = 0;
    reqID = 0;
  }

  QueryEvent event;
  QueryEvent* evt = &event;
  std::string method;
  std::string metArg;
  uint64_t cursorID = 0;
  uint32_t reqID = 0;
  // The buffer of an earlier event's sample bytes, for the next sample.
  std::string spareBin;
};

// Records a connection keeps for reuse: a driver has one command in flight on
// a connection at a time, two covers a record still held by a queue.
inline constexpr size_t reusedQueryStates = 2;

struct RunningCommand {
  MongoOpcode command;
  std::shared_ptr<QueryState> params;
};

struct MongoCursoredQuery {
  uint64_t queryId = 0;
  std::string digest;
  std::string verb;
};

// One framed message.
struct MongoMsgType {
  int32_t msgLen = 0;
  uint32_t reqID = 0;
  uint32_t rspTo = 0;
  MongoOpcode op;
  OpArgs args;
};

class MongoDBConnectionState;
using ProcessorFn = base::Error (*)(MongoDBConnectionState&, MongoMsgType&);

struct MongoPayloadType {
  bool needGetLastErr = false;
  const char* name = "";
  int32_t minPayload = 0;
  int32_t readPayloadLimit = 0;
  ValidatorFn validator = nullptr;
  ProcessorFn processor = nullptr;
};

// The table entry of an opcode in one direction, or nullptr.
const MongoPayloadType* lookupOpcode(int32_t op, bool isRequest);

// Totals over every decoder made by one factory (for tools and statistics).
struct DecoderStats {
  std::atomic<uint64_t> connections{0};  // decoders created
  std::atomic<uint64_t> requests{0};     // request messages framed
  std::atomic<uint64_t> responses{0};    // response messages framed
  std::atomic<uint64_t> corrupted{0};    // times a stream was marked corrupted
  std::atomic<uint64_t> decodeErrors{0}; // framing and processor errors
  std::atomic<uint64_t> events{0};       // events handed over
};

class MongoDBConnectionState final : public sniffer::TcpConnectionHandler {
 public:
  // Hands every finished event to sink (none: events are dropped).
  explicit MongoDBConnectionState(query::EventSinkPtr sink, std::shared_ptr<DecoderStats> stats = nullptr);

  void OnClear() override;
  void OnConninfo(const agentipc::MetricAgentData&) override {}
  sniffer::DecoderResponse OnRequest(base::Time t, sniffer::TcpReader* reader) override;
  void OnReset() override;
  sniffer::DecoderResponse OnResponse(base::Time t, sniffer::TcpReader* reader) override;
  uint32_t GetPendingCount() const { return uint32_t(pending_.size()); }

  // Frames the next message into m (whatever it held is replaced); errors
  // rewind the reader (except HTTP).
  base::Error GetMsg(sniffer::TcpReader& r, bool isRequest, MongoMsgType& m);

  // Counters for tools and tests (not part of the decoding rules).
  struct Counters {
    uint64_t requests = 0;     // request messages framed
    uint64_t responses = 0;    // response messages framed
    uint64_t corrupted = 0;    // times the stream was marked corrupted
    uint64_t decodeErrors = 0; // framing and processor errors
    uint64_t events = 0;       // events handed over
  };
  const Counters& counters() const { return counters_; }
  MongoDBTransactionState State() const { return state_; }
  const std::string& Origin() const { return origin_; }
  const std::string& User() const { return user_; }
  size_t cursorCount() const { return cursors_ ? cursors_->size() : 0; }

  // Used by the opcode processors.
  void addPending(RunningCommand cmd);
  void sendCustomEvent(RunningCommand&& cmd);
  void sendAllPendings(std::string_view reason);
  void deleteAllPendings();
  void setCorrupted(std::string_view reason, const char* fn = "setCorrupted");
  void addCustomErrorQuery(std::string_view errorCode, std::string_view text, std::string_view digest);
  // Removes and returns the first pending command answering rspTo.
  std::optional<RunningCommand> takePending(uint32_t rspTo);
  std::shared_ptr<QueryState> newQueryState();
  // The connection does not keep st for reuse (it holds large buffers).
  void dontReuse(const QueryState* st);
  void forgetCursor(uint64_t id);
  void rememberCursor(uint64_t id, const MongoCursoredQuery& q);
  const MongoCursoredQuery* findCursor(uint64_t id) const;
  bool cursorMapExists() const { return cursors_ != nullptr; }
  void refreshCursor(uint64_t id) {
    if (cursorLru_) cursorLru_->Push(id);
  }
  base::Time requestFinishTs() const { return onRequestFinishTs_; }
  void setUser(std::string u) { user_ = std::move(u); }

 private:
  sniffer::DecoderResponse processMessages(sniffer::TcpReader& r, bool isRequest);
  sniffer::DecoderResponse finish(sniffer::TcpReader& r);
  void trimBuffers();
  void zeroTimes();
  bool restoreOffset(sniffer::TcpReader& r);
  base::Error decompress(int32_t compressor, std::string_view data, int32_t uncompressedSize);
  // The steps of GetMsg.
  base::Error frameMessage(sniffer::TcpReader& r, bool isRequest, const uint8_t* hdr, MongoMsgType& m);
  base::Error unwrapCompressed(sniffer::TcpReader& r, bool isRequest, MongoMsgType& m);
  base::Error readPayload(sniffer::TcpReader& r, const MongoPayloadType& entry, int64_t P, std::string_view& payload,
                          bool& truncated);

  MongoDBTransactionState state_ = ST_INIT;
  sniffer::Offset startingOffset_;
  base::Time onRequestStartTs_, onRequestFinishTs_, onResponseStartTs_, onResponseFinishTs_;
  std::string origin_;
  std::string user_ = "unknown_user";
  std::deque<RunningCommand> pending_;
  std::array<std::shared_ptr<QueryState>, reusedQueryStates> reuse_;
  size_t nextReuse_ = 0;
  std::unique_ptr<std::unordered_map<uint64_t, MongoCursoredQuery>> cursors_;
  std::unique_ptr<lru::Lru> cursorLru_;
  query::EventSinkPtr events_;

  // Reused message records (processMessages), one pair per direction so that
  // a request's record keeps its buffers for the next request.
  MongoMsgType reqMsg_, reqNext_, msg_, next_;
  std::string payload_;  // reused payload buffer
  std::string inflated_; // reused decompression buffer
  Counters counters_;
  std::shared_ptr<DecoderStats> stats_;
  void bump(uint64_t Counters::*local, std::atomic<uint64_t> DecoderStats::*total) {
    (counters_.*local)++;
    if (stats_) (stats_.get()->*total).fetch_add(1, std::memory_order_relaxed);
  }
};

// The handler factory for the sniffers: one decoder per connection, bound to
// the given queue, cleared before use.
// With stats, every decoder also adds its counts there.
sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::QueryEventChan queryEvents,
                                                       std::shared_ptr<DecoderStats> stats = nullptr);
// The same with every event handed to sink on the decoding thread.
sniffer::TcpConnectionHandlerFactory NewHandlerFactory(query::EventSinkPtr sink,
                                                       std::shared_ptr<DecoderStats> stats = nullptr);

}  // namespace qm::mongo
