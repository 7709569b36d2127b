// The process-wide levelled logger.
//
//   log::Printf("listening on %s", addr);     // INFO
//   log::Warnln("can't report config to API:", err);
//   log::Debugf("segment %d", n);
//
// Each call is an object construction so that the caller's source position is
// captured for the SOURCE level; use them like functions.
#pragma once

#include <source_location>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/format.h"
#include "log/logfile/logfile.h"

namespace qm::log {

enum LogLevel : int {
  DISABLED = 0,
  FATAL = 1,
  ERROR = 2,
  WARN = 3,
  INFO = 4,
  VERBOSE = 5,
  DEBUG = 6,
  SOURCE = 7,
};

// "DISABLED", "FATAL", ... "SOURCE"; other values print as their number.
std::string LevelString(int level);

// Clamps to 0..7; SOURCE stores DEBUG and turns source positions on.
void SetLevel(int level);
int GetLevel();
inline bool Enabled(int level);

// A destination for whole lines (already carrying their headers and newline).
class Output {
 public:
  virtual ~Output() = default;
  virtual void WriteLine(std::string_view line) = 0;
};

// Header flags of the output logger.
struct Flags {
  bool date = true;
  bool time = true;
  bool source = false;
};

// Replaces the destination (nullptr: standard error) and, optionally, the date
// and time headers. The source flag is owned by SetLevel.
void SetOutput(Output* out);
void SetDateTime(bool on);

// Opens the rotated log file at path and makes it the destination (keeping
// the header flags); opts may be null (no rotation, no capture). On error the
// destination is unchanged. The file stays open until the process ends.
using FileOptions = logfile::Options;
base::Error UseLogfile(const std::string& path, const FileOptions* opts);
// Connects to the local system log under tag (priority 6) and makes it the
// destination, with the date and time headers off. On error nothing changes.
base::Error UseSyslog(const std::string& tag);

namespace detail {
extern int currentLevel;  // read without the lock, like the level of the agent
// Writes one line at level (the level test was already made): body "[LEVEL] pid[N] msg"
// when the current level is INFO or higher, "[LEVEL] msg" otherwise.
void write(int level, std::string_view msg, const std::source_location& loc, bool forcePid = false);
// Writes a finished body (header flags apply).
void output(std::string_view body, const std::source_location& loc);
// Operands concatenated with a blank between two operands only when neither is a text.
template <class... A>
std::string sprint(const A&... a) {
  return base::Sprint(a...);
}
template <class... A>
std::string sprintln(const A&... a) {
  return base::Sprintln(a...);
}
[[noreturn]] void fatalExit();
// UseSyslog over the given socket paths.
base::Error useSyslog(const std::string& tag, const std::vector<std::string>& socketPaths);
}  // namespace detail

inline bool Enabled(int level) { return detail::currentLevel >= level; }

#define QM_LOG_LINE_F(Name, Level)                                                                       \
  template <class... A>                                                                                  \
  struct Name {                                                                                          \
    Name(std::string_view fmt, const A&... a, std::source_location loc = std::source_location::current()) { \
      if (Enabled(Level)) detail::write(Level, base::Sprintf(fmt, a...), loc);                           \
    }                                                                                                    \
  };                                                                                                     \
  template <class... A>                                                                                  \
  Name(std::string_view, const A&...)->Name<A...>;

#define QM_LOG_LINE_LN(Name, Level, Join)                                                \
  template <class... A>                                                                  \
  struct Name {                                                                          \
    Name(const A&... a, std::source_location loc = std::source_location::current()) {    \
      if (Enabled(Level)) detail::write(Level, detail::Join(a...), loc);                 \
    }                                                                                    \
  };                                                                                     \
  template <class... A>                                                                  \
  Name(const A&...)->Name<A...>;

QM_LOG_LINE_F(Printf, INFO)
QM_LOG_LINE_LN(Println, INFO, sprintln)
QM_LOG_LINE_F(Warnf, WARN)
QM_LOG_LINE_LN(Warnln, WARN, sprintln)
QM_LOG_LINE_LN(Warn, WARN, sprint)
QM_LOG_LINE_F(Debugf, DEBUG)
QM_LOG_LINE_LN(Debugln, DEBUG, sprintln)

#undef QM_LOG_LINE_F
#undef QM_LOG_LINE_LN

// The line at any level (0 writes even when the logger is DISABLED).
template <class... A>
struct Writef {
  Writef(int level, std::string_view fmt, const A&... a, std::source_location loc = std::source_location::current()) {
    if (level == DISABLED || Enabled(level)) detail::write(level, base::Sprintf(fmt, a...), loc);
  }
};
template <class... A>
Writef(int, std::string_view, const A&...) -> Writef<A...>;
template <class... A>
struct Writeln {
  Writeln(int level, const A&... a, std::source_location loc = std::source_location::current()) {
    if (level == DISABLED || Enabled(level)) detail::write(level, base::Sprintln(a...), loc);
  }
};
template <class... A>
Writeln(int, const A&...) -> Writeln<A...>;

// FATAL line, then exit with status 1 (also when nothing was written).
template <class... A>
struct Fatalf {
  [[noreturn]] Fatalf(std::string_view fmt, const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) detail::write(FATAL, base::Sprintf(fmt, a...), loc);
    detail::fatalExit();
  }
};
template <class... A>
Fatalf(std::string_view, const A&...) -> Fatalf<A...>;
template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) detail::write(FATAL, base::Sprintln(a...), loc);
    detail::fatalExit();
  }
};
template <class... A>
Fatalln(const A&...) -> Fatalln<A...>;
template <class... A>
struct Fatal {
  [[noreturn]] Fatal(const A&... a, std::source_location loc = std::source_location::current()) {
    if (Enabled(FATAL)) detail::write(FATAL, base::Sprint(a...), loc);
    detail::fatalExit();
  }
};
template <class... A>
Fatal(const A&...) -> Fatal<A...>;

// Stateless adapter handed to clients that take a logger.
struct Logger {
  template <class... A>
  void Printf(std::string_view fmt, const A&... a) const {
    log::Printf(fmt, a...);
  }
  template <class... A>
  void Warnf(std::string_view fmt, const A&... a) const {
    log::Warnf(fmt, a...);
  }
  template <class... A>
  [[noreturn]] void Fatalln(const A&... a) const {
    log::Fatalln(a...);
  }
};

}  // namespace qm::log
