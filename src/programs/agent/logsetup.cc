/*
 * Turns the parsed logging options into calls on the log package, with one name built from agent
 * name and host id serving as both the log file's stem and the syslog name.
 */
#include "agent/logsetup.h"

#include "base/format.h"
#include "log/log.h"

namespace qm::agent {

void SetupLogging(const std::string& agentName, uint64_t hostId, int64_t level, const std::string& logType,
                  const std::string& logDir, int64_t maxSizeMB, int64_t maxBackups) {
  // Clamped while still 64 bits wide, so the narrowing cannot wrap: 4294967296 becomes 100, not 0.
  const int lvl = int(std::clamp<int64_t>(level, -1, 100));
  log::SetLevel(lvl);
  const std::string name = base::Sprintf("%s_%d", agentName, hostId);
  if (logType == "file") {
    std::string path = logDir;
    // An empty directory gets no slash, which leaves the path relative to the working directory
    // instead of the root.
    if (!path.empty() && path.back() != '/') path += '/';
    path += name + ".log";
    log::FileOptions opts;
    opts.MaxSize = maxSizeMB * 1000000;
    opts.MaxBackups = int(maxBackups);
    opts.CaptureStderr = true;
    opts.CaptureStdout = true;
    if (base::Error e = log::UseLogfile(path, &opts)) log::Fatalln(e);
  } else if (logType == "syslog") {
    if (base::Error e = log::UseSyslog(name)) log::Fatalln(e);
  } else if (logType != "stderr") {
    log::Fatalln("illegal value for --log-type:", logType);
  }
  log::SetLevel(lvl);
}

}  // namespace qm::agent
