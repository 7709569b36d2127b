// The process-wide levelled logger.
//
//   log::Printf("listening on %s", addr);     // INFO
//   log::Warnln("can't report config to API:", err);
//   log::Debugf("segment %d", n);
//
// The caller's source position (for the SOURCE level) is captured by the
// conversion of the first argument.
#pragma once

#include <array>
#include "base/source_location.h"
#include <type_traits>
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
void write(int level, std::string_view msg, const base::SourceLocation& loc, bool forcePid = false);
// Writes a finished body (header flags apply).
void output(std::string_view body, const base::SourceLocation& loc);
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

inline bool Enabled(int level) { return __atomic_load_n(&detail::currentLevel, __ATOMIC_RELAXED) >= level; }

namespace detail {

// Carries the caller's source position along with the first argument of a
// logging call: the default argument is evaluated where the call is written.
struct FormatLoc {
  template <class S, class = std::enable_if_t<std::is_convertible_v<const S&, std::string_view>>>
  FormatLoc(const S& s, base::SourceLocation l = base::SourceLocation::current())  // NOLINT: implicit on purpose
      : fmt(s), loc(l) {}
  std::string_view fmt;
  base::SourceLocation loc;
};
struct OperandLoc {
  template <class T>
  OperandLoc(const T& v, base::SourceLocation l = base::SourceLocation::current())  // NOLINT: implicit on purpose
      : arg(base::MakeArg(v)), loc(l) {}
  base::FmtArg arg;
  base::SourceLocation loc;
};
struct LevelLoc {
  LevelLoc(int l, base::SourceLocation where = base::SourceLocation::current())  // NOLINT: implicit on purpose
      : level(l), loc(where) {}
  int level;
  base::SourceLocation loc;
};

template <class... A>
std::string sprintfArgs(std::string_view fmt, const A&... a) {
  return base::Sprintf(fmt, a...);
}
template <class... A>
std::string joinArgs(bool ln, const base::FmtArg& first, const A&... a) {
  const std::array<base::FmtArg, 1 + sizeof...(A)> args{first, base::MakeArg(a)...};
  return ln ? base::VSprintln(args) : base::VSprint(args);
}
}  // namespace detail

// The logging calls are plain functions (a statement such as
// "log::Println(err);" must log, not declare a variable). The *f forms
// format; the *ln forms join the operands with blanks and end the line; Warn
// and Fatal put a blank between two operands only when neither is a text.
#define QM_LOG_LINE_F(Name, Level)                                                         \
  template <class... A>                                                                    \
  void Name(detail::FormatLoc fmt, const A&... a) {                                        \
    if (Enabled(Level)) detail::write(Level, base::Sprintf(fmt.fmt, a...), fmt.loc);       \
  }
#define QM_LOG_LINE_LN(Name, Level, Ln)                                                              \
  template <class... A>                                                                              \
  void Name(detail::OperandLoc first, const A&... a) {                                               \
    if (Enabled(Level)) detail::write(Level, detail::joinArgs(Ln, first.arg, a...), first.loc);      \
  }                                                                                                  \
  inline void Name(base::SourceLocation loc = base::SourceLocation::current()) {                     \
    if (Enabled(Level)) detail::write(Level, Ln ? "\n" : "", loc);                                   \
  }

QM_LOG_LINE_F(Printf, INFO)
QM_LOG_LINE_LN(Println, INFO, true)
QM_LOG_LINE_F(Warnf, WARN)
QM_LOG_LINE_LN(Warnln, WARN, true)
QM_LOG_LINE_LN(Warn, WARN, false)
QM_LOG_LINE_F(Debugf, DEBUG)
QM_LOG_LINE_LN(Debugln, DEBUG, true)

#undef QM_LOG_LINE_F
#undef QM_LOG_LINE_LN

// The line at any level (0 writes even when the logger is DISABLED).
template <class... A>
void Writef(detail::LevelLoc level, std::string_view fmt, const A&... a) {
  if (level.level == DISABLED || Enabled(level.level)) detail::write(level.level, base::Sprintf(fmt, a...), level.loc);
}
template <class... A>
void Writeln(detail::LevelLoc level, const A&... a) {
  if (level.level == DISABLED || Enabled(level.level)) detail::write(level.level, base::Sprintln(a...), level.loc);
}

// FATAL line, then exit with status 1 (also when nothing was written).
template <class... A>
[[noreturn]] void Fatalf(detail::FormatLoc fmt, const A&... a) {
  if (Enabled(FATAL)) detail::write(FATAL, base::Sprintf(fmt.fmt, a...), fmt.loc);
  detail::fatalExit();
}
template <class... A>
[[noreturn]] void Fatalln(detail::OperandLoc first, const A&... a) {
  if (Enabled(FATAL)) detail::write(FATAL, detail::joinArgs(true, first.arg, a...), first.loc);
  detail::fatalExit();
}
[[noreturn]] inline void Fatalln(base::SourceLocation loc = base::SourceLocation::current()) {
  if (Enabled(FATAL)) detail::write(FATAL, "\n", loc);
  detail::fatalExit();
}
template <class... A>
[[noreturn]] void Fatal(detail::OperandLoc first, const A&... a) {
  if (Enabled(FATAL)) detail::write(FATAL, detail::joinArgs(false, first.arg, a...), first.loc);
  detail::fatalExit();
}
[[noreturn]] inline void Fatal(base::SourceLocation loc = base::SourceLocation::current()) {
  if (Enabled(FATAL)) detail::write(FATAL, "", loc);
  detail::fatalExit();
}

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
