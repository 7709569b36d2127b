/*
 * Records profiles of the running process and passes them to a send callback, one after another,
 * until a stop is requested or recording fails. An option is parsed into a type and an interval;
 * the recorder for that type waits out the interval and returns its result as bytes. The
 * gperftools profilers write to files, so they get a private directory, while thread listings are
 * read from /proc. A CPU profile sets up and removes its own directory, whereas the tcmalloc heap
 * profiler keeps one between calls.
 */
#include "prof/prof.h"

#include <dirent.h>
#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gperftools/profiler.h>
#ifdef QM_HAVE_TCMALLOC
#include <gperftools/heap-profiler.h>
#endif

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <sstream>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::prof {

namespace {

// A fresh directory only this process can use (0700): the profiler writes to
// a path and follows symlinks, so it never writes into a shared directory.
class PrivateDir {
 public:
  PrivateDir() {
    const char* tmp = std::getenv("TMPDIR");
    std::string t = std::string(tmp && *tmp ? tmp : "/tmp") + "/qm-prof-XXXXXX";
    // mkdtemp replaces the X characters in place, so t holds the real name afterwards. On failure
    // path_ stays empty, which tells the destructor that there is nothing to remove.
    if (mkdtemp(t.data())) path_ = t;
    else err_ = base::Errorf("mkdtemp: %s", std::strerror(errno));
  }
  ~PrivateDir() {
    if (path_.empty()) return;
    clear();
    ::rmdir(path_.c_str());
  }
  // A copy's destructor would delete the directory while the original still uses it.
  PrivateDir(const PrivateDir&) = delete;
  PrivateDir& operator=(const PrivateDir&) = delete;

  const std::string& path() const { return path_; }
  const base::Error& err() const { return err_; }
  // Removes every file in the directory.
  void clear() const {
    if (DIR* d = opendir(path_.c_str())) {
      while (dirent* e = readdir(d)) {
        if (e->d_name[0] == '.') continue;
        ::unlinkat(dirfd(d), e->d_name, 0);
      }
      closedir(d);
    }
  }

 private:
  std::string path_;
  base::Error err_;
};

std::pair<std::string, base::Error> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return {"", base::Errorf("open %s: %s", path, std::strerror(errno))};
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return {out, {}};
}

// Returns an empty string when the file can't be read, as when a thread ends during the listing.
std::string firstLine(const std::string& path) {
  std::ifstream f(path);
  std::string l;
  std::getline(f, l);
  return l;
}

// The fields of /proc/self/task/<tid>/stat after the command name.
std::vector<std::string> statFields(const std::string& stat) {
  std::vector<std::string> out;
  // The command name may itself contain spaces and parentheses, so the last one ends it: 12 (a) b)
  // S 1 gives S and 1.
  size_t close = stat.rfind(')');
  if (close == std::string::npos) return out;
  std::istringstream in(stat.substr(close + 1));
  std::string f;
  while (in >> f) out.push_back(f);
  return out;
}

// One line per running thread: id, name, state (and, with start times, when
// it was created, in seconds after the process).
std::string threadListing(bool withStart) {
  const long hz = sysconf(_SC_CLK_TCK);
  const std::vector<std::string> self = statFields(firstLine("/proc/self/stat"));
  // Index 19 is the start time, field 22 of the stat line, because the list begins at field 3, the
  // state. It counts clock ticks since boot.
  const double procStart = self.size() > 19 ? std::strtod(self[19].c_str(), nullptr) : 0;
  std::vector<std::pair<long, std::string>> rows;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      const std::string dir = std::string("/proc/self/task/") + e->d_name;
      std::string comm = firstLine(dir + "/comm");
      std::vector<std::string> f = statFields(firstLine(dir + "/stat"));
      std::string line = base::Sprintf("%s %q state=%s", e->d_name, comm, f.empty() ? "?" : f[0]);
      // Both starts are in clock ticks: 10500 for the thread, 10000 for the process and 100 ticks
      // a second give +5.00s.
      if (withStart && f.size() > 19 && hz > 0)
        line += base::Sprintf(" created=+%.2fs", (std::strtod(f[19].c_str(), nullptr) - procStart) / double(hz));
      // The numeric id as sort key puts thread 99 before 100; as text it would come after.
      rows.emplace_back(std::strtol(e->d_name, nullptr, 10), line);
    }
    closedir(d);
  }
  std::sort(rows.begin(), rows.end());
  std::string out = base::Sprintf("%s profile: %d threads\n", withStart ? "threadcreate" : "threads", rows.size());
  for (const auto& [tid, l] : rows) out += l + "\n";
  return out;
}

// The recording pause: the interval, cut short by a stop request.
void pause(base::Duration interval, const std::stop_token& st) { (void)base::StopSignal(st).WaitFor(interval); }

std::pair<std::string, base::Error> cpuProfile(base::Duration interval, const std::stop_token& st) {
  PrivateDir dir;
  if (dir.err()) return {"", base::Errorf("prof: error starting CPU profile: %v", dir.err())};
  const std::string path = dir.path() + "/cpu.prof";
  if (!ProfilerStart(path.c_str())) return {"", base::Errorf("prof: error starting CPU profile: %v", "the profiler did not start")};
  pause(interval, st);
  // Stopping writes the remaining samples to the file, so it must come before the read; dir
  // removes the file only after the result has been built.
  ProfilerStop();
  return readFile(path);
}

