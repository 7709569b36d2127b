#include "agent/run.h"

#include <algorithm>
#include <cctype>

#include "agent/apisteps.h"
#include "agent/process.h"
#include "agent/querylog.h"
#include "config/config.h"
#include "base/format.h"
#include "base/task.h"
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

// Flushes the query log at every tick until the tick queue is closed.
void flushQueryLog(QueryLog* qlog, std::shared_ptr<polytick::Subscriber> sub) {
  auto ticks = sub->C();
  while (ticks.Recv()) {
    base::Error e = qlog->Flush();
    if (e) log::Debugf("query log: %s", e);
  }
  sub->Unsubscribe();
}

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

  // Step 6: the query log.
  std::unique_ptr<QueryLog> qlog;
  if (!s.queryLog.empty()) {
    auto [q, err] = QueryLog::Open(s.queryLog, s.queryLogBufferSize);
    if (err) {
      log::Debugf("couldn't open %s to log queries", s.queryLog);
    } else {
      qlog = std::move(q);
      auto sub = oneSec->Subscribe("CsvWriter");
      QueryLog* ql = qlog.get();
      base::Go([ql, sub] { flushQueryLog(ql, sub); });
    }
  }

  // Step 7: the profiler loop.
  if (!s.profiling.empty()) StartProfiler(s.api, s.hostId, s.agentName, s.profiling);

  // Step 8: check-in set-up, first check-in and the start-up event.
  CheckinStartup(s);

  // Step 13: the check-in sender. (The API traffic task of this step is
  // started here by the statistics package.)
  StartCheckinSender(s, oneSec);

  // Step 14: the features and their publisher.
  InitFeatures(s, oneSec);

  // Steps 9 to 24 create the metric, sample, tag, sniffer-event and login
  // queues and start the tasks that consume them; each task is attached here
  // by the package that provides it, together with the hand-off the shutdown
  // waits for.
  // Step 15: the consumer of the query events.
  base::Signal eventsDrained;
  base::Go([queryEvents, eventsDrained] { drainQueryEvents(queryEvents, eventsDrained); });

  CaptureContext ctx;
  ctx.oneSec = oneSec;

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
  oneSec->Stop();            // step 11
  base::Go([s, oneSec] { exitWatchdog(s, oneSec); });  // step 12
  oneSec->FinishCh().Wait();  // step 13
  // Steps 14 and 15 close the metric-sample queue and wait for the aggregator sender.
  log::Printf("%s version %s exiting main", s.agentName, s.version);  // step 16
  // Step 17: the SYN-response queue (created with its statistics task when
  // trackSynResponses is set) closes here, then the query log.
  if (qlog) qlog->Close();
}

}  // namespace qm::agent
