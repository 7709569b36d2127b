/*
 * Fills registered options from the command line, the environment, JSON files and a parameter
 * store, in that order of precedence. The set_ names carry the precedence: the later sources go
 * through setFromSource, which leaves an option alone once it is set. parse reads the first three
 * sources twice, first to learn the parameter store prefix and then to assign values and record
 * where they came from. Options that only print information are honoured from the command line
 * alone, and end the process. The remaining methods report options, their current values and their
 * sources as text or JSON.
 */
#include "config/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>

#include "base/json.h"
#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "base/utf8.h"
#include "config/ssm.h"
#include "log/log.h"

extern char** environ;

namespace qm::config {

namespace {

// Compared after each read is appended, so the buffer can pass the limit by at most one 65536-byte
// chunk before the file is refused.
constexpr size_t kMaxConfigFileSize = 4 << 20;
// Bounds the recursion of jsonText. An option's own value is depth 0, so depth 64 is still
// accepted and 65 is not.
constexpr int kMaxJSONDepth = 64;

// Keeps empty pieces: "a,,b" gives a, an empty text and b, and an empty input gives one empty
// piece. Callers have to skip the blanks themselves.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= s.size()) {
    size_t comma = s.find(',', start);
    if (comma == std::string_view::npos) comma = s.size();
    out.emplace_back(s.substr(start, comma - start));
    start = comma + 1;
  }
  return out;
}

// The error text of a failed system call on a path ("open /x: no such file or directory").
std::string pathError(const char* op, const std::string& path, int err) {
  return std::string(op) + " " + path + ": " + base::ErrnoText(err);
}

// Counts code points instead of bytes, so that padding in the usage text lines up for non-ASCII
// defaults. An invalid byte counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    auto r = base::utf8::Decode(s);
    s.remove_prefix(r.size ? r.size : 1);
    n++;
  }
  return n;
}

// The default text form of a configuration file value: texts unchanged,
// true/false, numbers in their shortest form, lists as [a b], objects as
// map[k:v]. Integer literals keep all their digits, so that large integers
// (8388608) reach integer options intact.
bool jsonText(const nlohmann::json& v, int depth, std::string& out) {
  // On false, out already holds the part written so far, so the caller must discard it. A value
  // such as {"a":[1,true]} becomes map[a:[1 true]].
  if (depth > kMaxJSONDepth) return false;
  switch (v.type()) {
    case nlohmann::json::value_t::string:
      // Texts inside lists are not quoted either, so ["a b"] and ["a","b"] both come out as [a b].
      out += v.get_ref<const std::string&>();
      return true;
    case nlohmann::json::value_t::boolean:
      out += v.get<bool>() ? "true" : "false";
      return true;
    case nlohmann::json::value_t::number_integer:
      out += std::to_string(v.get<int64_t>());
      return true;
    case nlohmann::json::value_t::number_unsigned:
      out += std::to_string(v.get<uint64_t>());
      return true;
    case nlohmann::json::value_t::number_float:
      out += FormatReal(v.get<double>());
      return true;
    case nlohmann::json::value_t::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ' ';
        first = false;
        if (!jsonText(e, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    case nlohmann::json::value_t::object: {
      out += "map[";
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ' ';
        first = false;
        out += k;
        out += ':';
        if (!jsonText(e, depth + 1, out)) return false;
      }
      out += ']';
      return true;
    }
    default:
      out += "<nil>";
      return true;
  }
}

// JSON string with the escapes of the usage JSON: <, > and & stay as they are.
void jsonString(std::string& out, std::string_view s) { base::AppendJSONString(out, s, false); }

// A small writer for the usage JSON, compact or indented by two blanks.
class JSONWriter {
 public:
  explicit JSONWriter(bool indent) : indent_(indent) {}
  void beginObject() { open('{'); }
  void endObject() { close('}'); }
  void beginArray() { open('['); }
  void endArray() { close(']'); }
  // The flag set here makes the next element() return at once, so the value follows its colon
  // without a comma or line break.
  void key(std::string_view k) {
    element();
    jsonString(out_, k);
    out_ += indent_ ? ": " : ":";
    afterKey_ = true;
  }
  void str(std::string_view v) {
    element();
    jsonString(out_, v);
  }
  std::string take() { return std::move(out_); }

 private:
  // Runs before a key, value or opening bracket and writes what separates it from the one before.
  // A value right after its key needs nothing, and neither does the outermost element at depth 0.
  void element() {
    if (afterKey_) {
      afterKey_ = false;
      return;
    }
    if (depth_ > 0) {
      if (!first_) out_ += ',';
      newline();
    }
    first_ = false;
  }
  void open(char c) {
    element();
    out_ += c;
    depth_++;
    // Only the current level is tracked. close() sets this back to false, because the container
    // just closed counts as an element of its parent.
    first_ = true;
  }
  void close(char c) {
    // The depth drops before the line break, so the closing bracket lines up with the line that
    // opened the container. An empty container gets no break and stays as [] or {}.
    depth_--;
    if (!first_) newline();
    first_ = false;
    out_ += c;
  }
  void newline() {
    if (!indent_) return;
    out_ += '\n';
    out_.append(size_t(depth_) * 2, ' ');
  }

  bool indent_;
  std::string out_;
  int depth_ = 0;
  bool first_ = true;
  bool afterKey_ = false;
};

}  // namespace

