/*
 * Builds TCP packets as raw bytes, wraps them in a link-layer header and appends them to a capture
 * file. IPPacket makes the IP and TCP part, a wrapper puts the frame header before it, and
 * PcapWriter adds the record header. TcpConnWriter drives that chain for one connection, keeping a
 * sequence number per side and a clock owned by its caller. EthernetFileToSLL2 instead reads an
 * existing file and rewraps its frames. Checksums are left at zero.
 */
#include "pcap/testutil/pcapwriter.h"

#include <cstdio>
#include <cstring>
#include <stdexcept>

namespace qm::pcap::testutil {

namespace {
void put16(Bytes& b, size_t at, uint16_t v) {
  b[at] = uint8_t(v >> 8);
  b[at + 1] = uint8_t(v);
}
void put32(Bytes& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; i++) b[at + i] = uint8_t(v >> (24 - 8 * i));
}
void putLE32(FILE* f, uint32_t v) {
  uint8_t b[4] = {uint8_t(v), uint8_t(v >> 8), uint8_t(v >> 16), uint8_t(v >> 24)};
  fwrite(b, 1, 4, f);
}
void putLE16(FILE* f, uint16_t v) {
  uint8_t b[2] = {uint8_t(v), uint8_t(v >> 8)};
  fwrite(b, 1, 2, f);
}
}  // namespace

// Lays out the TCP part first because both IP headers state its length. A 16-byte src selects
// IPv6, where ipOptions has no effect; otherwise src and dst must each hold at least 4 bytes.
Bytes IPPacket(const TcpSpec& s) {
  const size_t tcpLen = 20 + size_t(s.tcpOptions);
  Bytes tcp(tcpLen + s.payload.size(), 0);
  put16(tcp, 0, s.sport);
  put16(tcp, 2, s.dport);
  put32(tcp, 4, s.seq);
  put32(tcp, 8, s.ack);
  // The upper half is the header length in 32-bit words, the lowest bit the ninth flag bit. With 4
  // option bytes tcpLen is 24, so this gives 6 << 4 = 0x60.
  tcp[12] = uint8_t((tcpLen / 4) << 4 | ((s.flags >> 8) & 1));
  tcp[13] = uint8_t(s.flags);
  put16(tcp, 14, 65535);
  for (int i = 0; i < s.tcpOptions; i++) tcp[20 + i] = 1;  // NOP
  if (!s.payload.empty()) std::memcpy(tcp.data() + tcpLen, s.payload.data(), s.payload.size());
  if (s.src.size() == 16) {
    Bytes ip(40, 0);
    ip[0] = 0x60;
    // IPv6 counts only what follows its 40-byte header, while the IPv4 total length further down
    // includes the header.
    put16(ip, 4, uint16_t(tcp.size()));
    ip[6] = s.protocol;
    ip[7] = 64;
    std::memcpy(ip.data() + 8, s.src.data(), 16);
    std::memcpy(ip.data() + 24, s.dst.data(), 16);
    ip.insert(ip.end(), tcp.begin(), tcp.end());
    return ip;
  }
  const size_t ipLen = 20 + size_t(s.ipOptions);
  Bytes ip(ipLen, 0);
  // Version 4 and the header length in words: 20 bytes without options give 0x45.
  ip[0] = uint8_t(0x40 | (ipLen / 4));
  put16(ip, 2, uint16_t(ipLen + tcp.size()));
  ip[8] = 64;
  ip[9] = s.protocol;
  std::memcpy(ip.data() + 12, s.src.data(), 4);
  std::memcpy(ip.data() + 16, s.dst.data(), 4);
  for (int i = 0; i < s.ipOptions; i++) ip[20 + i] = 1;  // NOP
  ip.insert(ip.end(), tcp.begin(), tcp.end());
  return ip;
}

