#include "agent/startup.h"

#include <re2/re2.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <map>

#include "agent/apisteps.h"
#include "agent/derive.h"
#include "agent/logsetup.h"
#include "agent/options.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/time.h"
#include "capture/devices.h"
#include "capture/dump.h"
#include "config/config.h"
#include "log/log.h"
#include "ps/bindings.h"
#include "ps/netns.h"
#include "ps/procfs.h"
#include "robustly/fatal.h"
#include "robustly/robustly.h"
#include "sampling/sampling.h"

namespace qm::agent {

namespace {

std::string join(const std::vector<std::string>& v, const char* sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Without capture privileges and without a capture file the capture helper
// must be usable; with either, the helper option is ignored.
void checkCapturePrivileges(Options& o) {
  if (!o.dumpFile.empty() || ps::CurrentProcessHasPrivileges(2)) {
    o.pcapHelper.clear();
    return;
  }
  if (o.pcapHelper.empty()) robustly::Fatalln(9, "need to run as root / elevated admin");
  if (base::Error e = capture::CheckExePermissions(o.pcapHelper, false))
    robustly::Fatalf(9, "pcap-helper %q invalid: %s", o.pcapHelper, e);
}

// The API's settings, without those it may not set: executables, paths,
// credentials, TLS settings and the information options.
std::map<std::string, std::string> allowedFromApi(const std::map<std::string, std::string>& settings) {
  std::map<std::string, std::string> out;
  for (const auto& [name, value] : settings) {
    if (refusedFromApi(name)) {
      log::Warnf("configuration from the API may not set %s: ignored", name);
      continue;
    }
    out.emplace(name, value);
  }
  return out;
}

void fetchConfig(Options& o, apiclient::Client& api) {
  auto [settings, resp, err] = api.Agents.GetConfig(o.hostId, kProgramName);
  if (err) robustly::Fatalln(7, "failed to get config from the API:", err);
  const bool dynSampleText = o.dynSampleText;  // the API cannot change it
  config::Global().SetMultipleWithSource(config::kSourceAPI, allowedFromApi(settings));
  o.dynSampleText = dynSampleText;
}

void addInterfaceBindings(Options& o) {
  if (o.bindingAddInterfaces.empty()) return;
  const bool ipv6 = o.supportIpv6.String() != "false";
  bool invalid = false;
  std::vector<std::string> result = parseIfaceBinding(
      o.bindingAddInterfaces,
      [ipv6](const std::string& pattern) {
        std::vector<std::string> out;
        for (const auto& ip : capture::SniffableDeviceIPs(pattern, ipv6)) out.push_back(ip.String());
        return out;
      },
      &invalid);
  if (invalid) {
    log::Warnf("parseIfaceBinding: invalid interface/port in %q; result=%v", o.bindingAddInterfaces, result);
  } else {
    log::Printf("parseIfaceBinding: %q -> %v", o.bindingAddInterfaces, result);
  }
  if (!result.empty()) o.binding += "," + join(result, ",");
}

void checkPattern(const std::string& pattern, const char* what) {
  if (pattern.empty()) return;
  RE2::Options opts;
  opts.set_log_errors(false);
  RE2 re(pattern, opts);
  if (!re.ok()) log::Fatalln(base::Sprintf("Invalid %s pattern: %s", what, re.error()));
}

}  // namespace

std::string cleanBindingsOrExit(const std::string& binding) {
  auto [cleaned, err] = cleanBindings(binding);
  if (err) log::Fatalln(err);
  if (cleaned != binding) log::Printf("Removed HTTP endpoint from bindings: (%s) => (%s)", binding, cleaned);
  return cleaned;
}

Startup configInit(int argc, char** argv) {
  Startup st;
  Options& o = Opts();

  // The process-wide pseudo-random generator.
  const int64_t now = base::Now().UnixNano();
  std::srand(unsigned(now));
  srandom(unsigned(now));

  // Register and read every option (FATAL status 1 on a source error);
  // help-secret and license print and exit.
  LoadOptions(argc, argv);
  log::SetLevel(int(std::clamp<int64_t>(o.logLevel, -1, 100)));
  if (o.hostId == 0) log::Fatalln("host-id flag required.");

  // Capture privileges.
  checkCapturePrivileges(o);

  // The token.
  if (o.apiToken.empty()) robustly::Fatalln(3, "api-token flag required.");

  // The API client (a plain-text URI only towards this machine: status
  // 1), proxy and TLS roots (an unusable proxy: status 4).
  st.api = SetupApiClient(o.apiUri, o.apiToken, o.proxyUri, o.overrideOsCerts, o.skipCerts, o.dryRun);

  // Configuration from the API; the privilege decision is made again on
  // what it changed.
  if (o.fetchConfig) {
    fetchConfig(o, *st.api);
    checkCapturePrivileges(o);
  }

  // Aggregator addresses under the run directory.
  o.aggrUri.values = ReplacePathPartSlice(o.aggrUri.values, "{RUNDIR}", o.runDir);
  st.aggrUris = o.aggrUri.values;

  // Sample lengths and dynamic sampling.
  sampling::NormalizeSampleLengths(o.maxSampleLength, o.maxImportantSampleLength);
  if (o.dynSampleText) o.disableSampling = false;

  // Read-only API in dry-run (the API's settings may have set it).
  st.api->SetReadOnly(o.dryRun);

  // Robust task options.
  robustly::RunOptions ro;
  ro.RateLimit = o.robustRate;
  ro.Timeout = o.robustTimeout;
  ro.RetryDelay = base::Duration(0);
  ro.PrintStack = true;
  ro.Logger = [](const std::string& text) { log::Warnln(text); };
  robustly::SetOptions(ro);

  // Logging to its destination; from here on failures go to the log.
  SetupLogging(kProgramName, o.hostId, o.logLevel, o.logType, o.logDir, o.logMaxSize, o.logMaxBackups);

  // Bindings.
  if (o.binding.empty()) log::Fatalln("binding flag required.");
  addInterfaceBindings(o);
  std::optional<ps::Bindings> b = ps::ParseBindings(o.binding, true);
  if (!b) log::Fatalln("invalid binding", o.binding);
  if (!ps::SetupNetNamespace(*b)) log::Fatalln("invalid binding namespace", o.binding);
  st.bindingConfigured = o.binding;
  o.binding = join(b->bind, ",");

  // IPv6.
  st.ipv6 = ipv6Decision(o.supportIpv6.String(), b->bind);

  // Capture mode.
  o.captureMode = base::Lower(o.captureMode);
  st.captureModeCode = captureModeCode(o.captureMode);
  if (st.captureModeCode < 0) log::Fatalln("Unknown capture mode");

  // Subsampling scale, stream and digest length limits.
  st.subsamplingScale = subsamplingScale(o.subsampleScaling, o.captureSubsampling);
  st.streamLengthLimit = o.streamLengthLimit;
  st.digestLengthLimit = std::min<int64_t>(digestLengthLimit(o.maxDigestLength), 2147483583);

  // Tags.
  st.tagDeny = std::set<std::string>(o.tagDenylist.values.begin(), o.tagDenylist.values.end());
  st.tagAllow = std::set<std::string>(o.tagAllowlist.values.begin(), o.tagAllowlist.values.end());
  if (st.tagDeny.count("db")) {
    log::Printf("Disabling 'db' query tag metrics");
    o.disableDbMetrics = true;
  }
  if (st.tagDeny.count("user")) {
    log::Printf("Disabling 'user' query tag metrics");
    o.disableUserMetrics = true;
  }
  if (st.tagDeny.count("origin")) {
    log::Printf("Disabling 'origin' query tag metrics");
    o.disableCallerMetrics = true;
  }

  // The patterns of the sample filters (the filters are built by the
  // sampling task from the same options).
  checkPattern(o.queryAuditPattern, "audit");
  checkPattern(o.queryWhitelistPattern, "whitelist");
  checkPattern(o.queryBlacklistPattern, "blacklist");

  // Processors.
  if (auto [n, err] = limitProcessors(o.numProcs); err) log::Warnln("num-procs:", err);
  return st;
}

}  // namespace qm::agent
