// A client of the local system log: one line per message, sent with priority
// 6 (informational, facility 0) and the tag, over the local log socket.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace qm::log {

class SyslogWriter {
 public:
  static constexpr int priority = 6;

  ~SyslogWriter();
  // Connects to the first socket of paths that accepts a datagram or stream
  // connection.
  static std::pair<std::unique_ptr<SyslogWriter>, base::Error> Dial(
      const std::string& tag, std::vector<std::string> paths = {"/dev/log", "/var/run/syslog", "/var/run/log"});
  // Sends "<6>Mmm dd hh:mm:ss tag[pid]: line" with a final newline; after a
  // failed send it reconnects once and retries.
  base::Error Write(std::string_view line);

 private:
  SyslogWriter(std::string tag, std::vector<std::string> paths) : tag(std::move(tag)), paths(std::move(paths)) {}
  base::Error connect();  // with mu held

  std::mutex mu;
  std::string tag;
  std::vector<std::string> paths;
  int fd = -1;
};

}  // namespace qm::log
