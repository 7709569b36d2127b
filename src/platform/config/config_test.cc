/*
 * Checks how the option registry fills its bound variables from the command line, a substituted
 * environment, JSON files and later settings, and which source it records for each. Program builds
 * a registry whose environment and file list the test supplies, so the variables of the machine
 * running the tests do not reach it. A test writes its files into one shared temporary directory,
 * calls Parse, then compares the variables with what CurrentConfig and SourceOf report. Small does
 * the same for the usage text without parsing. Where an option is expected to print and end the
 * process, Parse runs in a child process and the parent reads the output back from a file.
 */
#include "config/config.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qm::config {
namespace {

// The static initialiser runs once per process, so callers share one directory and a file name
// used twice means the same file. mkdtemp replaces the XXXXXX in place, which is why it is given
// the string's own writable buffer. If it fails, files go to /tmp.
std::string tempDir() {
  static std::string dir = [] {
    std::string t = testing::TempDir() + "cfgtestXXXXXX";
    char* d = mkdtemp(t.data());
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

// The stream is a temporary, destroyed at the end of its statement, so the content is flushed and
// closed before the path is returned. An existing file of that name is truncated, which lets loops
// reuse one name for successive cases.
std::string writeFile(const std::string& name, const std::string& content) {
  std::string path = tempDir() + "/" + name;
  std::ofstream(path) << content;
  return path;
}

// Gives an empty string for an empty file and equally for one that cannot be opened, so an
// expected empty result does not prove that the file exists.
std::string readAll(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// A small program with one option of every kind.
struct Program {
  // Add keeps the addresses of the fields below. Config cannot be copied, so neither can Program,
  // and those addresses stay valid for the object's life.
  Config c;
  int64_t maxConn = 4000;
  int64_t buflen = 8388608;
  std::string name = "alpha";
  std::string secret;
  double rate = 1;
  base::Duration wait = 5 * base::Second;
  bool on = false;
  uint64_t hostId = 0;
  // Bound below under two names, list and list-old. Both options have this holder as their target
  // and therefore share one value.
  StringSlice list{"uuid"};
  // Each allowed text is paired with the number Int() returns while it is chosen: polite gives 1.
  // A text outside the three is rejected with "value not allowed".
  StringChoose mode{{{"none", 0}, {"polite", 1}, {"aggressive", 2}}, "aggressive"};

  // The name, prefix, file list and environment are in place before Init, which registers the
  // built-in options. An option's default text is taken at registration, so a file list assigned
  // later would not show up as the default of config-file.
  explicit Program(std::vector<std::string> env = {}, std::string configFile = "") {
    c.Name = "prog";
    c.Version = {"1.2.3"};
    c.Synopsis = "Does things.";
    c.EnvPrefix = "QM";
    // With no file given, the list names two paths that do not exist. A default list may do that
    // without an error, so such a Program takes nothing from files.
    c.ConfigFile = configFile.empty() ? tempDir() + "/absent-a.conf," + tempDir() + "/absent-b.conf" : configFile;
    c.SetEnviron(std::move(env));
    c.Init();
    c.Add(&maxConn, "max-conn", "Track at most this many connections");
    c.Add(&buflen, "capture-buflen", "Buffer size");
    c.Add(&name, "name", "A <name> & more");
    c.Add(&secret, "secret", "The token");
    // Must follow the Add of the same name, because only a registered option can be marked.
    c.MarkSensitive("secret");
    c.Add(&rate, "rate", "Rate");
    c.Add(&wait, "wait", "Wait");
    c.Add(&on, "on", "Switch");
    c.Add(&hostId, "host-id", "Host");
    c.Var(&list, "list", "List");
    c.Var(&list, "list-old", "DEPRECATED");
    c.Var(&mode, "mode", "Mode");
    c.AddHidden({"list-old", "wait"});
  }
};

TEST(ConfigTest, DefaultsOnlyWhenNoSourceGivesAnything) {
  Program p;
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  EXPECT_EQ(p.maxConn, 4000);
  EXPECT_EQ(p.list.String(), "uuid");
  // An empty source means that nothing set the option; the built-in options are in this map too.
  for (const auto& [name, cur] : p.c.CurrentConfig()) EXPECT_EQ(cur.Source, "") << name;
}

TEST(ConfigTest, PrecedenceAndRecordedSources) {
  const std::string f1 = writeFile("prec1.conf", R"({"max-conn": 1, "name": "file1", "rate": 2.5, "on": true})");
  const std::string f2 = writeFile("prec2.conf", R"({"max-conn": 2, "name": "file2", "rate": 9, "wait": "1h", "mode": "none"})");
  // QM_RATE=oops is no number and is skipped without failing Parse. OTHER_X lacks the prefix, and
  // QM_NO_SUCH becomes no-such, which is not registered. For max-conn four sources compete: 50 on
  // the command line, 100 in the environment, 1 and 2 in the files.
  Program p({"QM_MAX_CONN=100", "QM_NAME=env", "QM_RATE=oops", "OTHER_X=1", "QM_NO_SUCH=1"}, f1 + "," + f2);
  // Passing a list instead of argc and argv records the source as "args". One dash and two are
  // equivalent, as are "-name value" and "-name=value".
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-max-conn", "50", "--mode=polite"}));

  struct Want {
    const char* opt;
    std::string value;
    const char* source;
  };
  const Want wants[] = {
      {"max-conn", "50", "args"},     // command line over environment
      {"mode", "polite", "args"},     // command line over a file
      {"name", "env", "environ"},     // environment over files
      {"rate", "2.5", "cfgfile"},     // a rejected environment value leaves it to the files
      {"on", "true", "cfgfile"},      // first file
      {"wait", "1h0m0s", "cfgfile"},  // second file fills what the first left
      {"host-id", "0", ""},           // default
  };
  // Held as a non-const copy because operator[] is used on it; a name missing from the map would
  // yield an empty entry and fail the value comparison.
  auto cur = p.c.CurrentConfig();
  for (const auto& w : wants) {
    EXPECT_EQ(cur[w.opt].Value, w.value) << w.opt;
    EXPECT_EQ(cur[w.opt].Source, w.source) << w.opt;
  }
  EXPECT_EQ(p.maxConn, 50);
  EXPECT_EQ(p.mode.Int(), 1);
}

TEST(ConfigTest, ProcessCommandLineIsRecordedAsCmdline) {
  Program p({"QM_MAX_CONN=100"});
  std::vector<std::string> argv = {"prog", "--max-conn=7", "-name", ""};
  std::vector<char*> raw;
  // These pointers refer to the buffers inside argv, so argv must neither grow nor go away before
  // Parse returns. The leading "prog" is the program name, not an argument.
  for (auto& a : argv) raw.push_back(a.data());
  ASSERT_FALSE(p.c.Parse(int(raw.size()), raw.data()));
  EXPECT_EQ(p.maxConn, 7);
  EXPECT_EQ(p.c.SourceOf("max-conn"), "cmdline");
  // The empty argument does replace the default "alpha", as the check on the variable shows, yet
  // no source is recorded for it.
  EXPECT_EQ(p.c.SourceOf("name"), "") << "an empty value records no source";
  EXPECT_EQ(p.name, "");
}

TEST(ConfigTest, EnvironmentOnlyWhenNoCommandLine) {
  Program p({"QM_MAX_CONN=100"});
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  EXPECT_EQ(p.maxConn, 100);
  EXPECT_EQ(p.c.SourceOf("max-conn"), "environ");
}

TEST(ConfigTest, CommandLineErrors) {
  struct Case {
    std::vector<std::string> args;
    const char* err;
  };
  // The messages show one dash even when the argument had two. The number of twenty nines exceeds
  // the int64 maximum of 9223372036854775807, so it is out of range and not a parse error. A
  // duration needs a unit, hence "5" fails, and a lone comma leaves a list with no entries.
  const Case cases[] = {
      {{"-bogus"}, "flag provided but not defined: -bogus"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-max-conn=x"}, "invalid value \"x\" for flag -max-conn: parse error"},
      {{"-max-conn", "99999999999999999999"},
       "invalid value \"99999999999999999999\" for flag -max-conn: value out of range"},
      {{"-max-conn"}, "flag needs an argument: -max-conn"},
      {{"-on=maybe"}, "invalid value \"maybe\" for flag -on: parse error"},
      {{"-mode", "fast"}, "invalid value \"fast\" for flag -mode: value not allowed"},
      {{"-list", ","}, "invalid value \",\" for flag -list: empty list"},
      {{"-wait=5"}, "invalid value \"5\" for flag -wait: parse error"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"-=x"}, "bad flag syntax: -=x"},
      {{"--=x"}, "bad flag syntax: --=x"},
  };
  for (const auto& c : cases) {
    // A new registry for each case, so that nothing set before one error can influence the next.
    Program p;
    base::Error err = p.c.Parse(c.args);
    ASSERT_TRUE(err) << c.args[0];
    EXPECT_EQ(err.Text(), c.err);
  }
}

TEST(ConfigTest, CommandLineSyntax) {
  {
    Program p;  // a boolean never takes the next argument; parsing stops at it
    // "false" is the first argument that is not an option, so "-max-conn 5" after it is never
    // looked at and the default 4000 stays.
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-on", "false", "-max-conn", "5"}));
    EXPECT_TRUE(p.on);
    EXPECT_EQ(p.maxConn, 4000);
  }
  {
    Program p;  // repeating keeps the last value; "--" ends the options
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-max-conn=1", "--max-conn", "2", "--", "-bogus"}));
    EXPECT_EQ(p.maxConn, 2);
  }
  {
    Program p;  // a lone dash ends the options
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-on=false", "-", "-bogus"}));
    EXPECT_FALSE(p.on);
  }
  {
    Program p;  // a value may start with a dash or contain "="
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-name", "-x=y", "-max-conn", "-3"}));
    EXPECT_EQ(p.name, "-x=y");
    EXPECT_EQ(p.maxConn, -3);
  }
}

TEST(ConfigTest, NormalizeEnvironment) {
  Config c;
  c.EnvPrefix = "QM";
  // Normalize needs only EnvPrefix, so Init is not called. The split is at the first "=", which
  // keeps "5=x" whole. QM_EMPTY= is kept with an empty value, while QM_NOEQUALS is dropped. The
  // prefix must match in case and be followed by an underscore, which rules out qm_lower and
  // QMX_A; the rest of the key may be in mixed case.
  auto got = c.Normalize({"QM_MAX_CONN=100", "QM_LOG_LEVEL=5=x", "QM_EMPTY=", "QM_NOEQUALS", "qm_lower=1",
                          "QMX_A=1", "XQM_A=1", "QM_Tag_Denylist=a,b", "PATH=/bin"});
  std::map<std::string, std::string> want = {
      {"max-conn", "100"}, {"log-level", "5=x"}, {"empty", ""}, {"tag-denylist", "a,b"}};
  EXPECT_EQ(got, want);
}

TEST(ConfigTest, EnvironmentPrefixWithEqualsIsRejected) {
  Program p;
  // Assigned after Init on purpose: the prefix is checked when Parse runs, and the error is
  // returned to the caller.
  p.c.EnvPrefix = "Q=M";
  base::Error err = p.c.Parse(std::vector<std::string>{});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid character in environment prefix: '='");
}

TEST(ConfigTest, ConfigFileValues) {
  const std::string f = writeFile("values.conf", R"({
    "max-conn": 100, "not-an-option": [1, 2], "capture-buflen": 8388608,
    "rate": 1000000, "name": ["a", "b"], "host-id": 18446744073709551615, "on": "t"})");
  Program p({}, f);
  // The unknown name is skipped although its value is an array. An array given to a string option
  // arrives as its text, "[a b]", and the string "t" is accepted for a boolean.
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  EXPECT_EQ(p.maxConn, 100);
  EXPECT_EQ(p.buflen, 8388608) << "integers of a million and more reach integer options intact";
  EXPECT_EQ(p.rate, 1e6);
  EXPECT_EQ(p.c.CurrentConfig()["rate"].Value, "1e+06");
  EXPECT_EQ(p.name, "[a b]");
  // This is 2^64 - 1, too large for int64 and not exactly representable as a double, so it
  // survives only if the reader keeps unsigned integers as such.
  EXPECT_EQ(p.hostId, UINT64_MAX);
  EXPECT_TRUE(p.on);
  // The file repeats the variable's default, 8388608, so the recorded source is what shows that
  // the value came from the file.
  EXPECT_EQ(p.c.SourceOf("capture-buflen"), "cfgfile");
}

TEST(ConfigTest, ConfigFileComments) {
  const std::string f = writeFile("commented.conf", R"(// heading
{
  /* the connection limit */ "max-conn": 7 // trailing
  // "host-id": 42,
})");
  Program p({}, f);
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  EXPECT_EQ(p.maxConn, 7);
  EXPECT_FALSE(p.c.IsSet("host-id")) << "a commented-out line sets nothing";

  // The example configuration the package installs parses and sets nothing.
  const char* src = std::getenv("QM_SOURCE_DIR");
  // GTEST_SKIP returns from the test at this point; the checks above have already run by then.
  if (src == nullptr) GTEST_SKIP() << "QM_SOURCE_DIR not set";
  Program q({}, std::string(src) + "/packaging/qm-docdb-query.conf");
  ASSERT_FALSE(q.c.Parse(std::vector<std::string>{}));
  EXPECT_FALSE(q.c.IsSet("host-id"));
  EXPECT_FALSE(q.c.IsSet("binding"));
}

TEST(ConfigTest, ConfigFileErrors) {
  struct Case {
    const char* content;
    const char* want;  // substring of the error
  };
  // An empty file is an error, not an empty object, and so is a second value after the first. 1e6
  // is refused for an integer option although it is a whole number: the exponent form is read as
  // floating point and reaches the option as the text "1e+06".
  const Case cases[] = {
      {"{\"max-conn\": ", "invalid JSON in configuration file"},
      {"", "invalid JSON in configuration file"},
      {"{} {}", "invalid JSON in configuration file"},
      {"[1, 2]", "not a JSON object"},
      {R"({"max-conn": "lots"})", "invalid value \"lots\" for flag -max-conn: parse error"},
      {R"({"max-conn": 1.5})", "invalid value \"1.5\" for flag -max-conn: parse error"},
      {R"({"max-conn": 1e6})", "invalid value \"1e+06\" for flag -max-conn: parse error"},
      {R"({"mode": "fast"})", "value not allowed"},
      {R"({"list": ","})", "empty list"},
  };
  for (const auto& c : cases) {
    // Overwrites the same file for each case; this works because Parse has finished reading it
    // before the next round.
    const std::string f = writeFile("bad.conf", c.content);
    Program p({}, f);
    base::Error err = p.c.Parse(std::vector<std::string>{});
    ASSERT_TRUE(err) << c.content;
    EXPECT_NE(err.Text().find(c.want), std::string::npos) << err.Text();
    EXPECT_NE(err.Text().find(f), std::string::npos) << "the error names the file: " << err.Text();
  }
  // Deep nesting is refused without exhausting the stack.
  std::string deep = "{\"name\": " + std::string(100000, '[') + std::string(100000, ']') + "}";
  // The brackets are balanced, so the text is well-formed JSON and its depth of 100000 is the only
  // ground for refusing it.
  Program p({}, writeFile("deep.conf", deep));
  base::Error err = p.c.Parse(std::vector<std::string>{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("nested too deeply"), std::string::npos) << err.Text();
}

TEST(ConfigTest, StrictAndNonStrictConfigFile) {
  const std::string missing = tempDir() + "/missing.conf";
  {
    Program p;
    // Naming the list on the command line makes a missing file an error, whereas the same absence
    // in a default list is tolerated. ConfigFileStrict is true unless changed.
    base::Error err = p.c.Parse(std::vector<std::string>{"-config-file", missing});
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), "open " + missing + ": no such file or directory");
  }
  {
    Program p({"QM_CONFIG_FILE=" + missing});
    base::Error err = p.c.Parse(std::vector<std::string>{});
    ASSERT_TRUE(err) << "a file list from the environment is strict too";
  }
  {
    Program p;
    // The strict switch comes after the file list and still counts, because files are read only
    // once the whole command line has been parsed.
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-config-file", missing, "-config-file-strict=false"}));
    EXPECT_EQ(p.maxConn, 4000);
  }
  {
    Program p({}, missing);  // a default list may name missing files
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  }
  {
    // Run as an unprivileged user so that the file really cannot be opened.
    const std::string locked = writeFile("locked.conf", R"({"max-conn": 1})");
    chmod(locked.c_str(), 0);
    // Runs in the child process that EXPECT_EXIT creates, so giving up root there does not affect
    // later tests. Root would ignore the file's mode bits, hence the switch of user. Exit code 5
    // means that switch failed, 1 that Parse returned an error, 0 that it did not; the error text
    // goes to stderr, where EXPECT_EXIT matches it.
    auto parseLocked = [&locked] {
      if (geteuid() == 0 && setresuid(65534, 65534, 65534) != 0) _exit(5);
      Program p;
      base::Error err = p.c.Parse(std::vector<std::string>{"-config-file", locked});
      fprintf(stderr, "%s", err ? err.Text().c_str() : "no error");
      _exit(err ? 1 : 0);
    };
    EXPECT_EXIT(parseLocked(), testing::ExitedWithCode(1), "^open .*/locked.conf: permission denied$");
  }
  {
    Program p;  // a directory opens but cannot be read: skipped
    ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-config-file", tempDir()}));
  }
}

TEST(ConfigTest, FirstFileWinsAndConfigFileListIsRestored) {
  const std::string a = writeFile("first.conf", R"({"max-conn": 11})");
  const std::string b = writeFile("second.conf", R"({"max-conn": 22, "name": "from-b"})");
  Program p;
  // The blank after the comma is not part of the second path. Precedence is settled per option:
  // the first file decides max-conn, the second still supplies name.
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-config-file=" + a + ", " + b}));
  EXPECT_EQ(p.maxConn, 11);
  EXPECT_EQ(p.name, "from-b");
  // Parse splits the list to open the files, yet leaves the variable holding the text exactly as
  // given.
  EXPECT_EQ(p.c.ConfigFile, a + ", " + b);
  EXPECT_EQ(p.c.SourceOf("config-file"), "args");
}

TEST(ConfigTest, SharedVariableKeepsPrecedence) {
  // The environment sets the list under its old name; a file naming the new
  // name must not override it.
  const std::string f = writeFile("alias.conf", R"({"list": "from-file"})");
  // QM_LIST_OLD becomes list-old. Precedence has to follow the shared variable and not the name:
  // judged by name alone, list would look unset and the file would overwrite the environment's
  // value.
  Program p({"QM_LIST_OLD=from-env"}, f);
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  EXPECT_EQ(p.list.String(), "from-env");
  EXPECT_EQ(p.c.CurrentConfig()["list"].Value, "from-env");
}

TEST(ConfigTest, SetMultipleWithSourceOnlyFillsUnsetOptions) {
  Program p({"QM_NAME=env"});
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-on"}));
  // Of the five, only max-conn takes effect. name and on were already set by the environment and
  // the command line, "x" is no number for rate, and nope is not registered. The rejected rate
  // keeps its default of 1 and gets no source.
  p.c.SetMultipleWithSource("api", {{"name", "api"}, {"max-conn", "12"}, {"rate", "x"}, {"nope", "1"}, {"on", "false"}});
  EXPECT_EQ(p.name, "env");
  EXPECT_EQ(p.maxConn, 12);
  EXPECT_EQ(p.c.SourceOf("max-conn"), "api");
  EXPECT_EQ(p.rate, 1);
  EXPECT_EQ(p.c.SourceOf("rate"), "");
  EXPECT_TRUE(p.on);
}

TEST(ConfigTest, CurrentConfigNeverHandsOutSensitiveValues) {
  Program p;
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{"-secret", "s3cr3t"}));
  auto cur = p.c.CurrentConfig();
  EXPECT_TRUE(cur["secret"].Sensitive);
  EXPECT_EQ(cur["secret"].Value, "");
  EXPECT_EQ(cur["secret"].Source, "args");
  EXPECT_FALSE(cur["name"].Sensitive);
  // Hidden options and both names of the shared list are counted. The lookups above use names that
  // exist, so operator[] has added no entries.
  EXPECT_EQ(cur.size(), 19u);  // 8 built-in + 11 registered
  EXPECT_EQ(p.c.UsageText(true).find("s3cr3t"), std::string::npos);
}

