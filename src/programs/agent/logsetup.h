// Applies the logging options once the configuration is read.
#pragma once

#include <cstdint>
#include <string>

namespace qm::agent {

// Sets the level, then the destination chosen by logType ("file", "syslog" or
// "stderr"), then the level again. An illegal type or a destination that
// cannot be opened ends the process with a FATAL line (status 1).
void SetupLogging(const std::string& agentName, uint64_t hostId, int64_t level, const std::string& logType,
                  const std::string& logDir, int64_t maxSizeMB, int64_t maxBackups);

}  // namespace qm::agent
