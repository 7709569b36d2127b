/*
 * Runs the tasks that fold events or outside counters into telemetry samples, one pass per tick.
 * The three event tasks hand base::CountBetweenTicks two callbacks: one adds an event to local
 * counters, the other turns those counters into a sample at a tick. The packet and API tasks have
 * no event queue and read their source afresh at each tick. Samples start in newSample, and all
 * tasks but the API one send them through emit, which applies dry-run. The login queue is the one
 * piece of state shared across the process, kept under loginMu.
 */
#include "snifferstats/snifferstats.h"

#include <array>
#include <mutex>

#include "log/log.h"
#include "mongodigest/mongodigest.h"
#include "sniffer/tcp_reader.h"

namespace qm::snifferstats {

namespace {

const std::string agentPrefix = std::string("agents.") + AgentComponent;

// The time is cut to whole Unix seconds in 32 bits, so ticks within the same second give samples
// with equal timestamps.
telemetry::Sample newSample(uint64_t hostId, base::Time t) {
  telemetry::Sample s;
  s.Host = hostId;
  s.Timestamp = uint32_t(t.Unix());
  return s;
}

// The caller has already built the sample, so a dry run still exercises all the counting and
// reading and skips the send alone.
void emit(telemetry::SampleChan& stats, telemetry::Sample s, bool dryRun) {
  if (!dryRun) stats.Send(std::move(s));
}

// Guards loginEvents, which the login task clears from its own thread while others may be fetching
// it.
std::mutex loginMu;
LoginEventChan loginEvents;

}  // namespace

void SampleSnifferEvents(base::Chan<sniffer::ConnectionState> events, Ticks ticks, telemetry::SampleChan stats,
                         uint64_t hostId, bool dryRun) {
  // Indexed by the numeric value of the event, so the order must match sniffer::ConnectionState.
  // Slot 0 is null and must never be appended to a string, which is why the loop below starts at
  // 1.
  static const char* const names[11] = {nullptr,          ".open.syn.tput",  ".open.nosyn.tput",
                                        ".open.hint.tput", ".close.fin.tput", ".close.rst.tput",
                                        ".close.lru.tput", ".close.hint.tput", ".close.decoder.tput",
                                        ".encrypted.tput", ".buffer_evicted.tput"};
  const std::string prefix = agentPrefix + ".connections";
  std::array<uint64_t, 11> totals{};
  base::CountBetweenTicks(
      ticks, events,
      [&](base::Time t) {
        telemetry::Sample s = newSample(hostId, t);
        for (int k = 1; k <= 10; ++k) s.Set(prefix + names[k], double(totals[k]), telemetry::TypeDelta);
        // Signed: a restarted task may see more closes than opens.
        int64_t tracked = int64_t(totals[1] + totals[2] + totals[3]) -
                          int64_t(totals[4] + totals[5] + totals[6] + totals[7] + totals[8]);
        // Kinds 1 to 3 open a connection and 4 to 8 close one; 9 and 10 leave the gauge alone.
        // With 3 opens and 5 closes it reads -2.
        s.Set(prefix + ".tracked.count", double(tracked), telemetry::TypeGauge);
        emit(stats, std::move(s), dryRun);
      },
      [&](sniffer::ConnectionState e) {
        const auto k = uint8_t(e);
        // The range check keeps unknown values from indexing past the array: 0 and 11 are dropped
        // without a trace.
        if (k >= 1 && k <= 10) totals[k]++;
      });
}

void SampleSynResponseEvents(base::Chan<base::Duration> durations, Ticks ticks, telemetry::SampleChan stats,
                             uint64_t hostId, bool dryRun) {
  uint64_t count = 0;
  int64_t sumNs = 0;
  base::CountBetweenTicks(
      ticks, durations,
      [&](base::Time t) {
        telemetry::Sample s = newSample(hostId, t);
        s.Set("host.connections.tput", double(count), telemetry::TypeGauge);
        s.Set("host.connections.time_us", double(sumNs) / 1000, telemetry::TypeGauge);
        emit(stats, std::move(s), dryRun);
        // Both values cover a single interval, so they restart once the sample is out.
        count = 0;
        sumNs = 0;
      },
      [&](base::Duration d) {
        count++;
        // A zero or negative duration counts as 1000 ns, that is 1 µs, so each counted response
        // adds some time to the sum.
        sumNs += d.ns > 0 ? d.ns : 1000;
      });
}

void SamplePacketStats(const std::string& device, const PacketStatsSources& src, Ticks ticks,
                       telemetry::SampleChan stats, uint64_t hostId, bool sendGlobalStats, bool dryRun) {
  const std::string prefix = "agents.all.libpcap." + mongodigest::ScrubMetricNameComponent(device);
  while (auto t = ticks.Recv()) {
    auto [st, err] = src.getStats();
    if (err) {
      // End of data is tested before the warning, so a normal stop ends the task without a log
      // line. Other errors cost this tick its sample and the next tick tries again.
      if (err.Is(sniffer::ErrEndOfData())) return;
      log::Warnf("PacketStats: %v", err);
      continue;
    }
    // The observer gets the reading before the sample is built, in dry-run too, and without the
    // scale factor.
    if (src.observe) src.observe(st, *t);
    telemetry::Sample s = newSample(hostId, *t);
    s.Set(prefix + ".packets_received.tput", st.Received, telemetry::TypeDelta);
    s.Set(prefix + ".packets_captured.tput", st.Captured, telemetry::TypeDelta);
    s.Set(prefix + ".packets_dropped.tput", st.Dropped, telemetry::TypeDelta);
    s.Set(prefix + ".packets_ifdropped.tput", st.IfDropped, telemetry::TypeDelta);
    for (const auto& [reason, n] : st.DecodeErr)
      s.Set(prefix + ".packets_decerr_" + reason + ".tput", n, telemetry::TypeDelta);
    s.Set(prefix + ".connections_tracked.count", st.ConnTracked, telemetry::TypeGauge);
    // Both functions are optional, and calling an empty std::function throws, hence the tests
    // before the calls.
    if (sendGlobalStats && src.isAlive && src.isAlive() && src.globalStats) {
      auto [toServer, fromServer] = src.globalStats();
      // Directions are seen from the host: bytes towards the servers are received. With scale 8,
      // 1000 bytes are reported as 8000.
      s.Set("host.status.bytes_received", double(toServer) * src.scale, telemetry::TypeDelta);
      s.Set("host.status.bytes_sent", double(fromServer) * src.scale, telemetry::TypeDelta);
    }
    emit(stats, std::move(s), dryRun);
  }
}

void SetLoginEvents(LoginEventChan ch) {
  std::lock_guard<std::mutex> g(loginMu);
  loginEvents = std::move(ch);
}

LoginEventChan LoginEvents() {
  std::lock_guard<std::mutex> g(loginMu);
  return loginEvents;
}

void SampleLoginFailureEvents(Ticks ticks, telemetry::SampleChan stats, uint64_t hostId, bool dryRun,
                              std::optional<base::Signal> done) {
  // The queue is fetched once, so SetLoginEvents must run before this task starts; a queue set
  // later goes unnoticed here.
  LoginEventChan events = LoginEvents();
  uint64_t blocked = 0, failure = 0, other = 0;
  const bool eventsClosed = base::CountBetweenTicks(
      ticks, events,
      [&](base::Time t) {
        telemetry::Sample s = newSample(hostId, t);
        s.Set("host.auth.blocked.tput", double(blocked), telemetry::TypeGauge);
        s.Set("host.auth.failure.tput", double(failure), telemetry::TypeGauge);
        s.Set("host.auth.other.tput", double(other), telemetry::TypeGauge);
        emit(stats, std::move(s), dryRun);
        blocked = failure = other = 0;
      },
      [&](LoginEvent e) {
        if (e == LoginBlocked) blocked++;
        else if (e == LoginFailure) failure++;
        else other++;
      });
  if (eventsClosed) {
    // The queue is forgotten before done is raised, so whoever waits on done no longer finds the
    // closed queue. When the ticks end the task instead, neither step happens.
    SetLoginEvents(LoginEventChan());
    if (done) done->Raise();
  }
}

void GetApiTraffic(telemetry::SampleChan stats, uint64_t hostId, const std::string& agentName, Ticks ticks,
                   checkin::StatePtr state, std::function<ApiTraffic()> read) {
  const std::string prefix = "agents." + mongodigest::ScrubMetricNameComponent(agentName) + ".api.";
  uint64_t lastBytes = 0, lastReqs = 0;
  while (auto t = ticks.Recv()) {
    ApiTraffic a = read();
    telemetry::Sample s = newSample(hostId, *t);
    s.Set(prefix + "total.req_count", double(a.requestCount), telemetry::TypeDelta);
    s.Set(prefix + "total.bytes_sent", double(a.bytesSentTotal), telemetry::TypeDelta);
    // Growth is sent only when positive, as the unsigned difference would wrap if a counter fell.
    // The first tick compares with 0 and so reports the whole total; after that, 900 followed by
    // 1000 gives 100.
    if (a.bytesSentTotal > lastBytes)
      s.Set("agents.all.api.total.bytes_sent", double(a.bytesSentTotal - lastBytes), telemetry::TypeCount);
    if (a.requestCount > lastReqs)
      s.Set("agents.all.api.total.req_count", double(a.requestCount - lastReqs), telemetry::TypeCount);
    lastBytes = a.bytesSentTotal;
    lastReqs = a.requestCount;
    for (const auto& [seg, n] : a.bytesSent)
      s.Set(prefix + mongodigest::ScrubMetricNameComponent(seg) + ".bytes_sent", double(n), telemetry::TypeDelta);
    stats.Send(std::move(s));
    // Ok comes after the send, so a full stats queue also holds back the sign of life.
    if (state) state->Ok();
  }
}

}  // namespace qm::snifferstats