// A registry small enough to compare its usage byte for byte.
struct Small {
  Config c;
  int64_t n = 10;
  std::string token;
  // Its entry, -path with this default in quotes, is 35 characters wide including the indent.
  // Descriptions start after 31, so this one has to move to a line of its own.
  std::string longDefault = "a very long default value";
  bool secretFlag = false;
  explicit Small(std::string synopsis = "Tiny tool.") {
    c.Name = "tiny";
    c.Version = {"0.1"};
    c.Synopsis = synopsis;
    c.EnvPrefix = "QM";
    // Serves only as default text in the usage output; Small is never parsed here, so the path is
    // not opened.
    c.ConfigFile = "/etc/x.conf";
    c.Init();
    c.Add(&n, "n", "Count <n> & \"more\"");
    c.Add(&token, "token", "API token");
    c.MarkSensitive("token");
    c.Add(&longDefault, "path", "Path");
    c.Add(&secretFlag, "zz-hidden", "Hidden one");
    c.AddHidden({"zz-hidden"});
  }
};

TEST(UsageTest, PlainTextLayout) {
  Small s;
  // Changing the variables after registration separates the two parts of the text: the upper part
  // keeps the defaults, "10" and the empty token, while the lower shows "11" and "<sensitive>" in
  // place of the token.
  s.token = "abc";
  s.n = 11;
  const std::string want =
      "tiny is Tiny tool.\n"
      "\n"
      "  -config-file=\"/etc/x.conf\"   Read configuration from this array of files\n"
      "  -config-file-strict=\"true\"   Return an error if any of config-file files don't exist or can't be read from\n"
      "  -help=\"false\"                Show this usage message\n"
      "  -help-json=\"false\"           Show this usage message as JSON\n"
      "  -n=\"10\"                      Count <n> & \"more\"\n"
      "  -parameter-store-prefix=\"\"   Parameter store prefixes comma separated\n"
      "  -path=\"a very long default value\"\n"
      "                               Path\n"
      "  -token=\"\"                    API token\n"
      "  -version=\"false\"             Show version and exit\n"
      "\n"
      "  Flag                         Current value\n"
      "--------------------------------------------\n"
      "  -config-file                 \"/etc/x.conf\"\n"
      "  -config-file-strict          \"true\"\n"
      "  -help                        \"false\"\n"
      "  -help-json                   \"false\"\n"
      "  -n                           \"11\"\n"
      "  -parameter-store-prefix      \"\"\n"
      "  -path                        \"a very long default value\"\n"
      "  -token                       \"<sensitive>\"\n"
      "  -version                     \"false\"\n";
  // Options come sorted by name. h, build-version and zz-hidden are missing from the expected text
  // because they are hidden.
  EXPECT_EQ(s.c.UsageText(false), want);
  const std::string all = s.c.UsageText(true);
  EXPECT_NE(all.find("  -zz-hidden=\"false\"           Hidden one\n"), std::string::npos);
  EXPECT_NE(all.find("  -h=\"false\"                   Show this usage message\n"), std::string::npos);
  // Two blanks, the 14 characters of -build-version and 15 more blanks make 31, the column where
  // current values start.
  EXPECT_NE(all.find("  -build-version" + std::string(15, ' ') + "\"false\"\n"), std::string::npos);
}

