// Capture path throughput: a capture file, repeated in memory, replayed
//   - through a bare pcap_loop with an empty callback (BM_PcapLoop), and
//   - through the binding, the frame decoder and synchronous reassembly with a
//     decoder that frames and consumes every MongoDB message (BM_Capture).
// Both read the same in-memory stream in the same run, so their packet rates
// can be compared.
//
// Environment: QM_BENCH_PCAP (capture file; default: the replica-set heartbeat
// capture of the shared captures), QM_BENCH_PORT (server port; default 9991).
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include "pcap/binding.h"
#include "sniffer/reassembly.h"
#include "sniffer/testutil/minisniffer.h"

namespace {

using namespace qm::sniffer;
using qm::pcap::TcpPacket;

constexpr size_t kPcapHeader = 24;

// The capture's records repeated until the stream holds enough packets, in a
// memory file that every pass reads from the start.
struct Replay {
  int fd = -1;
  size_t perPass = 0;  // records in one copy of the file
  size_t copies = 0;
  uint16_t port = 9991;
  std::string error;

  Replay() {
    const char* env = std::getenv("QM_BENCH_PCAP");
    std::string path = env ? env : "";
    if (path.empty()) {
      const char* shared = std::getenv("QM_SHARED_DIR");
      path = std::string(shared ? shared : "../shared") + "/pcaps/public/pb_opmsg_heartbeat_port9991.pcap";
    }
    if (const char* p = std::getenv("QM_BENCH_PORT")) port = uint16_t(std::atoi(p));
    std::ifstream in(path, std::ios::binary);
    std::vector<char> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (file.size() <= kPcapHeader) {
      error = "cannot read capture " + path;
      return;
    }
    uint32_t magic;
    std::memcpy(&magic, file.data(), 4);
    if (magic != 0xa1b2c3d4 && magic != 0xa1b23c4d) {
      error = "not a little-endian classic pcap file: " + path;
      return;
    }
    // Count the records of one copy.
    for (size_t at = kPcapHeader; at + 16 <= file.size();) {
      uint32_t caplen;
      std::memcpy(&caplen, file.data() + at + 8, 4);
      at += 16 + caplen;
      perPass++;
    }
    copies = std::max<size_t>(1, (32u << 20) / file.size());
    fd = memfd_create("capture-bench", 0);
    if (write(fd, file.data(), file.size()) != ssize_t(file.size())) error = "write";
    for (size_t i = 0; i < copies; i++) {
      size_t n = file.size() - kPcapHeader;
      if (write(fd, file.data() + kPcapHeader, n) != ssize_t(n)) error = "write";
    }
  }
  size_t packets() const { return perPass * copies; }
};

Replay& replay() {
  static Replay r;
  return r;
}

void emptyCallback(u_char*, const struct pcap_pkthdr*, const u_char*) {}

void BM_PcapLoop(benchmark::State& state) {
  Replay& r = replay();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  for (auto _ : state) {
    lseek(r.fd, 0, SEEK_SET);
    FILE* f = fdopen(dup(r.fd), "rb");
    char errbuf[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_fopen_offline(f, errbuf);
    if (!h) return state.SkipWithError(errbuf);
    pcap_loop(h, 0, emptyCallback, nullptr);
    pcap_close(h);
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(r.packets()));
}

void BM_Capture(benchmark::State& state) {
  Replay& r = replay();
  if (!r.error.empty()) return state.SkipWithError(r.error.c_str());
  uint64_t messages = 0;
  for (auto _ : state) {
    lseek(r.fd, 0, SEEK_SET);
    auto [p, err] = qm::pcap::Pcap::OpenOffline("", r.fd);
    if (err) return state.SkipWithError(err.Text().c_str());
    qm::sniffer::testutil::MiniSniffer sniffer({r.port});
    size_t n = 0;
    p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      sniffer.onPacket(pkt);
      // Each copy of the file starts its connections afresh.
      if (++n == r.perPass) {
        n = 0;
        sniffer.closeAll();
      }
      return false;
    });
    sniffer.closeAll();
    messages += sniffer.counts.requests + sniffer.counts.responses;
  }
  state.SetItemsProcessed(int64_t(state.iterations()) * int64_t(r.packets()));
  state.counters["messages_per_pass"] = double(messages) / double(state.iterations()) / double(r.copies);
}

// Interleaved so that both see the same machine conditions.
BENCHMARK(BM_PcapLoop)->Unit(benchmark::kMillisecond)->MinTime(0.5);
BENCHMARK(BM_Capture)->Unit(benchmark::kMillisecond)->MinTime(0.5);

}  // namespace

BENCHMARK_MAIN();
