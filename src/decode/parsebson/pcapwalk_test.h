// Test helper: pulls MongoDB request command documents out of a classic pcap
// capture (Ethernet or BSD loopback, IPv4, TCP), enough for the fixtures in
// ../shared/pcaps. Streams are concatenated per client port in capture order
// (the fixtures have no loss and no reordering); retransmitted segments are
// dropped by their sequence numbers.
#pragma once

#include <cstdint>
#include <cstring>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace qm::parsebson::test {

struct Request {
  int32_t requestId = 0;
  int32_t opcode = 0;
  uint16_t clientPort = 0;
  std::string payload;  // bytes after the 16-byte header
};

inline uint32_t rd32(const std::string& b, size_t o) {
  uint32_t v;
  std::memcpy(&v, b.data() + o, 4);
  return v;
}
inline uint16_t be16(const uint8_t* p) { return uint16_t(p[0] << 8 | p[1]); }
inline uint32_t be32(const uint8_t* p) { return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | p[3]; }

// Every request message sent to serverPort, in stream order per connection
// and connections in order of their first byte.
inline std::vector<Request> ReadRequests(const std::string& path, uint16_t serverPort) {
  std::ifstream f(path, std::ios::binary);
  std::string file((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<Request> out;
  if (file.size() < 24 || rd32(file, 0) != 0xa1b2c3d4) return out;
  const uint32_t link = rd32(file, 20);
  struct Stream {
    std::string bytes;
    uint32_t nextSeq = 0;
    bool started = false;
  };
  std::map<uint16_t, Stream> streams;
  std::vector<uint16_t> order;
  size_t off = 24;
  while (off + 16 <= file.size()) {
    uint32_t caplen = rd32(file, off + 8);
    off += 16;
    if (off + caplen > file.size()) break;
    const auto* p = reinterpret_cast<const uint8_t*>(file.data() + off);
    size_t n = caplen, l2 = 0;
    off += caplen;
    if (link == 1) {
      if (n < 14) continue;
      uint16_t et = be16(p + 12);
      l2 = 14;
      if (et == 0x8100) {
        et = be16(p + 16);
        l2 = 18;
      }
      if (et != 0x0800) continue;
    } else if (link == 0) {
      l2 = 4;
    } else {
      continue;
    }
    if (n < l2 + 20) continue;
    const uint8_t* ip = p + l2;
    size_t ihl = size_t(ip[0] & 15) * 4;
    size_t total = be16(ip + 2);
    if (ip[9] != 6 || l2 + total > n || total < ihl + 20) continue;
    const uint8_t* tcp = ip + ihl;
    uint16_t sport = be16(tcp), dport = be16(tcp + 2);
    uint32_t seq = be32(tcp + 4);
    size_t thl = size_t(tcp[12] >> 4) * 4;
    if (dport != serverPort || ihl + thl > total) continue;
    size_t plen = total - ihl - thl;
    bool syn = tcp[13] & 2;
    auto& s = streams[sport];
    if (syn) {
      s.nextSeq = seq + 1;
      s.started = true;
    }
    if (plen == 0) continue;
    if (!s.started) {
      s.started = true;
      s.nextSeq = seq;
    }
    if (seq != s.nextSeq) continue;  // retransmission
    if (s.bytes.empty()) order.push_back(sport);
    s.bytes.append(reinterpret_cast<const char*>(tcp + thl), plen);
    s.nextSeq = seq + uint32_t(plen);
  }
  for (uint16_t port : order) {
    const std::string& b = streams[port].bytes;
    size_t o = 0;
    while (o + 16 <= b.size()) {
      uint32_t len = rd32(b, o);
      if (len < 16 || o + len > b.size()) break;
      Request r;
      r.requestId = int32_t(rd32(b, o + 4));
      r.opcode = int32_t(rd32(b, o + 12));
      r.clientPort = port;
      r.payload = b.substr(o + 16, len - 16);
      out.push_back(std::move(r));
      o += len;
    }
  }
  return out;
}

}  // namespace qm::parsebson::test