Bytes Ethernet(const Bytes& ip, uint16_t ethertype, const std::vector<uint16_t>& vlans) {
  Bytes f(12, 0);
  for (int i = 0; i < 6; i++) f[i] = 0x02, f[6 + i] = 0x04;
  for (uint16_t tpid : vlans) {
    f.push_back(uint8_t(tpid >> 8));
    f.push_back(uint8_t(tpid));
    f.push_back(0x00);
    f.push_back(0x2a);  // VLAN 42
  }
  f.push_back(uint8_t(ethertype >> 8));
  f.push_back(uint8_t(ethertype));
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

Bytes LinuxSLL(const Bytes& ip, uint16_t proto) {
  Bytes f(16, 0);
  f[1] = 0;  // packet type: to us
  f[3] = 1;  // ARPHRD_ETHER
  f[5] = 6;  // address length
  put16(f, 14, proto);
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

Bytes LinuxSLL2(const Bytes& ip, uint16_t proto, const std::vector<uint16_t>& vlans) {
  Bytes f(20, 0);
  // The header names whatever comes next, so with tags present it holds the first TPID and proto
  // moves into the last tag.
  put16(f, 0, vlans.empty() ? proto : vlans[0]);
  f[7] = 1;   // interface index 1
  f[9] = 1;   // ARPHRD_ETHER
  f[10] = 0;  // packet type: to us
  f[11] = 6;  // address length
  for (int i = 0; i < 6; i++) f[12 + i] = 0x02;
  for (size_t i = 0; i < vlans.size(); i++) {
    // Each tag carries the type of what follows it. For vlans {0x88a8, 0x8100} and proto 0x0800
    // the header holds 0x88a8, the first tag 0x8100 and the second 0x0800.
    const uint16_t inner = i + 1 < vlans.size() ? vlans[i + 1] : proto;
    f.push_back(0x00);
    f.push_back(0x2a);  // VLAN 42
    f.push_back(uint8_t(inner >> 8));
    f.push_back(uint8_t(inner));
  }
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

std::string EthernetFileToSLL2(const std::string& in, const std::string& out) {
  FILE* r = fopen(in.c_str(), "rb");
  if (!r) return "cannot open " + in;
  // Shifts make the result independent of the host's byte order.
  auto rd32 = [](const uint8_t* p) { return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24; };
  uint8_t gh[24];
  std::string err;
  if (fread(gh, 1, 24, r) != 24 || rd32(gh) != 0xa1b2c3d4 || rd32(gh + 20) != 1) {
    fclose(r);
    return in + ": not a little-endian microsecond pcap file of Ethernet frames";
  }
  try {
    // The snap length grows with the frames: 14 header bytes go and 20 come, so a 60-byte frame
    // becomes 66.
    PcapWriter w(out, 276, rd32(gh + 16) + 6);
    uint8_t rh[16];
    while (fread(rh, 1, 16, r) == 16) {
      const uint32_t caplen = rd32(rh + 8), wirelen = rd32(rh + 12);
      // At least 14 bytes are needed to read the ethertype and skip the MAC header; the upper
      // bound of 16 MiB limits the allocation made from a length found in the file.
      if (caplen < 14 || caplen > (1u << 24)) {
        err = in + ": frame too short or too long";
        break;
      }
      Bytes frame(caplen);
      if (fread(frame.data(), 1, caplen, r) != caplen) {
        err = in + ": cut short";
        break;
      }
      // The ethertype (and any VLAN tags after the MAC addresses) move into
      // the cooked header; the cooked header is 6 bytes longer than the MAC header.
      Bytes cooked = LinuxSLL2(Bytes(frame.begin() + 14, frame.end()), uint16_t(frame[12] << 8 | frame[13]));
      w.Write(cooked, rd32(rh), rd32(rh + 4), int64_t(wirelen) + 6);
    }
  } catch (const std::exception& e) {
    // An output file that cannot be created ends up here, since the PcapWriter constructor throws.
    // The writer itself lives inside the try block, so the output is closed before the function
    // returns.
    err = e.what();
  }
  fclose(r);
  return err;
}

Bytes NullLoopback(const Bytes& ip, uint32_t family) {
  Bytes f(4);
  std::memcpy(f.data(), &family, 4);  // host order
  f.insert(f.end(), ip.begin(), ip.end());
  return f;
}

Bytes Text(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Writes the 24-byte file header at once, so records can follow directly. Throws when the file
// cannot be created.
PcapWriter::PcapWriter(const std::string& path, uint32_t linkType, uint32_t snaplen) {
  f_ = fopen(path.c_str(), "wb");
  if (!f_) throw std::runtime_error("cannot create " + path);
  putLE32(f_, 0xa1b2c3d4);
  putLE16(f_, 2);
  putLE16(f_, 4);
  putLE32(f_, 0);
  putLE32(f_, 0);
  putLE32(f_, snaplen);
  putLE32(f_, linkType);
}

PcapWriter::~PcapWriter() { Close(); }

// Appends a 16-byte record header and the frame. The file must still be open, so no call may come
// after Close.
void PcapWriter::Write(const Bytes& frame, int64_t sec, int64_t usec, int64_t wirelen) {
  putLE32(f_, uint32_t(sec));
  putLE32(f_, uint32_t(usec));
  putLE32(f_, uint32_t(frame.size()));
  putLE32(f_, uint32_t(wirelen < 0 ? int64_t(frame.size()) : wirelen));
  fwrite(frame.data(), 1, frame.size(), f_);
}

// Clearing f_ makes a second call harmless, which the destructor relies on after an explicit
// Close.
void PcapWriter::Close() {
  if (f_) fclose(f_);
  f_ = nullptr;
}

// Advances the shared clock before writing, so afterUs is the gap to the previous segment of
// whichever connection uses that clock. The sender's sequence number moves only after the write,
// by the payload size plus one for SYN or FIN: a SYN sent at 1000000 leaves cseq_ at 1000001.
void TcpConnWriter::Segment(bool fromClient, uint16_t flags, std::string_view payload, int64_t afterUs) {
  us_ += afterUs;
  TcpSpec s;
  s.src = fromClient ? client_ : server_;
  s.dst = fromClient ? server_ : client_;
  s.sport = fromClient ? cport_ : sport_;
  s.dport = fromClient ? sport_ : cport_;
  s.seq = fromClient ? cseq_ : sseq_;
  // The peer's counter is the next byte expected from it; without the ACK flag the field stays
  // zero.
  s.ack = (flags & 0x10) ? (fromClient ? sseq_ : cseq_) : 0;
  s.flags = flags;
  s.payload.assign(payload.begin(), payload.end());
  w_.Write(Ethernet(IPPacket(s), 0x0800), us_ / 1000000, us_ % 1000000);
  (fromClient ? cseq_ : sseq_) += uint32_t(payload.size()) + ((flags & 0x03) ? 1 : 0);
}

void TcpConnWriter::Open() {
  Segment(true, 0x02, "", 0);
  Segment(false, 0x12, "", 40);
  Segment(true, 0x10, "", 30);
}

void TcpConnWriter::Close() {
  Segment(true, 0x11, "", 300);
  Segment(false, 0x11, "", 40);
  Segment(true, 0x10, "", 30);
}

}  // namespace qm::pcap::testutil
