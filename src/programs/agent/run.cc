#include "agent/run.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <unistd.h>

#include "agentipc/metrics.h"
#include "aggregator/sender.h"
#include "apiclient/querysample.h"
#include "agent/apisteps.h"
#include "agent/process.h"
#include "config/config.h"
#include "base/format.h"
#include "base/task.h"
#include "checkin/checkin.h"
#include "dbstatus/dbstatus.h"
#include "livewindow/socket.h"
#include "livewindow/window.h"
#include "log/log.h"
#include "queryagent/start.h"
#include "robustly/fatal.h"
#include "robustly/robustly.h"
#include "telemetry/sample.h"

namespace qm::agent {

std::string StartupLine(const RunSettings& s) {
  std::string ipv6 = std::string(s.ipv6Auto ? "auto->" : "") + (s.ipv6 ? "enabled" : "disabled");
  std::string subsampling = s.captureSubsampling != 0 ? base::Sprintf("subsampling 2**%d, ", s.captureSubsampling) : "";
  return base::Sprintf(
      "%s version %s (%s/%d) on host %d starting, binding to %s (IPv6 %s) maxConn=%d maxDigestSlots=%d, %ssending "
      "to %v and %s",
      s.agentName, s.version, s.captureMode, s.numProcs, s.hostId, s.bindingConfigured, ipv6, s.maxConn,
      s.maxQuerySlots, subsampling, s.aggrUris, s.apiUri);
}

namespace {

// Ends the process 4 s after the ticker was stopped when the orderly shutdown
// is still waiting for some task.
// A run that has returned (its caller then ends the process) needs no
// watchdog: its stop request stands it down.
void exitWatchdog(const RunSettings& s, std::shared_ptr<polytick::Ticker> oneSec, std::stop_token returned) {
  std::mutex mu;
  std::condition_variable_any cv;
  std::unique_lock<std::mutex> lk(mu);
  cv.wait_for(lk, returned, std::chrono::seconds(4), [] { return false; });
  if (returned.stop_requested()) return;
  std::vector<std::string> stuck;
  for (const auto& [name, dropped] : oneSec->DroppedDetails())
    if (name != "ticker") stuck.push_back(name);
  if (!stuck.empty()) {
    log::Printf("%s version %s exiting main. Some tickers didn't exit: %v", s.agentName, s.version, stuck);
  } else {
    log::Printf("%s version %s exiting main. SendToAggregator didn't exit.", s.agentName, s.version);
  }
  base::Exit(0);
}

// Takes elements off a queue until it is closed (the dry-run consumers).
template <class T>
void discard(base::Chan<T> ch) {
  while (ch.Recv()) {
  }
}

// The check-in table as the live window shows it.
livewindow::Peers peersNow() {
  livewindow::Peers p;
  for (const auto& t : checkin::Snapshot().Tasks) p.tasks.push_back(livewindow::PeerState{t.Name, t.Status, t.Ts});
  auto [ts, outcome] = checkin::LastCheckin();
  p.lastCheckin = ts;
  p.checkinOutcome = outcome;
  return p;
}

// The live window's server: answers qm-top on a socket of the run directory
// until Stop (or its end). Without a socket the agent runs on, with a warning.
class LiveWindowServer {
 public:
  LiveWindowServer(const RunSettings& s, std::shared_ptr<livewindow::Window> window) {
    const std::string path = livewindow::SocketPath(s.runDir, s.hostId);
    auto [srv, err] = livewindow::Server::Listen(path);
    if (err) {
      log::Warnf("live window not served (qm-top cannot read it): %v", err);
      return;
    }
    server_ = std::move(srv);
    log::Debugf("live window served on %s", path);
    // A signal ends the process without the orderly shutdown: the socket
    // must not outlive it.
    base::AtExit([path] { ::unlink(path.c_str()); });
    livewindow::Server* server = server_.get();
    base::Signal quit = quit_;
    task_ = robustly::StartRobust(
        [server, window, quit] { server->Serve([&window] { return window->Document(); }, quit); });
  }
  ~LiveWindowServer() { Stop(); }
  // Stops serving (within a poll period and a send timeout) and removes the
  // socket.
  void Stop() {
    if (!server_) return;
    quit_.Raise();
    task_.join();
    server_.reset();
  }

