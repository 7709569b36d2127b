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
using DecoderResponse = uint8_t;
inline constexpr DecoderResponse DecoderNeedMore = 0;  // more data needed; the decoder keeps an Offset
inline constexpr DecoderResponse DecoderConsumed = 1;  // message consumed
inline constexpr DecoderResponse DecoderGiveUp = 2;    // never decode this connection again

// Connection events put on the sniffer's event queue.
using ConnectionState = uint8_t;
inline constexpr ConnectionState ConnOpenedWithSyn = 1;
inline constexpr ConnectionState ConnOpenedWithoutSyn = 2;
inline constexpr ConnectionState ConnOpenedByHint = 3;
inline constexpr ConnectionState ConnClosedByFin = 4;
inline constexpr ConnectionState ConnClosedByRst = 5;
inline constexpr ConnectionState ConnClosedLRU = 6;
inline constexpr ConnectionState ConnClosedByHint = 7;
inline constexpr ConnectionState ConnClosedOther = 8;
inline constexpr ConnectionState ConnUndecodable = 9;
// A partial message was given up to keep buffered data within its budget
// (the connection stays open).
inline constexpr ConnectionState ConnBufferEvicted = 10;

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
