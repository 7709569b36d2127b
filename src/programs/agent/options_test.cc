/*
 * Checks the agent's option set at two levels. The in-process tests bind a private registry to a
 * private Options, then inspect the registered names, default texts and parsed fields. The death
 * tests call LoadOptions in a child process, because it ends the process for information options
 * and errors and fills process-wide settings. The parent judges those by exit status, by a pattern
 * on standard error, and by a file holding the child's standard output. The expected names and
 * defaults are written out here by hand, so adding, hiding or changing a checked option means
 * editing this list too.
 */
#include "agent/options.h"

#include <gtest/gtest.h>
#include <stdlib.h>

#include <fstream>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

namespace qm::agent {
namespace {

// The path depends on the name alone, so two tests using the same name would overwrite each
// other's file.
std::string tempPath(const std::string& name) { return testing::TempDir() + "agentopt-" + name; }

// A file that cannot be opened gives an empty string, the same result as an empty file.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Every option of the agent, the registry's own included.
const std::set<std::string> kAllOptions = {
    "config-file", "config-file-strict", "parameter-store-prefix", "version", "build-version", "help", "h",
    "help-json", "host-id", "log-level", "log-type", "log-dir", "log-max-size", "log-max-backups", "lock-dir",
    "pid-dir", "run-dir", "profiling", "num-procs", "robust-rate", "robust-timeout", "dry-run", "fetch-config",
    "license", "help-secret", "api-uri", "api-token", "proxy-uri", "override-os-certs", "skip-certs", "aggr-uri",
    "aggr-bin-proto", "metrics-agent-name", "binding", "binding-add-interfaces", "capture-device", "capture-mode",
    "capture-buflen", "capture-snaplen", "capture-timeout", "capture-subsampling", "subsample-scaling",
    "support-ipv6", "vlan-level", "vlan-id", "max-conn", "stream-length-limit", "max-buffer-mb", "dump-file", "pcap-helper",
    "digest-sort", "digest-strip", "digest-tags", "digest-pfx-collapse", "digest-metrics", "max-digest-length",
    "slow-query-time", "tag-delimiters", "query-obfuscation", "digest-hex-in-object-names", "digest-stopwords",
    "rtime-warn", "disable-sampling", "dyn-sample-text", "max-sample-length", "max-important-sample-length",
    "max-sample-slots", "sample-interval", "sample-min-family-time", "sample-rate-limit", "query-whitelist-pattern",
    "query-blacklist-pattern", "query-audit-pattern", "enable-audit-first-filter", "debug-queries",
    "max-query-slots", "digest-queue-size", "max-avg-digest-rate", "autolimit-digest-rate", "block-fanout",
    "query-log", "query-log-buffer-size", "enable-query-tags", "disable-tagging", "disable-db-metrics",
    "disable-user-metrics", "disable-caller-metrics", "max-tag-slots", "tag-denylist", "tag-blacklist",
    "tag-allowlist", "tag-with-conn-id-level", "sample-batch-size", "query-comment-pattern", "mysql-metrics-uri",
    "enable-cardinality-metrics", "max-cardinality-slots"};

// Each name here must also be in kAllOptions: HelpTexts subtracts the two sizes to get the number
// of options that --help-json lists.
const std::set<std::string> kHiddenOptions = {
    "digest-sort", "digest-strip", "robust-rate", "robust-timeout", "dump-file", "fetch-config", "profiling",
    "query-log", "query-log-buffer-size", "pid-dir", "mysql-metrics-uri", "sample-batch-size", "max-sample-length",
    "query-comment-pattern", "capture-mode", "capture-subsampling", "subsample-scaling", "tag-with-conn-id-level",
    "block-fanout", "override-os-certs", "skip-certs", "query-audit-pattern", "enable-audit-first-filter",
    "autolimit-digest-rate", "binding-add-interfaces", "metrics-agent-name", "license", "help-secret",
    "disable-tagging", "disable-db-metrics", "disable-user-metrics", "disable-caller-metrics", "digest-stopwords",
    "enable-cardinality-metrics", "max-cardinality-slots", "dry-run", "tag-blacklist", "h", "build-version"};

// A registry and its settings, separate from the process-wide pair, so a value parsed in one test
// does not reach another. The options are bound to the fields of this very o, so an Agent has to
// stay where it was constructed.
struct Agent {
  config::Config c;
  Options o;
  Agent() {
    // The empty environment keeps QM_* variables of the shell running the tests from changing the
    // values under test.
    c.SetEnviron({});
    RegisterOptions(c, o);
  }
};

// Compares whole sets, so both a missing option and an unexpected extra one fail. A set folds
// duplicates, so a name listed twice would not show up here.
TEST(OptionsTest, EveryOptionRegisteredWithItsScope) {
  Agent a;
  auto doc = nlohmann::json::parse(a.c.UsageJSONText(true, false));
  EXPECT_EQ(doc["name"], "qm-docdb-query");
  EXPECT_EQ(doc["version"], "1.9.124");
  EXPECT_EQ(doc["synopsis"],
            "Quillmarrow's DocDB query capture agent.\nSee --license for the terms governing your usage of this program.");
  std::set<std::string> names, hidden;
  for (const auto& opt : doc["options"]) {
    names.insert(opt["name"].get<std::string>());
    if (opt["scope"] == "hidden") hidden.insert(opt["name"].get<std::string>());
  }
  EXPECT_EQ(names, kAllOptions);
  EXPECT_EQ(hidden, kHiddenOptions);
  auto cur = a.c.CurrentConfig();
  // The token and the proxy URI (which may carry a password) are sensitive.
  for (const auto& [name, c] : cur) EXPECT_EQ(c.Sensitive, name == "api-token" || name == "proxy-uri") << name;
}

// Defaults are compared as text, the form shown to users: a duration of five seconds reads "5s",
// one hour reads "1h0m0s", and the double 1 reads "1" without decimals.
TEST(OptionsTest, DefaultAndUsageTexts) {
  Agent a;
  struct Want {
    const char* name;
    const char* def;
  };
  const Want wants[] = {
      {"config-file", "/etc/quillmarrow/qm-docdb-query.conf,/etc/quillmarrow/global.conf"},
      {"aggr-uri", "{RUNDIR}/quillmarrow/qm-aggregator/ipc.gob,127.0.0.1:8034"},
      {"robust-timeout", "5s"}, {"rtime-warn", "1h0m0s"}, {"slow-query-time", "1s"}, {"robust-rate", "1"},
      {"sample-interval", "360"}, {"max-tag-slots", "1000000"}, {"capture-buflen", "8388608"},
      {"tag-delimiters", "= "}, {"tag-denylist", "uuid"}, {"tag-blacklist", "uuid"}, {"digest-pfx-collapse", ""},
      {"support-ipv6", "auto"}, {"digest-sort", "aggressive"}, {"digest-tags", "both"}, {"log-level", "4"},
      {"fetch-config", "true"}, {"capture-mode", "sync"}, {"log-dir", "/var/log/quillmarrow/"},
      {"metrics-agent-name", "qm-docdb-metrics"}, {"api-token", ""}, {"max-digest-length", "2048"},
  };
  for (const auto& w : wants) {
    const config::Option* opt = a.c.Lookup(w.name);
    // Has to be an ASSERT: going on with a null option would crash on the next line instead of
    // naming the missing one.
    ASSERT_NE(opt, nullptr) << w.name;
    EXPECT_EQ(opt->DefValue, w.def) << w.name;
  }
  EXPECT_EQ(a.c.Lookup("log-level")->Usage, "Logging level (DISABLED, FATAL, ... SOURCE)");
  EXPECT_EQ(a.c.Lookup("query-obfuscation")->Usage, "Obfuscate SQL: 0=raw, 1=digest, 2=checksum");
}

// Both names are bound to tagDenylist, so a value set through one shows under the other. The given
// list replaces the default: the result is uuid and db, not the default uuid followed by both.
TEST(OptionsTest, DenylistHasTwoNamesForOneValue) {
  Agent a;
  ASSERT_FALSE(a.c.Parse(std::vector<std::string>{"--tag-blacklist=uuid,db"}));
  EXPECT_EQ(a.o.tagDenylist.values, (std::vector<std::string>{"uuid", "db"}));
  EXPECT_EQ(a.c.CurrentConfig()["tag-denylist"].Value, "uuid,db");
}

// Numbers from JSON must reach integer fields exactly. The host id 1234567890123 does not fit in
// 32 bits, and a value such as 16777216 must not pass through an exponent form that an integer
// parser would refuse. Durations and choices are given as JSON strings.
TEST(OptionsTest, ConfigFileSetsLargeIntegers) {
  const std::string f = tempPath("large.conf");
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before Parse reads it.
  std::ofstream(f) << R"({"capture-buflen": 16777216, "max-tag-slots": 2000000, "host-id": 1234567890123,
                         "sample-interval": 1000000, "slow-query-time": "250ms", "support-ipv6": "true"})";
  Agent a;
  ASSERT_FALSE(a.c.Parse(std::vector<std::string>{"-config-file", f}));
  EXPECT_EQ(a.o.captureBuflen, 16777216);
  EXPECT_EQ(a.o.maxTagSlots, 2000000);
  EXPECT_EQ(a.o.hostId, 1234567890123u);
  EXPECT_EQ(a.o.sampleInterval, 1e6);
  EXPECT_EQ(a.o.slowQueryTime, 250 * base::Millisecond);
  EXPECT_TRUE(a.o.supportIpv6.Is("true"));
}

