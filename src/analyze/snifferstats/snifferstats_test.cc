/*
 * Drives each statistics task on a thread of its own and checks the samples it sends. A test feeds
 * the input queue, waits in drained until the task has emptied it, sends a tick by hand and takes
 * the sample with next; point then checks a value and its type. The wait matters because events
 * and ticks travel in separate queues. Closing a queue or reporting end of data stops the task,
 * and the join that follows makes the last checks free of races.
 */
#include "snifferstats/snifferstats.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "log/log.h"
#include "sniffer/tcp_reader.h"
#include "log/capture_test.h"

namespace qm::snifferstats {
namespace {

const base::Time T0 = base::Time::Unix(1700000000, 0);
// Spelled out rather than built from AgentComponent, so a change to that constant shows up here as
// a failure.
const std::string conn = "agents.qm_docdb_query.connections";

// Waits (bounded) until the task has taken everything off q.
template <class T>
void drained(const base::Chan<T>& q) {
  // Up to 2000 sleeps of 1 ms, so a stuck task fails the test after some two seconds or more
  // instead of spinning forever.
  for (int i = 0; i < 2000 && q.Len() > 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // A fatal assertion leaves only this helper; the calling test carries on.
  ASSERT_EQ(q.Len(), 0u);
}

// Gives up after five seconds and returns an empty sample, so the lookups that follow fail by
// name. EXPECT is used because ASSERT needs a function returning void.
telemetry::Sample next(telemetry::SampleChan& stats) {
  auto [s, st] = stats.RecvFor(5 * base::Second);
  EXPECT_EQ(st, base::RecvStatus::Ok);
  return s ? *s : telemetry::Sample{};
}

// Checks the type along with the value, since the same number means something else as a gauge than
// as a delta. A missing point is recorded as a failure and yields -1.
double point(const telemetry::Sample& s, const std::string& name, uint8_t type) {
  auto it = s.Points.find(name);
  if (it == s.Points.end()) {
    ADD_FAILURE() << "no point " << name;
    return -1;
  }
  EXPECT_EQ(it->second.Type, type) << name;
  return it->second.Value;
}

// Covers the mapping from event values to point names, totals that survive a tick, and the signed
// gauge.
TEST(SampleSnifferEvents, RunningTotalsAndTrackedConnections) {
  base::Chan<sniffer::ConnectionState> events(64);
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  std::atomic<bool> ended{false};
  std::thread task([&] {
    SampleSnifferEvents(events, ticks, stats, 77, false);
    ended = true;
  });
  // 10: a partial message given up for the buffer budget (the connection
  // stays open); 11 and 0 are not events.
  for (int e : {1, 1, 2, 4, 9, 10, 11, 0}) events.Send(sniffer::ConnectionState(e));
  // Without this wait the tick could be taken before the events, and the sample would miss some of
  // them.
  drained(events);
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  EXPECT_EQ(s.Host, 77u);
  EXPECT_EQ(s.Timestamp, 1700000000u);
  // Ten event kinds plus the gauge; the values 11 and 0 add no point.
  EXPECT_EQ(s.Points.size(), 11u);
  const std::pair<const char*, double> want[] = {
      {".open.syn.tput", 2},  {".open.nosyn.tput", 1},  {".open.hint.tput", 0},   {".close.fin.tput", 1},
      {".close.rst.tput", 0}, {".close.lru.tput", 0},   {".close.hint.tput", 0}, {".close.decoder.tput", 0},
      {".encrypted.tput", 1}, {".buffer_evicted.tput", 1},
  };
  for (auto [name, v] : want) EXPECT_EQ(point(s, conn + name, telemetry::TypeDelta), v) << name;
  // Three opens (1, 1, 2) less one close (4) leave 2; the events 9 and 10 do not enter the sum.
  EXPECT_EQ(point(s, conn + ".tracked.count", telemetry::TypeGauge), 2);
  // the next tick without events repeats the totals
  ticks.Send(T0.Add(base::Second));
  s = next(stats);
  EXPECT_EQ(point(s, conn + ".open.syn.tput", telemetry::TypeDelta), 2);
  EXPECT_EQ(s.Timestamp, 1700000001u);
  // more closes than opens (a restarted task): the gauge goes negative instead of wrapping
  for (int e : {5, 6, 7, 8}) events.Send(sniffer::ConnectionState(e));
  drained(events);
  ticks.Send(T0.Add(2 * base::Second));
  s = next(stats);
  // Four more closes make five against three opens, so 3 - 5 = -2.
  EXPECT_EQ(point(s, conn + ".tracked.count", telemetry::TypeGauge), -2);
  // The tick queue is still open here, so the join returns only if closing the events alone ends
  // the task.
  events.Close();
  task.join();
  EXPECT_TRUE(ended);
}

// With dryRun set the sample is put together but never reaches stats. The event queue stays open,
// so it is the closed tick queue that stops the task.
TEST(SampleSnifferEvents, DryRunBuildsNoSampleAndTheTickQueueEndsTheTask) {
  base::Chan<sniffer::ConnectionState> events(64);
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  std::thread task([&] { SampleSnifferEvents(events, ticks, stats, 1, true); });
  ticks.Send(T0);
  // The tick must be taken before the queue closes, so that the task has had a tick to handle.
  drained(ticks);
  ticks.Close();
  task.join();
  EXPECT_EQ(stats.Len(), 0u);
}

// Covers the 1 µs floor for durations that are not positive, and the restart of both values after
// each tick.
TEST(SampleSynResponseEvents, CountAndTimePerInterval) {
  base::Chan<base::Duration> d(64);
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  std::thread task([&] { SampleSynResponseEvents(d, ticks, stats, 1, false); });
  d.Send(2 * base::Millisecond);
  d.Send(base::Duration(0));
  drained(d);
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  EXPECT_EQ(point(s, "host.connections.tput", telemetry::TypeGauge), 2);
  // 2 ms is 2,000,000 ns and the zero duration counts as 1000 ns: 2,001,000 ns, or 2001 µs.
  EXPECT_EQ(point(s, "host.connections.time_us", telemetry::TypeGauge), 2001);
  d.Send(base::Duration(-5));
  d.Send(base::Duration(1500));
  drained(d);
  ticks.Send(T0.Add(base::Second));
  s = next(stats);
  EXPECT_EQ(point(s, "host.connections.tput", telemetry::TypeGauge), 2);
  // -5 counts as 1000 ns, and 1500 ns is added as it is: 2500 ns, or 2.5 µs. The fraction survives
  // because the division is done in double.
  EXPECT_EQ(point(s, "host.connections.time_us", telemetry::TypeGauge), 2.5);
  ticks.Send(T0.Add(2 * base::Second));
  s = next(stats);
  // An interval without events still gives a sample, with zero in it.
  EXPECT_EQ(point(s, "host.connections.tput", telemetry::TypeGauge), 0);
  ticks.Close();
  task.join();
}

using CaptureLog = log::testing::CapturedLines;

// Plays a script through getStats: two good readings, one failure, then end of data.
TEST(SamplePacketStats, CaptureCountersHostTrafficAndEnd) {
  std::mutex mu;
  int calls = 0;
  bool alive = true;
  PacketStatsSources src;
  src.getStats = [&]() -> std::pair<pcap::stat::Stat, base::Error> {
    // The lambda runs on the task's thread while the test changes alive on its own, so both take
    // mu.
    std::lock_guard g(mu);
    ++calls;
    if (calls == 3) return {pcap::stat::Stat{}, base::Error("pcap_stats failed")};
    if (calls == 4) return {pcap::stat::Stat{}, sniffer::ErrEndOfData()};
    pcap::stat::Stat st;
    st.Received = 100;
    st.Captured = 90;
    st.Dropped = 3;
    st.IfDropped = 1;
    st.ConnTracked = 4;
    st.DecodeErr["truncated_ip"] = 2;
    return {st, base::Error()};
  };
  src.isAlive = [&] {
    std::lock_guard g(mu);
    return alive;
  };
  src.globalStats = [] { return std::pair<uint64_t, uint64_t>{1000, 5000}; };
  src.scale = 8;
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  CaptureLog cap;
  // The log writes into a local object, so the output has to be reset before cap goes out of
  // scope, and after the join so that the task has stopped logging.
  log::SetOutput(&cap);
  std::atomic<bool> ended{false};
  std::thread task([&] {
    SamplePacketStats("eth0", src, ticks, stats, 5, true, false);
    ended = true;
  });
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  const std::string p = "agents.all.libpcap.eth0";
  EXPECT_EQ(point(s, p + ".packets_received.tput", telemetry::TypeDelta), 100);
  EXPECT_EQ(point(s, p + ".packets_captured.tput", telemetry::TypeDelta), 90);
  EXPECT_EQ(point(s, p + ".packets_dropped.tput", telemetry::TypeDelta), 3);
  EXPECT_EQ(point(s, p + ".packets_ifdropped.tput", telemetry::TypeDelta), 1);
  EXPECT_EQ(point(s, p + ".packets_decerr_truncated_ip.tput", telemetry::TypeDelta), 2);
  EXPECT_EQ(point(s, p + ".connections_tracked.count", telemetry::TypeGauge), 4);
  // Scale 8 applies to host traffic alone: 1000 becomes 8000 and 5000 becomes 40000, while the
  // packet counters above stay as read.
  EXPECT_EQ(point(s, "host.status.bytes_received", telemetry::TypeDelta), 8000);
  EXPECT_EQ(point(s, "host.status.bytes_sent", telemetry::TypeDelta), 40000);
  // Four packet counters, one decode error, the connection gauge and two host traffic points.
  EXPECT_EQ(s.Points.size(), 8u);
  // a stalled metrics task: no host traffic points
  {
    std::lock_guard g(mu);
    alive = false;
  }
  ticks.Send(T0.Add(base::Second));
  s = next(stats);
  EXPECT_EQ(s.Points.count("host.status.bytes_received"), 0u);
  EXPECT_EQ(s.Points.size(), 6u);
  // an error: a WARN and no sample; end of data: the task ends
  ticks.Send(T0.Add(2 * base::Second));
  // A failed reading sends no sample to wait for, so the emptied tick queue is the sign that the
  // third tick was taken.
  drained(ticks);
  ticks.Send(T0.Add(3 * base::Second));
  task.join();
  log::SetOutput(nullptr);
  EXPECT_TRUE(ended);
  EXPECT_EQ(stats.Len(), 0u);
  // Exactly one line: the failed reading warns, while the end of data returns without logging.
  ASSERT_EQ(cap.lines.size(), 1u);
  EXPECT_NE(cap.lines[0].find("[WARN]"), std::string::npos);
  EXPECT_NE(cap.lines[0].find("PacketStats: pcap_stats failed"), std::string::npos);
}

// isAlive and globalStats would both allow host traffic here, so the false sendGlobalStats is what
// keeps it out. The odd device name also shows the scrubbing: "eth:1 x" becomes eth_1_x.
TEST(SamplePacketStats, OnlyTheFirstDeviceSendsHostTraffic) {
  PacketStatsSources src;
  src.getStats = [] { return std::pair<pcap::stat::Stat, base::Error>{pcap::stat::Stat{}, base::Error()}; };
  src.isAlive = [] { return true; };
  src.globalStats = [] { return std::pair<uint64_t, uint64_t>{1, 1}; };
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  std::thread task([&] { SamplePacketStats("eth:1 x", src, ticks, stats, 5, false, false); });
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  ticks.Close();
  task.join();
  EXPECT_EQ(s.Points.count("host.status.bytes_sent"), 0u);
  for (const auto& [name, pt] : s.Points) EXPECT_EQ(name.rfind("agents.all.libpcap.eth_1_x.", 0), 0u) << name;
}

// Covers the sorting into three counts, their restart after a tick, and the shutdown through a
// closed login queue.
TEST(SampleLoginFailureEvents, CountsPerIntervalAndSignalsDoneWhenClosed) {
  LoginEventChan logins(LoginEventQueueSize);
  // Must come before the thread starts, as the task fetches the process-wide queue once at its
  // beginning.
  SetLoginEvents(logins);
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  base::Signal done;
  std::thread task([&] { SampleLoginFailureEvents(ticks, stats, 9, false, done); });
  // 7 and 255 have no enumerator, but the uint8_t underlying type can hold them; they land in
  // other, giving 1 blocked, 2 failures and 2 others.
  for (uint8_t e : {0, 1, 1, 7, 255}) logins.Send(LoginEvent(e));
  drained(logins);
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  EXPECT_EQ(point(s, "host.auth.blocked.tput", telemetry::TypeGauge), 1);
  EXPECT_EQ(point(s, "host.auth.failure.tput", telemetry::TypeGauge), 2);
  EXPECT_EQ(point(s, "host.auth.other.tput", telemetry::TypeGauge), 2);
  ticks.Send(T0.Add(base::Second));
  s = next(stats);
  EXPECT_EQ(point(s, "host.auth.failure.tput", telemetry::TypeGauge), 0);
  logins.Close();
  EXPECT_TRUE(done.WaitFor(5 * base::Second));
  task.join();
  // Shows that the task forgot the queue, which also keeps this closed one from reaching later
  // tests.
  EXPECT_TRUE(LoginEvents().IsNil());
}

// Counts the Ok calls and ignores every other report. The counter is atomic because Ok is called
// on the task's thread.
struct CountingState : checkin::State {
  std::atomic<int> oks{0};
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  std::string Name() override { return "GetApiTraffic"; }
  void Ok() override { oks++; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}
};

// Three ticks cover the first reading, an unchanged one and a grown one. The agent name is passed
// with dashes and comes out with underscores in the point names.
TEST(GetApiTraffic, TotalsAndGrowthSinceTheLastTick) {
  std::mutex mu;
  ApiTraffic traffic{3, 900, {{"hosts", 700}, {"queries", 200}}};
  Ticks ticks(1);
  telemetry::SampleChan stats(10);
  auto state = std::make_shared<CountingState>();
  std::thread task([&] {
    GetApiTraffic(stats, 4, "qm-docdb-query", ticks, state, [&] {
      std::lock_guard g(mu);
      return traffic;
    });
  });
  const std::string p = "agents.qm_docdb_query.api.";
  ticks.Send(T0);
  telemetry::Sample s = next(stats);
  EXPECT_EQ(point(s, p + "total.req_count", telemetry::TypeDelta), 3);
  EXPECT_EQ(point(s, p + "total.bytes_sent", telemetry::TypeDelta), 900);
  // The first tick measures growth from zero, so it equals the total.
  EXPECT_EQ(point(s, "agents.all.api.total.bytes_sent", telemetry::TypeCount), 900);
  EXPECT_EQ(point(s, "agents.all.api.total.req_count", telemetry::TypeCount), 3);
  EXPECT_EQ(point(s, p + "hosts.bytes_sent", telemetry::TypeDelta), 700);
  EXPECT_EQ(point(s, p + "queries.bytes_sent", telemetry::TypeDelta), 200);
  ticks.Send(T0.Add(base::Second));
  s = next(stats);
  // No growth means the point is left out, not sent as zero; the running totals are still
  // repeated.
  EXPECT_EQ(s.Points.count("agents.all.api.total.bytes_sent"), 0u);
  EXPECT_EQ(s.Points.count("agents.all.api.total.req_count"), 0u);
  EXPECT_EQ(point(s, p + "total.req_count", telemetry::TypeDelta), 3);
  {
    std::lock_guard g(mu);
    traffic.requestCount = 4;
    traffic.bytesSentTotal = 1000;
  }
  ticks.Send(T0.Add(2 * base::Second));
  s = next(stats);
  // 1000 - 900 = 100 bytes, and below it 4 - 3 = 1 request.
  EXPECT_EQ(point(s, "agents.all.api.total.bytes_sent", telemetry::TypeCount), 100);
  EXPECT_EQ(point(s, "agents.all.api.total.req_count", telemetry::TypeCount), 1);
  ticks.Close();
  task.join();
  // Read after the join, because Ok follows the send and may still be pending when next returns
  // the third sample.
  EXPECT_EQ(state->oks.load(), 3);
}

}  // namespace
}  // namespace qm::snifferstats
