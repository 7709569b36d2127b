// Test helper: runs tests/peers/api_standin.py on loopback for one test and
// reads back the requests it recorded. Header-only; link nlohmann_json.
#pragma once

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/time.h"

extern char** environ;

namespace qm::apiclient::testing {

// The environment variable wins over the path compiled in, so a built test can run against a
// source tree in another place.
inline std::string SourceDir() {
  const char* s = std::getenv("QM_SOURCE_DIR");
  return s ? s : QM_TEST_SOURCE_DIR;
}

// Runs a program with arguments; returns its pid (or -1).
inline pid_t Spawn(const std::vector<std::string>& argv) {
  // The pointers refer to the strings in argv, which outlive the call. posix_spawnp needs a null
  // pointer as the end mark and looks the program up in PATH; argv must hold at least the program
  // name.
  std::vector<char*> a;
  for (const auto& s : argv) a.push_back(const_cast<char*>(s.c_str()));
  a.push_back(nullptr);
  pid_t pid = -1;
  if (posix_spawnp(&pid, a[0], nullptr, nullptr, a.data(), environ) != 0) return -1;
  return pid;
}

// Gives the process about 5 s (50 polls of 100 ms) to end after SIGTERM, then kills it. Both ways
// collect the exit status, so no zombie remains, and set pid to -1, so a second call does nothing.
inline void StopProcess(pid_t& pid) {
  if (pid > 0) {
    kill(pid, SIGTERM);
    for (int i = 0; i < 50; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = -1;
        return;
      }
      base::Sleep(100 * base::Millisecond);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
}

// A file that cannot be opened reads as empty text; the Standin constructor relies on this while
// the port file does not exist yet.
inline std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Owns one child process and one temporary directory, and talks to the child through files there:
// port, mode and requests.jsonl.
class Standin {
 public:
  // mode: 200, 404, 302, slow, never, payload. extra: more command-line flags.
  explicit Standin(const std::string& mode = "200", std::vector<std::string> extra = {}) {
    char tmpl[] = "/tmp/qm-standin-XXXXXX";
    dir_ = mkdtemp(tmpl);
    std::vector<std::string> argv = {"python3", SourceDir() + "/tests/peers/api_standin.py", "--dir", dir_,
                                     "--mode", mode};
    argv.insert(argv.end(), extra.begin(), extra.end());
    pid_ = Spawn(argv);
    // The loop is skipped when the spawn failed. In that case, and when the time runs out, port_
    // stays 0 and Ok() returns false, so a test should check Ok() first.
    for (int i = 0; i < 300 && pid_ > 0; ++i) {  // up to 30 s (certificate generation)
      std::string p = ReadFile(dir_ + "/port");
      if (!p.empty()) {
        port_ = std::atoi(p.c_str());
        break;
      }
      base::Sleep(100 * base::Millisecond);
    }
  }
  ~Standin() {
    // The process must be gone before its directory is removed, or it could still write there.
    StopProcess(pid_);
    std::string cmd = "rm -rf '" + dir_ + "'";
    (void)!system(cmd.c_str());
  }
  bool Ok() const { return port_ > 0; }
  int Port() const { return port_; }
  std::string URL(const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(port_) + "/api";
  }
  std::string CA() const { return dir_ + "/ca.pem"; }
  const std::string& Dir() const { return dir_; }
  // The temporary stream closes at the end of the statement, so the text has been written out when
  // the call returns.
  void SetMode(const std::string& m) const { std::ofstream(dir_ + "/mode") << m; }
  // Forgets the requests recorded so far.
  void Clear() const { std::ofstream(dir_ + "/requests.jsonl", std::ios::trunc); }
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    std::istringstream in(ReadFile(dir_ + "/requests.jsonl"));
    for (std::string line; std::getline(in, line);)
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // Waits (bounded) until at least n requests were recorded.
  std::vector<nlohmann::json> WaitRequests(size_t n, base::Duration limit = 10 * base::Second) const {
    // The monotonic clock keeps the limit unaffected by changes to the system time. At the limit
    // the list may still be shorter than n, so callers check its size.
    int64_t end = base::MonoNow() + limit.ns;
    auto r = Requests();
    while (r.size() < n && base::MonoNow() < end) {
      base::Sleep(50 * base::Millisecond);
      r = Requests();
    }
    return r;
  }

 private:
  std::string dir_;
  pid_t pid_ = -1;
  int port_ = 0;
};

}  // namespace qm::apiclient::testing