Config::Config() = default;
Config::~Config() = default;

Config& Global() {
  static auto* c = new Config;  // never destroyed: read until the process ends
  return *c;
}

// Registers the built-in options on the first call only, since a second registration of a name
// panics. The recorded sources are forgotten on every call.
void Config::Init() {
  if (!initialised_) {
    initialised_ = true;
    Add(&ConfigFile, "config-file", "Read configuration from this array of files");
    Add(&ConfigFileStrict, "config-file-strict",
        "Return an error if any of config-file files don't exist or can't be read from");
    Add(&ParameterStorePrefix, "parameter-store-prefix", "Parameter store prefixes comma separated");
    Add(&version_, "version", "Show version and exit");
    Add(&buildVersion_, "build-version", "Show build version and exit");
    Add(&help_, "help", "Show this usage message");
    // Both names write the same variable, so IsSet treats setting one of them as setting the
    // other.
    Add(&help_, "h", "Show this usage message");
    Add(&helpJSON_, "help-json", "Show this usage message as JSON");
    AddHidden({"h", "build-version"});
    MarkCommandLineOnly({"version", "build-version", "help", "h", "help-json"});
  }
  sources_.clear();
}

// The default text is taken from the holder at this moment, so a variable must have its default
// value before it is registered. target identifies the variable behind the name and is how IsSet
// recognises two names for one variable.
void Config::registerOption(Value* holder, const void* target, const std::string& name, const std::string& usage) {
  if (options_.count(name)) throw base::Panic(Name + " flag redefined: " + name);
  Option o;
  o.Name = name;
  o.Usage = usage;
  o.value = holder;
  o.DefValue = holder->String();
  o.target = target;
  options_.emplace(name, std::move(o));
}

void Config::Var(Value* holder, const std::string& name, const std::string& usage) {
  // The holder doubles as the target, so registering the same holder under two names makes them
  // aliases.
  registerOption(holder, holder, name, usage);
}

void Config::unsupported(const std::string& name) { log::Fatalf("variable type not supported for option %s", name); }

// The value is then left out of CurrentConfig and shown as <sensitive> among the current values in
// UsageText.
void Config::MarkSensitive(const std::string& name) { sensitive_.insert(name); }

void Config::AddHidden(const std::vector<std::string>& names) {
  hidden_.insert(hidden_.end(), names.begin(), names.end());
}

