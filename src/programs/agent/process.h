// The run steps that look after the process itself: the process lock, the
// signal handler with the shutdown event, and the profiler loop.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "apiclient/client.h"
#include "base/time.h"

namespace qm::agent {

// Unless the process is a supervisor child, takes the lock
// "<agent>_<host-id>" in lockDir; when another process holds it, writes
// "another instance appears to be running" to standard error and exits with
// status 5.
void LockOrExit(const std::string& lockDir, const std::string& agentName, uint64_t hostId);

// The agent's shutdown action for the first signal: sends the shutdown event
// "<program> <version> stopped: signal received (<signal name>)" in a task of
// its own, waits for it at most limit (5.5 s), writes "<program> version
// <version> exiting on <signal name> [event:sent|event:timeout] " and exits
// with status 0.
[[noreturn]] void shutdownOnSignal(int sig, const std::function<void(const std::string&)>& sendEvent,
                                   const std::string& program, const std::string& version, base::Duration limit);

// Installs the signal handling with the shutdown action (through the API's
// "Agent Shutdown" event) and handles signals in the calling task. Never returns.
[[noreturn]] void HandleStandardSignals(std::shared_ptr<apiclient::Client> api, uint64_t hostId,
                                        const std::string& program, const std::string& version);

// A plain task running HandleStandardSignals, started once per process and
// left to the process's end.
void StartSignalHandler(std::shared_ptr<apiclient::Client> api, uint64_t hostId, const std::string& program,
                        const std::string& version);

// The profiler loop in a task of its own, owned by the caller (a stop request
// cuts the recording in progress short); its error at INFO.
[[nodiscard]] std::jthread StartProfiler(std::shared_ptr<apiclient::Client> api, uint64_t hostId, const std::string& program,
                   const std::string& profiling);

}  // namespace qm::agent
