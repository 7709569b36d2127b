/*
 * Checks the capture diagnosis on small files written to the test's temp directory. The packet
 * cases build a pcap file, run Scan over it with a binding text and pass the findings to Explain,
 * then search the joined lines for fragments that must or must not appear. The other tests give
 * NotACapture files that hold just a few leading bytes, and BindingPorts good and bad binding
 * texts.
 */
#include "capdiag/capdiag.h"

#include <gtest/gtest.h>

#include <fstream>

#include "pcap/testutil/pcapwriter.h"

namespace qm::capdiag {
namespace {

namespace tu = pcap::testutil;

// One string lets a single find cover the whole explanation, whichever line a fragment lands on.
std::string joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const auto& l : lines) s += l + "\n";
  return s;
}

// A capture of n segments from a client to port, with the payload, framed by wrap.
std::string capture(const std::string& name, uint16_t port, int n, const std::string& payload,
                    const std::vector<uint16_t>& vlans = {}) {
  // The name is the file name, so two cases may share one only when their captures are identical,
  // as the two "vlan" cases are; otherwise the later would overwrite the earlier before either is
  // scanned.
  const std::string path = ::testing::TempDir() + "capdiag-" + name + ".pcap";
  tu::PcapWriter w(path, 1);
  for (int i = 0; i < n; i++) {
    tu::TcpSpec s;
    s.dport = port;
    // Three client ports share the segments, so the server port stays the busiest: with 12
    // segments each client port has 4 and port 27019 has 12, which gives the expected 100.0%.
    s.sport = uint16_t(40000 + i % 3);
    s.payload.assign(payload.begin(), payload.end());
    w.Write(tu::Ethernet(tu::IPPacket(s), 0x0800, vlans));
  }
  w.Close();
  return path;
}

TEST(Capdiag, ExplainsWhatTheCaptureHeldInstead) {
  const std::string hello = "\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03";
  struct Case {
    std::string name, file, binding;
    int vlanLevel;
    std::vector<std::string> want, notWant;
  } cases[] = {
      {"other port", capture("port", 27019, 12, "x"), "0.0.0.0:27017,[::]:27017", 0,
       {"12 frames, 12 TCP segments", "27019 (100.0%)", "no TCP segment to or from the bound port 27017",
        "--binding=0.0.0.0:27019"},
       {"VLAN", "TLS"}},
      {"vlan", capture("vlan", 27017, 5, "x", {0x8100}), "0.0.0.0:27017", 0,
       {"5 frames carry VLAN tags (up to 1 per frame", "--vlan-level=1"}, {"held no MongoDB request"}},
      {"vlan decoded", capture("vlan", 27017, 5, "x", {0x8100}), "0.0.0.0:27017", 1, {}, {"--vlan-level"}},
      {"qinq", capture("qinq", 27017, 2, "x", {0x88a8, 0x8100}), "0.0.0.0:27017", 1, {"--vlan-level=2"}, {}},
      {"tls", capture("tls", 27017, 3, hello), "HN=0123456789ab@(10.0.0.2:27017)", 0,
       {"3 TLS handshakes to port 27017", "encrypted"}, {"--binding="}},
      {"plain", capture("plain", 27017, 4, "GET / HTTP/1.1"), "10.0.0.9:27017", 0,
       {"4 TCP segments to or from port 27017 (server addresses 10.0.0.2)", "binding 10.0.0.9:27017"}, {"TLS"}},
      {"empty", capture("empty", 27017, 0, ""), "0.0.0.0:27017", 0, {"holds no packet"}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = joined(Explain(Scan(c.file, c.binding), c.binding, c.vlanLevel));
    for (const auto& w : c.want) EXPECT_NE(text.find(w), std::string::npos) << w << " in\n" << text;
    for (const auto& w : c.notWant) EXPECT_EQ(text.find(w), std::string::npos) << w << " in\n" << text;
  }
  EXPECT_NE(joined(Explain(Scan("/nonexistent.pcap", "0.0.0.0:1"), "0.0.0.0:1", 0)).find("could not look"),
            std::string::npos);
  // Standard input cannot be read a second time, so the scan must refuse it with an error rather
  // than report an empty capture.
  EXPECT_NE(Scan("-", "0.0.0.0:1").readError, "");
}

TEST(Capdiag, NotACaptureSaysWhatTheFileIs) {
  struct Case {
    std::string bytes, want;
  } cases[] = {
      {std::string("\x28\xb5\x2f\xfd\x04\x00", 6), "compressed with zstd, not a capture file: decompress it first (zstd -d "},
      {std::string("\x1f\x8b\x08\x00", 4), "compressed with gzip"},
      {"hello world\n", "is not a capture file: expected a pcap or pcapng file"},
      {"", "is empty: expected a pcap or pcapng capture file"},
      {std::string("\xd4\xc3\xb2\xa1\x02\x00\x04\x00", 8), ""},
      {std::string("\x0a\x0d\x0d\x0a\x1c\x00\x00\x00", 8), ""},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string path = ::testing::TempDir() + "capdiag-magic-" + std::to_string(i++);
    std::ofstream(path, std::ios::binary) << c.bytes;
    const std::string got = NotACapture(path);
    // An empty want needs its own exact test, because find("") succeeds in every string.
    if (c.want.empty()) EXPECT_EQ(got, "");
    else EXPECT_NE(got.find(c.want), std::string::npos) << got;
    EXPECT_EQ(got.find("OpenOffline"), std::string::npos);
  }
  EXPECT_EQ(NotACapture("/nonexistent"), "") << "the caller reports an unreadable file its own way";
  EXPECT_EQ(NotACapture("/dev/null"), "") << "no byte is taken from a stream";
}

TEST(Capdiag, BindingPorts) {
  EXPECT_EQ(BindingPorts("0.0.0.0:27017,[::]:27017"), (std::vector<uint16_t>{27017}));
  EXPECT_EQ(BindingPorts("HN=0123456789ab@(10.0.0.5:27018,[::1]:27019)"), (std::vector<uint16_t>{27018, 27019}));
  // Entries are dropped one by one without failing the list: the first has no port, 99999 is above
  // 65535, and 0 is no usable port.
  EXPECT_EQ(BindingPorts("bad,10.0.0.1:99999,:0"), (std::vector<uint16_t>{}));
}

}  // namespace
}  // namespace qm::capdiag
