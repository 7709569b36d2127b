#include "agent/run.h"

#include <algorithm>
#include <cctype>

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
// watchdog: returned stands it down.
void exitWatchdog(const RunSettings& s, std::shared_ptr<polytick::Ticker> oneSec, base::Signal returned) {
  if (returned.WaitFor(4 * base::Second)) return;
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
  // Step 1: the process lock (status 5 when another instance holds it).
  LockOrExit(s.lockDir, s.agentName, s.hostId);

  // Step 2: the shared one-second ticker, aligned on whole seconds.
  auto oneSec = polytick::New(base::Second, base::Second);

  // Step 3.
  log::Printf("%s", StartupLine(s));

  // Step 4: the signal handler.
  StartSignalHandler(s.api, s.hostId, s.agentName, s.version);

  // Step 5: the configuration report.
  ReportConfiguration(s, config::Global().CurrentConfig());

  // Step 9: the metric samples of every metric task.
  telemetry::SampleChan stats(telemetry::StatsQueueSize);
  SamplingSteps sampling(s, oneSec, stats, s.api);
  sampling.isAlive = [] { return dbstatus::IsAlive(); };

  // Step 6: the query log.
  sampling.StartQueryLog();

  // Step 7: the profiler loop.
  if (!s.profiling.empty()) StartProfiler(s.api, s.hostId, s.agentName, s.profiling);

  // Step 8: check-in set-up, first check-in and the start-up event.
  CheckinStartup(s);

  // Events raised by the metric and sampling tasks are sent by a task of their
  // own, so that an API that never answers cannot stall those loops.
  std::shared_ptr<apiclient::EventSender> apiEvents;
  if (s.api) apiEvents = apiclient::EventSender::Start(s.api, 64);
  sampling.events = apiEvents;

  // Step 10: the sample queue; its consumer is the metrics-agent connection,
  // or in dry-run a task that discards samples.
  apiclient::QuerySampleChan samples;
  base::Chan<int> quitSendSamples;
  if (!s.disableSampling) {
    samples = apiclient::QuerySampleChan(query::QueryEventQueueSize / 10);
    if (s.dryRun) {
      quitSendSamples = base::Chan<int>(0);
      base::Go([samples, quitSendSamples] {
        discard(samples);
        quitSendSamples.Send(1);
      });
    }
  }

  // Step 11: the metrics-agent connection (samples out, server state in),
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
    robustly::GoRobust([samples, quitSendSamples, s, connectMetricsExitRequest, mo] {
      agentipc::ConnectToMetrics(samples, quitSendSamples, s.runDir, s.hostId, agentipc::MetricState(),
                                 *connectMetricsExitRequest, mo);
    });
  }

  // Step 12: the aggregator sender's hand-off (one slot, so that the sender
  // never waits on it).
  base::Chan<base::Unit> quitSendAgg(1);

  // Step 13: the check-in sender and the API traffic task.
  StartCheckinSender(s, oneSec);
  sampling.StartApiTraffic();

  // Step 14: the features and their publisher.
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

  // Step 15: no fan-out: every query event runs through the metrics engine,
  // the tag processor and the sampler on the thread that decoded it (the
  // event path); the tasks below only take their results once a second.

  // Step 17: the tag processor, with PUT /queries through the API client.
  if (s.enableQueryTags) {
    path->SetTags(std::make_unique<queryagent::TagProcessor>(s.metrics, s.metrics.agentName,
                                                             queryagent::SendTagsWith(s.api),
                                                             queryagent::ResultLogger()));
    StartTagTicks(path, oneSec, stats, queryagent::CheckinStates());
  }

  // Step 18: the metrics engine; its API events go through the event sender.
  {
    auto engine = std::make_unique<queryagent::Engine>(s.metrics, queryagent::QueryTagChan(), nullptr,
                                                       queryagent::EventSinkFor(apiEvents));
    if (s.enableQueryTags) engine->SetTagSink(path->TagSinkForEngine());
    engine->SetWindow(window);
    path->SetEngine(std::move(engine));
    StartMetricsTicks(path, oneSec, stats, s.metrics, queryagent::CheckinStates());
  }

  // Steps 16, 19, 20: the outcomes' bookkeeping, TrackSamplesDigests, the sampler.
  sampling.StartTrackSamplesDigests(*path);
  sampling.StartSampleStats(path, samples);
  // Step 21: connection events; step 23: login events.
  sampling.StartSnifferEvents();
  sampling.StartLoginEvents();

  // Step 24: the consumer of the metric samples.
  if (s.dryRun) {
    base::Go([stats] { discard(stats); });
  } else {
    robustly::GoRobust([s, stats, quitSendAgg] {
      aggregator::SendToAggregator(s.aggrUris, s.aggrBinProto, s.agentName, stats, quitSendAgg,
                                   checkin::StartWithTimeout(aggregator::CheckinName, base::Duration(0)));
    });
  }

  CaptureContext ctx;
  ctx.oneSec = oneSec;
  ctx.lruChannel = sampling.LruChannel();
  ctx.packetStats = [&sampling](const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                                bool sendGlobalStats) { sampling.StartPacketStats(device, sn, sendGlobalStats); };

  // Step 25: capture in the main flow.
  if (capture) {
    capture(s, ctx);
  } else {
    log::Printf("%s: no capture source available", s.agentName);
  }

  // Shutdown, strictly in this order. Steps 3 to 10 close the queues of the
  // processing tasks and wait for their hand-offs; they run with the tasks
  // that own them.
  path->End();               // step 1
  ctx.watchdogQuit.Raise();  // step 2
  sampling.StopSampling();   // steps 3 to 5
  if (!samples.IsNil()) samples.CloseOnce();             // step 6
  connectMetricsExitRequest->Close();                    // step 7
  if (!quitSendSamples.IsNil()) quitSendSamples.Recv();  // step 8
  sampling.StopLogins();     // steps 9, 10
  oneSec->Stop();            // step 11
  base::Signal returned;
  base::Go([s, oneSec, returned] { exitWatchdog(s, oneSec, returned); });  // step 12
  oneSec->FinishCh().Wait();  // step 13
  stats.Close();              // step 14
  if (!s.dryRun) quitSendAgg.Recv();  // step 15
  if (windowServer) windowServer->Stop();
  log::Printf("%s version %s exiting main", s.agentName, s.version);  // step 16
  // Step 17: the SYN-response queue (created with its statistics task when
  // trackSynResponses is set) closes here, then the query log.
  sampling.CloseQueryLog();
  returned.Raise();
}

}  // namespace qm::agent
