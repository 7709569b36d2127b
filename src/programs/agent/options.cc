/*
 * Registers the agent's options with the config package, each bound by address to a field of one
 * process-wide Options object, and fills them at start-up. LoadOptions drives this: it passes the
 * global Config and Opts() to RegisterOptions, then calls Parse, which writes through the
 * registered addresses. Other code reads the results from Opts(), so LoadOptions has to run before
 * the fields mean anything. A parse error ends the process, and so do the two options that only
 * print something; a normal return means the agent should go on starting.
 */
#include "agent/options.h"

#include <cstdio>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::agent {

// Ends without a newline; LoadOptions writes that separately.
const char* const kLicenseText =
    "Copyright (c) Quillmarrow. All rights reserved.\n"
    "This program is licensed, not sold, under the terms of your Quillmarrow subscription agreement.\n"
    "You may run it only to monitor database servers covered by that agreement; copying,\n"
    "redistribution, reverse engineering and modification are not permitted except where the\n"
    "agreement or applicable law expressly allows them. The program is provided \"as is\",\n"
    "without warranty of any kind.";

// Decides by length in bytes alone and does not look at which characters they are. Whatever is
// accepted leaves value 0, 2 or 4 bytes long, so a reader never meets a single delimiter.
base::Error TagDelimiters::Set(std::string_view s) {
  switch (s.size()) {
    case 0:
      // An empty setting is legal and clears the delimiters, including ones set earlier.
      value.clear();
      return {};
    case 1:
      // One character is taken as the first delimiter and a space is added as the second: ":" is
      // stored as ": ".
      value = std::string(s) + " ";
      return {};
    case 2:
    case 4:
      value = s;
      return {};
    default:
      // Returned before value is touched, so after a refused text, such as one of 3 bytes, the
      // previous delimiters still stand.
      return base::Error("invalid number of delimiters");
  }
}

// Each call returns the same object, which keeps the field addresses given to the Config valid as
// long as the process runs. The language guarantees one construction even when threads make the
// first call together; later writes to the fields get no such protection and belong before the
// tasks start.
Options& Opts() {
  static auto* o = new Options;  // never destroyed: read by tasks until the process ends
  return *o;
}

namespace {

// Names are written without dashes and have to match the registrations below letter for letter, so
// renaming a hidden option means changing it in both places. Hiding is separate from registering:
// digest-sort is listed here and is still bound to its field like a visible option.
const std::vector<std::string> kHidden = {
    "digest-sort", "digest-strip", "robust-rate", "robust-timeout", "dump-file", "fetch-config", "profiling",
    "query-log", "query-log-buffer-size", "pid-dir", "mysql-metrics-uri", "sample-batch-size", "max-sample-length",
    "query-comment-pattern", "samples-per-interval", "sample-distribution-factor", "capture-mode",
    "capture-subsampling", "subsample-scaling", "tag-with-conn-id-level", "block-fanout", "override-os-certs",
    "skip-certs", "query-audit-pattern", "enable-audit-first-filter", "autolimit-digest-rate",
    "binding-add-interfaces", "metrics-agent-name", "license", "help-secret", "disable-tagging",
    "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
    "enable-cardinality-metrics", "max-cardinality-slots", "dry-run", "tag-blacklist"};

}  // namespace

