// The run sequence's steps for the sampling and statistics tasks: the query
// log, the digest bookkeeping, the sampling task with its digest queue, the
// connection-event, login and API-traffic statistics, the packet statistics
// of each device, and their part of the shutdown.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/eventsender.h"
#include "agent/eventpath.h"
#include "apiclient/querysample.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/task.h"
#include "capture/sniffer.h"
#include "config/defaults.h"
#include "filter/chain.h"
#include "livewindow/window.h"
#include "polytick/polytick.h"
#include "query/query.h"
#include "sampling/querylog.h"
#include "sampling/sampling.h"
#include "snifferstats/snifferstats.h"
#include "telemetry/sample.h"

namespace qm::agent {

struct RunSettings;

// The sampling settings read from the options at start-up.
struct SamplingOptions {
  filter::Options filters;
  filter::OptionalFilters optionalFilters;  // built once at option processing
  int64_t maxSampleLength = config::DefaultMaxSampleLength;            // normalized
  int64_t maxImportantSampleLength = config::DefaultMaxImportantSampleLength;  // normalized
  int64_t queryObfuscation = 0;
  double maxAvgDigestRate = config::DefaultMaxAvgDigestRate;
  bool autolimitDigestRate = config::DefaultAutolimitDigestRate;
  double scale = 1;  // subsampling scale factor
};

// Builds the optional sample filters; an invalid pattern is an error whose
// text ends the process.
base::Error BuildSampleFilters(SamplingOptions& o);

class SamplingSteps {
 public:
  SamplingSteps(const RunSettings& s, std::shared_ptr<polytick::Ticker> oneSec, telemetry::SampleChan stats,
                std::shared_ptr<apiclient::Client> api);

  // Opens the query log (when configured) and starts its flusher.
  void StartQueryLog();
  // Not in dry-run: the API traffic task.
  void StartApiTraffic();
  // The outcomes' bookkeeping in the event path and the
  // TrackSamplesDigests task that reports it every second.
  void StartTrackSamplesDigests(EventPath& path);
  // The sampler in the event path, with its digest queue, and
  // the SampleStats task that owns the queue until the events end.
  void StartSampleStats(std::shared_ptr<EventPath> path, apiclient::QuerySampleChan samples);
  // The connection-event queue and its statistics task.
  void StartSnifferEvents();
  base::Chan<sniffer::ConnectionState> LruChannel() const { return lruChannel_; }
  // The login queue and its statistics task.
  void StartLoginEvents();
  // The packet statistics of one device.
  void StartPacketStats(const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                        bool sendGlobalStats);

  // At shutdown: closes the connection events, waits for the
  // sampling task and ends the outcomes' bookkeeping.
  void StopSampling();
  // At shutdown: closes the login queue and waits for its counter to end.
  void StopLogins();
  // At shutdown, once the ticker has finished and the sampling stopped: joins
  // every task started here (each has ended or is ending).
  void JoinTasks();
  // At shutdown: the query log file.
  void CloseQueryLog();

  // API events of the sampling tasks go through this sender (never sent on
  // their own loops); without one they are refused.
  std::shared_ptr<apiclient::EventSender> events;

  // Whether the metrics task checkpointed recently (host traffic points).
  std::function<bool()> isAlive;
  // When set, the packet statistics of each device also go to the live window.
  std::shared_ptr<livewindow::Window> window;

 private:
  const RunSettings& s_;
  std::shared_ptr<polytick::Ticker> oneSec_;
  telemetry::SampleChan stats_;
  std::shared_ptr<apiclient::Client> api_;
  std::unique_ptr<sampling::QueryLog> qlog_;
  std::shared_ptr<sampling::SampleSettings> sampleSettings_;
  base::Signal outcomesDone_;
  bool trackStarted_ = false;
  base::Chan<sniffer::ConnectionState> lruChannel_;
  snifferstats::LoginEventChan loginEvents_;
  base::Signal quitSampleStats_, loginEventsDone_;
  bool sampleStatsStarted_ = false, loginsStarted_ = false;
  // Keeps a started task until JoinTasks (devices may start theirs at once).
  base::TaskGroup tasks_;  // last: joined before the members they use go
};

}  // namespace qm::agent
