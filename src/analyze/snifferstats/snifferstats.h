// Periodic statistics tasks: each turns counters kept elsewhere (connection
// events of the sniffers, SYN-response times, capture statistics, login
// events, API traffic) into one telemetry sample per tick. Each runs until its
// input or its tick queue is closed; samples go to the stats queue (waiting
// for room) except in dry-run, where they are built and dropped.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"
#include "checkin/state.h"
#include "pcap/stat/stat.h"
#include "sniffer/handler.h"
#include "telemetry/sample.h"

namespace qm::snifferstats {

// The agent's metric name component.
inline constexpr const char* AgentComponent = "qm_docdb_query";

using Ticks = base::Chan<base::Time>;

// Connection events: running totals per kind and the tracked-connection gauge.
void SampleSnifferEvents(base::Chan<sniffer::ConnectionState> events, Ticks ticks, telemetry::SampleChan stats,
                         uint64_t hostId, bool dryRun);

// SYN-to-first-response durations: count and sum (µs) per interval.
void SampleSynResponseEvents(base::Chan<base::Duration> durations, Ticks ticks, telemetry::SampleChan stats,
                             uint64_t hostId, bool dryRun);

// What SamplePacketStats reads besides the sniffer.
struct PacketStatsSources {
  // The sniffer's statistics; the end-of-data error (sniffer::ErrEndOfData)
  // once it stopped, which ends the task.
  std::function<std::pair<pcap::stat::Stat, base::Error>()> getStats;
  // Whether the metrics task checkpointed less than 15 s ago.
  std::function<bool()> isAlive;
  // Process-wide bytes towards and from the watched servers.
  std::function<std::pair<uint64_t, uint64_t>()> globalStats;
  double scale = 1;  // subsampling scale factor
  // When set, sees every reading with the tick it was read at.
  std::function<void(const pcap::stat::Stat&, base::Time)> observe;
};

// Capture statistics of one device; host traffic when sendGlobalStats is set.
void SamplePacketStats(const std::string& device, const PacketStatsSources& src, Ticks ticks,
                       telemetry::SampleChan stats, uint64_t hostId, bool sendGlobalStats, bool dryRun);

// Login events: blocked, failure, anything else other.
enum class LoginEvent : uint8_t {
  LoginBlocked = 0,
  LoginFailure = 1,
};
using enum LoginEvent;
using LoginEventChan = base::Chan<LoginEvent>;
inline constexpr size_t LoginEventQueueSize = 64;
// The process-wide login-event queue (nil until the run sequence sets it).
void SetLoginEvents(LoginEventChan ch);
LoginEventChan LoginEvents();

// Counts the login events of each interval; when the login queue is closed it
// forgets the process-wide queue, raises done (when set) and ends.
void SampleLoginFailureEvents(Ticks ticks, telemetry::SampleChan stats, uint64_t hostId, bool dryRun,
                              std::optional<base::Signal> done);

// The API client's traffic counters, summed over every client.
struct ApiTraffic {
  uint64_t requestCount = 0;
  uint64_t bytesSentTotal = 0;
  std::map<std::string, uint64_t> bytesSent;  // per first path segment
};

// Running totals of requests and bytes sent to the API, and their growth since
// the last tick; tells state Ok after every sample.
void GetApiTraffic(telemetry::SampleChan stats, uint64_t hostId, const std::string& agentName, Ticks ticks,
                   checkin::StatePtr state, std::function<ApiTraffic()> read);

}  // namespace qm::snifferstats
