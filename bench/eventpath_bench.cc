// The query-event path between the decoders and their consumers: one producer
// sends events into a 1024-slot queue, the fan-out copies them to two 1024-slot
// outputs (output 0 waits for room, output 1 drops when full, as in the agent)
// and one consumer drains each output. Items are events delivered on output 0
// per wall-clock second; "dropped" is what output 1 lost.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "mongo/event.h"
#include "queryagent/fanout.h"

namespace {

using qm::query::QueryEventChan;
using qm::query::QueryEventPtr;

// Drains ch until closed, as a consumer that takes what is queued before it
// waits again; returns the number of events taken.
int64_t drain(const QueryEventChan& ch) {
  int64_t n = 0;
  std::vector<QueryEventPtr> batch;
  batch.reserve(qm::query::QueryEventQueueSize);
  while (size_t got = ch.RecvBatch(batch, qm::query::QueryEventQueueSize)) {
    n += int64_t(got);
    batch.clear();
  }
  return n;
}

void BM_EventPath(benchmark::State& state) {
  const int64_t perIteration = state.range(0);
  // Distinct events, as the decoders make one per query (one shared event
  // would make every thread fight over a single reference count).
  std::vector<QueryEventPtr> pool;
  for (int i = 0; i < 4096; ++i) {
    auto ev = std::make_shared<qm::mongo::QueryEvent>();
    ev->action = "query";
    ev->verb = "find";
    ev->database = "test";
    pool.push_back(ev);
  }
  int64_t delivered = 0, dropped = 0;
  for (auto _ : state) {
    QueryEventChan input(1024);
    auto outs = qm::queryagent::FanOut(input, 1024, 1, 1);
    std::atomic<int64_t> got0{0}, got1{0};
    std::thread c0([&] { got0 = drain(outs[0]); });
    std::thread c1([&] { got1 = drain(outs[1]); });
    for (int64_t i = 0; i < perIteration; ++i) input.Send(pool[size_t(i) % pool.size()]);
    input.Close();
    c0.join();
    c1.join();
    delivered += got0;
    dropped += perIteration - got1;
  }
  state.SetItemsProcessed(delivered);
  state.counters["dropped"] = benchmark::Counter(double(dropped), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_EventPath)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