// Only describes the options; no value is read until Parse. The Config is given addresses inside
// o, so o has to outlive its use of them.
void RegisterOptions(config::Config& c, Options& o) {
  c.Name = kProgramName;
  c.Version = {kProgramVersion};
  c.Synopsis =
      "Quillmarrow's DocDB query capture agent.\nSee --license for the terms governing your usage of this program.";
  c.ConfigFile = kDefaultConfigFiles;
  c.EnvPrefix = "QM";
  // Comes after the name, version, files and environment prefix are filled in, so that Init sees
  // them, and before the first option is added.
  c.Init();
  c.AddHidden(kHidden);

  // Process, logging and files.
  c.Add(&o.hostId, "host-id", "Perform work related to this host ID");
  // The level names come from the log package, so the help follows it if they change. The text
  // shows levels 0, 1 and 7, while SetupLogging accepts anything and clamps it to the range -1 to
  // 100.
  c.Add(&o.logLevel, "log-level",
        base::Sprintf("Logging level (%s, %s, ... %s)", log::LevelString(0), log::LevelString(1), log::LevelString(7)));
  // Any text parses here. SetupLogging compares it with the three lower-case words and ends the
  // process on anything else.
  c.Add(&o.logType, "log-type", "Output type for logging (file|syslog|stderr)");
  c.Add(&o.logDir, "log-dir", "Directory where this program will write its log (for --log-type=file)");
  c.Add(&o.logMaxSize, "log-max-size", "Max. size (in MB) for the log; zero to disable rotation");
  c.Add(&o.logMaxBackups, "log-max-backups", "Max. number of logs to keep (0=infinite)");
  c.Add(&o.lockDir, "lock-dir", "Directory where this program will write its lock file");
  c.Add(&o.pidDir, "pid-dir", "Directory where this program will write its PID file");
  c.Add(&o.runDir, "run-dir", "Base run directory for Quillmarrow's agents (also holds the live window qm-top reads)");
  c.Add(&o.profiling, "profiling", "Profile this program, given as type/interval (for example cpu/30s)");
  c.Add(&o.numProcs, "num-procs", "Maximum number of processors this program may use at the same time");
  c.Add(&o.robustRate, "robust-rate", "Maximum permitted panics per second");
  c.Add(&o.robustTimeout, "robust-timeout", "Maximum permitted time for exceeding --robust-rate");
  c.Add(&o.dryRun, "dry-run", "If enabled, writes to the API are muted");
  c.Add(&o.fetchConfig, "fetch-config", "Fetch configuration from, and report it to, the API");
  c.Add(&o.license, "license", "Print the usage terms of this program");
  c.Add(&o.helpSecret, "help-secret", "Print all configuration options");
  // These two are actions, not settings: taken from a configuration file, either would make every
  // start print its text and exit.
  c.MarkCommandLineOnly({"help-secret", "license"});

  // API, aggregator and metrics agent.
  c.Add(&o.apiUri, "api-uri", "The URI of the Quillmarrow API");
  c.Add(&o.apiToken, "api-token", "The token to use for API communications");
  // The mark goes by option name and is separate from Add, so a new option that carries a
  // credential needs its own call.
  c.MarkSensitive("api-token");
  c.Add(&o.proxyUri, "proxy-uri", "The URI for a http, https or socks5 proxy");
  c.MarkSensitive("proxy-uri");  // may carry user:password@
  c.Add(&o.overrideOsCerts, "override-os-certs", "Use embedded CA certificates instead of the ones supplied by the OS");
  c.Add(&o.skipCerts, "skip-certs",
        "Make TLS accept any certificate presented by the server and any host name in that certificate");
  // Var is for fields whose type parses its own text, the way TagDelimiters does in Set and can
  // refuse it; Add is for plain values.
  c.Var(&o.aggrUri, "aggr-uri", "The URI of the Quillmarrow qm-aggregator agent");
  c.Add(&o.aggrBinProto, "aggr-bin-proto", "Use the binary protocol when sending to qm-aggregator");
  c.Add(&o.metricsAgentName, "metrics-agent-name", "Metrics agent name, used for IPC (->querysamples, <-conndata)");

  // Capture.
  c.Add(&o.binding, "binding", "This is a list of comma separated bind strings as seen in /proc/net/tcp");
  c.Add(&o.bindingAddInterfaces, "binding-add-interfaces",
        "Comma separated additional bind strings formatted as interfaceRegex:port");
  c.Add(&o.captureDevice, "capture-device", "device to listen on; 'any' will listen on all in Linux");
  c.Add(&o.captureMode, "capture-mode", "Mode to use in TCP sniffer: AUTO, ASYNC or SYNC");
  c.Add(&o.captureBuflen, "capture-buflen", "Buffer size, in bytes, for the packet sniffer");
  c.Add(&o.captureSnaplen, "capture-snaplen", "Maximum snapshot length to capture");
  c.Add(&o.captureTimeout, "capture-timeout", "Maximum time to wait before emptying capture buffer");
  // The value is an exponent, not a count: 3 captures one connection in 8.
  c.Add(&o.captureSubsampling, "capture-subsampling",
        "Capture one connection in 2**n. Default 2**0 = 1, so all connections");
  // With this on, samplingFrom sets the sampling scale to two to the power of capture-subsampling,
  // so 3 gives 8; with it off the scale is 1. From 64 up the scale is 0, because shifting a 64-bit
  // value that far is undefined.
  c.Add(&o.subsampleScaling, "subsample-scaling", "Adjust stats to subsampling frequency");
  // Has more than two states: settingsFrom records whether the text is "auto" apart from the yes
  // or no that start-up settled on.
  c.Var(&o.supportIpv6, "support-ipv6", "Enable support for capturing IPv6 packets");
  c.Add(&o.vlanLevel, "vlan-level", "Support this many VLAN tags in a packet");
  c.Add(&o.vlanId, "vlan-id", "The first VLAN header should match this id");
  c.Add(&o.maxConn, "max-conn", "Track at most this many connections");
  // The run settings and the decoder take this limit from the Startup result, not from this field,
  // so a change to the field after start-up does not reach them.
  c.Add(&o.streamLengthLimit, "stream-length-limit",
        "Max. number of packets to track per stream per connection. (To cap memory/gc)");
  c.Add(&o.maxBufferMb, "max-buffer-mb",
        "Max. MiB of message data buffered by all connections together; past it the largest partial message is "
        "given up (0 = no limit)");
  c.Add(&o.dumpFile, "dump-file", "Read from this tcpdump file");
  c.Add(&o.pcapHelper, "pcap-helper", "Fully qualified filename of the pcap helper binary for unprivileged operation");

  // Digesting and query text.
  c.Var(&o.digestSort, "digest-sort",
        "What to sort; polite sorts highly variable fields of insert/update, and aggresive all field of "
        "find/insert/update");
  // Like digest-sort and digest-tags, this reaches the decoder as text through String().
  // ApplyDecoderSettings may still refuse the combination, which ends the process although parsing
  // succeeded.
  c.Var(&o.digestStrip, "digest-strip",
        "What to digest down to '?'; polite strips 2nd level of highly variable fields of insert/update, and "
        "aggressive all levels");
  c.Var(&o.digestTags, "digest-tags", "Whether to digest tag components");
  c.Var(&o.digestPfxCollapse, "digest-pfx-collapse",
        "List of comma separated prefixes that trigger aggresive digesting of the rest of the identifier");
  c.Add(&o.digestMetrics, "digest-metrics",
        "Digest numbers in database/schema/keyspace/table/collection/column/index names");
  // As with stream-length-limit, the decoder is given the limit held in Startup rather than this
  // raw number.
  c.Add(&o.maxDigestLength, "max-digest-length", "Max length of query text to be digested (-1=infinite)");
  // Only a starting value: mainFlow hands it to SwapSlowQueryThreshold before the capture begins.
  c.Add(&o.slowQueryTime, "slow-query-time",
        "If response time is higher than slow-query-time, flag query as Slow. Note that this value will be "
        "updated to the slowOpThresholdMs once a connection is established");
  c.Var(&o.tagDelimiters, "tag-delimiters",
        "A 2-character string representing the delimiters between name-value pairs and tags, respectively");
  c.Add(&o.queryObfuscation, "query-obfuscation", base::Sprintf("Obfuscate SQL: %d=raw, %d=digest, %d=checksum", 0, 1, 2));
  c.Add(&o.digestHexInObjectNames, "digest-hex-in-object-names",
        "Digest hex values in object names (disabling only supported in SQL dbs)");
  c.Var(&o.digestStopwords, "digest-stopwords", "List of comma separated words that trigger digest truncation");
  c.Add(&o.rtimeWarn, "rtime-warn", "If response time is higher than rtime-warn, log extra debug");

  // Sampling, digests for the API and the query log.
  c.Add(&o.disableSampling, "disable-sampling", "Do not take full-text samples of queries");
  c.Add(&o.dynSampleText, "dyn-sample-text",
        "Allow dynamically enabling full query sampling when instructed by supervisor");
  // samplingFrom normalizes this length together with max-important-sample-length, working on its
  // own settings, so both fields here keep what the user gave.
  c.Add(&o.maxSampleLength, "max-sample-length", "Max length [truncation] for queries to be sampled");
  c.Add(&o.maxImportantSampleLength, "max-important-sample-length",
        "Max length [truncation] for important queries to be sampled");
  // Used by the sample filters and by the metrics engine. mainFlow also checks it together with
  // max-avg-digest-rate and ends the process if tagrate cannot work with the pair.
  c.Add(&o.maxSampleSlots, "max-sample-slots", "Max number of families to simultaneously keep sample data for");
  c.Add(&o.sampleInterval, "sample-interval", "Number of seconds between mandatory sampling (per family)");
  c.Add(&o.sampleMinFamilyTime, "sample-min-family-time",
        "Minimum total family time in seconds to consider for sampling");
  c.Add(&o.sampleRateLimit, "sample-rate-limit", "Minimum seconds between samples");
  // Stored as plain text here. The filters are built later, in samplingFrom, and an error from
  // BuildSampleFilters ends the process, so a bad setting shows up after parsing, not during it.
  c.Add(&o.queryWhitelistPattern, "query-whitelist-pattern",
        "Regular expression describing the queries that should be sampled. If not specified defaults to all "
        "queries. Operates independently of query-blacklist-pattern.");
  c.Add(&o.queryBlacklistPattern, "query-blacklist-pattern",
        "Regular expression describing the queries that should not be sampled. If not specified defaults to no "
        "queries. Operates independently of query-whitelist-pattern.");
  c.Add(&o.queryAuditPattern, "query-audit-pattern",
        "Regular expression describing the queries that should be audited. Queries that match this pattern will "
        "be sampled at the first occurrence.");
  c.Add(&o.enableAuditFirstFilter, "enable-audit-first-filter", "Enable the audit-first query sample filter");
  c.Add(&o.debugQueries, "debug-queries", "csv list of query ids to debug");
  c.Add(&o.maxQuerySlots, "max-query-slots", "Max number of query digests to remember");
  c.Add(&o.digestQueueSize, "digest-queue-size",
        "The number of query digests to queue for sending to the api at a time. If more queries than this are "
        "seen in a second they will be discarded, and we will try to send the digest the next time we see the "
        "query.");
  c.Add(&o.maxAvgDigestRate, "max-avg-digest-rate", "Maximum number of digests to send on average");
  c.Add(&o.autolimitDigestRate, "autolimit-digest-rate", "Automatically set digest levels to limit digest rate");
  c.Add(&o.blockFanout, "block-fanout",
        "If set, don't let the fanout task drop query events when the downstream channel is full.");
  c.Add(&o.queryLog, "query-log",
        "CSV file to log queries as they are first seen. Logging is disabled if this parameter is empty.");
  c.Add(&o.queryLogBufferSize, "query-log-buffer-size", "Buffer size, in bytes, for the query log.");

  // Query tags and metric families.
  c.Add(&o.enableQueryTags, "enable-query-tags", "Enable collecting and sending query tags to the API");
  // Independent of enable-query-tags: settingsFrom passes this one to a process-wide switch,
  // SetTaggingDisabled, instead of storing it in the run settings.
  c.Add(&o.disableTagging, "disable-tagging", "Disable query comment tagging feature");
  c.Add(&o.disableDbMetrics, "disable-db-metrics", "Disable per-DB metrics for queries");
  c.Add(&o.disableUserMetrics, "disable-user-metrics", "Disable per-user metrics for queries");
  c.Add(&o.disableCallerMetrics, "disable-caller-metrics", "Disable per-host metrics for queries");
  // mainFlow checks this capacity only when enable-query-tags is on; with tags off, an unusable
  // number does not stop the start.
  c.Add(&o.maxTagSlots, "max-tag-slots", "Max number of query tags to remember in order to avoid sending duplicates");
  c.Var(&o.tagDenylist, "tag-denylist", "List of comma separated tags to be ignored");
  // The older name writes to the same field as tag-denylist, so configurations that use it keep
  // working. It is also in the hidden list.
  c.Var(&o.tagDenylist, "tag-blacklist", "DEPRECATED");
  c.Var(&o.tagAllowlist, "tag-allowlist", "List of comma separated tags to be allowed");
  c.Add(&o.tagWithConnIdLevel, "tag-with-conn-id-level", "Tag each query with its connection id");

  // Kept for compatibility, without effect.
  c.Add(&o.sampleBatchSize, "sample-batch-size", "DEPRECATED");
  // The registration is what makes the name known to Parse; without it, an old configuration that
  // still sets the option would be naming an unknown one.
  c.Add(&o.queryCommentPattern, "query-comment-pattern", "DEPRECATED");
  c.Add(&o.mysqlMetricsUri, "mysql-metrics-uri", "The URI of the Quillmarrow qm-mysql-metrics agent (DEPRECATED)");
  c.Add(&o.enableCardinalityMetrics, "enable-cardinality-metrics", "DEPRECATED");
  c.Add(&o.maxCardinalitySlots, "max-cardinality-slots", "DEPRECATED");
}

void LoadOptions(int argc, char** argv) {
  config::Config& c = config::Global();
  Options& o = Opts();
  RegisterOptions(c, o);
  // The fields of o hold the configured values only from here on, which is why the two
  // print-and-exit options are tested below and not earlier.
  if (base::Error err = c.Parse(argc, argv)) log::Fatalln(err);
  // Tested before license, so when both are given only the option list is printed.
  if (o.helpSecret) {
    c.Usage(true);
    base::Exit(0);
  }
  if (o.license) {
    std::fputs(kLicenseText, stdout);
    // Unlike puts, fputs adds no newline of its own.
    std::fputs("\n", stdout);
    // When stdout is a pipe or a file the text may still sit in the buffer; flushing here means it
    // does not depend on how base::Exit ends the process.
    std::fflush(stdout);
    base::Exit(0);
  }
}

}  // namespace qm::agent