// Length counts bytes, not characters: "é" is two bytes in UTF-8 and is kept as it is, while ":"
// is one byte and becomes ": ".
TEST(OptionsTest, TagDelimiters) {
  struct Case {
    const char* in;
    const char* stored;  // nullptr: rejected
  };
  const Case cases[] = {{"", ""}, {":", ": "}, {":;", ":;"}, {"ab", "ab"}, {"abcd", "abcd"}, {"é", "é"},
                        {"abc", nullptr}, {"abcde", nullptr}};
  for (const auto& c : cases) {
    // A new holder for each case, so that a rejected input can be seen to leave the default "= "
    // in place.
    TagDelimiters d;
    base::Error err = d.Set(c.in);
    if (c.stored) {
      ASSERT_FALSE(err) << c.in;
      EXPECT_EQ(d.String(), c.stored);
    } else {
      ASSERT_TRUE(err) << c.in;
      EXPECT_EQ(err.Text(), "invalid number of delimiters");
      EXPECT_EQ(d.String(), "= ");
    }
  }
}

// Runs LoadOptions in a child process, with its standard output in a file.
class LoadOptionsDeathTest : public testing::Test {
 protected:
  // The file is named after the running test, so tests do not share it, but successive runs within
  // one test do.
  void SetUp() override {
    out_ = tempPath(std::string("out-") + testing::UnitTest::GetInstance()->current_test_info()->name());
  }
  // Meant to be called only inside EXPECT_EXIT: it changes the environment, redirects standard
  // output and never returns. In the child none of this touches the parent.
  void run(std::vector<std::string> args, std::vector<std::pair<std::string, std::string>> env = {}) {
    std::vector<std::string> argv = {"qm-docdb-query"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> raw;
    // Pointers are taken only once argv is complete, since a later insertion could move the
    // strings and leave them dangling.
    for (auto& s : argv) raw.push_back(s.data());
    raw.push_back(nullptr);
    std::vector<std::string> drop;
    // Names are collected first and removed afterwards, because unsetenv alters the array being
    // walked. For "QM_MAX_CONN=77" the name kept is the 11 characters before the equals sign.
    for (char** e = environ; e && *e; ++e)
      if (strncmp(*e, "QM_", 3) == 0 || strncmp(*e, "AWS_", 4) == 0) drop.emplace_back(*e, strcspn(*e, "="));
    for (const auto& k : drop) unsetenv(k.c_str());
    // Set after the removal, otherwise the case's own QM_ and AWS_ variables would be dropped too.
    for (const auto& [k, v] : env) setenv(k.c_str(), v.c_str(), 1);
    // Mode "w" truncates, so the file holds only the latest run's output. Status 4 sets a failed
    // redirect apart from the statuses LoadOptions uses.
    if (!freopen(out_.c_str(), "w", stdout)) _exit(4);
    // The count leaves out the closing null pointer: for {"--version"} raw has three entries and
    // argc is 2.
    LoadOptions(int(raw.size()) - 1, raw.data());
    fprintf(stderr, "LoadOptions returned");
    // Status 3 means LoadOptions returned, which tells a normal start from its own exits with 0 or
    // 1.
    _exit(3);
  }
  std::string output() { return readAll(out_); }
  std::string out_;
};

TEST_F(LoadOptionsDeathTest, VersionFromCommandLine) {
  EXPECT_EXIT(run({"--version"}), testing::ExitedWithCode(0), "");
  EXPECT_EQ(output(), "qm-docdb-query version 1.9.124\n");
  EXPECT_EXIT(run({"-build-version"}), testing::ExitedWithCode(0), "");
  EXPECT_EQ(output(), "\n");
}

// Information options from the environment are ignored with a WARN: the
// start goes on (here LoadOptions returns).
TEST_F(LoadOptionsDeathTest, InformationOptionsFromTheEnvironmentAreIgnored) {
  // Status 3 is the expected result here: the child got past LoadOptions instead of printing and
  // ending with 0.
  for (const char* var : {"QM_VERSION", "QM_HELP", "QM_HELP_JSON", "QM_HELP_SECRET", "QM_LICENSE"}) {
    EXPECT_EXIT(run({}, {{var, "true"}}), testing::ExitedWithCode(3),
                "\\[WARN\\] .* from environ ignored: information options act only on the command line")
        << var;
    EXPECT_EQ(output(), "") << var;
  }
}

TEST_F(LoadOptionsDeathTest, HelpTexts) {
  const std::string head =
      "qm-docdb-query is Quillmarrow's DocDB query capture agent.\n"
      "See --license for the terms governing your usage of this program.\n\n";
  // The help shows current values rather than defaults, so 77 from the environment must appear,
  // while the token and proxy URI must be masked even though they are set.
  EXPECT_EXIT(run({"--help"}, {{"QM_API_TOKEN", "tok-123"}, {"QM_MAX_CONN", "77"}, {"QM_PROXY_URI", "socks5://u:pw-456@p:1"}}),
              testing::ExitedWithCode(0), "");
  std::string help = output();
  EXPECT_EQ(help.substr(0, head.size()), head);
  EXPECT_NE(help.find("  -api-token                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_NE(help.find("  -max-conn                    \"77\"\n"), std::string::npos);
  EXPECT_EQ(help.find("tok-123"), std::string::npos);
  EXPECT_NE(help.find("  -proxy-uri                   \"<sensitive>\"\n"), std::string::npos);
  EXPECT_EQ(help.find("pw-456"), std::string::npos);
  EXPECT_EQ(help.find("-tag-blacklist"), std::string::npos);

  EXPECT_EXIT(run({"--help-secret"}), testing::ExitedWithCode(0), "");
  help = output();
  EXPECT_EQ(help.substr(0, head.size()), head);
  EXPECT_NE(help.find("  -tag-blacklist=\"uuid\"        DEPRECATED\n"), std::string::npos);

  EXPECT_EXIT(run({"--help-json"}), testing::ExitedWithCode(0), "");
  auto doc = nlohmann::json::parse(output());
  EXPECT_EQ(doc["name"], "qm-docdb-query");
  // Without hidden options the JSON lists exactly the difference of the two sets.
  EXPECT_EQ(doc["options"].size(), kAllOptions.size() - kHiddenOptions.size());

  EXPECT_EXIT(run({"--license"}), testing::ExitedWithCode(0), "");
  EXPECT_EQ(output(), std::string(kLicenseText) + "\n");
}

// Each pattern needs to match only part of standard error. The two files fail at different stages:
// the first is cut off and is not JSON, the second is valid JSON whose value is not among the
// allowed choices.
TEST_F(LoadOptionsDeathTest, ConfigurationErrorsEndWithStatusOne) {
  const std::string badJSON = tempPath("bad.conf");
  std::ofstream(badJSON) << "{\"max-conn\": ";
  const std::string badValue = tempPath("badvalue.conf");
  std::ofstream(badValue) << R"({"support-ipv6": "sometimes"})";
  struct Case {
    std::vector<std::string> args;
    std::vector<std::pair<std::string, std::string>> env;
    std::string stderrRegex;
  };
  // The parameter store cases stay off the network: one points at a local port where the request
  // is expected to fail, the other closes off credential files and the metadata service. As run()
  // drops inherited AWS_ variables, credentials of the person running the tests cannot make the
  // last case pass the lookup.
  const Case cases[] = {
      {{"--bogus"}, {}, "\\[FATAL\\] .*flag provided but not defined: -bogus"},
      {{"--digest-sort", "fast"}, {}, "invalid value \"fast\" for flag -digest-sort: value not allowed"},
      {{"--max-conn"}, {}, "flag needs an argument: -max-conn"},
      {{"---x"}, {}, "bad flag syntax: ---x"},
      {{"--config-file", "/nonexistent/qm.conf"}, {}, "open /nonexistent/qm.conf: no such file or directory"},
      {{"--config-file", badJSON}, {}, "invalid JSON in configuration file"},
      {{"--config-file", badValue}, {}, "invalid value \"sometimes\" for flag -support-ipv6: value not allowed"},
      {{"--parameter-store-prefix=/qm"},
       {{"AWS_REGION", "us-east-1"}, {"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SECRET_ACCESS_KEY", "SECRETVALUE"},
        {"AWS_ENDPOINT_URL_SSM", "http://127.0.0.1:1"}},
       "ssm GetParametersByPath /qm/: "},
      {{"--parameter-store-prefix=/qm"},
       {{"AWS_REGION", "us-east-1"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent"},
        {"AWS_CONFIG_FILE", "/nonexistent"}, {"AWS_EC2_METADATA_DISABLED", "true"}},
       "failed to create ssm client: no AWS credentials found"},
  };
  for (const auto& c : cases) EXPECT_EXIT(run(c.args, c.env), testing::ExitedWithCode(1), c.stderrRegex) << c.args[0];
}

// Does not go through run(), since the settings have to be examined after LoadOptions returns, in
// the same process. It covers both argument forms, "--name=value" and "--name value", and a value
// from the environment; 100 differs from the default of 4000, so a match proves the variable was
// read.
void loadValidOptions() {
  setenv("QM_MAX_CONN", "100", 1);
  std::vector<std::string> argv = {"qm-docdb-query", "--host-id=7", "--tag-denylist", "uuid,db"};
  std::vector<char*> raw;
  for (auto& s : argv) raw.push_back(s.data());
  LoadOptions(int(raw.size()), raw.data());
  const Options& o = Opts();
  const bool ok = o.hostId == 7 && o.maxConn == 100 && o.tagDenylist.String() == "uuid,db" &&
                  config::Global().SourceOf("host-id") == "cmdline" &&
                  config::Global().SourceOf("max-conn") == "environ";
  fprintf(stderr, ok ? "settings ok" : "settings wrong");
  // Status 2 marks wrong settings, distinct from the 1 with which LoadOptions reports a
  // configuration error.
  _exit(ok ? 0 : 2);
}

TEST_F(LoadOptionsDeathTest, ValidOptionsReturn) {
  EXPECT_EXIT(loadValidOptions(), testing::ExitedWithCode(0), "settings ok");
}

}  // namespace
}  // namespace qm::agent
