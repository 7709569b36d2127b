// Encoders of the aggregator protocol and the per-event summaries of the
// metrics engine: points per second encoded, values per second summarised.
#include <benchmark/benchmark.h>

#include <random>

#include "quantile/histogram.h"
#include "quantile/stream.h"
#include "tagrate/tagrate.h"
#include "telemetry/observation.h"

using namespace qm;

namespace {

// The names differ only in the 16-digit number, which starts at 10^15 and grows by 7919 per point,
// so i = 2 gives 1000000000015838. Host and time are fixed, which makes runs encode the same
// input.
telemetry::Sample sample(int points) {
  telemetry::Sample s;
  s.Host = 7;
  s.Timestamp = 1700000000;
  for (int i = 0; i < points; ++i) {
    s.Set("host.queries.q." + std::to_string(1000000000000000ull + uint64_t(i) * 7919) + ".time_us", i * 1234.5,
          'c');
  }
  return s;
}

void BM_EncodeBinaryDatagrams(benchmark::State& st) {
  const telemetry::Sample s = sample(200);
  std::vector<telemetry::Observation> obs;
  std::vector<uint8_t> buf;
  buf.reserve(telemetry::MaxBinDatagram);
  for (auto _ : st) {
    obs.clear();
    telemetry::AppendObservations(s, obs);
    // Each call's return value is used as the number of observations taken from the front, and the
    // next call starts after them. The loop ends only if every call takes at least one.
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) rest = rest.subspan(telemetry::encodeObservationsBinbuf(rest, buf, telemetry::MaxBinDatagram));
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetItemsProcessed(st.iterations() * 200);
}
BENCHMARK(BM_EncodeBinaryDatagrams);

void BM_EncodePlainLines(benchmark::State& st) {
  const telemetry::Sample s = sample(200);
  std::vector<telemetry::Observation> obs;
  std::string buf;
  buf.reserve(1016);
  for (auto _ : st) {
    obs.clear();
    telemetry::AppendObservations(s, obs);
    buf.clear();
    for (const auto& o : obs) {
      telemetry::encodeObservation(o, buf);
      // The size is tested after the append, so the buffer can pass 507 bytes by part of a line
      // before it is emptied, that line included.
      if (buf.size() > 507) buf.clear();
      else buf.push_back('\n');
    }
    benchmark::DoNotOptimize(buf.data());
  }
  st.SetItemsProcessed(st.iterations() * 200);
}
BENCHMARK(BM_EncodePlainLines);

void BM_QuantileInsert(benchmark::State& st) {
  quantile::Stream q = quantile::NewTargeted({0.99});
  // Arg 0 runs with epsilon 0.01 and Arg 1 with 0.001.
  q.SetEpsilon(st.range(0) == 0 ? 0.01 : 0.001);
  std::mt19937_64 rng(1);
  std::vector<double> vals(4096);
  // Values are drawn before the timed loop, so the generator's cost stays out of the result; the
  // fixed seed repeats them in each run.
  for (auto& v : vals) v = double(rng() % 50000000);
  size_t i = 0;
  // The mask wraps the index because 4096 is a power of two: 4096 & 4095 is 0. Change both
  // together.
  for (auto _ : st) q.Insert(vals[i++ & 4095]);
  benchmark::DoNotOptimize(q.Query(0.99));
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_QuantileInsert)->Arg(0)->Arg(1);

void BM_HistogramInc(benchmark::State& st) {
  quantile::Histogram h = quantile::NewLatencyHistogram();
  double v = 0.00001;
  for (auto _ : st) {
    h.Inc(v);
    // One cycle has 25 values, from 0.00001 up to about 3.39, the first one above 2; then it
    // starts over.
    v = v > 2 ? 0.00001 : v * 1.7;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_HistogramInc);

void BM_TagRateAddTag(benchmark::State& st) {
  tagrate::Detector d(7500, 60, 10);
  std::vector<std::string> values;
  for (int i = 0; i < 1000; ++i) values.push_back("v" + std::to_string(i));
  uint32_t t = 1700000000;
  size_t i = 0;
  for (auto _ : st) {
    // A thousand adds share one timestamp: i = 2500 adds "v500" at t + 2.
    d.AddTag("app", values[i % 1000], t + uint32_t(i / 1000));
    ++i;
  }
  st.SetItemsProcessed(st.iterations());
}
BENCHMARK(BM_TagRateAddTag);

}  // namespace

BENCHMARK_MAIN();
