#include "log/log.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <memory>
#include <mutex>

#include "base/task.h"
#include "log/syslog.h"

namespace qm::log {

namespace detail {
int currentLevel = INFO;
}

namespace {

struct State {
  std::mutex levelMu;  // held by SetLevel
  std::mutex outMu;    // one line at a time
  Output* out = nullptr;
  std::unique_ptr<Output> owned;  // the destination made by UseLogfile/UseSyslog, if current
  bool date = true;
  bool time = true;
  bool source = false;
};

State& st() {
  static auto* s = new State;  // never destroyed: tasks may log during exit
  return *s;
}

const char* baseName(const char* path) {
  const char* b = path;
  for (const char* p = path; *p; ++p)
    if (*p == '/') b = p + 1;
  return b;
}

}  // namespace

std::string LevelString(int level) {
  static const char* names[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  if (level >= 0 && level <= 7) return names[level];
  return std::to_string(level);
}

void SetLevel(int level) {
  if (level < 0) level = 0;
  if (level > 7) level = 7;
  std::lock_guard<std::mutex> g(st().levelMu);
  bool src = level == SOURCE;
  if (src) level = DEBUG;
  {
    std::lock_guard<std::mutex> o(st().outMu);
    st().source = src;
  }
  __atomic_store_n(&detail::currentLevel, level, __ATOMIC_RELAXED);
}

int GetLevel() { return __atomic_load_n(&detail::currentLevel, __ATOMIC_RELAXED); }

namespace {
// Makes out the destination; a destination the logger made itself is
// released once replaced (every line is written under outMu, so no one
// still uses it).
void replaceOutput(Output* out, std::unique_ptr<Output> own, bool dateTimeOff) {
  std::unique_ptr<Output> old;
  {
    std::lock_guard<std::mutex> g(st().outMu);
    old = std::move(st().owned);
    st().owned = std::move(own);
    st().out = out;
    if (dateTimeOff) st().date = st().time = false;
  }
}
}  // namespace

void SetOutput(Output* out) { replaceOutput(out, nullptr, false); }

void SetDateTime(bool on) {
  std::lock_guard<std::mutex> g(st().outMu);
  st().date = on;
  st().time = on;
}

namespace detail {

void output(std::string_view body, const base::SourceLocation& loc) {
  State& s = st();
  std::lock_guard<std::mutex> g(s.outMu);
  std::string line;
  line.reserve(body.size() + 64);
  if (s.date || s.time) {
    time_t now = ::time(nullptr);
    struct tm tm {};
    localtime_r(&now, &tm);
    char buf[32];
    if (s.date) {
      strftime(buf, sizeof buf, "%Y/%m/%d ", &tm);
      line += buf;
    }
    if (s.time) {
      strftime(buf, sizeof buf, "%H:%M:%S ", &tm);
      line += buf;
    }
  }
  if (s.source) {
    line += baseName(loc.file_name());
    line += ':';
    line += std::to_string(loc.line());
    line += ": ";
  }
  line += body;
  if (body.empty() || body.back() != '\n') line += '\n';
  if (s.out) {
    s.out->WriteLine(line);
  } else {
    ssize_t r = ::write(2, line.data(), line.size());
    (void)r;
  }
}

void write(int level, std::string_view msg, const base::SourceLocation& loc, bool forcePid) {
  std::string body;
  body.reserve(msg.size() + 32);
  body += '[';
  body += LevelString(level);
  body += "] ";
  if (forcePid || GetLevel() >= INFO) {
    body += "pid[";
    body += std::to_string(::getpid());
    body += "] ";
  }
  // Lines go to terminals and are read with tail and less: nothing in a
  // message (a name from the capture, say) makes the terminal act.
  base::AppendTerminalSafe(body, msg);
  output(body, loc);
}

void fatalExit() { base::Exit(1); }

base::Error useSyslog(const std::string& tag, const std::vector<std::string>& socketPaths) {
  auto [w, err] = SyslogWriter::Dial(tag, socketPaths);
  if (err) return err;
  struct SyslogOutput : Output {
    std::unique_ptr<SyslogWriter> w;
    void WriteLine(std::string_view line) override { w->Write(line); }  // errors are ignored
  };
  auto out = std::make_unique<SyslogOutput>();
  out->w = std::move(w);
  Output* p = out.get();
  replaceOutput(p, std::move(out), true);
  return {};
}

}  // namespace detail

base::Error UseLogfile(const std::string& path, const FileOptions* opts) {
  FileOptions o = opts ? *opts : FileOptions{};
  auto [w, err] = logfile::New(path, o.MaxSize, o.MaxBackups, o.CaptureStderr, o.CaptureStdout);
  if (err) return err;
  struct FileOutput : Output {
    std::unique_ptr<logfile::Writer> w;
    void WriteLine(std::string_view line) override { w->Write(line); }  // errors are ignored
  };
  auto out = std::make_unique<FileOutput>();
  out->w = std::move(w);
  Output* p = out.get();
  replaceOutput(p, std::move(out), false);
  return {};
}

base::Error UseSyslog(const std::string& tag) {
  return detail::useSyslog(tag, {"/dev/log", "/var/run/syslog", "/var/run/log"});
}

}  // namespace qm::log
