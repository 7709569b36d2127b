// The interface between TCP reassembly and a protocol decoder: one handler
// instance per tracked connection, created by a factory.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

#include "base/time.h"

namespace qm::agentipc {
struct MetricAgentData;  // connection metadata from the sibling metrics agent
}

namespace qm::sniffer {

class TcpReader;

// A decoder's answer to OnRequest/OnResponse.
enum class DecoderResponse : uint8_t {
  DecoderNeedMore = 0,  // more data needed; the decoder keeps an Offset
  DecoderConsumed = 1,  // message consumed
  DecoderGiveUp = 2,    // never decode this connection again
};
using enum DecoderResponse;

// Connection events put on the sniffer's event queue.
enum class ConnectionState : uint8_t {
  ConnOpenedWithSyn = 1,
  ConnOpenedWithoutSyn = 2,
  ConnOpenedByHint = 3,
  ConnClosedByFin = 4,
  ConnClosedByRst = 5,
  ConnClosedLRU = 6,
  ConnClosedByHint = 7,
  ConnClosedOther = 8,
  ConnUndecodable = 9,
  // A partial message was given up to keep buffered data within its budget
  // (the connection stays open).
  ConnBufferEvicted = 10,
};
using enum ConnectionState;

class TcpConnectionHandler {
 public:
  virtual ~TcpConnectionHandler() = default;

  // The connection's buffered data is gone: flush pending work, clear state.
  virtual void OnClear() = 0;
  // Connection metadata from the metrics agent (never called by the sniffer).
  virtual void OnConninfo(const agentipc::MetricAgentData& metadata) = 0;
  // Client-to-server data; reader is at the start of the request stream, or
  // null when no more data will come for this request.
  virtual DecoderResponse OnRequest(base::Time t, TcpReader* reader) = 0;
  // Request/response pairing broke, or a new exchange begins.
  virtual void OnReset() = 0;
  // Server-to-client data, as for OnRequest.
  virtual DecoderResponse OnResponse(base::Time t, TcpReader* reader) = 0;
};

using TcpConnectionHandlerFactory = std::function<std::unique_ptr<TcpConnectionHandler>()>;

}  // namespace qm::sniffer
