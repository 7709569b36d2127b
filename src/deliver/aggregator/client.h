// Transports to one aggregator address.
//
//   udpclient   host:port        one datagram per Write from an unconnected socket
//   unixclient  /path/to.sock    a stream connection made by the first Write
//   dummyClient "STA_test_dummy" appends to one process-wide, capped buffer
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace qm::aggregator {

class Client {
 public:
  virtual ~Client() = default;
  // Text form of the destination.
  virtual std::string Addr() = 0;
  virtual base::Error Close() = 0;
  // True when every Write is one datagram.
  virtual bool IsPacketOriented() = 0;
  // Drops the connection so that the next Write reconnects.
  virtual void Reset() = 0;
  // Writes the bytes; returns the count written and the error.
  virtual std::pair<size_t, base::Error> Write(std::span<const uint8_t> b) = 0;
  std::pair<size_t, base::Error> Write(std::string_view s) {
    return Write(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s.data()), s.size()));
  }
};

using ClientPtr = std::unique_ptr<Client>;

inline constexpr std::string_view DummyAddress = "STA_test_dummy";
// The in-memory client's buffer keeps at most this many bytes (the oldest
// whole lines are dropped first).
inline constexpr size_t DummyBufferCap = 1 << 20;

// Limits of the Unix stream client: connecting and each write give up after
// these, which counts as a write error (the connection is then dropped). After
// such a time-out, writes fail at once for UnixRetryDelay instead of waiting
// again, so that a stuck aggregator cannot hold the sender back.
inline constexpr base::Duration UnixConnectTimeout = base::Second;
inline constexpr base::Duration UnixWriteTimeout = base::Second;
inline constexpr base::Duration UnixRetryDelay = 2 * base::Second;

// network: "auto" (unix when the address starts with '/', else udp), "udp",
// "udp4", "udp6" or "unix". "STA_test_dummy" gives the in-memory client and
// empties its buffer whatever the network. Another network throws
// base::Panic("unsupported network type: <network>").
std::pair<ClientPtr, base::Error> NewClient(std::string_view network, std::string_view address);

// A Unix stream client with chosen time limits (tests).
ClientPtr NewUnixClient(std::string path, base::Duration connectTimeout, base::Duration writeTimeout,
                        base::Duration retryDelay = UnixRetryDelay);

// Error kind of a client error: the errno value behind it (0 when none).
// ESOCKTNOSUPPORT is "socket type not supported by OS".

// Contents of the in-memory client's buffer.
std::string DummyBuffer();

}  // namespace qm::aggregator
