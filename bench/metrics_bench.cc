// The per-second metrics engine on one core, as the event path runs it: one
// thread puts query events through the path (engine and tag hand-off),
// ticking once per 100,000 events. The events are decoded-event records with
// 200 query ids, 5 databases, 3 users, 200 client connections from 20 addresses, 4 verbs, one tag in
// ten and an error in fifty. Items are events per second of that thread.
#include <benchmark/benchmark.h>

#include "base/format.h"
#include "mongo/event.h"
#include "agent/eventpath.h"
#include "queryagent/metrics.h"

namespace {

using namespace qm;

std::vector<query::QueryEventPtr> makeEvents(int n) {
  static const char* verbs[] = {"find", "insert", "update", "aggregate"};
  std::vector<query::QueryEventPtr> v;
  for (int i = 0; i < n; ++i) {
    auto e = std::make_shared<mongo::QueryEvent>();
    e->action = "query";
    e->query = 0x9e3779b97f4a7c15ull * uint64_t(i % 200 + 1);
    e->database = base::Sprintf("shop%d", i % 5);
    e->user = base::Sprintf("app_user_%d", i % 3);
    e->origin = base::Sprintf("10.0.%d.%d:5%04d", i % 4, i % 20, i % 200);
    e->verb = verbs[i % 4];
    e->duration = base::Duration(50'000 + int64_t(i % 97) * 10'000);
    if (i % 10 == 0) e->tags = {{"app", base::Sprintf("svc%d", i % 3)}};
    if (i % 50 == 0) e->errors = "DuplicateKey";
    v.push_back(e);
  }
  return v;
}

void BM_Metrics(benchmark::State& state) {
  auto events = makeEvents(4096);
  queryagent::SetTaggingDisabled(false);
  queryagent::Settings s;
  s.hostId = 1;
  agent::EventPath path;
  path.SetTags(std::make_unique<queryagent::TagProcessor>(s, "qm-docdb-query", nullptr, nullptr));
  auto engine = std::make_unique<queryagent::Engine>(s, queryagent::QueryTagChan(), nullptr, nullptr);
  engine->SetTagProcessor(path.TagsForEngine());
  path.SetEngine(std::move(engine));
  const int batch = 512;
  int64_t done = 0;
  size_t next = 0;
  base::Time t = base::Now();
  for (auto _ : state) {
    for (int i = 0; i < batch; ++i) {
      path.Put(events[next]);
      next = (next + 1) % events.size();
    }
    done += batch;
    if (done % 100'352 == 0) {
      t = t.Add(base::Second);
      path.WithEngine([&](queryagent::Engine& e) { benchmark::DoNotOptimize(e.Tick(t)); });
    }
  }
  state.SetItemsProcessed(done);
}
BENCHMARK(BM_Metrics)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
