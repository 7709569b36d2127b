// Program entry of the agent.
#include <algorithm>
#include <cctype>
#include <climits>
#include <cstdint>

#include "agent/capture.h"
#include "agent/options.h"
#include "agent/run.h"
#include "agent/startup.h"
#include "config/config.h"
#include "log/log.h"
#include "robustly/fatal.h"
#include "mongo/conn.h"
#include "mongo/event.h"
#include "mongo/settings.h"
#include "mongo/wire.h"
#include "robustly/robustly.h"
#include "signals/signals.h"
#include "uptime/uptime.h"

namespace qm::agent {
namespace {

// Joins the raw options with the values start-up derived from them. The binding is copied from the
// options, so the caller must have cleaned it there first.
RunSettings settingsFrom(const Options& o, const Startup& st) {
  RunSettings s;
  s.version = kProgramVersion;
  s.hostId = o.hostId;
  s.captureMode = o.captureMode;  // lower-cased at start-up
  s.captureModeCode = st.captureModeCode;
  s.numProcs = int(o.numProcs);
  s.bindingConfigured = st.bindingConfigured;
  s.binding = o.binding;
  // Records that the option was "auto"; the setting in effect is the separate boolean from
  // start-up on the next line.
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
  s.apiToken = o.apiToken;
  s.buildVersion = config::Global().BuildVersion;
  s.fetchConfig = o.fetchConfig;
  return s;
}

// The queue of finished query events exists from program start.
query::QueryEventChan& queryEvents() {
  // Allocated once and never deleted, so no destructor runs at exit while another thread may still
  // be using the queue.
  static auto* q = new query::QueryEventChan(1024);
  return *q;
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
  if (base::Error e = mongo::ApplyDecoderSettings(d)) log::Fatalln(e);
  mongo::SwapSlowQueryThreshold(o.slowQueryTime);
  // The clamp keeps the 64-bit option within int before the cast: 0 becomes 1, and 3000000000
  // becomes 2147483647.
  mongo::SetMaxImportantSampleLength(int(std::clamp<int64_t>(o.maxImportantSampleLength, 1, INT32_MAX)));
}

// Order matters here: configInit runs before the options are used, and the decoder settings are
// applied before the handler factory is made and capture can start.
void mainFlow(int argc, char** argv) {
  const Startup st = configInit(argc, argv);
  Options& o = Opts();
  applyDecoderSettings(o, st);
  // Written back into the options because settingsFrom copies the binding from there on the next
  // line.
  o.binding = cleanBindingsOrExit(o.binding);
  // The handler factory and the agent get the same queue, which is how decoded events reach the
  // agent.
  RunSnifferAgent(settingsFrom(o, st), false, queryEvents(), NewCaptureRunner(mongo::NewHandlerFactory(queryEvents())));
}

}  // namespace
}  // namespace qm::agent

int main(int argc, char** argv) {
  // Before any other thread exists: HUP/INT/TERM blocked everywhere and waited
  // for by one thread, SIGPIPE ignored.
  qm::signals::BlockStandardSignals();
  qm::uptime::Start();
  qm::robustly::InstallPanicHandler();
  // Called for its side effect: the first call constructs the queue, here on the main thread
  // before mainFlow runs.
  qm::agent::queryEvents();
  qm::robustly::CatchPanic([&] { qm::agent::mainFlow(argc, argv); });
  return 0;
}
