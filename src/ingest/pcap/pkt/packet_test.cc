#include "pcap/pkt/packet.h"

#include <gtest/gtest.h>

#include "pcap/testutil/pcapwriter.h"

namespace qm::pcap::pkt {
namespace {

using testutil::Bytes;
using testutil::TcpSpec;

// Runs the decoder with a fixed capture time. A negative wirelen means as long as the frame, and a
// caplen of ~0u means the whole frame; an explicit caplen must not exceed the frame's size,
// because the decoder takes it as the number of readable bytes.
uint8_t decode(const Bytes& frame, int dlt, TcpPacket* out, int64_t wirelen = -1, uint32_t caplen = ~0u) {
  struct pcap_pkthdr h {};
  h.ts.tv_sec = 1700000000;
  h.ts.tv_usec = 250;
  h.caplen = caplen == ~0u ? uint32_t(frame.size()) : caplen;
  h.len = uint32_t(wirelen < 0 ? int64_t(frame.size()) : wirelen);
  return NewPacketAllocless(&h, frame.data(), dlt, out);
}

std::string payloadText(const TcpPacket& p) { return std::string(p.Payload.begin(), p.Payload.end()); }

// The same IP packet behind each link header must decode to the same fields, with only its offset
// changing.
TEST(NewPacketAllocless, DecodesEveryLinkTypeAndTagStack) {
  TcpSpec s;
  s.payload = testutil::Text("hello");
  const Bytes ip = testutil::IPPacket(s);
  struct Case {
    const char* name;
    Bytes frame;
    int dlt;
    // Link header plus 4 bytes for each tag: 14 + 2 × 4 = 22 for Ethernet with two tags, 20 + 4 =
    // 24 for cooked v2 with one.
    size_t ipOffset;
  } cases[] = {
      {"ethernet", testutil::Ethernet(ip, 0x0800), DLT_EN10MB, 14},
      {"two 802.1Q tags", testutil::Ethernet(ip, 0x0800, {0x8100, 0x8100}), DLT_EN10MB, 22},
      {"QinQ 88a8+8100+9100", testutil::Ethernet(ip, 0x0800, {0x88A8, 0x8100, 0x9100}), DLT_EN10MB, 26},
      {"cooked", testutil::LinuxSLL(ip, 0x0800), DLT_LINUX_SLL, 16},
      {"cooked v2", testutil::LinuxSLL2(ip, 0x0800), DLT_LINUX_SLL2, 20},
      {"cooked v2, 802.1Q tag", testutil::LinuxSLL2(ip, 0x0800, {0x8100}), DLT_LINUX_SLL2, 24},
      {"cooked v2, two tags", testutil::LinuxSLL2(ip, 0x0800, {0x88A8, 0x8100}), DLT_LINUX_SLL2, 28},
      {"null AF_INET", testutil::NullLoopback(ip, 2), DLT_NULL, 4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    ASSERT_EQ(decode(c.frame, c.dlt, &p), DecodeOK);
    EXPECT_EQ(payloadText(p), "hello");
    // 40 is 20 bytes of IPv4 header plus 20 of TCP. Comparing addresses, not contents, shows that
    // the decoder made no copy.
    EXPECT_EQ(p.Payload.data(), c.frame.data() + c.ipOffset + 40);
    EXPECT_EQ(p.GetSrc(), "10.0.0.1:40000");
    EXPECT_EQ(p.GetDst(), "10.0.0.2:27017");
    EXPECT_EQ(p.Seq, 1000u);
    EXPECT_EQ(p.AckSeq, 2000u);
    // PSH (0x008) and ACK (0x010).
    EXPECT_EQ(p.Flags, 0x018);
    EXPECT_EQ(p.HeaderLen, 40);
    EXPECT_TRUE(p.IsIPv4);
    // The address bytes 0a 00 00 01 read as a little-endian word.
    EXPECT_EQ(p.SrcAddr0, 0x0100000Au);
    EXPECT_EQ(p.SrcAddr1 | p.SrcAddr2 | p.SrcAddr3, 0u);
    // The helper's 250 µs become 250000 ns.
    EXPECT_EQ(p.Timestamp.UnixNano(), 1700000000LL * 1000000000 + 250000);
  }
}

TEST(NewPacketAllocless, CookedTagAndUnknownProtocolBeforeIP) {
  TcpSpec s;
  s.payload = testutil::Text("x");
  Bytes ip = testutil::IPPacket(s);
  // A tag with an unknown TPID whose inner type is IPv4 is skipped too.
  Bytes f = testutil::LinuxSLL(ip, 0x0800);
  Bytes tag = {0x12, 0x34, 0x08, 0x00};
  f[14] = 0x12, f[15] = 0x34;
  // Bytes 14-15 now hold 0x1234 and bytes 18-19 hold 0x0800. The decoder does not know the first
  // value, looks 4 bytes further, finds IPv4 there and takes the IP header from offset 20.
  f.insert(f.begin() + 16, {0x00, 0x2a, 0x08, 0x00});
  (void)tag;
  TcpPacket p;
  EXPECT_EQ(decode(f, DLT_LINUX_SLL, &p), DecodeOK);
  EXPECT_EQ(payloadText(p), "x");
  // 0x0806 gets the same look ahead, but bytes 18-19 are the IP total length here, 41, which is
  // not an IP type, so the frame is refused.
  EXPECT_EQ(decode(testutil::LinuxSLL(ip, 0x0806), DLT_LINUX_SLL, &p), DecodeSLL);

  // The same in cooked v2, where the protocol type leads the header.
  Bytes f2 = testutil::LinuxSLL2(ip, 0x0800);
  f2[0] = 0x12, f2[1] = 0x34;
  f2.insert(f2.begin() + 20, {0x00, 0x2a, 0x08, 0x00});
  EXPECT_EQ(decode(f2, DLT_LINUX_SLL2, &p), DecodeOK);
  EXPECT_EQ(payloadText(p), "x");
  // 20 bytes of header and 4 of tag put IP at 24.
  EXPECT_EQ(p.Payload.data(), f2.data() + 24 + 40);
  EXPECT_EQ(decode(testutil::LinuxSLL2(ip, 0x0806), DLT_LINUX_SLL2, &p), DecodeSLL);
  // A cooked v1 frame read as v2 (protocol type at offset 0 is 0) is rejected.
  EXPECT_EQ(decode(testutil::LinuxSLL(ip, 0x0800), DLT_LINUX_SLL2, &p), DecodeSLL);
}

// Captured and wire length must agree, except that a cooked frame may be captured longer by
// exactly its header: 16 bytes for v1, 20 for v2. This is checked before any header is read, so
// well-formed frames are refused too.
TEST(NewPacketAllocless, CapturedLengthRules) {
  TcpSpec s;
  s.payload = testutil::Text("abcdef");
  Bytes cooked = testutil::LinuxSLL(testutil::IPPacket(s), 0x0800);
  Bytes eth = testutil::Ethernet(testutil::IPPacket(s), 0x0800);
  TcpPacket p;
  EXPECT_EQ(decode(cooked, DLT_LINUX_SLL, &p, int64_t(cooked.size()) - 16), DecodeOK);
  EXPECT_EQ(decode(cooked, DLT_LINUX_SLL, &p, int64_t(cooked.size()) - 4), DecodeLong);
  Bytes cooked2 = testutil::LinuxSLL2(testutil::IPPacket(s), 0x0800);
  EXPECT_EQ(decode(cooked2, DLT_LINUX_SLL2, &p, int64_t(cooked2.size())), DecodeOK);
  EXPECT_EQ(decode(cooked2, DLT_LINUX_SLL2, &p, int64_t(cooked2.size()) - 20), DecodeOK);
  // The v1 allowance of 16 does not apply to v2.
  EXPECT_EQ(decode(cooked2, DLT_LINUX_SLL2, &p, int64_t(cooked2.size()) - 16), DecodeLong);
  EXPECT_EQ(decode(cooked2, DLT_LINUX_SLL2, &p, int64_t(cooked2.size()) + 1), DecodeShort);
  // Ethernet has no such allowance, so even a difference of 16 is too long.
  EXPECT_EQ(decode(eth, DLT_EN10MB, &p, int64_t(eth.size()) - 16), DecodeLong);
  EXPECT_EQ(decode(eth, DLT_EN10MB, &p, int64_t(eth.size()) + 100), DecodeShort);
}

TEST(NewPacketAllocless, IPv4OptionsAndLongTcpHeader) {
  TcpSpec s;
  s.ipOptions = 12;
  s.tcpOptions = 12;
  s.payload = testutil::Text("0123456789");
  Bytes f = testutil::Ethernet(testutil::IPPacket(s), 0x0800);
  TcpPacket p;
  ASSERT_EQ(decode(f, DLT_EN10MB, &p), DecodeOK);
  // Both headers grow by their options: (20 + 12) + (20 + 12) = 64. The payload is found only if
  // the decoder uses the two length fields rather than fixed sizes.
  EXPECT_EQ(p.HeaderLen, 64);
  EXPECT_EQ(payloadText(p), "0123456789");
}

TEST(NewPacketAllocless, EthernetPaddingIsNotPayload) {
  TcpSpec s;
  s.flags = FlagACK;
  Bytes f = testutil::Ethernet(testutil::IPPacket(s), 0x0800);
  // 14 + 20 + 20 bytes, below the 60 that Ethernet pads short frames to.
  ASSERT_EQ(f.size(), 54u);
  f.resize(60, 0);
  TcpPacket p;
  ASSERT_EQ(decode(f, DLT_EN10MB, &p), DecodeOK);
  // The payload ends where the IP total length says, 40 bytes in, and not at the end of the 46
  // captured bytes. Otherwise a bare ACK would seem to carry 6 bytes of data.
  EXPECT_TRUE(p.Payload.empty());
  EXPECT_EQ(p.Flags, FlagACK);
}

TEST(NewPacketAllocless, IPv6) {
  TcpSpec s;
  s.src = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  s.dst = {0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2};
  s.sport = 1234;
  // FlagNS is the ninth flag bit and lies in the byte that also holds the data offset, so this
  // checks that the mask keeps it.
  s.flags = FlagSYN | FlagNS;
  s.payload = testutil::Text("v6");
  Bytes ip = testutil::IPPacket(s);
  // Address families 24 and 30 in the null header both lead to the IPv6 decoder.
  for (auto [frame, dlt] : {std::pair{testutil::Ethernet(ip, 0x86DD), DLT_EN10MB},
                            std::pair{testutil::LinuxSLL(ip, 0x86DD), DLT_LINUX_SLL},
                            std::pair{testutil::LinuxSLL2(ip, 0x86DD), DLT_LINUX_SLL2},
                            std::pair{testutil::LinuxSLL2(ip, 0x86DD, {0x8100}), DLT_LINUX_SLL2},
                            std::pair{testutil::NullLoopback(ip, 30), DLT_NULL},
                            std::pair{testutil::NullLoopback(ip, 24), DLT_NULL}}) {
    TcpPacket p;
    ASSERT_EQ(decode(frame, dlt, &p), DecodeOK);
    EXPECT_FALSE(p.IsIPv4);
    EXPECT_EQ(p.GetSrc(), "[2001:db8::1]:1234");
    EXPECT_EQ(p.GetDst(), "[2001:db8::2]:27017");
    EXPECT_EQ(p.HeaderLen, 60);
    EXPECT_EQ(p.Flags, FlagSYN | FlagNS);
    EXPECT_EQ(payloadText(p), "v6");
    // Bytes 4 to 14 are zero, so the hash is the first four bytes followed by 00 and the last
    // byte.
    EXPECT_EQ(ipv6hash48_comp(p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3), 0x20010DB80001u);
  }
}

// Each case breaks one thing, and the result must name the first check that fails, since
// DecodeErrors counts frames by that code.
TEST(NewPacketAllocless, RejectsWithTheLayerThatFails) {
  TcpSpec s;
  s.payload = testutil::Text("payload");
  const Bytes ip = testutil::IPPacket(s);
  TcpSpec udp = s;
  udp.protocol = 17;
  TcpSpec v6 = s;
  v6.src = Bytes(16, 0xfe);
  v6.dst = Bytes(16, 0xfd);
  Bytes ip6 = testutil::IPPacket(v6);
  Bytes hopByHop = ip6;
  // Next header 0 announces an extension header. The decoder accepts TCP (6) directly after the
  // fixed header and does not walk extensions.
  hopByHop[6] = 0;

  Bytes ihlSmall = ip;
  // Version 4 with a header length of 4 words: 16 bytes, below the minimum of 20.
  ihlSmall[0] = 0x44;
  Bytes tcpSmall = ip;
  // A data offset of 4 words, again 16 bytes.
  tcpSmall[20 + 12] = 0x40;
  Bytes totalSmall = ip;
  // 30 is less than the 40 bytes that the two headers take.
  totalSmall[2] = 0, totalSmall[3] = 30;
  Bytes totalBeyond = ip;
  // The packet has 20 + 20 + 7 = 47 bytes and now claims 48, one more than was captured.
  totalBeyond[3] = uint8_t(totalBeyond[3] + 1);
  Bytes tcp6Small = ip6;
  tcp6Small[40 + 12] = 0x10;
  Bytes pl6Small = ip6;
  // The IPv6 length field leaves out the fixed header, so 10 is compared with the 20 bytes of TCP
  // header.
  pl6Small[4] = 0, pl6Small[5] = 10;
  Bytes pl6Beyond = ip6;
  pl6Beyond[5] = uint8_t(pl6Beyond[5] + 1);
  auto head = [](Bytes b, size_t n) {
    b.resize(n);
    return b;
  };
  Bytes tcpOptsBeyond = ip;
  tcpOptsBeyond.resize(20 + 20);  // TCP header announces 20 bytes, give them exactly
  tcpOptsBeyond[20 + 12] = 0xF0;  // ...but claim 60
  // The total length matches the 40 bytes present, which leaves the data offset as the only fault.
  tcpOptsBeyond[2] = 0, tcpOptsBeyond[3] = 40;

  // Cut frames fail at the layer where the bytes run out. "tcp cut" keeps 30 bytes of IP packet,
  // but 20 + 20 are needed, hence DecodeInvTCP4. In "vlan tags to the end" the second tag moves
  // the type field past byte 18, hence DecodeEth.
  struct Case {
    const char* name;
    Bytes frame;
    int dlt;
    uint8_t want;
  } cases[] = {
      {"udp", testutil::Ethernet(testutil::IPPacket(udp), 0x0800), DLT_EN10MB, DecodeInvIP4},
      {"v6 in v4 ethertype", testutil::Ethernet(ip6, 0x0800), DLT_EN10MB, DecodeInvIP4},
      {"ihl below 20", testutil::Ethernet(ihlSmall, 0x0800), DLT_EN10MB, DecodeInvIP4},
      {"tcp offset below 20", testutil::Ethernet(tcpSmall, 0x0800), DLT_EN10MB, DecodeInvTCP4},
      {"tcp options beyond frame", testutil::Ethernet(tcpOptsBeyond, 0x0800), DLT_EN10MB, DecodeInvTCP4},
      {"total below headers", testutil::Ethernet(totalSmall, 0x0800), DLT_EN10MB, DecodeInv4},
      {"total beyond frame", testutil::Ethernet(totalBeyond, 0x0800), DLT_EN10MB, DecodeInv4},
      {"hop-by-hop", testutil::Ethernet(hopByHop, 0x86DD), DLT_EN10MB, DecodeInvIP6},
      {"v4 in v6 ethertype", testutil::Ethernet(ip, 0x86DD), DLT_EN10MB, DecodeInvIP6},
      {"tcp6 offset below 20", testutil::Ethernet(tcp6Small, 0x86DD), DLT_EN10MB, DecodeInvTCP6},
      {"v6 payload below tcp", testutil::Ethernet(pl6Small, 0x86DD), DLT_EN10MB, DecodeInv6},
      {"v6 payload beyond frame", testutil::Ethernet(pl6Beyond, 0x86DD), DLT_EN10MB, DecodeInv6},
      {"arp", testutil::Ethernet(ip, 0x0806), DLT_EN10MB, DecodeEth},
      {"null AF 7", testutil::NullLoopback(ip, 7), DLT_NULL, DecodeBSD},
      {"raw", ip, 101, DecodeUnknownDLT},
      {"empty ethernet", {}, DLT_EN10MB, DecodeEth},
      {"vlan tags to the end", Bytes{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x81, 0, 0, 1, 0x81, 0}, DLT_EN10MB, DecodeEth},
      {"cooked header cut", Bytes(15, 0), DLT_LINUX_SLL, DecodeSLL},
      {"cooked v2 header cut", Bytes{0x08, 0x00, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 2, 2, 2, 2, 2, 2, 0}, DLT_LINUX_SLL2,
       DecodeSLL},
      {"cooked v2 tag cut", head(testutil::LinuxSLL2(ip, 0x0800, {0x8100}), 23), DLT_LINUX_SLL2, DecodeSLL},
      {"cooked v2 tags to the end", Bytes{0x81, 0, 0, 0, 0, 0, 0, 1, 0, 1, 0, 6, 2, 2, 2, 2, 2, 2, 0, 0, 0, 1, 0x81, 0},
       DLT_LINUX_SLL2, DecodeSLL},
      {"cooked v2 ip cut", head(testutil::LinuxSLL2(ip, 0x0800), 39), DLT_LINUX_SLL2, DecodeInvIP4},
      {"null header cut", Bytes{2, 0}, DLT_NULL, DecodeBSD},
      {"ip cut", testutil::Ethernet(Bytes(ip.begin(), ip.begin() + 19), 0x0800), DLT_EN10MB, DecodeInvIP4},
      {"tcp cut", testutil::Ethernet(Bytes(ip.begin(), ip.begin() + 30), 0x0800), DLT_EN10MB, DecodeInvTCP4},
      {"ip6 cut", testutil::Ethernet(Bytes(ip6.begin(), ip6.begin() + 39), 0x86DD), DLT_EN10MB, DecodeInvIP6},
      {"tcp6 cut", testutil::Ethernet(Bytes(ip6.begin(), ip6.begin() + 50), 0x86DD), DLT_EN10MB, DecodeInvTCP6},
      {"zero ethertype, short", Bytes(15, 0), DLT_EN10MB, DecodeInvIP4},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TcpPacket p;
    // A heap copy of exactly the captured size lets ASan catch any overread.
    std::unique_ptr<uint8_t[]> exact(new uint8_t[c.frame.size() + 1]);
    std::copy(c.frame.begin(), c.frame.end(), exact.get());
    struct pcap_pkthdr h {};
    // Equal lengths pass the length rule, so the refusal comes from the headers.
    h.caplen = h.len = uint32_t(c.frame.size());
    EXPECT_EQ(NewPacketAllocless(&h, exact.get(), c.dlt, &p), c.want);
  }
}

TEST(NewPacketAllocless, EthertypeZeroPutsIPv4AtSixteen) {
  TcpSpec s;
  s.payload = testutil::Text("z");
  Bytes f = testutil::Ethernet(testutil::IPPacket(s), 0x0000);
  // With type 0 the decoder expects IPv4 at offset 16, two bytes after the Ethernet header; these
  // bytes fill the gap.
  f.insert(f.begin() + 14, {0xaa, 0xbb});
  TcpPacket p;
  ASSERT_EQ(decode(f, DLT_EN10MB, &p), DecodeOK);
  EXPECT_EQ(payloadText(p), "z");
}

// Sets up its own header, as decode() fixes the capture time. 2500000 µs is 2 s and 500000 µs, so
// 10 s becomes 12.5 s.
TEST(NewPacketAllocless, MicrosecondOverflowCarries) {
  TcpSpec s;
  Bytes f = testutil::Ethernet(testutil::IPPacket(s), 0x0800);
  struct pcap_pkthdr h {};
  h.ts.tv_sec = 10;
  h.ts.tv_usec = 2500000;
  h.caplen = h.len = uint32_t(f.size());
  TcpPacket p;
  ASSERT_EQ(NewPacketAllocless(&h, f.data(), DLT_EN10MB, &p), DecodeOK);
  EXPECT_EQ(p.Timestamp.UnixNano(), 12500000000LL);
}

// In the third case the second hash byte is 01 ^ 02 ^ 04 = 07 and the last one is 01 ^ (00 + 03) ^
// 06 = 04.
TEST(Ipv6Hash48, Examples) {
  struct Case {
    Bytes addr;
    uint64_t want;
  } cases[] = {
      {{0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x1},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1}, 0x20010DB80001},
      {{0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0, 3, 0, 4, 0, 5, 0, 6}, 0x20070DBE0204},
      {Bytes(16, 0xff), 0xfffffffffefe},  // (ff+ff) mod 256 = fe
  };
  for (const auto& c : cases) EXPECT_EQ(ipv6hash48(c.addr.data()), c.want);
}

TEST(TcpPacket, SaveOwnsItsBytes) {
  Bytes buf = testutil::Text("abc");
  TcpPacket p;
  p.Seq = 7;
  p.SetPayloadView(buf);
  TcpPacket s = p.Save();
  EXPECT_TRUE(s.Saved);
  // Save works on a copy, so the original remains a view of buf.
  EXPECT_FALSE(p.Saved);
  EXPECT_NE(s.Payload.data(), buf.data());
  // Reusing the capture buffer must not reach the saved bytes.
  buf[0] = 'X';
  EXPECT_EQ(payloadText(s), "abc");
  EXPECT_EQ(s.Seq, 7u);
  TcpPacket again = s.Save();  // saved -> shares
  EXPECT_EQ(again.Payload.data(), s.Payload.data());
  // Gives up only the share held by s; the buffer lives on until again lets go of it as well.
  s.DropPayload();
  EXPECT_EQ(payloadText(again), "abc");
}

}  // namespace
}  // namespace qm::pcap::pkt