 private:
  std::unique_ptr<livewindow::Server> server_;
  base::Signal quit_;
  std::jthread task_;
};

}  // namespace

void RunSnifferAgent(const RunSettings& s, [[maybe_unused]] bool trackSynResponses, std::shared_ptr<EventPath> path,
                     const CaptureRunner& capture) {
  // The process lock (status 5 when another instance holds it).
  LockOrExit(s.lockDir, s.agentName, s.hostId);

  // The shared one-second ticker, aligned on whole seconds.
  auto oneSec = polytick::New(base::Second, base::Second);

  // The start-up line.
  log::Printf("%s", StartupLine(s));

  // The signal handler.
  StartSignalHandler(s.api, s.hostId, s.agentName, s.version);

  // The configuration report.
  ReportConfiguration(s, config::Global().CurrentConfig());

  // The metric samples of every metric task.
  telemetry::SampleChan stats(telemetry::StatsQueueSize);
  SamplingSteps sampling(s, oneSec, stats, s.api);
  sampling.isAlive = [] { return dbstatus::IsAlive(); };

  // The query log.
  sampling.StartQueryLog();

  // The profiler loop.
  std::jthread profiler;
  if (!s.profiling.empty()) profiler = StartProfiler(s.api, s.hostId, s.agentName, s.profiling);

  // Check-in set-up, first check-in and the start-up event.
  CheckinStartup(s);

  // Events raised by the metric and sampling tasks are sent by a task of their
  // own, so that an API that never answers cannot stall those loops.
  std::shared_ptr<apiclient::EventSender> apiEvents;
  if (s.api) apiEvents = apiclient::EventSender::Start(s.api, 64);
  sampling.events = apiEvents;

  // The sample queue; its consumer is the metrics-agent connection,
  // or in dry-run a task that discards samples. Joined at shutdown after its
  // last sample.
  apiclient::QuerySampleChan samples;
  std::jthread sampleConsumer;
  if (!s.disableSampling) {
    samples = apiclient::QuerySampleChan(query::QueryEventQueueSize / 10);
    if (s.dryRun) sampleConsumer = base::Start([samples](std::stop_token) { discard(samples); });
  }

  // The metrics-agent connection (samples out, server state in),
  // reporting its state in the check-ins like every task.
  auto connectMetricsExitRequest = std::make_shared<agentipc::ExitRequestSlot>();
  if (!s.dryRun) {
    agentipc::MetricsOptions mo;
    mo.metricsAgentName = s.metricsAgentName;
    mo.connect.checkin.Update = [](const std::string& name, const std::string& status) {
      checkin::Update(name, status, "");
    };
    mo.connect.checkin.StartWithTimeout = [](const std::string& name) {
      return checkin::StartWithTimeout(name, base::Duration(0));
    };
    sampleConsumer = robustly::StartRobust([samples, s, connectMetricsExitRequest, mo] {
      agentipc::ConnectToMetrics(samples, s.runDir, s.hostId, agentipc::MetricState(), *connectMetricsExitRequest,
                                 mo);
    });
  }

  // The per-second tasks started here, joined at shutdown once the ticker
  // has stopped (each sends its last sample as its ticks end).
  base::TaskGroup perSecond;

  // The check-in sender and the API traffic task.
  perSecond.Add(StartCheckinSender(s, oneSec));
  sampling.StartApiTraffic();

  // The features and their publisher.
  perSecond.Add(InitFeatures(s, oneSec));

  // The live window: every second's results of the metrics engine and the
  // capture statistics, served to qm-top from the run directory.
  std::shared_ptr<livewindow::Window> window;
  std::unique_ptr<LiveWindowServer> windowServer;
  if (!s.runDir.empty()) {
    window = std::make_shared<livewindow::Window>(peersNow);
    sampling.window = window;
    windowServer = std::make_unique<LiveWindowServer>(s, window);
  }

  // No fan-out: every query event runs through the metrics engine,
  // the tag processor and the sampler on the thread that decoded it (the
  // event path); the tasks below only take their results once a second.

  // The tag processor, with PUT /queries through the API client.
  if (s.enableQueryTags) {
    path->SetTags(std::make_unique<queryagent::TagProcessor>(s.metrics, s.metrics.agentName,
                                                             queryagent::SendTagsWith(s.api),
                                                             queryagent::ResultLogger()));
    perSecond.Add(StartTagTicks(path, oneSec, stats, queryagent::CheckinStates()));
  }

  // The metrics engine; its API events go through the event sender.
  {
    auto engine = std::make_unique<queryagent::Engine>(s.metrics, queryagent::QueryTagChan(), nullptr,
                                                       queryagent::EventSinkFor(apiEvents));
    if (s.enableQueryTags) engine->SetTagProcessor(path->TagsForEngine());
    engine->SetWindow(window);
    path->SetEngine(std::move(engine));
    perSecond.Add(StartMetricsTicks(path, oneSec, stats, s.metrics, queryagent::CheckinStates()));
  }

  // The outcomes' bookkeeping, TrackSamplesDigests, the sampler.
  sampling.StartTrackSamplesDigests(*path);
  sampling.StartSampleStats(path, samples);
  // The connection and login events.
  sampling.StartSnifferEvents();
  sampling.StartLoginEvents();

  // The consumer of the metric samples, joined at shutdown after its last
  // flush.
  std::jthread statsConsumer;
  if (s.dryRun) {
    statsConsumer = base::Start([stats](std::stop_token) { discard(stats); });
  } else {
    // No quit hand-off: the run sequence joins the sender.
    statsConsumer = robustly::StartRobust([s, stats] {
      aggregator::SendToAggregator(s.aggrUris, s.aggrBinProto, s.agentName, stats, base::Chan<base::Unit>(),
                                   checkin::StartWithTimeout(aggregator::CheckinName, base::Duration(0)));
    });
  }

  CaptureContext ctx;
  ctx.oneSec = oneSec;
  ctx.lruChannel = sampling.LruChannel();
  ctx.packetStats = [&sampling](const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                                bool sendGlobalStats) { sampling.StartPacketStats(device, sn, sendGlobalStats); };

  // Capture in the main flow. A fatal error in it ends the process here:
  // unwinding would wait for tasks that only the shutdown below ends.
  if (capture) {
    robustly::CatchPanic([&] { capture(s, ctx); });
  } else {
    log::Printf("%s: no capture source available", s.agentName);
  }

  // Shutdown, strictly in this order: producers first (no event follows the
  // capture; the watchdog stops the sniffers and the sampling queues close),
  // then the sample consumer after its last sample, the login counter, the
  // per-second tasks (each sends its last sample as the ticker stops) with the
  // capture's tasks, and the aggregator sender after its last flush.
  path->End();                     // no event follows: the per-second tasks send the second in progress
  ctx.watchdogQuit.Raise();        // the network watchdog stops every sniffer and ends
  ctx.deviceTasks.RequestStop();   // a further device whose sniffer ends no longer ends the process
  sampling.StopSampling();         // connection events close, the digest queue's owner and the bookkeeping end
  if (!samples.IsNil()) samples.CloseOnce();  // no sample follows
  connectMetricsExitRequest->Close();         // the metrics-agent connection ends
  if (sampleConsumer.joinable()) sampleConsumer.join();  // after the last sample
  sampling.StopLogins();     // the login queue closes; its counter has ended
  oneSec->Stop();            // every per-second task ends after its last tick
  // A stuck task cannot hold the exit: the watchdog ends the process.
  std::jthread watchdog = base::Start([s, oneSec](std::stop_token returned) { exitWatchdog(s, oneSec, returned); });
  perSecond.Join();
  ctx.deviceTasks.Join();
  sampling.JoinTasks();
  stats.Close();         // no metric sample follows
  statsConsumer.join();  // the aggregator sender flushed its last batch
  if (windowServer) windowServer->Stop();
  if (profiler.joinable()) {
    profiler.request_stop();  // the profile being recorded is not sent
    profiler.join();
  }
  log::Printf("%s version %s exiting main", s.agentName, s.version);
  // The SYN-response queue (created with its statistics task when
  // trackSynResponses is set) closes here, then the query log.
  sampling.CloseQueryLog();
  watchdog.request_stop();
  watchdog.join();
}

}  // namespace qm::agent
