// The run sequence of the agent: creates the one-second ticker and the
// process-wide queues, starts every long-running task in a fixed order, runs
// the capture loop in the calling thread and, when capture ends, shuts the
// tasks down in a fixed order.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "agent/samplingsteps.h"
#include "apiclient/client.h"
#include "base/chan.h"
#include "base/task.h"
#include "base/time.h"
#include "config/defaults.h"
#include "polytick/polytick.h"
#include "query/query.h"
#include "queryagent/settings.h"

namespace qm::agent {

// The settings the run sequence reads, filled from the options at start-up.
struct RunSettings {
  std::string agentName = "qm-docdb-query";
  std::string version;
  uint64_t hostId = 0;
  std::string captureMode = "sync";  // lower-cased
  int captureModeCode = 0;           // 0 sync, 1 async, 2 auto
  int numProcs = 1;
  std::string bindingConfigured;     // as configured, with namespace parts
  std::string binding;               // cleaned
  bool ipv6Auto = true;
  bool ipv6 = false;
  int64_t maxConn = 4000;
  int64_t maxQuerySlots = config::DefaultMaxQuerySlots;
  uint64_t captureSubsampling = 0;
  std::vector<std::string> aggrUris;
  std::string apiUri;
  bool dryRun = false;
  std::string queryLog;
  int64_t queryLogBufferSize = 0;
  bool disableSampling = false;
  int64_t digestQueueSize = config::DefaultDigestQueueSize;
  bool enableQueryTags = false;
  bool blockFanout = false;
  std::string dumpFile;
  std::string pcapHelper;
  std::string captureDevice;
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  int64_t vlanLevel = 0;
  int64_t vlanId = 0;
  int64_t streamLengthLimit = 400;
  bool aggrBinProto = true;
  // The metrics engine's and the tag processor's settings.
  queryagent::Settings metrics;
  SamplingOptions sampling;
  std::string runDir = "/var/run/quillmarrow";
  std::string metricsAgentName = "qm-docdb-metrics";
  // The API: client (null: nothing is sent), token (seeds the check-in
  // schedule), build version (its commit part is the check-in's sha), and
  // whether the configuration is reported.
  std::shared_ptr<apiclient::Client> api;
  std::string apiToken;
  std::string buildVersion;
  bool fetchConfig = false;
  // The process: the lock directory and the profiling option ("cpu/30s").
  std::string lockDir = "/var/lock/quillmarrow";
  std::string profiling;
};

// What the capture step is given by the run sequence.
struct CaptureContext {
  std::shared_ptr<polytick::Ticker> oneSec;
  // Closed at shutdown to stop the network watchdog.
  base::Signal watchdogQuit;
  // The connection-event queue of every sniffer.
  base::Chan<sniffer::ConnectionState> lruChannel;
  // Starts the packet statistics task of a device.
  std::function<void(const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer>, bool sendGlobalStats)>
      packetStats;
  // The tasks the capture step starts that outlive it (the network watchdog,
  // the further devices' sniffers, the "IPv6 capture failed" event): the run
  // sequence asks them to stop after the watchdog's quit and joins them with
  // the per-second tasks.
  base::TaskGroup deviceTasks;
};

// Runs the capture step: creates the sniffers of the configured source (dump
// file, capture helper or devices) and runs the main flow's capture loop until
// it returns.
using CaptureRunner = std::function<void(const RunSettings&, CaptureContext&)>;

// The run sequence. Returns after the orderly shutdown; other ends of the
// process (watchdogs, fatal errors) exit directly.
// path is the event path the connection decoders hand every finished query
// event to (created at program start); the run installs its parts before
// capture starts and ends it when capture returns.
void RunSnifferAgent(const RunSettings& settings, bool trackSynResponses, std::shared_ptr<EventPath> path,
                     const CaptureRunner& capture);

// The start-up line written at INFO level.
std::string StartupLine(const RunSettings& s);

}  // namespace qm::agent
