// One direction of a connection as the decoder sees it: the ordered packets of
// the current message (TcpStream) and a cursor over them (TcpReader) that makes
// the contiguous head of the stream look like one byte sequence. Every read is
// all-or-nothing: a read that cannot be completed leaves the position as it was.
#pragma once

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pcap/pkt/packet.h"

namespace qm::sniffer {

using pcap::pkt::TcpPacket;

// The segments of the message being collected in one direction.
struct TcpStream {
  std::vector<TcpPacket> packets;  // ascending by Seq
  uint32_t lastAck = 0;            // acknowledgement number of the message being collected
  uint32_t lastSeq = 0;            // sequence number of the highest segment accepted
  bool discarding = false;         // the message was given up: its segments are dropped until the next one

  // Empties the message (lastAck and lastSeq stay).
  void clear() {
    packets.clear();
    if (packets.capacity() > 64) packets.shrink_to_fit();
  }
};

// The error every unsatisfiable read returns; compare with Is().
const base::Error& ErrEndOfData();

// A saved reader position, owned by the decoder.
struct Offset {
  uint32_t packetIx = 0;
  uint32_t packetOffset = 0;
  void Reset() { packetIx = packetOffset = 0; }
};

struct PayloadStatsResult {
  uint32_t remainingPackets = 0;
  uint32_t readablePackets = 0;
  uint64_t readableBytes = 0;
};

class TcpReader {
 public:
  explicit TcpReader(TcpStream* stream) : stream_(stream) {}

  uint32_t ix = 0;      // current packet
  uint32_t offset = 0;  // byte offset in the current packet's payload

  std::pair<size_t, base::Error> Read(std::span<uint8_t> buf);
  std::pair<uint8_t, base::Error> ReadByte();
  // Everything up to and including the first delim byte.
  std::pair<std::vector<uint8_t>, base::Error> ReadBytes(uint8_t delim);
  // Everything up to and including the first complete occurrence of delim.
  std::pair<std::vector<uint8_t>, base::Error> ReadMultiBytes(std::span<const uint8_t> delim);
  // whence 0: from the start of the stream, 1: from the current position. Forward only.
  std::pair<int64_t, base::Error> Seek(int64_t offset, int whence);
  PayloadStatsResult PayloadStats() const;
  // Empties the stream (the message was consumed).
  void Clear();
  // Drops the packets before the current one (all read).
  void TrimConsumed();
  // Checks a restored position; raises a fatal error when it is outside the stream.
  void validateStream(uint32_t ix, uint32_t offset) const;

  Offset GetOffset() const { return Offset{ix, offset}; }
  // Restores a saved position and validates it.
  void SetOffset(const Offset& o) {
    ix = o.packetIx;
    offset = o.packetOffset;
    validateStream(ix, offset);
  }
  const TcpStream& Stream() const { return *stream_; }

 private:
  // Calls f(packetIndex, bytes) for the readable run from the current
  // position, stopping when f returns false.
  template <class F>
  void walkRun(F&& f) const;
  // Advances over n bytes (all readable); returns false when fewer are readable.
  bool advance(uint64_t n);

  TcpStream* stream_;
};

// The prefix of b before its first zero byte; end-of-data when b has none.
std::pair<std::span<const uint8_t>, base::Error> GetCSlice(std::span<const uint8_t> b);

}  // namespace qm::sniffer
