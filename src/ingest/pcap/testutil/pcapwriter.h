// Test helpers: build link-layer frames carrying TCP segments and write them
// to classic pcap files.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::pcap::testutil {

using Bytes = std::vector<uint8_t>;

struct TcpSpec {
  Bytes src{10, 0, 0, 1};  // 4 bytes (IPv4) or 16 bytes (IPv6)
  Bytes dst{10, 0, 0, 2};
  uint16_t sport = 40000;
  uint16_t dport = 27017;
  uint32_t seq = 1000;
  uint32_t ack = 2000;
  uint16_t flags = 0x018;  // PSH|ACK
  Bytes payload;
  int ipOptions = 0;   // bytes of IPv4 options (multiple of 4)
  int tcpOptions = 0;  // bytes of TCP options (multiple of 4)
  uint8_t protocol = 6;
};

// An IPv4 or IPv6 packet (by the address size) carrying the segment.
Bytes IPPacket(const TcpSpec& s);
// Link-layer wrappers. vlans: 802.1Q tag TPIDs to insert before the ethertype.
Bytes Ethernet(const Bytes& ip, uint16_t ethertype, const std::vector<uint16_t>& vlans = {});
Bytes LinuxSLL(const Bytes& ip, uint16_t proto);
// Linux cooked v2 (20-byte header, protocol type first), as the "any" device
// writes it; vlans: tags (TPIDs) between the header and the IP packet.
Bytes LinuxSLL2(const Bytes& ip, uint16_t proto, const std::vector<uint16_t>& vlans = {});
Bytes NullLoopback(const Bytes& ip, uint32_t family);
Bytes Text(std::string_view s);

// Rewrites a classic pcap file of Ethernet frames as Linux cooked v2 frames
// (same packets, times and order), as "tcpdump -i any" would have recorded
// them. Returns an error text, empty on success.
std::string EthernetFileToSLL2(const std::string& in, const std::string& out);

// Writes a classic little-endian microsecond pcap file.
class PcapWriter {
 public:
  PcapWriter(const std::string& path, uint32_t linkType, uint32_t snaplen = 262144);
  ~PcapWriter();
  // wirelen < 0: the frame size.
  void Write(const Bytes& frame, int64_t sec = 1700000000, int64_t usec = 0, int64_t wirelen = -1);
  void Close();

 private:
  FILE* f_ = nullptr;
};

// One TCP connection over IPv4 and Ethernet written segment by segment into
// w: sequence numbers follow the payloads, every segment with ACK
// acknowledges the peer's bytes, and each segment's time is the shared clock
// (microseconds since the epoch) advanced by afterUs.
class TcpConnWriter {
 public:
  TcpConnWriter(PcapWriter& w, int64_t& clockUs, Bytes client, uint16_t clientPort, Bytes server,
                uint16_t serverPort)
      : w_(w), us_(clockUs), client_(std::move(client)), server_(std::move(server)), cport_(clientPort),
        sport_(serverPort) {}
  void Segment(bool fromClient, uint16_t flags, std::string_view payload, int64_t afterUs);
  // SYN, SYN-ACK, ACK (40 and 30 µs apart).
  void Open();
  // FIN from the client 300 µs later, FIN from the server, the last ACK.
  void Close();

 private:
  PcapWriter& w_;
  int64_t& us_;
  Bytes client_, server_;
  uint16_t cport_, sport_;
  uint32_t cseq_ = 1000000, sseq_ = 7000000;
};

}  // namespace qm::pcap::testutil
