/*
 * Sets up the sampling and statistics work of a run: each Start method builds a queue or
 * event-path part and adds a task to one shared group, and nearly all of these tasks are paced by
 * the one-second ticker. The query log has to be opened before the sampler is built, because the
 * sampler's settings take a pointer to it. Shutdown depends on order: the event path must have
 * ended before StopSampling, which waits for a signal raised after that end, and the ticker must
 * have stopped before JoinTasks. The query log is closed last, when its flusher has been joined.
 */
#include "agent/samplingsteps.h"

#include "agent/run.h"
#include "base/task.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "robustly/robustly.h"

namespace qm::agent {

namespace {

// Gives the check-in update the two-argument shape that NewDigestQueue takes as its callback.
void checkinUpdate(const std::string& name, const std::string& status) { checkin::Update(name, status, ""); }

// A robust task subscribed to the ticker under name, with its check-in updates.
std::jthread startTicking(std::shared_ptr<polytick::Ticker> oneSec, const std::string& name,
                          std::function<void(base::Chan<base::Time>)> body) {
  // Everything is captured by value, since the task runs on after this function has returned.
  return robustly::StartRobust([oneSec, name, body] {
    checkinUpdate(name, "Started");
    auto sub = oneSec->Subscribe(name);
    struct Leave {
      std::shared_ptr<polytick::Subscriber> sub;
      ~Leave() { sub->Unsubscribe(); }
    } leave{sub};
    // Leave unsubscribes even if body throws, whereas the Exited update below is reached only when
    // body returns normally.
    body(sub->C());
    checkinUpdate(name, "Exited");
  });
}

}  // namespace

// On an error o.optionalFilters keeps its previous value.
base::Error BuildSampleFilters(SamplingOptions& o) {
  auto [f, err] = filter::BuildOptionalFilters(o.filters);
  if (err) return err;
  o.optionalFilters = f;
  return base::Error();
}

// s is held by reference, so the settings must outlive this object and its tasks.
SamplingSteps::SamplingSteps(const RunSettings& s, std::shared_ptr<polytick::Ticker> oneSec,
                             telemetry::SampleChan stats, std::shared_ptr<apiclient::Client> api)
    : s_(s), oneSec_(std::move(oneSec)), stats_(std::move(stats)), api_(std::move(api)) {}

// A log that can't be opened doesn't stop the run: qlog_ stays null, and StartSampleStats then
// hands the sampler settings a null pointer.
void SamplingSteps::StartQueryLog() {
  if (s_.queryLog.empty()) return;
  auto [q, err] = sampling::QueryLog::Open(s_.queryLog, s_.queryLogBufferSize);
  if (err) {
    log::Debugf("couldn't open %s to log queries", s_.queryLog);
    log::Warnf("query log disabled: %v", err);
    return;
  }
  qlog_ = std::move(q);
  auto sub = oneSec_->Subscribe("CsvWriter");
  // The raw pointer stays valid because tasks_ is joined before qlog_ is destroyed.
  sampling::QueryLog* ql = qlog_.get();
  tasks_.Add(base::Start([ql, sub](std::stop_token) {
    auto ticks = sub->C();
    while (ticks.Recv()) {
      if (base::Error e = ql->Flush()) log::Debugf("query log: %s", e);
    }
    // The records of the last second reach the file before it is closed.
    ql->Flush();
    sub->Unsubscribe();
  }));
}

void SamplingSteps::StartApiTraffic() {
  if (s_.dryRun) return;
  auto stats = stats_;
  auto oneSec = oneSec_;
  uint64_t hostId = s_.hostId;
  std::string agent = s_.agentName;
  tasks_.Add(robustly::StartRobust([stats, oneSec, hostId, agent] {
    auto state = checkin::StartWithTimeout("GetApiTraffic", base::Duration(0));
    auto sub = oneSec->Subscribe(state->Name());
    snifferstats::GetApiTraffic(stats, hostId, agent, sub->C(), state, [] {
      apiclient::ClientStats c = apiclient::GetStats();
      return snifferstats::ApiTraffic{c.requestCount, c.bytesSentTotal, c.bytesSent};
    });
    sub->Unsubscribe();
    state->Exit();
  }));
}

void SamplingSteps::StartTrackSamplesDigests(EventPath& path) {
  sampling::TrackSettings t;
  t.hostId = s_.hostId;
  t.dryRun = s_.dryRun;
  t.maxAvgDigestRate = s_.sampling.maxAvgDigestRate;
  t.autolimitDigestRate = s_.sampling.autolimitDigestRate;
  // The sender is copied here, so the events member has to be set before this call; with none,
  // each event is refused with an error.
  auto events = this->events;
  t.createEvent = [events](const apiclient::Event& ev) {
    if (!events) return base::Error("no API client");
    if (!events->Enqueue(ev)) return base::Error("the API event queue is full");
    return base::Error();
  };
  t.increaseDigestLevel = [] { return mongodigest::Level.Increase(); };
  path.SetTracker(std::make_unique<sampling::Tracker>(t));
  trackStarted_ = true;
  auto done = outcomesDone_;
  auto stats = stats_;
  // Unlike StartSampleStats, this task shares no ownership of the path, so the caller must keep it
  // alive until JoinTasks.
  EventPath* p = &path;
  const bool dry = s_.dryRun;
  tasks_.Add(startTicking(oneSec_, "TrackSamplesDigests",
            [p, done, stats, dry](base::Chan<base::Time> ticks) { RunTrackerTicks(*p, ticks, done, stats, dry); }));
}

void SamplingSteps::StartSampleStats(std::shared_ptr<EventPath> path, apiclient::QuerySampleChan samples) {
  auto ss = std::make_shared<sampling::SampleSettings>();
  ss->hostId = s_.hostId;
  ss->maxSampleLength = s_.sampling.maxSampleLength;
  ss->maxImportantSampleLength = s_.sampling.maxImportantSampleLength;
  ss->dryRun = s_.dryRun;
  ss->filters = s_.sampling.filters;
  ss->optionalFilters = s_.sampling.optionalFilters;
  ss->queryLog = qlog_.get();
  sampleSettings_ = ss;
  sampleStatsStarted_ = true;
  auto quit = quitSampleStats_;
  // A configured size of 0 or below becomes 1.
  const size_t queueSize = size_t(std::max<int64_t>(s_.digestQueueSize, 1));
  // Clamping comes before the narrowing cast, which would otherwise wrap: -1 gives 0, and
  // 5000000000 gives 4294967295 instead of 705032704.
  const uint32_t slots = uint32_t(std::clamp<int64_t>(s_.maxQuerySlots, 0, UINT32_MAX));
  const int obfuscation = int(s_.sampling.queryObfuscation);
  auto api = api_;
  checkinUpdate("SampleStats", "Started");
  auto sub = oneSec_->Subscribe("DigestQueue");
  sampling::BulkCreateFn bulk = [api](const std::vector<apiclient::Query>& qs) {
    if (!api) return base::Error("no API client");
    return api->Queries.BulkCreate(qs).second;
  };
  auto dq = sampling::NewDigestQueue(queueSize, slots, obfuscation, bulk, sub->C(), nullptr, checkinUpdate);
  // The sampler runs on the decoding threads; its outcomes are counted by the
  // event path's bookkeeping, not queued.
  path->SetSampler(std::make_unique<sampling::Sampler>(dq, samples, sampling::StateChan(), false, *ss));
  // The task that owns the digest queue until the events end.
  tasks_.Add(base::Start([path, sub, dq, quit](std::stop_token) {
    // The stop token is ignored; only the end of the event path releases this task.
    path->Ended().Wait();
    sub->Unsubscribe();
    quit.Raise();
    dq->Close();
    checkinUpdate("SampleStats", "Exited");
  }));
}

void SamplingSteps::StartSnifferEvents() {
  // LruChannel() returns a nil channel until this line has run, so the capture context must be
  // filled afterwards.
  lruChannel_ = base::Chan<sniffer::ConnectionState>(64);
  auto events = lruChannel_;
  auto stats = stats_;
  uint64_t hostId = s_.hostId;
  bool dry = s_.dryRun;
  tasks_.Add(startTicking(oneSec_, "SampleSnifferEvents", [=](base::Chan<base::Time> ticks) {
    snifferstats::SampleSnifferEvents(events, ticks, stats, hostId, dry);
  }));
}

void SamplingSteps::StartLoginEvents() {
  loginEvents_ = snifferstats::LoginEventChan(snifferstats::LoginEventQueueSize);
  snifferstats::SetLoginEvents(loginEvents_);
  loginsStarted_ = true;
  auto stats = stats_;
  uint64_t hostId = s_.hostId;
  bool dry = s_.dryRun;
  // The copy shares its state with loginEventsDone_, which is how StopLogins learns that the
  // counter has ended.
  auto done = loginEventsDone_;
  tasks_.Add(startTicking(oneSec_, "SampleLoginFailureEvents", [=](base::Chan<base::Time> ticks) {
    snifferstats::SampleLoginFailureEvents(ticks, stats, hostId, dry, done);
  }));
}

void SamplingSteps::StartPacketStats(const std::string& device, std::shared_ptr<capture::TcpConnectionSniffer> sn,
                                     bool sendGlobalStats) {
  snifferstats::PacketStatsSources src;
  // A weak pointer keeps this task from prolonging the sniffer's life; once the sniffer is gone,
  // getStats reports end of data.
  std::weak_ptr<capture::TcpConnectionSniffer> weak = sn;
  src.getStats = [weak]() -> std::pair<pcap::stat::Stat, base::Error> {
    auto s = weak.lock();
    if (!s) return {pcap::stat::Stat{}, sniffer::ErrEndOfData()};
    return s->GetPacketStats();
  };
  // isAlive and window are read at this point, so setting them later has no effect on a device
  // already started.
  src.isAlive = isAlive;
  src.globalStats = capture::GetGlobalStats;
  src.scale = s_.sampling.scale;
  if (window) {
    src.observe = [w = window, device](const pcap::stat::Stat& st, base::Time t) {
      w->Capture(device, livewindow::CaptureCounters{st.Received, st.Captured, st.Dropped, st.IfDropped, st.ConnTracked},
                 t.Unix());
    };
  }
  // Each device gets its own ticker and check-in name; the statistics themselves still receive the
  // unscrubbed device name.
  const std::string name = "SamplePacketStats-" + mongodigest::ScrubMetricNameComponent(device);
  auto stats = stats_;
  uint64_t hostId = s_.hostId;
  bool dry = s_.dryRun;
  tasks_.Add(startTicking(oneSec_, name, [=](base::Chan<base::Time> ticks) {
    snifferstats::SamplePacketStats(device, src, ticks, stats, hostId, sendGlobalStats, dry);
  }));
}

void SamplingSteps::StopSampling() {
  if (!lruChannel_.IsNil()) lruChannel_.CloseOnce();  // connection events end
  // The flag matters: if StartSampleStats never ran, nobody would raise the signal and this wait
  // would not return.
  if (sampleStatsStarted_) quitSampleStats_.Wait();   // the digest queue's owner has closed it
  if (trackStarted_) outcomesDone_.Raise();           // the outcomes' bookkeeping ends
}

// The query log flusher leaves its loop only when its tick channel closes, so joining while the
// ticker still runs would block.
void SamplingSteps::JoinTasks() { tasks_.Join(); }

void SamplingSteps::StopLogins() {
  // Without a started counter no task would raise loginEventsDone_, and the wait below would hang.
  if (!loginsStarted_) return;
  loginEvents_.CloseOnce();  // no login event follows
  loginEventsDone_.Wait();   // its counter has ended
}

// Must follow JoinTasks, as the flusher task uses the same log object; the flush here writes out
// what is still buffered.
void SamplingSteps::CloseQueryLog() {
  if (qlog_) {
    qlog_->Flush();
    qlog_->Close();
  }
}

}  // namespace qm::agent
