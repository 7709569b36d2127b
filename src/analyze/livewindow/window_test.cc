#include "livewindow/window.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

namespace qm::livewindow {
namespace {

using nlohmann::json;

constexpr int64_t kT = 1700000000;
constexpr int64_t ms = 1'000'000;

Figures fig(uint64_t count, int64_t totalNs, int64_t maxNs = 0, double p99Ns = 0,
            std::vector<std::pair<std::string, uint64_t>> errors = {}) {
  Figures f;
  f.count = count;
  f.totalNs = totalNs;
  f.maxNs = maxNs;
  f.p99Ns = p99Ns;
  f.errors = std::move(errors);
  return f;
}

DigestRow digest(uint64_t id, const std::string& text, Figures f, const std::string& action = "query") {
  return DigestRow{id, std::make_shared<const DigestInfo>(DigestInfo{action, "find", "shop", text}), std::move(f)};
}

json doc(const Window& w) {
  json j = json::parse(w.Document(), nullptr, false);
  EXPECT_FALSE(j.is_discarded());
  return j;
}

const json* row(const json& rows, const std::string& key, const std::string& value) {
  for (const auto& r : rows)
    if (r.value(key, "") == value) return &r;
  return nullptr;
}

// The document sums each digest over the window's seconds, places each
// second's count at its place on the timeline and keeps the largest maximum
// and p99.
TEST(Window, SumsEachRowOverTheSecondsOfTheWindow) {
  Window w([] {
    Peers p;
    p.tasks.push_back(PeerState{"SampleMetrics", "OK", kT});
    p.lastCheckin = kT;
    p.checkinOutcome = "OK";
    return p;
  });
  Second a;
  a.unix = kT;
  a.totals = fig(3, 7 * ms, 5 * ms, 5 * ms, {{"59", 1}});
  a.digests = {digest(0x1f, "orders.find(status:?)", fig(2, 6 * ms, 5 * ms, 5 * ms, {{"59", 1}})),
               digest(0x2a, "orders.insert(documents:?)", fig(1, 1 * ms, 1 * ms, 1 * ms))};
  a.databases = {NamedRow{"shop", a.totals}};
  a.verbs = {NamedRow{"find", fig(2, 6 * ms)}, NamedRow{"insert", fig(1, 1 * ms)}};
  a.clients = {NamedRow{"10_0_0_1", a.totals}};
  w.Push(a);
  Second b;
  b.unix = kT + 2;  // a second without a tick in between
  b.totals = fig(1, 3 * ms, 3 * ms, 3 * ms);
  b.digests = {digest(0x1f, "orders.find(status:?)", fig(1, 3 * ms, 3 * ms, 3 * ms))};
  w.Push(b);
  Second late;  // older than the window's newest second by more than the window
  late.unix = kT + 2 - kSeconds;
  late.totals = fig(100, 100 * ms);
  w.Push(late);

  json j = doc(w);
  EXPECT_EQ(j["window_s"], 60);
  EXPECT_EQ(j["seconds"], 2);
  EXPECT_EQ(j["last_ts"], "2023-11-14T22:13:22Z");
  EXPECT_EQ(j["totals"]["count"], 4);
  ASSERT_EQ(j["digests"].size(), 2u);
  const json& top = j["digests"][0];
  EXPECT_EQ(top["query_id"], "000000000000001f");
  EXPECT_EQ(top["action"], "query");
  EXPECT_EQ(top["db"], "shop");
  EXPECT_EQ(top["digest"], "orders.find(status:?)");
  EXPECT_EQ(top["count"], 3);
  EXPECT_EQ(top["total_us"], 9000);
  EXPECT_EQ(top["max_us"], 5000);
  EXPECT_EQ(top["p99_us"], 5000);
  EXPECT_EQ(top["errors"]["59"], 1);
  EXPECT_EQ(top["first_ts"], "2023-11-14T22:13:20Z");
  EXPECT_EQ(top["last_ts"], "2023-11-14T22:13:22Z");
  std::vector<int> timeline = top["timeline"];
  ASSERT_EQ(timeline.size(), 60u);
  EXPECT_EQ(timeline[59], 1);
  EXPECT_EQ(timeline[58], 0);
  EXPECT_EQ(timeline[57], 2);
  // The report's keys, less what a window of per-second results cannot know.
  for (const char* k : {"collection", "p50_us", "p95_us", "clients", "bands"}) EXPECT_FALSE(top.contains(k)) << k;
  EXPECT_EQ(row(j["verbs"], "name", "find")->at("count"), 2);
  EXPECT_EQ(row(j["databases"], "name", "shop")->at("count"), 3);
  EXPECT_EQ(j["peers"][0]["status"], "OK");
  EXPECT_EQ(j["checkin"]["outcome"], "OK");
}

// Each second keeps its kMaxRows rows of largest total time; the rest add up
// in "other", so that counts are never lost, in the second and in the
// document (which caps its own rows the same way).
TEST(Window, FoldsRowsBeyondTheBoundIntoOther) {
  std::vector<DigestRow> rows;
  for (uint64_t i = 0; i < kMaxRows + 100; i++) rows.push_back(digest(i + 1, "d", fig(1, int64_t(i + 1) * ms, 0, double(i))));
  Figures other;
  EXPECT_EQ(Bound(rows, other, kMaxRows), 100u);
  ASSERT_EQ(rows.size(), kMaxRows);
  for (const auto& r : rows) EXPECT_GT(r.queryId, 100u) << "the largest total times stay";
  EXPECT_EQ(other.count, 100u);
  EXPECT_EQ(other.totalNs, 5050 * ms);
  EXPECT_EQ(other.p99Ns, 99) << "the folded p99 is the largest: an upper bound of theirs";

  Window w;
  uint64_t sent = 0;
  for (int s = 0; s < 3; s++) {
    Second sec;
    sec.unix = kT + s;
    for (uint64_t i = 0; i < kMaxRows + 50; i++) {
      sec.digests.push_back(digest(uint64_t(s) * 10000 + i + 1, "d", fig(2, int64_t(i + 1) * ms)));
      sent += 2;
    }
    w.Push(sec);
  }
  json j = doc(w);
  ASSERT_EQ(j["digests"].size(), kMaxRows + 1);
  EXPECT_TRUE(j["digests"].back()["other"].get<bool>());
  uint64_t sum = 0;
  for (const auto& r : j["digests"]) sum += r["count"].get<uint64_t>();
  EXPECT_EQ(sum, sent);
  EXPECT_EQ(j["folded_digests"], 3 * 50 + 2 * kMaxRows);
}

// Capture counters arrive cumulative, as libpcap keeps them (32 bits): the
// window sums per-second differences, across a wrap, and forgets seconds
// that left it.
TEST(Window, CaptureCountersBecomeDifferencesOverTheWindow) {
  Window w;
  CaptureCounters c;
  c.received = 0xfffffff0u;
  c.dropped = 5;
  w.Capture("eth0", c, kT);
  c.received = 0x10;  // wrapped: 0x20 packets later
  c.dropped = 7;
  c.connectionsTracked = 3;
  w.Capture("eth0", c, kT + 1);
  Second s;
  s.unix = kT + 1;
  w.Push(s);
  json j = doc(w);
  EXPECT_EQ(j["capture"]["received"], 0x20);
  EXPECT_EQ(j["capture"]["dropped"], 2);
  EXPECT_EQ(j["capture"]["devices"][0]["name"], "eth0");
  EXPECT_EQ(j["capture"]["devices"][0]["connections_tracked"], 3);

  s.unix = kT + 1 + kSeconds;
  w.Push(s);
  EXPECT_EQ(doc(w)["capture"]["received"], 0) << "the reading's second left the window";
}

// The engine pushes, the packet statistics task records and readers take
// documents at the same time (run under ThreadSanitizer too).
TEST(Window, PushCaptureAndDocumentRunConcurrently) {
  Window w;
  std::thread pusher([&] {
    for (int i = 0; i < 300; i++) {
      Second s;
      s.unix = kT + i;
      s.totals = fig(1, ms);
      s.digests = {digest(uint64_t(i % 7) + 1, "d", fig(1, ms))};
      w.Push(std::move(s));
    }
  });
  std::thread capturer([&] {
    CaptureCounters c;
    for (int i = 0; i < 300; i++) {
      c.received += 10;
      w.Capture("lo", c, kT + i);
    }
  });
  for (int i = 0; i < 30; i++) EXPECT_FALSE(doc(w).is_discarded());
  pusher.join();
  capturer.join();
  json j = doc(w);
  EXPECT_EQ(j["totals"]["count"], 60);
  EXPECT_EQ(j["capture"]["received"], 600) << "ten packets in each of the window's 60 seconds";
}

TEST(Window, EmptyWindowIsAValidDocument) {
  Window w;
  json j = doc(w);
  EXPECT_EQ(j["seconds"], 0);
  EXPECT_TRUE(j["digests"].empty());
  EXPECT_EQ(j["first_ts"], "");
}

}  // namespace
}  // namespace qm::livewindow
