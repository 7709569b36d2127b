// The API stand-in (tests/peers/api_standin.py) on a loopback port, plain
// HTTP, for the tests of this package; stopped when the object goes away.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace qm::sampling::test {

inline std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct StandIn {
  std::string dir;
  pid_t pid = -1;
  std::string port;

  StandIn() {
    const char* src = std::getenv("QM_SOURCE_DIR");
    std::string script = std::string(src ? src : ".") + "/tests/peers/api_standin.py";
    // mkdtemp replaces the six X characters in place, so the template has to be a writable array
    // and not a string literal.
    char tmpl[] = "/tmp/standinXXXXXX";
    dir = mkdtemp(tmpl);
    // The child becomes the Python process. If exec fails, _exit ends the child at once, without
    // running the exit handlers or flushing the stream buffers it inherited from the test.
    pid = fork();
    if (pid == 0) {
      execlp("python3", "python3", script.c_str(), "--dir", dir.c_str(), "--plain", "--host", "127.0.0.1", nullptr);
      _exit(127);
    }
    // The port counts as known once its file holds text. 300 tries with 50 ms pauses give about 15
    // seconds; after that port stays empty, so a test has to check it before using uri().
    for (int i = 0; i < 300 && port.empty(); ++i) {
      port = readFile(dir + "/port");
      while (!port.empty() && (port.back() == '\n' || port.back() == ' ')) port.pop_back();
      if (port.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  }
  ~StandIn() {
    // A failed fork leaves pid at -1, and kill(-1, ...) would signal all processes this user may
    // signal.
    if (pid > 0) {
      kill(pid, SIGTERM);
      // Reaps the child and makes sure it has ended before the directory it works in is removed.
      waitpid(pid, nullptr, 0);
    }
    std::system(("rm -rf " + dir).c_str());
  }
  std::string uri() const { return "http://127.0.0.1:" + port + "/api"; }
  void mode(const std::string& m) { std::ofstream(dir + "/mode") << m; }
  // Every request received so far.
  std::vector<nlohmann::json> requests() {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(dir + "/requests.jsonl"));
    std::string line;
    while (std::getline(in, line))
      if (!line.empty()) out.push_back(nlohmann::json::parse(line));
    return out;
  }
  // The bodies of the PUT .../queries requests received so far.
  std::vector<nlohmann::json> batches() {
    std::vector<nlohmann::json> out;
    std::istringstream in(readFile(dir + "/requests.jsonl"));
    std::string line;
    while (std::getline(in, line)) {
      if (line.empty()) continue;
      auto rec = nlohmann::json::parse(line);
      const std::string path = rec["path"].get<std::string>();
      // The size test comes first because path.size() - 8 would wrap around for a shorter path.
      // The body is itself JSON text inside the JSON record, hence the second parse.
      if (rec["method"] == "PUT" && path.size() >= 8 && path.compare(path.size() - 8, 8, "/queries") == 0)
        out.push_back(nlohmann::json::parse(rec["body"].get<std::string>()));
    }
    return out;
  }
};

}  // namespace qm::sampling::test