bool Config::hidden(const std::string& name) const {
  for (const auto& h : hidden_)
    if (h == name) return true;
  return false;
}

const Option* Config::Lookup(std::string_view name) const {
  auto it = options_.find(std::string(name));
  return it == options_.end() ? nullptr : &it->second;
}

// Empty when no source is recorded, which also covers an option that the command line set to empty
// text.
std::string Config::SourceOf(std::string_view name) const {
  auto it = sources_.find(std::string(name));
  return it == sources_.end() ? std::string() : it->second;
}

// An option counts as set once any source assigned it, or assigned another
// name bound to the same variable.
bool Config::IsSet(std::string_view name) const {
  const Option* o = Lookup(name);
  if (!o) return false;
  if (set_.count(o->Name)) return true;
  // With -h given, set_ holds only "h", yet IsSet("help") is true because both share a target.
  for (const auto& s : set_) {
    const Option* other = Lookup(s);
    if (other && other->target == o->target) return true;
  }
  return false;
}

// The first source wins: an option that is already set is left alone and reported as success. An
// unknown name is an error, which callers passing on loosely matched names choose to drop.
base::Error Config::setFromSource(const std::string& name, const std::string& value, std::string_view source) {
  auto it = options_.find(name);
  if (it == options_.end()) return base::Error("no such flag -" + name);
  if (IsSet(name)) return {};
  if (auto err = it->second.value->Set(value)) return err;
  // Marked only after Set has accepted the value, so a rejected one leaves the option open to a
  // later source.
  set_.insert(name);
  sources_[name] = std::string(source);
  return {};
}

