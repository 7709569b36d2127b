// The offline replay pipeline (dump-file sniffer, reassembly, MongoDB decoder,
// handler factory) with events consumed and counted instead of printed
// (BM_Replay), against a bare pcap_loop with an empty callback over the same
// file (BM_PcapLoop). Each iteration is one full pass over the file, so both
// rates include opening it; their ratio is comparable within one run. Rates
// are per wall-clock second (the replay also runs its event consumer thread).
//
// Environment: QM_BENCH_REPLAY_PCAP and QM_BENCH_REPLAY_BINDING (capture file
// and its server binding); default: the largest shared capture.
#include <benchmark/benchmark.h>
#include <pcap/pcap.h>

#include <atomic>
#include <cstdlib>
#include <string>

#include "log/log.h"
#include "replay/replay.h"

namespace {

struct Input {
  std::string path, binding, error;
  int64_t packets = 0;

  Input() {
    const char* p = std::getenv("QM_BENCH_REPLAY_PCAP");
    const char* b = std::getenv("QM_BENCH_REPLAY_BINDING");
    if (p && b) {
      path = p;
      binding = b;
    } else {
      const char* shared = std::getenv("QM_SHARED_DIR");
      path = std::string(shared ? shared : "../shared") + "/pcaps/public/deeptrace_mixed_opquery_midstream.pcap";
      binding =
          "100.64.1.15:27017,100.64.1.16:27017,100.64.1.17:27017,100.64.1.22:27017,100.64.1.23:27017,"
          "100.64.2.23:27017,100.64.2.25:27017,100.64.2.26:27017";
    }
    packets = loop();
    if (packets <= 0) error = "cannot read capture " + path;
  }

  // One bare pass; the number of packets read, or -1.
  int64_t loop() const {
    char err[PCAP_ERRBUF_SIZE];
    pcap_t* h = pcap_open_offline(path.c_str(), err);
    if (!h) return -1;
    int64_t n = 0;
    pcap_loop(
        h, -1, [](u_char* user, const pcap_pkthdr*, const u_char*) { ++*reinterpret_cast<int64_t*>(user); },
        reinterpret_cast<u_char*>(&n));
    pcap_close(h);
    return n;
  }
};

const Input& input() {
  static const Input in;
  return in;
}

void BM_PcapLoop(benchmark::State& st) {
  const Input& in = input();
  if (!in.error.empty()) {
    st.SkipWithError(in.error.c_str());
    return;
  }
  int64_t packets = 0;
  for (auto _ : st) packets += in.loop();
  st.SetItemsProcessed(packets);
}
BENCHMARK(BM_PcapLoop)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

void BM_Replay(benchmark::State& st) {
  const Input& in = input();
  if (!in.error.empty()) {
    st.SkipWithError(in.error.c_str());
    return;
  }
  qm::log::SetLevel(qm::log::WARN);
  qm::replay::Options o;
  o.file = in.path;
  o.binding = in.binding;
  if (auto err = qm::replay::ApplySettings(o)) {
    st.SkipWithError(err.Text().c_str());
    return;
  }
  int64_t packets = 0;
  uint64_t events = 0;
  for (auto _ : st) {
    auto [sum, err] = qm::replay::Run(o, [&](qm::query::QueryEvent& e) {
      benchmark::DoNotOptimize(e.QueryID());
      events++;
    });
    if (err) {
      st.SkipWithError(err.Text().c_str());
      return;
    }
    packets += in.packets;
  }
  st.SetItemsProcessed(packets);
  st.counters["events_per_s"] = benchmark::Counter(double(events), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->MinTime(2.0)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
