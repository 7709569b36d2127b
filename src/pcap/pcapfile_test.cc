// Every shared capture, read through the binding and decoder, yields as many
// TCP segments with payload as tshark reports.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "pcap/binding.h"

namespace qm::pcap {
namespace {

std::vector<std::string> captures() {
  std::vector<std::string> out;
  const char* shared = std::getenv("QM_SHARED_DIR");
  if (!shared) return out;
  for (const char* sub : {"pcaps/public", "pcaps/drivers"}) {
    std::filesystem::path d = std::filesystem::path(shared) / sub;
    std::error_code ec;
    // With the error code overload a missing subdirectory yields no entries instead of throwing.
    for (const auto& e : std::filesystem::directory_iterator(d, ec)) {
      if (e.path().extension() == ".pcap") out.push_back(e.path().string());
    }
  }
  // Directory order is unspecified; sorting makes runs repeatable.
  std::sort(out.begin(), out.end());
  return out;
}

// Runs tshark; -1 when it cannot be run.
long tsharkPayloadSegments(const std::string& file) {
  // The filter prints one line per segment with payload, so the line count is the segment count.
  std::string cmd = "tshark -n -r '" + file + "' -Y 'tcp.len>0' 2>/dev/null | wc -l";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return -1;
  long n = -1;
  if (fscanf(p, "%ld", &n) != 1) n = -1;
  int rc = pclose(p);
  if (rc != 0) return -1;
  return n;
}

TEST(SharedCaptures, PayloadSegmentCountsMatchTshark) {
  std::vector<std::string> files = captures();
  if (files.empty()) GTEST_SKIP() << "no captures under QM_SHARED_DIR";
  // Probed first because, with tshark absent, wc would still print a count of 0.
  if (std::system("tshark -v >/dev/null 2>&1") != 0) GTEST_SKIP() << "tshark not installed";
  for (const auto& f : files) {
    SCOPED_TRACE(f);
    long want = tsharkPayloadSegments(f);
    ASSERT_GE(want, 0);
    auto [p, err] = Pcap::OpenOffline(f);
    ASSERT_FALSE(err) << err.Text();
    long got = 0;
    uint64_t bytes = 0;
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      // Bare acknowledgements and other empty segments are left out to match the tcp.len>0 filter.
      if (!pkt.Payload.empty()) got++;
      bytes += pkt.Payload.size();
      return false;
    });
    EXPECT_EQ(got, want);
    // Two zero counts would agree as well, so each capture must also deliver some payload.
    EXPECT_GT(bytes, 0u);
  }
}

}  // namespace
}  // namespace qm::pcap