// Accepts -name value, -name=value and the same with two dashes, and stops at the first argument
// that is not an option. Unlike setFromSource it does not ask IsSet, so the last of several
// repeats wins and the command line replaces values set earlier. setNames, when not null, receives
// the names in the order given.
base::Error Config::parseArgs(const std::vector<std::string>& args, std::vector<std::string>* setNames) {
  size_t i = 0;
  while (i < args.size()) {
    const std::string& s = args[i];
    if (s.size() < 2 || s[0] != '-') break;
    size_t minuses = 1;
    if (s[1] == '-') {
      minuses = 2;
      if (s.size() == 2) break;  // "--" ends the options
    }
    std::string name = s.substr(minuses);
    if (name.empty() || name[0] == '-' || name[0] == '=') return base::Errorf("bad flag syntax: %s", s);
    i++;
    bool hasValue = false;
    std::string value;
    // Only the first equals sign splits, so -a=b=c gives name a and value b=c.
    size_t eq = name.find('=', 1);
    if (eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    auto it = options_.find(name);
    if (it == options_.end()) return base::Errorf("flag provided but not defined: -%s", name);
    Value* v = it->second.value;
    // A boolean option never takes the next argument: in "-version false" the option becomes true,
    // and parsing ends at the word false.
    if (v->IsBoolFlag() && !hasValue) {
      value = "true";
      hasValue = true;
    }
    // The next argument is taken whatever it looks like, so "-name -x" gives the value -x.
    if (!hasValue && i < args.size()) {
      value = args[i++];
      hasValue = true;
    }
    if (!hasValue) return base::Errorf("flag needs an argument: -%s", name);
    if (auto err = v->Set(value)) return base::Errorf("invalid value %q for flag -%s: %v", value, name, err);
    set_.insert(name);
    if (setNames) setNames->push_back(name);
  }
  return {};
}

// Maps environment entries to option names: with EnvPrefix APP, APP_CONFIG_FILE=/x becomes
// config-file with value /x. Entries without the prefix or without an equals sign are skipped, and
// the value may itself contain equals signs.
std::map<std::string, std::string> Config::Normalize(const std::vector<std::string>& env) const {
  std::map<std::string, std::string> out;
  const std::string prefix = EnvPrefix + "_";
  for (const auto& entry : env) {
    size_t eq = entry.find('=');
    if (eq == std::string::npos) continue;
    std::string_view key(entry.data(), eq);
    if (key.substr(0, prefix.size()) != prefix) continue;
    std::string name(key.substr(prefix.size()));
    for (char& c : name) {
      if (c == '_') c = '-';
      else c = base::LowerChar(c);
    }
    out[name] = entry.substr(eq + 1);
  }
  return out;
}

void Config::applyEnviron() {
  std::vector<std::string> env;
  if (haveEnviron_) {
    env = environ_;
  } else {
    for (char** e = ::environ; e && *e; ++e) env.emplace_back(*e);
  }
  // Errors are dropped on purpose of the cast: a prefixed variable that names no option, or whose
  // value does not convert, does not stop the start.
  for (const auto& [name, value] : Normalize(env)) (void)setFromSource(name, value, kSourceEnviron);
}

// Files are read in list order and an option already set is skipped, so the earlier file wins when
// two of them give the same option.
base::Error Config::readFiles() {
  for (const auto& raw : splitComma(ConfigFile)) {
    std::string path(base::TrimSpace(raw));
    if (path.empty()) continue;
    if (auto err = readFile(path)) return err;
  }
  return {};
}

base::Error Config::readFile(const std::string& path) {
  // O_NONBLOCK keeps the open from hanging when the path is a FIFO without a writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    // Saved at once, because the calls that follow may change errno.
    const int e = errno;
    // A file that cannot be opened is an error only when some source named the list and strict
    // mode is on. Default paths may therefore be absent.
    if (IsSet("config-file") && ConfigFileStrict) return base::Error(pathError("open", path, e));
    return {};
  }
  std::string data;
  bool readFailed = false;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      readFailed = true;
      break;
    }
    if (n == 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kMaxConfigFileSize) {
      ::close(fd);
      return base::Errorf("read %s: configuration file larger than %d bytes", path, int(kMaxConfigFileSize));
    }
  }
  ::close(fd);
  if (readFailed) return {};

  nlohmann::json doc;
  try {
    // Comments (// and /* */) are allowed, so a shipped example can explain itself.
    doc = nlohmann::json::parse(data, nullptr, /*allow_exceptions=*/true, /*ignore_comments=*/true);
  } catch (const nlohmann::json::exception& e) {
    // The library's messages start with a tag such as "[json.exception.parse_error.101] ", which
    // is cut off up to the first "] ".
    std::string what = e.what();
    if (size_t p = what.find("] "); what.rfind("[json.exception", 0) == 0 && p != std::string::npos)
      what = what.substr(p + 2);
    // The reader quotes the text it read last, which can be a secret of the
    // file (an api-token): leave it out.
    if (size_t q = what.find("; last read:"); q != std::string::npos) what.resize(q);
    return base::Errorf("invalid JSON in configuration file %s: %s", path, what);
  }
  // A file holding just the literal null counts as having no settings.
  if (doc.is_null()) return {};
  if (!doc.is_object()) return base::Errorf("invalid configuration file %s: not a JSON object", path);
  for (const auto& [name, value] : doc.items()) {
    // Unknown names are passed over without an error. Names already set are skipped before
    // conversion, so a bad value for one of them goes unreported.
    if (!options_.count(name) || IsSet(name)) continue;
    std::string text;
    if (!jsonText(value, 0, text))
      return base::Errorf("invalid configuration file %s: value of %s is nested too deeply", path, name);
    if (auto err = setFromSource(name, text, kSourceCfgFile))
      return base::Errorf("configuration file %s: invalid value %q for flag -%s: %v", path, text, name, err);
  }
  return {};
}

// Drops the program name in argv[0]. A null entry becomes an empty text, which ends option parsing
// like any other non-option.
base::Error Config::Parse(int argc, char** argv) {
  std::vector<std::string> args;
  for (int i = 1; i < argc; i++) args.emplace_back(argv[i] ? argv[i] : "");
  return parse(args, kSourceCmdline);
}

