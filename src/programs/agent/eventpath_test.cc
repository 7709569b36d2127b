#include "agent/eventpath.h"

#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "queryagent/fakeevent_test.h"

namespace qm::agent {
namespace {

using queryagent::testing::FakeEvent;

std::shared_ptr<FakeEvent> event(uint64_t id, const std::string& db, std::vector<digest::Tag> tags = {}) {
  auto e = std::make_shared<FakeEvent>();
  e->id = id;
  e->database = db;
  e->verb = "find";
  e->duration = base::Duration(1'000'000);
  e->tags = std::move(tags);
  return e;
}

// The engine, its query tags and the tag processor see every event put by
// several decoding threads; an event put while a per-second task holds the
// lock does not wait for it and is counted before the task lets the lock go.
TEST(EventPath, EveryEventReachesEveryPartWithoutWaitingForATask) {
  queryagent::Settings s;
  s.hostId = 7;
  auto path = std::make_shared<EventPath>();
  path->SetTags(std::make_unique<queryagent::TagProcessor>(s, "qm-docdb-query", nullptr, nullptr));
  auto engine = std::make_unique<queryagent::Engine>(s, queryagent::QueryTagChan(), nullptr, nullptr);
  engine->SetTagProcessor(path->TagsForEngine());
  path->SetEngine(std::move(engine));

  constexpr int kThreads = 3, kEach = 50;  // fewer tags than a batch holds
  std::vector<std::thread> decoders;
  for (int t = 0; t < kThreads; ++t)
    decoders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) path->Put(event(uint64_t(t * kEach + i + 1), "db" + std::to_string(t)));
    });
  for (auto& d : decoders) d.join();

  uint64_t processedInside = 0, processedAfter = 0;
  std::promise<void> returned;
  std::thread late;
  path->WithEngine([&](queryagent::Engine& e) {
    // A decoder puts an event while this task holds the lock: Put returns.
    late = std::thread([&] {
      path->Put(event(9999, "late", {{"app", "web"}}));
      returned.set_value();
    });
    EXPECT_EQ(returned.get_future().wait_for(std::chrono::seconds(5)), std::future_status::ready)
        << "Put waited for the task";
    processedInside = e.Processed();
  });
  late.join();
  path->WithEngine([&](queryagent::Engine& e) { processedAfter = e.Processed(); });
  EXPECT_EQ(processedInside, uint64_t(kThreads * kEach));
  EXPECT_EQ(processedAfter, uint64_t(kThreads * kEach + 1)) << "the waiting event ran before the lock was let go";

  // Every database pseudo-tag and the comment tag reached the tag processor.
  size_t accepted = 0;
  path->WithTags([&](queryagent::TagProcessor& p) { accepted = p.Accepted(); });
  EXPECT_EQ(accepted, size_t(kThreads * kEach + 2));
  std::optional<telemetry::Sample> sample;
  path->WithEngine([&](queryagent::Engine& e) { sample = e.Tick(base::Now()); });
  ASSERT_TRUE(sample);
  ASSERT_TRUE(sample->Points.count("host.totals.queries.tput"));
  EXPECT_EQ(sample->Points.at("host.totals.queries.tput").Value, double(kThreads * kEach + 1));
}

// A task that keeps the lock cannot make the waiting list grow without bound:
// past its limit the decoding thread waits for the lock, and every event is
// still counted once.
TEST(EventPath, WaitingEventsAreBoundedAndNoneIsLost) {
  queryagent::Settings s;
  s.hostId = 7;
  auto path = std::make_shared<EventPath>();
  path->SetEngine(std::make_unique<queryagent::Engine>(s, queryagent::QueryTagChan(), nullptr, nullptr));
  const uint64_t total = EventPath::kMaxWaiting + 10;
  std::atomic<uint64_t> put{0};
  std::thread decoder;
  path->WithEngine([&](queryagent::Engine&) {
    decoder = std::thread([&] {
      for (uint64_t i = 0; i < total; ++i) {
        path->Put(event(i + 1, "db"));
        put.fetch_add(1);
      }
    });
    // The decoder stops at the limit while the lock is held.
    for (int i = 0; i < 1000 && put.load() < EventPath::kMaxWaiting; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(put.load(), EventPath::kMaxWaiting);
  });
  decoder.join();
  uint64_t processed = 0;
  path->WithEngine([&](queryagent::Engine& e) { processed = e.Processed(); });
  EXPECT_EQ(processed, total);
}

}  // namespace
}  // namespace qm::agent
