// Real captures (the driver fixtures of the repository and the public ones
// beside it) replayed through the capture binding, the frame decoder
// and reassembly (with a decoder that frames MongoDB messages): every message
// on the wire reaches the decoder whole.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <sstream>

#include "pcap/binding.h"
#include "sniffer/testutil/minisniffer.h"

namespace qm::sniffer {
namespace {

// The public captures live outside the repository; empty when absent.
std::filesystem::path publicDir() {
  const char* s = std::getenv("QM_SHARED_DIR");
  std::filesystem::path d = std::filesystem::path(s ? s : "../shared") / "pcaps/public";
  return std::filesystem::is_directory(d) ? d : std::filesystem::path();
}

testutil::MessageCounts replay(const std::string& file, std::unordered_set<uint16_t> ports) {
  auto [p, err] = pcap::Pcap::OpenOffline(file);
  EXPECT_FALSE(err) << err.Text();
  testutil::MiniSniffer sniffer(std::move(ports));
  if (err) return {};
  p->LoopWithCallbackAllocless(0, [&](pcap::TcpPacket& pkt) {
    sniffer.onPacket(pkt);
    return false;
  });
  sniffer.closeAll();
  return sniffer.counts;
}

TEST(CaptureReplay, PublicCapturesDeliverEveryMessage) {
  struct Case {
    const char* file;
    std::unordered_set<uint16_t> ports;
    uint64_t requests, responses;
  } cases[] = {
      {"deeptrace_opmsg_find_5conns.pcap", {27017}, 44, 44},
      {"pb_opmsg_heartbeat_port9991.pcap", {9991}, 101, 101},
      {"mongotools_opcommand_port20000.pcap", {20000}, 12, 12},  // loopback link type
      {"pb_opquery_large_reply.pcap", {27017}, 1, 1},            // 46 KB reply over two frames
      {"pb_opquery_insert_dupkey_sll.pcap", {27017, 27018}, 3, 3},  // Linux cooked
      {"ndpi_opquery_vlan_client_only.pcap", {27017, 30000}, 5, 0},  // VLAN, retransmissions
      {"pb_opquery_session_mongo30.pcap", {27017}, 24, 24},
      {"mongotools_opcompressed_snappy.pcap", {27017}, 6, 6},
      {"jtr_opquery_mongodbcr_auth.pcap", {27017}, 4, 4},
  };
  const auto dir = publicDir();
  if (dir.empty()) GTEST_SKIP() << "the public captures (../shared/pcaps/public) are not beside the repository";
  for (const auto& c : cases) {
    const auto path = dir / c.file;
    SCOPED_TRACE(c.file);
    ASSERT_TRUE(std::filesystem::exists(path));
    testutil::MessageCounts got = replay(path.string(), c.ports);
    EXPECT_EQ(got.requests, c.requests);
    EXPECT_EQ(got.responses, c.responses);
  }
}

TEST(CaptureReplay, DriverCapturesMatchTheirSummaries) {
  const auto dir = std::filesystem::path(QM_TEST_DATA_DIR) / "drivers";
  std::error_code ec;
  int replayed = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir, ec)) {
    if (e.path().extension() != ".pcap") continue;
    auto summary = e.path();
    summary.replace_extension(".summary.json");
    std::ifstream in(summary);
    if (!in) continue;
    std::stringstream ss;
    ss << in.rdbuf();
    const std::string text = ss.str();
    auto field = [&](const char* name) {
      std::smatch m;
      std::regex re(std::string("\"") + name + "\": *([0-9]+)");
      return std::regex_search(text, m, re) ? std::stoull(m[1]) : ~0ull;
    };
    replayed++;
    SCOPED_TRACE(e.path().filename().string());
    testutil::MessageCounts got = replay(e.path().string(), {uint16_t(field("port"))});
    EXPECT_EQ(got.requests, field("requests"));
    EXPECT_EQ(got.responses, field("replies"));
  }
  EXPECT_EQ(replayed, 3) << dir;
}

}  // namespace
}  // namespace qm::sniffer