base::Error Config::Parse(const std::vector<std::string>& args) { return parse(args, kSourceArgs); }

void Config::printAndExit(const std::string& text) const {
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
  base::Exit(0);
}

// Runs the sources in order of precedence and returns the first error. It may not return at all,
// since the information options print and exit from here.
base::Error Config::parse(const std::vector<std::string>& args, std::string_view source) {
  Init();
  if (EnvPrefix.find('=') != std::string::npos) return base::Error("invalid character in environment prefix: '='");

  // Preliminary pass: find the parameter-store prefix (and fail early on a
  // bad command line or file). The variables keep what it gave them.
  {
    // Snapshots for undoing the bookkeeping of the first pass. Without the restore below, IsSet
    // would make the second pass skip the environment and the files, and their sources would not
    // be recorded.
    const std::set<std::string> setBefore = set_;
    const std::string configFileBefore = ConfigFile;
    if (auto err = parseArgs(args, nullptr)) return err;
    applyEnviron();
    if (auto err = readFiles()) return err;
    set_ = setBefore;
    ConfigFile = configFileBefore;
    sources_.clear();
    // The information options act only from the command line, read again below.
    for (const auto& name : commandLineOnly_) {
      auto it = options_.find(name);
      // A version option set through the environment in the first pass would otherwise still be
      // true at the version_ check, which runs before the environment is read again.
      if (it != options_.end() && !setBefore.count(name)) (void)it->second.value->Set(it->second.DefValue);
    }
  }

  // The prefix found by the first pass decides whether a client is made; the store itself is read
  // only after the other sources have been applied.
  if (!ParameterStorePrefix.empty()) {
    auto [client, err] = NewSsmClient();
    if (err) return err;
    if (!client) return base::Error("failed to create ssm client");
    ssm_ = std::move(client);
  }

  std::vector<std::string> setNames;
  if (auto err = parseArgs(args, &setNames)) return err;
  // Replaced on each parse. ignoreOffCommandLine uses it to tell names given on the command line
  // from those set elsewhere.
  cmdlineSet_ = std::set<std::string>(setNames.begin(), setNames.end());
  for (const auto& name : setNames) {
    // An option given an empty value, as in -config-file=, counts as set but gets no source entry.
    if (!options_.at(name).value->String().empty()) sources_[name] = std::string(source);
  }

  // Answered before the environment and files are applied for the second time and before the
  // parameter store is read.
  if (version_) printAndExit(base::Sprintf("%s version %v\n", Name, Version));
  if (buildVersion_) printAndExit(BuildVersion + "\n");

  applyEnviron();
  if (auto err = readFiles()) return err;

  // The store ranks last, so its values reach only options still unset. A failed read ends the
  // parse, while single values that do not apply are dropped.
  if (ssm_) {
    auto [values, err] = ReadParameterStore(ssm_.get(), ParameterStorePrefix);
    if (err) return err;
    for (const auto& [name, value] : values) (void)setFromSource(name, value, kSourceAwsPs);
  }

  // Has to come before the help checks, since the environment, a file or the store may have just
  // switched those options on.
  ignoreOffCommandLine();
  if (helpJSON_) printAndExit(UsageJSONText(false, false));
  if (help_) printAndExit(UsageText(false));
  return {};
}

void Config::MarkCommandLineOnly(const std::vector<std::string>& names) {
  commandLineOnly_.insert(names.begin(), names.end());
}

bool Config::CommandLineOnly(std::string_view name) const { return commandLineOnly_.count(std::string(name)) > 0; }

// An information option set by the environment, a file or the parameter store
// would make every start print and exit: it goes back to its default.
void Config::ignoreOffCommandLine() {
  for (const auto& name : commandLineOnly_) {
    auto it = options_.find(name);
    if (it == options_.end() || !set_.count(name) || cmdlineSet_.count(name)) continue;
    // Logged before the erase below, after which SourceOf would return an empty text.
    log::Warnf("%s from %s ignored: information options act only on the command line", name, SourceOf(name));
    (void)it->second.value->Set(it->second.DefValue);
    set_.erase(name);
    sources_.erase(name);
  }
}

