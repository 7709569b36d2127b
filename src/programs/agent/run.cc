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
// until Stop. Without a socket the agent runs on, with a warning.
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
    base::Signal quit = quit_, done = done_;
    robustly::GoRobust([server, window, quit, done] {
      server->Serve([&window] { return window->Document(); }, quit);
      done.Raise();
    });
  }
  // Stops serving and removes the socket.
  void Stop() {
    if (!server_) return;
    quit_.Raise();
    if (done_.WaitFor(2 * base::Second)) server_.reset();
  }

 private:
  std::unique_ptr<livewindow::Server> server_;
  base::Signal quit_, done_;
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
  if (!s.profiling.empty()) StartProfiler(s.api, s.hostId, s.agentName, s.profiling);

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
  base::Chan<int> quitSendSamples;
  std::jthread sampleConsumer;
  if (!s.disableSampling) {
    samples = apiclient::QuerySampleChan(query::QueryEventQueueSize / 10);
    if (s.dryRun) {
      quitSendSamples = base::Chan<int>(0);
      sampleConsumer = base::Start([samples, quitSendSamples](std::stop_token) {
        discard(samples);
        quitSendSamples.Send(1);
      });
    }
  }

  // The metrics-agent connection (samples out, server state in),
  // reporting its state in the check-ins like every task.
  auto connectMetricsExitRequest = std::make_shared<agentipc::ExitRequestSlot>();
  if (!s.dryRun) {
    quitSendSamples = base::Chan<int>(0);
    agentipc::MetricsOptions mo;
    mo.metricsAgentName = s.metricsAgentName;
    mo.connect.checkin.Update = [](const std::string& name, const std::string& status) {
      checkin::Update(name, status, "");
    };
    mo.connect.checkin.StartWithTimeout = [](const std::string& name) {
      return checkin::StartWithTimeout(name, base::Duration(0));
    };
    sampleConsumer = robustly::StartRobust([samples, quitSendSamples, s, connectMetricsExitRequest, mo] {
      agentipc::ConnectToMetrics(samples, quitSendSamples, s.runDir, s.hostId, agentipc::MetricState(),
                                 *connectMetricsExitRequest, mo);
    });
  }

  // The aggregator sender's hand-off (one slot, so that the sender
  // never waits on it).
  base::Chan<base::Unit> quitSendAgg(1);

  // The check-in sender and the API traffic task.
  StartCheckinSender(s, oneSec);
  sampling.StartApiTraffic();

  // The features and their publisher.
  InitFeatures(s, oneSec);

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
    StartTagTicks(path, oneSec, stats, queryagent::CheckinStates());
  }

  // The metrics engine; its API events go through the event sender.
  {
    auto engine = std::make_unique<queryagent::Engine>(s.metrics, queryagent::QueryTagChan(), nullptr,
                                                       queryagent::EventSinkFor(apiEvents));
    if (s.enableQueryTags) engine->SetTagSink(path->TagSinkForEngine());
    engine->SetWindow(window);
    path->SetEngine(std::move(engine));
    StartMetricsTicks(path, oneSec, stats, s.metrics, queryagent::CheckinStates());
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
    statsConsumer = robustly::StartRobust([s, stats, quitSendAgg] {
      aggregator::SendToAggregator(s.aggrUris, s.aggrBinProto, s.agentName, stats, quitSendAgg,
                                   checkin::StartWithTimeout(aggregator::CheckinName, base::Duration(0)));
    });
  }

  CaptureContext ctx;
  ctx.oneSec = oneSec;
  ctx.lruChannel = sampling.LruChannel();
  ctx.packetStats = [&sampling](const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                                bool sendGlobalStats) { sampling.StartPacketStats(device, sn, sendGlobalStats); };

  // Capture in the main flow.
  if (capture) {
    capture(s, ctx);
  } else {
    log::Printf("%s: no capture source available", s.agentName);
  }

  // Shutdown, strictly in this order: producers first (no event follows the
  // capture; the watchdog and the sampling queues close), then the sample
  // consumer after its last sample, the login counter, the per-second tasks
  // (each sends its last sample as the ticker stops), and the aggregator
  // sender after its last flush.
  path->End();               // no event follows: the per-second tasks send the second in progress
  ctx.watchdogQuit.Raise();  // the network watchdog ends
  sampling.StopSampling();   // connection events close, the digest queue's owner and the bookkeeping end
  if (!samples.IsNil()) samples.CloseOnce();             // no sample follows
  connectMetricsExitRequest->Close();                    // the metrics-agent connection ends
  if (!quitSendSamples.IsNil()) quitSendSamples.Recv();  // its sample consumer has sent the last one
  if (sampleConsumer.joinable()) sampleConsumer.join();
  sampling.StopLogins();     // the login queue closes; its counter has ended
  oneSec->Stop();            // every per-second task ends after its last tick
  // A stuck task cannot hold the exit: the watchdog ends the process.
  std::jthread watchdog = base::Start([s, oneSec](std::stop_token returned) { exitWatchdog(s, oneSec, returned); });
  oneSec->FinishCh().Wait();  // every per-second task has ended
  sampling.JoinTasks();
  stats.Close();              // no metric sample follows
  if (!s.dryRun) quitSendAgg.Recv();  // the aggregator sender flushed its last batch
  statsConsumer.join();
  if (windowServer) windowServer->Stop();
  log::Printf("%s version %s exiting main", s.agentName, s.version);
  // The SYN-response queue (created with its statistics task when
  // trackSynResponses is set) closes here, then the query log.
  sampling.CloseQueryLog();
  watchdog.request_stop();
  watchdog.join();
}

}  // namespace qm::agent
