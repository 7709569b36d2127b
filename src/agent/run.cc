#include "agent/run.h"

#include <algorithm>
#include <cctype>

#include "aggregator/sender.h"
#include "base/format.h"
#include "checkin/checkin.h"
#include "robustly/robustly.h"
#include "base/task.h"
#include "queryagent/fanout.h"
#include "telemetry/sample.h"
#include "log/log.h"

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
void exitWatchdog(const RunSettings& s, std::shared_ptr<polytick::Ticker> oneSec) {
  base::Sleep(4 * base::Second);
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

// Takes the query events off their queue until it is closed. This is the
// consumer of the queue until the metrics and sampling pipeline is attached;
// each event is written at DEBUG level.
void drainQueryEvents(query::QueryEventChan queryEvents, base::Signal done) {
  while (auto e = queryEvents.Recv()) {
    const query::QueryEvent& ev = **e;
    if (log::Enabled(log::DEBUG))
      log::Debugf("query event: db=%q verb=%q digest=%q id=%016x duration=%v error=%q origin=%s", ev.Database(),
                  ev.Verb(), ev.Digest(), ev.QueryID(), ev.Duration(), ev.Error(), ev.Origin());
  }
  done.Raise();
}

}  // namespace

void RunSnifferAgent(const RunSettings& s, [[maybe_unused]] bool trackSynResponses, query::QueryEventChan queryEvents,
                     const CaptureRunner& capture) {
  // Run step 1, the process lock, belongs to the supervisor/lock package and is
  // taken here once it exists.

  // Step 2: the shared one-second ticker, aligned on whole seconds.
  auto oneSec = polytick::New(base::Second, base::Second);

  // Step 3.
  log::Printf("%s", StartupLine(s));

  // Steps 4, 5, 7, 8 (signal handler, configuration report, profiler, check-in
  // set-up and start-up event) start here with the API client.

  // Step 9: the metric-sample queue (created early: the sampling steps feed it).
  telemetry::SampleChan stats(telemetry::StatsQueueSize);
  SamplingSteps sampling(s, oneSec, stats, s.api);

  // Step 6: the query log.
  sampling.StartQueryLog();

  // Step 13: API traffic.
  sampling.StartApiTraffic();

  // Steps 9 to 24 create the metric, sample, tag, sniffer-event and login
  // queues and start the tasks that consume them; each task is attached here
  // by the package that provides it, together with the hand-off the shutdown
  // waits for.
  // Step 15: the fan-out. Output 0 goes to the metrics engine; output 1 to sampling.
  auto fan = s.blockFanout ? queryagent::FanOut(queryEvents, query::QueryEventQueueSize, 2, 0)
                           : queryagent::FanOut(queryEvents, query::QueryEventQueueSize, 1, 1);
  base::Signal eventsDrained;
  base::Go([out = fan[0], eventsDrained] { drainQueryEvents(out, eventsDrained); });

  // Steps 16, 19, 20: outcome queue, TrackSamplesDigests, SampleStats.
  sampling.StartTrackSamplesDigests();
  // Step 10: the sample queue; its consumer is the metrics-agent connection,
  // or (until that is attached, and in dry-run) a task that discards samples.
  apiclient::QuerySampleChan samples;
  base::Signal quitSendSamples;
  if (!s.disableSampling) {
    samples = apiclient::QuerySampleChan(query::QueryEventQueueSize / 10);
    base::Go([samples, quitSendSamples] {
      while (samples.Recv()) {
      }
      quitSendSamples.Raise();
    });
  }
  sampling.StartSampleStats(fan[1], samples);
  // Step 21: connection events; step 23: login events.
  sampling.StartSnifferEvents();
  sampling.StartLoginEvents();

  // Step 24: the consumer of stats: the aggregator sender, or a discard task in dry-run.
  base::Chan<base::Unit> quitSendAgg(1);
  if (s.dryRun) {
    base::Go([stats, quitSendAgg] {
      while (stats.Recv()) {
      }
      quitSendAgg.TrySend(base::Unit{});
    });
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
  queryEvents.CloseOnce();   // step 1
  eventsDrained.Wait();
  ctx.watchdogQuit.Raise();  // step 2
  sampling.StopSampling();   // steps 3 to 5
  if (!samples.IsNil()) {
    samples.CloseOnce();     // step 6
    quitSendSamples.Wait();  // step 8
  }
  sampling.StopLogins();     // steps 9, 10
  oneSec->Stop();            // step 11
  base::Go([s, oneSec] { exitWatchdog(s, oneSec); });  // step 12
  oneSec->FinishCh().Wait();  // step 13
  stats.CloseOnce();          // step 14
  if (!s.dryRun) quitSendAgg.Recv();  // step 15
  // Steps 14 and 15 close the metric-sample queue and wait for the aggregator sender.
  log::Printf("%s version %s exiting main", s.agentName, s.version);  // step 16
  // Step 17: the SYN-response queue (created with its statistics task when
  // trackSynResponses is set) closes here, then the query log.
  sampling.CloseQueryLog();
}

}  // namespace qm::agent