TEST(UsageTest, JSONLayout) {
  Small s;
  // The characters <, > and & stay as they are, and only quotes are escaped. No scope key appears
  // when hidden options are not asked for.
  EXPECT_EQ(s.c.UsageJSONText(false, false),
            R"({"name":"tiny","version":"0.1","synopsis":"Tiny tool.","buildVersion":"","options":[)"
            R"({"name":"config-file","description":"Read configuration from this array of files","default":"/etc/x.conf"},)"
            R"({"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},)"
            R"({"name":"help","description":"Show this usage message","default":"false"},)"
            R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)"
            R"({"name":"n","description":"Count <n> & \"more\"","default":"10"},)"
            R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
            R"({"name":"path","description":"Path","default":"a very long default value"},)"
            R"({"name":"token","description":"API token","default":""},)"
            R"({"name":"version","description":"Show version and exit","default":"false"}]})"
            "\n");

  // With an empty synopsis the key is left out altogether, so "version" is followed directly by
  // "buildVersion" in the head below, where an empty build version is still printed.
  Small tiny("");
  std::string indented = tiny.c.UsageJSONText(true, true);
  const std::string head =
      "{\n"
      "  \"name\": \"tiny\",\n"
      "  \"version\": \"0.1\",\n"
      "  \"buildVersion\": \"\",\n"
      "  \"options\": [\n"
      "    {\n"
      "      \"name\": \"build-version\",\n"
      "      \"description\": \"Show build version and exit\",\n"
      "      \"default\": \"false\",\n"
      "      \"scope\": \"hidden\"\n"
      "    },\n"
      "    {\n"
      "      \"name\": \"config-file\",\n";
  EXPECT_EQ(indented.substr(0, head.size()), head);
  const std::string tail =
      "      \"name\": \"zz-hidden\",\n"
      "      \"description\": \"Hidden one\",\n"
      "      \"default\": \"false\",\n"
      "      \"scope\": \"hidden\"\n"
      "    }\n"
      "  ]\n"
      "}\n";
  ASSERT_GE(indented.size(), tail.size());
  EXPECT_EQ(indented.substr(indented.size() - tail.size()), tail);
  // Once hidden options are included, the others carry a scope too.
  EXPECT_NE(indented.find("\"scope\": \"public\""), std::string::npos);
}

