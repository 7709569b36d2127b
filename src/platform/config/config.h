// The option registry: every tunable of the program is a named option bound to
// a program variable. Values come from, highest precedence first, the command
// line, the environment, JSON configuration files, the parameter store and the
// API; an option keeps the value of the first source that sets it.
//
//   config::Config& c = config::Global();
//   c.Name = "prog"; ... c.Init();
//   c.Add(&maxConn, "max-conn", "Track at most this many connections");
//   if (auto err = c.Parse(argc, argv)) log::Fatalln(err);
#pragma once

#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "config/value.h"

namespace qm::config {

class SsmClient;

// Source names recorded for the options a source set.
inline constexpr std::string_view kSourceCmdline = "cmdline";
inline constexpr std::string_view kSourceArgs = "args";
inline constexpr std::string_view kSourceEnviron = "environ";
inline constexpr std::string_view kSourceCfgFile = "cfgfile";
inline constexpr std::string_view kSourceAwsPs = "awsps";
inline constexpr std::string_view kSourceAPI = "api";

struct Option {
  std::string Name;
  std::string Usage;
  Value* value = nullptr;
  std::string DefValue;  // the holder's text at registration
  const void* target = nullptr;  // the bound variable; options sharing it share one value
};

struct CurrentOption {
  std::string Value;  // empty for a sensitive option: its value is never handed out
  std::string Source;
  bool Sensitive = false;
};
using CurrentOptions = std::unordered_map<std::string, CurrentOption>;

class Config {
 public:
  Config();
  ~Config();
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  std::string Name;
  config::Version Version;
  std::string Synopsis;
  std::string ConfigFile;
  std::string EnvPrefix;
  std::string ParameterStorePrefix;
  std::string BuildVersion;
  bool ConfigFileStrict = true;

  // First call: registers the built-in options. Every call empties the
  // source record.
  void Init();

  // Registers an option bound to a variable: bool, signed or unsigned integer
  // of 32 or 64 bits, double, base::Duration, std::string, or a Value holder.
  // Any other type stops the program.
  template <class T>
  void Add(T* variable, const std::string& name, const std::string& usage);
  // Registers an option with a value holder owned by the caller.
  void Var(Value* holder, const std::string& name, const std::string& usage);
  // Marks a registered option as sensitive: its value is never printed.
  void MarkSensitive(const std::string& name);
  // Names left out of the usage text unless hidden options are asked for.
  void AddHidden(const std::vector<std::string>& names);
  // Options that act only when given on the command line (the information
  // options): from any other source they are ignored with a WARN. The
  // built-in version, build-version, help, h and help-json are marked by Init.
  void MarkCommandLineOnly(const std::vector<std::string>& names);
  bool CommandLineOnly(std::string_view name) const;

  // Fills every option from all sources except the API, taking the process's
  // command line (source "cmdline") or an explicit list (source "args"; the
  // list holds no program name). Ends the process after printing for
  // --version, --build-version, --help and --help-json.
  base::Error Parse(int argc, char** argv);
  base::Error Parse(const std::vector<std::string>& args);

  // Applies settings of a further source; unknown names, options already set
  // and rejected values are skipped.
  void SetMultipleWithSource(std::string_view source, const std::map<std::string, std::string>& settings);

  CurrentOptions CurrentConfig() const;

  void Usage(bool showHidden) const;
  void UsageJSON(bool showHidden, bool indent) const;
  std::string UsageText(bool showHidden) const;
  std::string UsageJSONText(bool showHidden, bool indent) const;

  // Environment entries "KEY=value" whose key starts with EnvPrefix + "_",
  // as option name -> value (QM_MAX_CONN=100 gives max-conn -> 100).
  std::map<std::string, std::string> Normalize(const std::vector<std::string>& environ) const;

  const Option* Lookup(std::string_view name) const;
  // The source that set the option, or empty.
  std::string SourceOf(std::string_view name) const;
  bool IsSet(std::string_view name) const;

  // Where the information options print (standard output by default).
  void SetOutput(FILE* out) { out_ = out; }
  // Replaces the process environment as the environment source.
  void SetEnviron(std::vector<std::string> env) {
    environ_ = std::move(env);
    haveEnviron_ = true;
  }

 private:
  base::Error parse(const std::vector<std::string>& args, std::string_view source);
  // Parses command-line arguments; returns the names it set.
  base::Error parseArgs(const std::vector<std::string>& args, std::vector<std::string>* setNames);
  base::Error setFromSource(const std::string& name, const std::string& value, std::string_view source);
  void applyEnviron();
  base::Error readFiles();
  base::Error readFile(const std::string& path);
  void registerOption(Value* holder, const void* target, const std::string& name, const std::string& usage);
  [[noreturn]] void unsupported(const std::string& name);
  bool hidden(const std::string& name) const;
  void printAndExit(const std::string& text) const;
  void ignoreOffCommandLine();

  bool initialised_ = false;
  std::map<std::string, Option> options_;  // by name, sorted
  std::set<std::string> set_;              // options assigned by any source
  std::vector<std::string> hidden_;
  std::set<std::string> sensitive_;
  std::set<std::string> commandLineOnly_;
  std::set<std::string> cmdlineSet_;  // the names the command line set in this parse
  std::unordered_map<std::string, std::string> sources_;
  std::vector<std::unique_ptr<Value>> owned_;
  std::unique_ptr<SsmClient> ssm_;
  FILE* out_ = stdout;
  std::vector<std::string> environ_;
  bool haveEnviron_ = false;

  bool version_ = false;
  bool buildVersion_ = false;
  bool help_ = false;
  bool helpJSON_ = false;
};

// The process-wide registry.
Config& Global();

template <class T>
void Config::Add(T* variable, const std::string& name, const std::string& usage) {
  using U = std::remove_cv_t<T>;
  std::unique_ptr<Value> h;
  if constexpr (std::is_same_v<U, bool>) {
    h = std::make_unique<BoolValue>(variable);
  } else if constexpr (std::is_integral_v<U> && std::is_signed_v<U> && (sizeof(U) == 4 || sizeof(U) == 8)) {
    h = std::make_unique<IntValue<U>>(variable);
  } else if constexpr (std::is_integral_v<U> && std::is_unsigned_v<U> && (sizeof(U) == 4 || sizeof(U) == 8)) {
    h = std::make_unique<UintValue<U>>(variable);
  } else if constexpr (std::is_same_v<U, double>) {
    h = std::make_unique<FloatValue>(variable);
  } else if constexpr (std::is_same_v<U, base::Duration>) {
    h = std::make_unique<DurationValue>(variable);
  } else if constexpr (std::is_same_v<U, std::string>) {
    h = std::make_unique<StringValue>(variable);
  } else if constexpr (std::is_base_of_v<Value, U>) {
    Var(variable, name, usage);
    return;
  } else {
    unsupported(name);
  }
  Value* raw = h.get();
  owned_.push_back(std::move(h));
  registerOption(raw, variable, name, usage);
}

}  // namespace qm::config
