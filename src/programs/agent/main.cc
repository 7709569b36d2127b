// Program entry of the agent.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "agent/capture.h"
#include "agent/options.h"
#include "agent/run.h"
#include "agentipc/metrics.h"
#include "base/task.h"
#include "agent/startup.h"
#include "config/config.h"
#include "log/log.h"
#include "robustly/fatal.h"
#include "mongo/conn.h"
#include "mongo/event.h"
#include "mongo/settings.h"
#include "mongo/threshold.h"
#include "mongo/wire.h"
#include "sampling/sampling.h"
#include "apiclient/client.h"
#include "robustly/robustly.h"
#include "sketch/primes.h"
#include "tagrate/tagrate.h"
#include "prof/heapmap.h"
#include "ps/procfs.h"
#include "signals/signals.h"
#include "uptime/uptime.h"

namespace qm::agent {
namespace {

// The sampling settings; the optional sample filters are built here, once.
SamplingOptions samplingFrom(const Options& o) {
  SamplingOptions so;
  so.filters.sampleMinFamilyTime = o.sampleMinFamilyTime;
  so.filters.sampleInterval = o.sampleInterval;
  so.filters.maxSampleSlots = o.maxSampleSlots;
  so.filters.sampleRateLimit = o.sampleRateLimit;
  so.filters.queryAuditPattern = o.queryAuditPattern;
  so.filters.enableAuditFirstFilter = o.enableAuditFirstFilter;
  so.filters.debugQueries = o.debugQueries;
  so.filters.queryWhitelistPattern = o.queryWhitelistPattern;
  so.filters.queryBlacklistPattern = o.queryBlacklistPattern;
  so.filters.maxQuerySlots = o.maxQuerySlots;
  if (base::Error e = BuildSampleFilters(so)) log::Fatalln(e);
  so.maxSampleLength = o.maxSampleLength;
  so.maxImportantSampleLength = o.maxImportantSampleLength;
  sampling::NormalizeSampleLengths(so.maxSampleLength, so.maxImportantSampleLength);
  so.queryObfuscation = o.queryObfuscation;
  so.maxAvgDigestRate = o.maxAvgDigestRate;
  so.autolimitDigestRate = o.autolimitDigestRate;
  so.scale = !o.subsampleScaling ? 1 : o.captureSubsampling >= 64 ? 0 : double(uint64_t(1) << o.captureSubsampling);
  return so;
}

RunSettings settingsFrom(const Options& o, const Startup& st) {
  RunSettings s;
  s.version = kProgramVersion;
  s.hostId = o.hostId;
  s.captureMode = o.captureMode;  // lower-cased at start-up
  s.captureModeCode = st.captureModeCode;
  s.numProcs = int(o.numProcs);
  s.bindingConfigured = st.bindingConfigured;
  s.binding = o.binding;
  s.ipv6Auto = o.supportIpv6.String() == "auto";
  s.ipv6 = st.ipv6;
  s.maxConn = o.maxConn;
  s.maxQuerySlots = o.maxQuerySlots;
  s.captureSubsampling = o.captureSubsampling;
  s.aggrUris = st.aggrUris;
  s.apiUri = o.apiUri;
  s.dryRun = o.dryRun;
  s.queryLog = o.queryLog;
  s.queryLogBufferSize = o.queryLogBufferSize;
  s.disableSampling = o.disableSampling;
  s.digestQueueSize = o.digestQueueSize;
  s.enableQueryTags = o.enableQueryTags;
  s.blockFanout = o.blockFanout;
  s.dumpFile = o.dumpFile;
  s.pcapHelper = o.pcapHelper;
  s.captureDevice = o.captureDevice;
  s.captureBuflen = o.captureBuflen;
  s.captureSnaplen = o.captureSnaplen;
  s.captureTimeout = o.captureTimeout;
  s.vlanLevel = o.vlanLevel;
  s.vlanId = o.vlanId;
  s.streamLengthLimit = st.streamLengthLimit;
  s.lockDir = o.lockDir;
  s.profiling = o.profiling;
  s.api = st.api;
  s.aggrBinProto = o.aggrBinProto;
  queryagent::Settings& m = s.metrics;
  m.hostId = o.hostId;
  m.disableDbMetrics = o.disableDbMetrics;
  m.disableUserMetrics = o.disableUserMetrics;
  m.disableCallerMetrics = o.disableCallerMetrics;
  m.digestMetrics = o.digestMetrics;
  m.dryRun = o.dryRun;
  m.maxAvgDigestRate = o.maxAvgDigestRate;
  m.maxSampleSlots = o.maxSampleSlots;
  m.captureSubsampling = o.captureSubsampling;
  m.subsampleScaling = o.subsampleScaling;
  m.maxTagSlots = o.maxTagSlots;
  m.tagDenySet = {o.tagDenylist.values.begin(), o.tagDenylist.values.end()};
  m.tagAllowSet = {o.tagAllowlist.values.begin(), o.tagAllowlist.values.end()};
  queryagent::SetTaggingDisabled(o.disableTagging);
  s.sampling = samplingFrom(o);
  s.runDir = o.runDir;
  s.metricsAgentName = o.metricsAgentName;
  s.apiToken = o.apiToken;
  s.buildVersion = config::Global().BuildVersion;
  s.fetchConfig = o.fetchConfig;
  return s;
}

// The event path of the finished query events exists from program start.
const std::shared_ptr<EventPath>& eventPath() {
  static auto* p = new std::shared_ptr<EventPath>(std::make_shared<EventPath>());
  return *p;
}

// Hands the digest, decoding and stream settings to the packages that read them.
void applyDecoderSettings(const Options& o, const Startup& st) {
  mongo::DecoderSettings d;
  d.digestSort = o.digestSort.String();
  d.digestStrip = o.digestStrip.String();
  d.digestTags = o.digestTags.String();
  d.digestPfxCollapse = o.digestPfxCollapse.values;
  d.maxDigestLength = st.digestLengthLimit;
  d.tagDelimiters = o.tagDelimiters.value;
  d.streamLengthLimit = st.streamLengthLimit;
  d.maxBufferMb = o.maxBufferMb;
  if (base::Error e = mongo::ApplyDecoderSettings(d)) log::Fatalln(e);
  mongo::SwapSlowQueryThreshold(o.slowQueryTime);
  mongo::SetMaxImportantSampleLength(o.maxImportantSampleLength);
}

void mainFlow(int argc, char** argv) {
  const Startup st = configInit(argc, argv);
  Options& o = Opts();
  applyDecoderSettings(o, st);
  // Sketch sizes that could never be built are refused here, not by a task
  // restarting until the process gives up.
  if (base::Error e = tagrate::CheckSettings(o.maxSampleSlots, o.maxAvgDigestRate)) log::Fatalln(e);
  if (o.enableQueryTags) {
    if (base::Error e = sketch::CheckCapacity("max-tag-slots", o.maxTagSlots)) log::Fatalln(e);
  }
  o.binding = cleanBindingsOrExit(o.binding);
  auto stats = std::make_shared<mongo::DecoderStats>();
  RunSnifferAgent(settingsFrom(o, st), false, eventPath(),
                  NewCaptureRunner(mongo::NewHandlerFactory(eventPath(), stats), stats));
}

}  // namespace
}  // namespace qm::agent

int main(int argc, char** argv) {
  qm::prof::MapNewHeapEagerly();
  // Before any other thread exists: HUP/INT/TERM blocked everywhere and waited
  // for by one thread, SIGPIPE ignored.
  qm::signals::BlockStandardSignals();
  qm::uptime::Start();
  // Namespace support is decided before the bindings are read.
  qm::ps::EnableNamespaces();
  qm::robustly::InstallPanicHandler();
  qm::agent::eventPath();
  // The server-state queue and its consumer, the slow-query threshold watcher:
  // it ends once the run has ended (its producer, the metrics-agent
  // connection, is joined by then) and the queue closes.
  std::jthread thresholdWatcher =
      qm::base::Start([](std::stop_token) { qm::mongo::WatchMetricState(qm::agentipc::MetricState()); });
  qm::robustly::CatchPanic([&] { qm::agent::mainFlow(argc, argv); });
  qm::agentipc::MetricState().CloseOnce();
  thresholdWatcher.join();
  return 0;
}