TEST(UsageTest, JSONEscapes) {
  Config c;
  std::string v;
  c.Name = "t\x01\n\t\"\\\xe2\x80\xa8\xff";
  c.Init();
  std::string got = c.UsageJSONText(false, false);
  // 47 is the length of the expected text, which runs up to and including the "version" key.
  EXPECT_EQ(got.substr(0, 47), R"({"name":"t\u0001\n\t\"\\\u2028\ufffd","version")");
}

class InfoOptionTest : public testing::Test {
 protected:
  // The path carries the running test's name, so tests of this fixture do not overwrite each
  // other's output.
  void SetUp() override { outPath_ = tempDir() + "/out-" + testing::UnitTest::GetInstance()->current_test_info()->name(); }
  // Mode "w+" truncates, so each round of a loop starts with an empty file.
  FILE* open() { return fopen(outPath_.c_str(), "w+"); }
  std::string output() { return readAll(outPath_); }
  std::string outPath_;
};

TEST_F(InfoOptionTest, VersionFromCommandLine) {
  FILE* out = open();
  ASSERT_NE(out, nullptr);
  // Parse is expected to end the process, so it runs in a child that writes to the inherited file.
  // Exit code 3 can only come from the line after Parse and thus reveals that it returned.
  EXPECT_EXIT(
      {
        Program p;
        p.c.SetOutput(out);
        (void)p.c.Parse(std::vector<std::string>{"--version"});
        fprintf(stderr, "returned");
        _exit(3);
      },
      testing::ExitedWithCode(0), "");
  fclose(out);
  EXPECT_EQ(output(), "prog version 1.2.3\n");
}

