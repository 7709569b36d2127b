// One decoded TCP segment (TcpPacket) and the allocation-free frame decoder
// that fills it from a captured link-layer frame.
#pragma once

#include <pcap/pcap.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>
#include <string>

#include "base/time.h"

namespace qm::pcap::pkt {

// TCP flag bits as they appear in TcpPacket::Flags.
inline constexpr uint16_t FlagFIN = 0x001;
inline constexpr uint16_t FlagSYN = 0x002;
inline constexpr uint16_t FlagRST = 0x004;
inline constexpr uint16_t FlagPSH = 0x008;
inline constexpr uint16_t FlagACK = 0x010;
inline constexpr uint16_t FlagURG = 0x020;
inline constexpr uint16_t FlagECE = 0x040;
inline constexpr uint16_t FlagCWR = 0x080;
inline constexpr uint16_t FlagNS = 0x100;

// Decode result codes; the index of each name in DecodeResultNames is the code.
enum DecodeResult : uint8_t {
  DecodeOK = 0,
  DecodeLong = 1,
  DecodeShort = 2,
  DecodeSLL = 3,
  DecodeEth = 4,
  DecodeBSD = 5,
  DecodeUnknownDLT = 6,
  DecodeInvIP4 = 7,
  DecodeInvTCP4 = 8,
  DecodeInv4 = 9,
  DecodeInvIP6 = 10,
  DecodeInvTCP6 = 11,
  DecodeInv6 = 12,
  DecodeUnknown = 13,
};
inline constexpr int NumDecodeResults = 14;
inline constexpr const char* DecodeResultNames[NumDecodeResults] = {
    "ok",     "long", "short",   "sll",    "eth",     "bsd", "unkdlt",
    "invip4", "invtcp4", "inv4", "invip6", "invtcp6", "inv6", "unknown"};

// The memory that saved packets hold (their payloads' allocations and
// bookkeeping), counted where the copies are made and freed: per owner (a
// connection) and for the whole process.
struct SavedBytes {
  std::atomic<int64_t> n{0};
};
int64_t SavedPayloadBytes();

// One TCP segment. Address word k holds address bytes 4k..4k+3 in wire order,
// read little-endian; an IPv4 address uses word 0 only.
//
// Payload is a view: into the capture buffer (Saved false, valid only during
// the capture callback) or into a private buffer shared by copies of a saved
// packet (Saved true). Copies of a saved packet share the immutable bytes.
struct TcpPacket {
  uint32_t DstAddr0 = 0, DstAddr1 = 0, DstAddr2 = 0, DstAddr3 = 0;
  uint32_t SrcAddr0 = 0, SrcAddr1 = 0, SrcAddr2 = 0, SrcAddr3 = 0;
  uint32_t AckSeq = 0;
  uint32_t Seq = 0;
  uint16_t Source = 0;
  uint16_t Dest = 0;
  uint16_t Flags = 0;
  uint16_t HeaderLen = 0;
  bool IsRequest = false;
  bool Saved = false;
  bool IsIPv4 = true;
  base::Time Timestamp;
  std::span<const uint8_t> Payload;

  // "10.1.2.3:27017" or "[2001:db8::1]:1234".
  std::string GetSrc() const;
  std::string GetDst() const;

  // A copy that owns its payload bytes (shares them when already saved).
  TcpPacket Save() const;

  // Gives the packet its own copy of the payload (no-op when already saved),
  // counted in the process-wide total and in owner's, when given, until the
  // last copy sharing it is gone.
  void SaveInPlace(const std::shared_ptr<SavedBytes>& owner = nullptr);
  // Forgets the payload (the packet stays, with an empty payload).
  void DropPayload() {
    Payload = {};
    owned_.reset();
  }
  // Points the payload at external bytes (not saved).
  void SetPayloadView(std::span<const uint8_t> p) {
    Payload = p;
    owned_.reset();
    Saved = false;
  }

  bool HasFlag(uint16_t f) const { return (Flags & f) != 0; }

 private:
  std::shared_ptr<const uint8_t[]> owned_;
};

// Decodes one captured frame into out. `header` gives the capture time and the
// captured/wire lengths; `frame` holds header->caplen bytes. Never reads past
// the captured bytes and never allocates. On a non-zero result `out` is partly
// written and must not be used.
uint8_t NewPacketAllocless(const struct pcap_pkthdr* header, const uint8_t* frame, int linkType, TcpPacket* out);

// 48-bit hash of a 16-byte IPv6 address (wire order).
uint64_t ipv6hash48(const uint8_t* address);
// The same hash for an address given as the four address words of a TcpPacket.
uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3);

}  // namespace qm::pcap::pkt
