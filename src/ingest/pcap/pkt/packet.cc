#include "pcap/pkt/packet.h"

#include <arpa/inet.h>
#include <malloc.h>

#include <cstring>

#include "base/format.h"

namespace qm::pcap::pkt {

namespace {

inline uint16_t be16(const uint8_t* p) { return uint16_t(uint16_t(p[0]) << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) {
  return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}
inline uint32_t le32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline void wordBytes(uint32_t w, uint8_t* out) {
  out[0] = uint8_t(w);
  out[1] = uint8_t(w >> 8);
  out[2] = uint8_t(w >> 16);
  out[3] = uint8_t(w >> 24);
}

std::string addrText(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  uint8_t b[16];
  wordBytes(w0, b);
  if (v4) return base::Sprintf("%d.%d.%d.%d:%d", b[0], b[1], b[2], b[3], port);
  wordBytes(w1, b + 4);
  wordBytes(w2, b + 8);
  wordBytes(w3, b + 12);
  char buf[INET6_ADDRSTRLEN];
  if (!inet_ntop(AF_INET6, b, buf, sizeof buf)) buf[0] = 0;
  return base::Sprintf("[%s]:%d", buf, port);
}

constexpr uint16_t kEtherIPv4 = 0x0800;
constexpr uint16_t kEtherIPv6 = 0x86DD;
inline bool isVLAN(uint16_t t) { return t == 0x8100 || t == 0x9100 || t == 0x88A8; }

uint8_t decodeTCP(const uint8_t* tcp, TcpPacket* out) {
  out->Source = be16(tcp);
  out->Dest = be16(tcp + 2);
  out->Seq = be32(tcp + 4);
  out->AckSeq = be32(tcp + 8);
  out->Flags = be16(tcp + 12) & 0x1FF;
  return DecodeOK;
}

// IPv4 header at ip, `avail` captured bytes from there on.
uint8_t decodeIPv4(const uint8_t* ip, size_t avail, TcpPacket* out) {
  if (avail < 20 || (ip[0] >> 4) != 4 || ip[9] != 6) return DecodeInvIP4;
  out->IsIPv4 = true;
  out->DstAddr0 = le32(ip + 16);
  out->SrcAddr0 = le32(ip + 12);
  out->DstAddr1 = out->DstAddr2 = out->DstAddr3 = 0;
  out->SrcAddr1 = out->SrcAddr2 = out->SrcAddr3 = 0;
  size_t ipLen = size_t(ip[0] & 0x0F) * 4;
  if (ipLen < 20) return DecodeInvIP4;
  // The TCP header (at least its fixed part) must be captured.
  if (ipLen + 20 > avail) return DecodeInvTCP4;
  const uint8_t* tcp = ip + ipLen;
  size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < 20 || ipLen + tcpLen > avail) return DecodeInvTCP4;
  size_t total = be16(ip + 2);
  size_t hdr = ipLen + tcpLen;
  if (total < hdr || total > avail) return DecodeInv4;
  out->HeaderLen = uint16_t(hdr);
  out->Payload = std::span<const uint8_t>(ip + hdr, total - hdr);
  return decodeTCP(tcp, out);
}

uint8_t decodeIPv6(const uint8_t* ip, size_t avail, TcpPacket* out) {
  if (avail < 40 || (ip[0] >> 4) != 6 || ip[6] != 6) return DecodeInvIP6;
  out->IsIPv4 = false;
  out->SrcAddr0 = le32(ip + 8);
  out->SrcAddr1 = le32(ip + 12);
  out->SrcAddr2 = le32(ip + 16);
  out->SrcAddr3 = le32(ip + 20);
  out->DstAddr0 = le32(ip + 24);
  out->DstAddr1 = le32(ip + 28);
  out->DstAddr2 = le32(ip + 32);
  out->DstAddr3 = le32(ip + 36);
  if (40 + 20 > avail) return DecodeInvTCP6;
  const uint8_t* tcp = ip + 40;
  size_t tcpLen = size_t(tcp[12] >> 4) * 4;
  if (tcpLen < 20 || 40 + tcpLen > avail) return DecodeInvTCP6;
  size_t payloadLen = be16(ip + 4);
  if (payloadLen < tcpLen || 40 + payloadLen > avail) return DecodeInv6;
  out->HeaderLen = uint16_t(40 + tcpLen);
  out->Payload = std::span<const uint8_t>(tcp + tcpLen, payloadLen - tcpLen);
  return decodeTCP(tcp, out);
}

}  // namespace

std::string TcpPacket::GetSrc() const { return addrText(IsIPv4, SrcAddr0, SrcAddr1, SrcAddr2, SrcAddr3, Source); }
std::string TcpPacket::GetDst() const { return addrText(IsIPv4, DstAddr0, DstAddr1, DstAddr2, DstAddr3, Dest); }

TcpPacket TcpPacket::Save() const {
  TcpPacket c = *this;
  c.SaveInPlace();
  return c;
}

namespace {

// Besides the payload: the shared owner's control block, the segment's record
// in its stream, the room a growing stream keeps for as many more records,
// and the arrays the stream outgrew on the way (as much again: the allocator
// keeps them until other connections' streams reuse them, which they cannot
// when many streams grow together).
constexpr int64_t kSavedOverhead = 64 + 4 * int64_t(sizeof(TcpPacket));
std::atomic<int64_t> savedTotal{0};

// Frees a saved payload and takes its bytes off the counts.
struct SavedRelease {
  int64_t size;
  std::shared_ptr<SavedBytes> owner;
  void operator()(uint8_t* p) const {
    delete[] p;
    savedTotal.fetch_sub(size, std::memory_order_relaxed);
    if (owner) owner->n.fetch_sub(size, std::memory_order_relaxed);
  }
};

}  // namespace

int64_t SavedPayloadBytes() { return savedTotal.load(std::memory_order_relaxed); }

void TcpPacket::SaveInPlace(const std::shared_ptr<SavedBytes>& owner) {
  if (Saved) return;
  if (Payload.empty()) {
    owned_.reset();
    Payload = {};
  } else {
    uint8_t* raw = new uint8_t[Payload.size()];
    // What keeping the segment costs: the payload's allocation as the
    // allocator rounded it, and its bookkeeping.
    const int64_t size = int64_t(::malloc_usable_size(raw)) + kSavedOverhead;
    // Counted before the owning pointer exists: should making it fail, the
    // release runs and takes the bytes off again.
    savedTotal.fetch_add(size, std::memory_order_relaxed);
    if (owner) owner->n.fetch_add(size, std::memory_order_relaxed);
    std::shared_ptr<uint8_t[]> buf(raw, SavedRelease{size, owner});
    std::memcpy(buf.get(), Payload.data(), Payload.size());
    Payload = std::span<const uint8_t>(buf.get(), Payload.size());
    owned_ = std::move(buf);
  }
  Saved = true;
}

uint8_t NewPacketAllocless(const struct pcap_pkthdr* header, const uint8_t* frame, int linkType, TcpPacket* out) {
  const size_t caplen = header->caplen;
  const size_t wirelen = header->len;
  if (!(caplen == wirelen || (linkType == DLT_LINUX_SLL && caplen == wirelen + 16) ||
        (linkType == DLT_LINUX_SLL2 && caplen == wirelen + 20))) {
    return caplen < wirelen ? DecodeShort : DecodeLong;
  }
  if (frame == nullptr && caplen > 0) return DecodeUnknown;

  int64_t sec = header->ts.tv_sec;
  int64_t usec = header->ts.tv_usec;
  if (usec < 0 || usec >= 1000000) {
    sec += usec / 1000000;
    usec %= 1000000;
    if (usec < 0) {
      usec += 1000000;
      sec -= 1;
    }
  }
  out->Timestamp = base::Time(sec * 1000000000 + usec * 1000);
  out->IsIPv4 = true;

  size_t base = 0;
  bool v6 = false;
  size_t ipOff = 0;
  switch (linkType) {
    case DLT_LINUX_SLL: {
      for (;;) {
        if (base + 16 > caplen) return DecodeSLL;
        uint16_t proto = be16(frame + base + 14);
        if (proto == kEtherIPv4 || proto == kEtherIPv6) {
          v6 = proto == kEtherIPv6;
          ipOff = base + 16;
          break;
        }
        if (isVLAN(proto)) {
          base += 4;
          continue;
        }
        if (base + 20 <= caplen) {
          uint16_t next = be16(frame + base + 18);
          if (next == kEtherIPv4 || next == kEtherIPv6) {
            base += 4;
            continue;
          }
        }
        return DecodeSLL;
      }
      break;
    }
    case DLT_LINUX_SLL2: {
      // Linux cooked v2 ("any" device): the protocol type leads the 20-byte
      // header (then interface index, ARPHRD type, packet type, address
      // length, 8 address bytes). A VLAN tag follows the header as 2 bytes of
      // tag control and the inner protocol type.
      if (caplen < 20) return DecodeSLL;
      uint16_t proto = be16(frame);
      size_t next = 20;  // where the IP header or the next tag starts
      for (;;) {
        if (proto == kEtherIPv4 || proto == kEtherIPv6) {
          v6 = proto == kEtherIPv6;
          ipOff = next;
          break;
        }
        if (next + 4 > caplen) return DecodeSLL;
        const uint16_t inner = be16(frame + next + 2);
        if (!isVLAN(proto) && inner != kEtherIPv4 && inner != kEtherIPv6) return DecodeSLL;
        proto = inner;
        next += 4;
      }
      break;
    }
    case DLT_EN10MB: {
      for (;;) {
        if (base + 14 > caplen) return DecodeEth;
        uint16_t et = be16(frame + base + 12);
        if (et == kEtherIPv4 || et == kEtherIPv6) {
          v6 = et == kEtherIPv6;
          ipOff = base + 14;
          break;
        }
        if (isVLAN(et)) {
          base += 4;
          continue;
        }
        if (et == 0x0000) {
          ipOff = base + 16;
          break;
        }
        return DecodeEth;
      }
      break;
    }
    case DLT_NULL: {
      if (caplen < 4) return DecodeBSD;
      uint32_t af;
      std::memcpy(&af, frame, 4);  // host byte order
      if (af == 2) {
        v6 = false;
      } else if (af == 24 || af == 28 || af == 30) {
        v6 = true;
      } else {
        return DecodeBSD;
      }
      ipOff = 4;
      break;
    }
    default:
      return DecodeUnknownDLT;
  }
  if (ipOff > caplen) return v6 ? DecodeInvIP6 : DecodeInvIP4;
  const uint8_t* ip = frame + ipOff;
  size_t avail = caplen - ipOff;
  return v6 ? decodeIPv6(ip, avail, out) : decodeIPv4(ip, avail, out);
}

uint64_t ipv6hash48(const uint8_t* b) {
  uint64_t r = 0;
  r |= uint64_t(uint8_t(b[0] ^ b[6] ^ b[10])) << 40;
  r |= uint64_t(uint8_t(b[1] ^ b[7] ^ b[11])) << 32;
  r |= uint64_t(uint8_t(b[2] ^ b[8] ^ b[12])) << 24;
  r |= uint64_t(uint8_t(b[3] ^ b[9] ^ b[13])) << 16;
  r |= uint64_t(uint8_t(b[4] ^ uint8_t(b[6] + b[7]) ^ b[14])) << 8;
  r |= uint64_t(uint8_t(b[5] ^ uint8_t(b[8] + b[9]) ^ b[15]));
  return r;
}

uint64_t ipv6hash48_comp(uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3) {
  uint8_t b[16];
  wordBytes(w0, b);
  wordBytes(w1, b + 4);
  wordBytes(w2, b + 8);
  wordBytes(w3, b + 12);
  return ipv6hash48(b);
}

}  // namespace qm::pcap::pkt
