// The agent's options: every tunable, its kind, default and usage text,
// registered in the process-wide registry and bound to the fields of Options.
//
// main() calls LoadOptions(argc, argv) first; afterwards the settings are read
// through agent::Opts() (written only during start-up, read without locking).
#pragma once

#include <cstdint>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "config/defaults.h"
#include "config/value.h"

namespace qm::agent {

inline constexpr const char* kProgramName = "qm-docdb-query";
inline constexpr const char* kProgramVersion = "1.9.124";
inline constexpr const char* kDefaultApiUri = "https://api.quillmarrow.com/api";
inline constexpr const char* kDefaultConfigFiles = "/etc/quillmarrow/qm-docdb-query.conf,/etc/quillmarrow/global.conf";

// The tag delimiters holder: "" stays empty, one character gets a blank
// appended, 2 or 4 bytes are kept, any other length is rejected with
// "invalid number of delimiters".
class TagDelimiters final : public config::Value {
 public:
  base::Error Set(std::string_view s) override;
  std::string String() const override { return value; }

  std::string value = "= ";
};

struct Options {
  // Process, logging and files.
  uint64_t hostId = 0;
  int64_t logLevel = 4;
  std::string logType = "file";
  std::string logDir = "/var/log/quillmarrow/";
  int64_t logMaxSize = 50;
  int64_t logMaxBackups = 5;
  std::string lockDir = "/var/lock/quillmarrow";
  std::string pidDir = "/var/run";
  std::string runDir = "/var/run/quillmarrow";
  std::string profiling;
  int64_t numProcs = 1;
  double robustRate = 1;
  base::Duration robustTimeout = 5 * base::Second;
  bool dryRun = false;
  bool fetchConfig = true;
  bool license = false;
  bool helpSecret = false;

  // API, aggregator and metrics agent.
  std::string apiUri = kDefaultApiUri;
  std::string apiToken;
  std::string proxyUri;
  bool overrideOsCerts = false;
  bool skipCerts = false;
  config::StringSlice aggrUri{"{RUNDIR}/quillmarrow/qm-aggregator/ipc.gob", "127.0.0.1:8034"};
  bool aggrBinProto = true;
  std::string metricsAgentName = "qm-docdb-metrics";

  // Capture.
  std::string binding;
  std::string bindingAddInterfaces;
  std::string captureDevice;
  std::string captureMode = "sync";
  int64_t captureBuflen = 8388608;
  int64_t captureSnaplen = 65552;
  int64_t captureTimeout = 0;
  uint64_t captureSubsampling = 0;
  bool subsampleScaling = true;
  config::StringChoose supportIpv6{{{"auto", 0}, {"false", 1}, {"true", 2}}, "auto"};
  int64_t vlanLevel = 0;
  int64_t vlanId = 0;
  int64_t maxConn = 4000;
  int64_t streamLengthLimit = 400;
  int64_t maxBufferMb = 256;
  std::string dumpFile;
  std::string pcapHelper;

  // Digesting and query text.
  config::StringChoose digestSort{{{"none", 0}, {"polite", 1}, {"aggressive", 2}, {"everything", 3}}, "aggressive"};
  config::StringChoose digestStrip{{{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive"};
  config::StringChoose digestTags{{{"both", 0}, {"no", 1}, {"name", 2}, {"value", 3}}, "both"};
  config::StringSlice digestPfxCollapse;
  bool digestMetrics = true;
  int64_t maxDigestLength = 2048;
  base::Duration slowQueryTime = base::Second;
  TagDelimiters tagDelimiters;
  int64_t queryObfuscation = 0;
  bool digestHexInObjectNames = true;
  config::StringSlice digestStopwords;
  base::Duration rtimeWarn = base::Hour;

  // Sampling, digests for the API and the query log.
  bool disableSampling = false;
  bool dynSampleText = false;
  int64_t maxSampleLength = config::DefaultMaxSampleLength;
  int64_t maxImportantSampleLength = config::DefaultMaxImportantSampleLength;
  int64_t maxSampleSlots = config::DefaultMaxSampleSlots;
  double sampleInterval = 360;
  double sampleMinFamilyTime = 1;
  int64_t sampleRateLimit = 120;
  std::string queryWhitelistPattern;
  std::string queryBlacklistPattern;
  std::string queryAuditPattern;
  bool enableAuditFirstFilter = false;
  std::string debugQueries;
  int64_t maxQuerySlots = config::DefaultMaxQuerySlots;
  int64_t digestQueueSize = config::DefaultDigestQueueSize;
  double maxAvgDigestRate = config::DefaultMaxAvgDigestRate;
  bool autolimitDigestRate = config::DefaultAutolimitDigestRate;
  bool blockFanout = false;
  std::string queryLog;
  int64_t queryLogBufferSize = 4096;

  // Query tags and metric families.
  bool enableQueryTags = true;
  bool disableTagging = false;
  bool disableDbMetrics = false;
  bool disableUserMetrics = false;
  bool disableCallerMetrics = false;
  int64_t maxTagSlots = config::DefaultMaxTagSlots;
  config::StringSlice tagDenylist{"uuid"};  // also set through "tag-blacklist"
  config::StringSlice tagAllowlist;
  uint64_t tagWithConnIdLevel = 0;

  // Kept for compatibility, without effect.
  int64_t sampleBatchSize = 0;
  std::string queryCommentPattern;
  std::string mysqlMetricsUri;
  bool enableCardinalityMetrics = false;
  int64_t maxCardinalitySlots = 0;
};

// The process-wide settings.
Options& Opts();

// Sets the registry's name, version, synopsis, file list and environment
// prefix, initialises it and registers every option of the agent bound to o.
void RegisterOptions(config::Config& c, Options& o);

// Registers every option in the process-wide registry and reads the command
// line, the environment (QM_*), the configuration files and the parameter
// store. Ends the process with status 0 after printing for --version,
// --build-version, --help, --help-json, --help-secret and --license, and with
// status 1 and a FATAL line carrying the error for any configuration error.
void LoadOptions(int argc, char** argv);

// The licence text printed by --license.
extern const char* const kLicenseText;

}  // namespace qm::agent
