// The query-event path as the agent runs it: two decoding threads put events
// through the event path (metrics engine, tag hand-off, tag processor) while
// the per-second task takes a sample every millisecond, so that puts meet a
// held lock. Items are events put per wall-clock second.
#include <benchmark/benchmark.h>

#include <atomic>
#include <thread>

#include "agent/eventpath.h"
#include "mongo/event.h"

namespace {

using namespace qm;

void BM_EventPath(benchmark::State& state) {
  const int64_t perThread = state.range(0) / 2;
  // Distinct events, as the decoders make one per query (one shared event
  // would make every thread fight over a single reference count).
  std::vector<query::QueryEventPtr> pool;
  for (int i = 0; i < 4096; ++i) {
    auto ev = std::make_shared<mongo::QueryEvent>();
    ev->action = "query";
    ev->verb = "find";
    ev->database = "test";
    ev->query = uint64_t(i % 64 + 1);
    pool.push_back(ev);
  }
  queryagent::Settings s;
  s.hostId = 1;
  int64_t put = 0;
  for (auto _ : state) {
    agent::EventPath path;
    path.SetTags(std::make_unique<queryagent::TagProcessor>(s, "qm-docdb-query", nullptr, nullptr));
    auto engine = std::make_unique<queryagent::Engine>(s, queryagent::QueryTagChan(), nullptr, nullptr);
    engine->SetTagProcessor(path.TagsForEngine());
    path.SetEngine(std::move(engine));
    std::atomic<bool> over{false};
    std::jthread ticks([&] {
      base::Time t = base::Now();
      while (!over.load(std::memory_order_relaxed)) {
        t = t.Add(base::Second);
        path.WithEngine([&](queryagent::Engine& e) { benchmark::DoNotOptimize(e.Tick(t)); });
        base::Sleep(base::Millisecond);
      }
    });
    {
      std::jthread d0([&] {
        for (int64_t i = 0; i < perThread; ++i) path.Put(pool[size_t(i) % pool.size()]);
      });
      std::jthread d1([&] {
        for (int64_t i = 0; i < perThread; ++i) path.Put(pool[size_t(i + 7) % pool.size()]);
      });
    }
    over = true;
    put += 2 * perThread;
  }
  state.SetItemsProcessed(put);
}
BENCHMARK(BM_EventPath)->Arg(200000)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
