// The check-in: a process-wide table of named task statuses, sent with the
// agent's identity about once a minute, plus start-up and shutdown events.
//
//   checkin::Setup(agent, version, buildVersion, api);
//   auto st = checkin::StartWithTimeout("SampleMetrics", base::Duration(0));
//   st->Ok(); ... st->Exit();
//   checkin::Update("TrackSamplesDigests", "Started", "");
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "base/chan.h"
#include "base/time.h"
#include "checkin/state.h"

namespace qm::checkin {

// Fills the agent status (pid, version, started = now, sha of buildVersion)
// and remembers the agent name and the client (may be null: Send does nothing).
void Setup(const std::string& agentName, const std::string& version, const std::string& buildVersion,
           std::shared_ptr<apiclient::Client> client);

// Stores {name, status, event, now}; "Exited" is refined from the stored status
// into "ExitedOK", "ExitedWarn" or "Exited". Returns the status stored.
std::string Update(const std::string& name, const std::string& status, const std::string& event);

// Posts the agent status with every task status; logs the outcome.
void Send(uint64_t hostId);

// Sends at the first tick, then once a minute at a second of the minute
// derived from MD5(seedText:hostId); ends when ticks is closed.
void SendLoop(const std::string& seedText, uint64_t hostId, base::Chan<base::Time> ticks);

// "Agent Startup" and "Agent Shutdown" events.
void SendStartupEvent(apiclient::Client* client, uint64_t hostId, const std::string& agentName,
                      const std::string& version);
void SendShutdownEvent(apiclient::Client* client, uint64_t hostId, const std::string& message);

// A task's check-in handle, "Started" at once; a timeout > 0 starts a watcher
// that marks the task "Timeout" when it has not changed state for that long.
// The watcher belongs to the handle: it ends when the task exits or when the
// handle's last owner lets it go.
StatePtr StartWithTimeout(const std::string& name, base::Duration timeout);

// Pure parts, for tests and callers.
// The part of the build version after its last blank ("" when none after the
// first character).
std::string ShaOf(const std::string& buildVersion);
// Bytes 4..7 (big-endian) of MD5(seedText + ":" + hostId).
uint32_t ScheduleSeed(const std::string& seedText, uint64_t hostId);
// The Unix second of the next check-in after a send at unix second now.
uint32_t NextCheckin(uint32_t now, uint32_t seed);
// A copy of the agent status with its task statuses (table order).
apiclient::AgentStatus Snapshot();
// The last check-in sent: its Unix second (0: none yet) and outcome ("OK",
// "HTTP <status>" or "failed").
std::pair<uint32_t, std::string> LastCheckin();

namespace internal {
// Empties the table (tests).
void Reset();
}  // namespace internal

}  // namespace qm::checkin