// Fills only options that are not yet set, and silently drops unknown names and values that do not
// convert. Information options are turned away here because ignoreOffCommandLine runs only during
// parse.
void Config::SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& settings) {
  for (const auto& [name, value] : settings) {
    if (CommandLineOnly(name)) {
      log::Warnf("%s from %s ignored: information options act only on the command line", name, source);
      continue;
    }
    (void)setFromSource(name, value, source);
  }
}

CurrentOptions Config::CurrentConfig() const {
  CurrentOptions out;
  for (const auto& [name, o] : options_) {
    CurrentOption c;
    c.Sensitive = sensitive_.count(name) > 0;
    // A sensitive option is still listed with its source, but its value is not copied.
    if (!c.Sensitive) c.Value = o.value->String();
    c.Source = SourceOf(name);
    out.emplace(name, std::move(c));
  }
  return out;
}

// Writes two tables, the first with defaults and descriptions and the second with current values.
// Both leave out hidden options unless showHidden is true.
std::string Config::UsageText(bool showHidden) const {
  std::string out = base::Sprintf("%s is %s\n\n", Name, Synopsis);
  for (const auto& [name, o] : options_) {
    if (!showHidden && hidden(name)) continue;
    std::string s = base::Sprintf("  -%s=%q", name, o.DefValue);
    size_t n = runeCount(s);
    // Descriptions start in one column: an entry of 18 characters gets 12 blanks, while one of 31
    // puts its description on the next line behind 30 blanks.
    if (n <= 30) {
      s.append(30 - n, ' ');
    } else {
      s += '\n';
      s.append(30, ' ');
    }
    out += s;
    out += ' ';
    out += o.Usage;
    out += '\n';
  }
  out += "\n  Flag                         Current value\n--------------------------------------------\n";
  for (const auto& [name, o] : options_) {
    if (!showHidden && hidden(name)) continue;
    const std::string value = sensitive_.count(name) ? std::string("<sensitive>") : o.value->String();
    out += base::Sprintf("  -%-27s %q\n", name, value);
  }
  return out;
}

// Builds one object whose options array follows the order of options_. The synopsis appears only
// when there is one, and the text ends with a line break in both the compact and the indented
// form.
std::string Config::UsageJSONText(bool showHidden, bool indent) const {
  JSONWriter w(indent);
  w.beginObject();
  w.key("name");
  w.str(Name);
  w.key("version");
  w.str(Version.String());
  if (!Synopsis.empty()) {
    w.key("synopsis");
    w.str(Synopsis);
  }
  w.key("buildVersion");
  w.str(BuildVersion);
  w.key("options");
  w.beginArray();
  for (const auto& [name, o] : options_) {
    const bool isHidden = hidden(name);
    if (!showHidden && isHidden) continue;
    w.beginObject();
    w.key("name");
    w.str(name);
    w.key("description");
    w.str(o.Usage);
    w.key("default");
    w.str(o.DefValue);
    // The scope is written only when hidden options are listed too, as otherwise every listed
    // option is public.
    if (showHidden) {
      w.key("scope");
      w.str(isHidden ? "hidden" : "public");
    }
    w.endObject();
  }
  w.endArray();
  w.endObject();
  return w.take() + "\n";
}

// Prints to out_ and returns, unlike the help options, which end the process.
void Config::Usage(bool showHidden) const {
  std::string text = UsageText(showHidden);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

void Config::UsageJSON(bool showHidden, bool indent) const {
  std::string text = UsageJSONText(showHidden, indent);
  std::fwrite(text.data(), 1, text.size(), out_);
  std::fflush(out_);
}

}  // namespace qm::config
