// Real captures, read through the binding and decoder, yield as many TCP
// segments with payload as tshark reports; other link types and file forms
// of the same traffic yield the same segments.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pcap/binding.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::pcap {
namespace {

// The captures of a directory.
std::vector<std::string> captures(const std::filesystem::path& d) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
    if (e.path().extension() == ".pcap") out.push_back(e.path().string());
  }
  std::sort(out.begin(), out.end());
  return out;
}

const std::filesystem::path driversDir = std::filesystem::path(QM_TEST_DATA_DIR) / "drivers";

// The public captures live outside the repository; empty when absent.
std::filesystem::path publicDir() {
  const char* shared = std::getenv("QM_SHARED_DIR");
  std::filesystem::path d = std::filesystem::path(shared ? shared : "../shared") / "pcaps/public";
  return std::filesystem::is_directory(d) ? d : std::filesystem::path();
}

// Segments with payload and their bytes, read through the binding.
std::pair<long, uint64_t> payloadSegments(Pcap& p) {
  long n = 0;
  uint64_t bytes = 0;
  p.LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    if (!pkt.Payload.empty()) n++;
    bytes += pkt.Payload.size();
    return false;
  });
  return {n, bytes};
}

// Runs tshark; -1 when it cannot be run.
long tsharkPayloadSegments(const std::string& file) {
  std::string cmd = "tshark -n -r '" + file + "' -Y 'tcp.len>0' 2>/dev/null | wc -l";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long n = -1;
  if (fscanf(p, "%ld", &n) != 1) n = -1;
  int rc = pclose(p);
  if (rc != 0) return -1;
  return n;
}

void checkAgainstTshark(const std::vector<std::string>& files) {
  ASSERT_FALSE(files.empty());
  if (std::system("tshark -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    long want = tsharkPayloadSegments(f);
    ASSERT_GE(want, 0);
    auto [p, err] = Pcap::OpenOffline(f);
    ASSERT_FALSE(err) << err.Text();
    auto [got, bytes] = payloadSegments(*p);
    EXPECT_EQ(got, want);
    EXPECT_GT(bytes, 0u);
  }
}

TEST(CaptureFiles, DriverCapturesMatchTshark) { checkAgainstTshark(captures(driversDir)); }

TEST(CaptureFiles, PublicCapturesMatchTshark) {
  if (publicDir().empty()) GTEST_SKIP() << "the public captures (../shared/pcaps/public) are not beside the repository";
  checkAgainstTshark(captures(publicDir()));
}

// Linux cooked v2 frames ("tcpdump -i any", the capture helper on "any")
// decode like the Ethernet frames they were made from, read from a file by
// name or from an open stream as the helper's pipe is.
TEST(CaptureFiles, CookedV2FromFileAndStream) {
  for (const auto& eth : captures(driversDir)) {
    SCOPED_TRACE(eth);
    const std::string sll2 = ::testing::TempDir() + "qm-sll2-" + std::filesystem::path(eth).filename().string();
    ASSERT_EQ(testutil::EthernetFileToSLL2(eth, sll2), "");
    auto [pe, e1] = Pcap::OpenOffline(eth);
    ASSERT_FALSE(e1);
    const auto want = payloadSegments(*pe);
    ASSERT_GT(want.first, 50);

    auto [pf, e2] = Pcap::OpenOffline(sll2);
    ASSERT_FALSE(e2);
    EXPECT_EQ(pf->Datalink(), DLT_LINUX_SLL2);
    EXPECT_EQ(payloadSegments(*pf), want);
    EXPECT_EQ(pf->LoopError().Text(), "");

    FILE* f = std::fopen(sll2.c_str(), "rb");
    ASSERT_NE(f, nullptr);
    auto [ps, e3] = Pcap::OpenOffline("", fileno(f));
    std::fclose(f);
    ASSERT_FALSE(e3) << e3.Text();
    EXPECT_EQ(payloadSegments(*ps), want);
  }
}

// A file cut in the middle of a packet: the packets before the cut, and the
// reason.
TEST(CaptureFiles, TruncatedFileReportsTheCut) {
  const std::string full = (driversDir / "node-zlib.pcap").string();
  const std::string cut = ::testing::TempDir() + "qm-cut.pcap";
  ASSERT_EQ(std::system(("head -c 100000 '" + full + "' > '" + cut + "'").c_str()), 0);
  auto [p, err] = Pcap::OpenOffline(cut);
  ASSERT_FALSE(err);
  auto [n, bytes] = payloadSegments(*p);
  EXPECT_GT(n, 100);
  EXPECT_NE(p->LoopError().Text().find("truncated"), std::string::npos) << p->LoopError().Text();
}

}  // namespace
}  // namespace qm::pcap