// One stray line in a shared configuration must not make every start print
// and exit: information options from any other source are ignored with a WARN.
TEST_F(InfoOptionTest, InformationOptionsOffTheCommandLineAreIgnored) {
  struct Case {
    const char* what;
    std::vector<std::string> env;
    std::string fileContent;
    std::string name;
  };
  const std::vector<Case> cases = {
      {"version from the environment", {"QM_VERSION=1"}, "", "version"},
      {"version from a file", {}, R"({"version": true})", "version"},
      {"help from the environment", {"QM_HELP=true"}, "", "help"},
      {"h from a file", {}, R"({"h": true})", "h"},
      {"help-json from a file", {}, R"({"help-json": true})", "help-json"},
      {"build-version from the environment", {"QM_BUILD_VERSION=1"}, "", "build-version"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> args;
    // An empty fileContent marks a case that works through the environment; it then runs without
    // any arguments.
    if (!c.fileContent.empty()) args = {"-config-file", writeFile("info.conf", c.fileContent)};
    FILE* out = open();
    ASSERT_NE(out, nullptr);
    // Deliberately not in a child process: if one of these options did act, the test program
    // itself would end.
    Program p(c.env);
    p.c.SetOutput(out);
    // Capturing has to be ended by GetCapturedStderr before the next round may start it again, so
    // no assertion that returns stands between the two.
    testing::internal::CaptureStderr();
    base::Error err = p.c.Parse(args);
    const std::string logged = testing::internal::GetCapturedStderr();
    fclose(out);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(output(), "");
    EXPECT_NE(logged.find("[WARN]"), std::string::npos) << logged;
    EXPECT_NE(logged.find(" from "), std::string::npos) << logged;
    EXPECT_NE(logged.find("ignored: information options act only on the command line"), std::string::npos) << logged;
    // Ignoring leaves no trace: the value reads "false" although the source said "1" or "true",
    // and the option does not count as set.
    EXPECT_EQ(p.c.Lookup(c.name)->value->String(), "false");
    EXPECT_FALSE(p.c.IsSet(c.name));
  }
  // and from a later source (the API) likewise
  Program p;
  ASSERT_FALSE(p.c.Parse(std::vector<std::string>{}));
  testing::internal::CaptureStderr();
  // The ignored help entry does not hold up the rest: max-conn in the same call still becomes 9.
  p.c.SetMultipleWithSource("api", {{"help", "true"}, {"max-conn", "9"}});
  const std::string logged = testing::internal::GetCapturedStderr();
  EXPECT_NE(logged.find("help from api ignored"), std::string::npos) << logged;
  EXPECT_EQ(p.c.Lookup("help")->value->String(), "false");
  EXPECT_EQ(p.maxConn, 9);
}

// The JSON reader quotes what it read last, which may be a token.
TEST(ConfigTest, ParseErrorOfAFileDoesNotEchoItsContent) {
  // an unescaped line break inside the token's string
  const std::string f = writeFile("secret.conf", "{\"secret\": \"tok-12345-secret\n\"}");
  Program p({}, f);
  base::Error err = p.c.Parse(std::vector<std::string>{});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid JSON in configuration file"), std::string::npos) << err.Text();
  // Searches for just the start of the token, so a quotation cut short would be noticed as well.
  EXPECT_EQ(err.Text().find("tok-12345"), std::string::npos) << err.Text();
  EXPECT_EQ(err.Text().find("last read"), std::string::npos) << err.Text();
}

TEST_F(InfoOptionTest, VersionOnlyAfterFilesReadWithoutError) {
  const std::string f = writeFile("version-bad.conf", "{oops");
  Program p;
  // --version comes first on the command line but acts only after the files have been read, so the
  // broken file's error is returned and nothing ends the process.
  base::Error err = p.c.Parse(std::vector<std::string>{"--version", "--config-file", f});
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("invalid JSON"), std::string::npos);
}