#ifdef QM_HAVE_TCMALLOC
// The heap profiler runs from the first heap profile to the end of the
// process; the dumps it writes by itself go to a private directory that is
// emptied at every profile.
PrivateDir* heapDir = nullptr;
std::mutex heapMu;
#endif

std::pair<std::string, base::Error> heapProfile(base::Duration interval, const std::stop_token& st) {
#ifdef QM_HAVE_TCMALLOC
  {
    // The lock makes simultaneous first heap profiles start the profiler once. It is released
    // before the pause so that they don't wait for one another's interval.
    std::lock_guard<std::mutex> g(heapMu);
    if (!heapDir) {
      // Never deleted, because the profiler may write there until the process ends; the exit
      // handler removes the directory from disk.
      heapDir = new PrivateDir;
      if (heapDir->err()) return {"", heapDir->err()};
      if (!IsHeapProfilerRunning()) HeapProfilerStart((heapDir->path() + "/heap").c_str());
      base::AtExit([] {
        heapDir->clear();
        ::rmdir(heapDir->path().c_str());
      });
    }
  }
  pause(interval, st);
  char* p = GetHeapProfile();
  std::string out = p ? p : "";
  std::free(p);
  heapDir->clear();
  return {out, {}};
#else
  pause(interval, st);
  char* buf = nullptr;
  size_t len = 0;
  FILE* f = open_memstream(&buf, &len);
  if (!f) return {"", base::Errorf("open_memstream: %s", std::strerror(errno))};
  malloc_info(0, f);
  // buf and len are valid only once the stream is flushed or closed, so this must precede their
  // use.
  std::fclose(f);
  std::string out = "heap profile: allocator statistics (malloc_info)\n" + std::string(buf, len);
  std::free(buf);
  return {out, {}};
#endif
}

}  // namespace

bool HaveHeapProfiler() {
#ifdef QM_HAVE_TCMALLOC
  return true;
#else
  return false;
#endif
}

namespace internal {
void StopHeapProfiler() {
#ifdef QM_HAVE_TCMALLOC
  std::lock_guard<std::mutex> g(heapMu);
  if (!heapDir) return;
  if (IsHeapProfilerRunning()) HeapProfilerStop();
  heapDir->clear();
  ::rmdir(heapDir->path().c_str());
#endif
}
}  // namespace internal

std::pair<Profiling, base::Error> ParseProfiling(const std::string& text) {
  size_t slash = text.find('/');
  // Exactly one slash is allowed: cpu/10s passes, while cpu and cpu/10s/x are refused.
  if (slash == std::string::npos || text.find('/', slash + 1) != std::string::npos)
    return {{}, base::Errorf("prof: option '%s' isn't type/duration", text)};
  Profiling s;
  s.type = text.substr(0, slash);
  auto [d, err] = base::ParseDuration(text.substr(slash + 1));
  if (err) return {{}, base::Errorf("prof: bad duration in option '%s': %v", text, err)};
  // An interval of 0 or less would upload profiles back to back.
  if (d.ns <= 0) return {{}, base::Errorf("prof: bad duration in option '%s': %v", text, "the interval must be above 0")};
  s.interval = d;
  static const char* types[] = {"cpu", "heap", "block", "mutex", "threads", "threadcreate"};
  if (std::find(std::begin(types), std::end(types), s.type) == std::end(types))
    return {{}, base::Errorf("prof: bad profile type in option '%s'", text)};
  return {s, {}};
}

// Thread listings are taken after the interval and show the state at its end. A stop request
// shortens the wait but can still yield a result, so the caller has to check st itself.
std::pair<std::string, base::Error> Record(const std::string& type, base::Duration interval, std::stop_token st) {
  if (type == "cpu") return cpuProfile(interval, st);
  if (type == "heap") return heapProfile(interval, st);
  pause(interval, st);
  if (type == "threads") return {threadListing(false), {}};
  if (type == "threadcreate") return {threadListing(true), {}};
  // Reported as text without an error, so that Profile sends the notice and goes on rather than
  // ending.
  if (type == "block" || type == "mutex")
    return {base::Sprintf("%s profile: not available, this program has no %s profiler\n", type,
                          type == "block" ? "blocking" : "lock contention"),
            {}};
  return {"", base::Errorf("prof: bad profile type %q", type)};
}

base::Error Profile(const SendProfileFn& send, uint64_t host, const std::string& program, const std::string& text,
                    std::stop_token st) {
  auto [s, err] = ParseProfiling(text);
  if (err) return err;
  log::Printf("will send %s profile every %v", s.type, s.interval);
  for (;;) {
    auto [bytes, rerr] = Record(s.type, s.interval, st);
    // Tested before rerr, so a stop request ends the loop without an error even if the recording
    // failed.
    if (st.stop_requested()) return base::Error();  // a cut profile is not sent
    if (rerr) return rerr;
    // A failed send loses this profile only; the loop goes on to record the next one.
    if (base::Error e = send(host, program, s.type, bytes)) {
      log::Warnln("error sending", s.type, "profile:", e);
    } else {
      log::Println("sent", s.type, "profile");
    }
  }
}

}  // namespace qm::prof
