// Test and benchmark helpers: a decoder that frames MongoDB messages (length
// first, little-endian) and consumes them, and the smallest sniffer that
// drives reassembly from captured segments (client-side key, connection
// table, FIN/RST, synchronous dispatch).
#pragma once

#include <cstdint>
#include <memory>
#include <unordered_map>
#include <unordered_set>

#include "pcap/pkt/packet.h"
#include "sniffer/reassembly.h"

namespace qm::sniffer::testutil {

// bytes adds up both directions and includes the length fields themselves.
struct MessageCounts {
  uint64_t requests = 0;
  uint64_t responses = 0;
  uint64_t bytes = 0;
};

// Counts complete messages and leaves a partial one in the stream for the next call. counts is
// borrowed and has to outlive the decoder.
class FramingDecoder : public TcpConnectionHandler {
 public:
  explicit FramingDecoder(MessageCounts* counts) : counts_(counts) {}
  void OnClear() override { off_.Reset(); }
  void OnConninfo(const agentipc::MetricAgentData&) override {}
  void OnReset() override { off_.Reset(); }
  DecoderResponse OnRequest(base::Time, TcpReader* r) override { return on(r, counts_->requests); }
  DecoderResponse OnResponse(base::Time, TcpReader* r) override { return on(r, counts_->responses); }

 private:
  DecoderResponse on(TcpReader* r, uint64_t& messages) {
    if (!r) {
      off_.Reset();
      return DecoderConsumed;
    }
    // Raises a panic if the saved position lies outside the stream, which is why off_ is reset
    // wherever this method clears the stream.
    r->SetOffset(off_);
    for (;;) {
      const Offset start = r->GetOffset();
      uint8_t hdr[4];
      if (r->Read(hdr).second) break;
      // The casts come before the shifts because a byte of 0x80 or more shifted by 24 does not fit
      // a signed int. Bytes 10 00 00 00 (hex) give 16.
      const uint32_t len = uint32_t(hdr[0]) | uint32_t(hdr[1]) << 8 | uint32_t(hdr[2]) << 16 | uint32_t(hdr[3]) << 24;
      // The lower bound also keeps len - 4 below from wrapping.
      if (len < 16 || len > (48u << 20)) {  // not a message start: give the data up
        r->Clear();
        off_.Reset();
        return DecoderConsumed;
      }
      // The length includes its own 4 bytes, already read. With len = 100 and 60 bytes present, 96
      // are wanted and 56 are left, so the cursor returns to the start and the header is read
      // again next time.
      if (r->Seek(len - 4, 1).second) {
        r->ix = start.packetIx;
        r->offset = start.packetOffset;
        break;
      }
      messages++;
      counts_->bytes += len;
    }
    // Zero means the packets were read to the end; a partial message or data behind a gap keeps
    // the stream.
    if (r->PayloadStats().remainingPackets == 0) {
      r->Clear();
      off_.Reset();
      return DecoderConsumed;
    }
    off_ = r->GetOffset();
    return DecoderNeedMore;
  }
  MessageCounts* counts_;
  Offset off_;
};

// Keeps one connection per client endpoint, entered by onPacket and removed by FIN, RST or
// closeAll.
class MiniSniffer {
 public:
  explicit MiniSniffer(std::unordered_set<uint16_t> ports) : ports_(std::move(ports)) {}
  ~MiniSniffer() { closeAll(); }

  void onPacket(pcap::pkt::TcpPacket& p) {
    // Written into the caller's packet. The direction also selects which endpoint forms the key.
    p.IsRequest = ports_.count(p.Dest) != 0;
    // Client side: address word and port (IPv6 addresses by their hash).
    auto clientKey = [&](bool src) {
      // A request is keyed by its source and a response by its destination, so both directions
      // find the same connection. The port fills the low 16 bits.
      uint64_t a = p.IsIPv4 ? (src ? p.SrcAddr0 : p.DstAddr0)
                            : (src ? pcap::pkt::ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3)
                                   : pcap::pkt::ipv6hash48_comp(p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3));
      return a << 16 | (src ? p.Source : p.Dest);
    };
    if (!p.IsRequest && ports_.count(p.Source) == 0) return;  // not our traffic
    const uint64_t key = clientKey(p.IsRequest);
    auto it = conns_.find(key);
    if (p.Flags & (pcap::pkt::FlagFIN | pcap::pkt::FlagRST)) {
      if (it != conns_.end()) {
        it->second->close(true);
        conns_.erase(it);
      }
      return;
    }
    const bool syn = p.Flags & pcap::pkt::FlagSYN;
    if (it == conns_.end()) {
      // Only a SYN from either side or a request with data opens an entry; a response to an
      // unknown connection is dropped.
      if ((p.Payload.empty() && !syn) || (!p.IsRequest && !syn)) return;
      it = conns_.emplace(key, std::make_shared<TcpConnection>(key, std::make_unique<FramingDecoder>(&counts))).first;
    } else if (p.Payload.empty() && !syn) {
      return;
    }
    TcpConnection& c = *it->second;
    if (c.syncStatus.load(std::memory_order_relaxed) != statusSync) return;
    auto [pending, stop] = c.pushPacket(p, true, true);
    if (stop) c.stopDecoding(nullptr);
  }
  // Empties the table, so the destructor's call does nothing after an explicit one.
  void closeAll() {
    for (auto& [k, c] : conns_) c->close(true);
    conns_.clear();
  }

  // Declared before conns_ and so destroyed after it; the decoders there point to it.
  MessageCounts counts;

 private:
  std::unordered_set<uint16_t> ports_;
  std::unordered_map<uint64_t, std::shared_ptr<TcpConnection>> conns_;
};

}  // namespace qm::sniffer::testutil