TEST_F(InfoOptionTest, BuildVersionHelpAndHelpJSON) {
  struct Case {
    std::vector<std::string> args;
    std::string want;  // prefix of the output
  };
  // Both help spellings print the same text. BuildVersion is assigned after Init below and still
  // appears, because it is read when the output is made.
  const Case cases[] = {
      {{"-build-version"}, "b42\n"},
      {{"-h"}, "prog is Does things.\n\n"},
      {{"--help"}, "prog is Does things.\n\n"},
      {{"--help-json"}, R"({"name":"prog","version":"1.2.3","synopsis":"Does things.","buildVersion":"b42","options":[)"},
  };
  for (const auto& c : cases) {
    FILE* out = open();
    ASSERT_NE(out, nullptr);
    EXPECT_EXIT(
        {
          Program p({"QM_MAX_CONN=77"});
          p.c.BuildVersion = "b42";
          p.c.SetOutput(out);
          (void)p.c.Parse(c.args);
          _exit(3);
        },
        testing::ExitedWithCode(0), "");
    fclose(out);
    const std::string got = output();
    EXPECT_EQ(got.substr(0, c.want.size()), c.want) << c.args[0];
    if (c.args[0] == "--help") {
      // the current values include the other sources; hidden options stay out
      EXPECT_NE(got.find("  -max-conn                    \"77\"\n"), std::string::npos) << got;
      EXPECT_EQ(got.find("-wait"), std::string::npos);
      EXPECT_EQ(got.find("-list-old"), std::string::npos);
    }
  }
}

TEST(ConfigDeathTest, UnsupportedVariableTypeStopsTheProgram) {
  // float is none of the types Add handles, so it reaches the final branch, which compiles and
  // fails at run time. That call must not return, since no holder has been created for the code
  // after it.
  EXPECT_EXIT(
      {
        Config c;
        c.Init();
        float f = 0;
        c.Add(&f, "ratio", "Ratio");
      },
      testing::ExitedWithCode(1), "variable type not supported for option ratio");
}

}  // namespace
}  // namespace qm::config
