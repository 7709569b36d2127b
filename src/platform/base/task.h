// Tasks (threads of control) and process exit.
#pragma once

#include <functional>
#include <stop_token>
#include <string>
#include <thread>

namespace qm::base {

// Starts a plain task on a thread its owner joins (the thread's destructor
// asks it to stop through the token, then joins it). A fatal error escaping
// it is handed to the uncaught-error handler (by default: report on standard
// error and exit with status 125).
std::jthread Start(std::function<void(std::stop_token)> fn);
// Start for a task that no owner joins (it ends with the process).
void Go(std::function<void()> fn);

// Installs what happens when a fatal error escapes a plain task; receives the
// error text and its stack trace. Must not return.
void SetUncaughtHandler(std::function<void(const std::string& value, const std::string& stack)> h);

// Marks the calling thread as batch work (SCHED_BATCH at its current nice
// level): it gets its fair share of the CPU but does not preempt a normal
// thread when it wakes. The tasks that consume query events call it, so that
// their frequent wake-ups do not push the capture thread off its CPU.
void RunAsBatchWork();

// Runs fn; on a fatal error calls the uncaught-error handler.
void RunGuarded(const std::function<void()>& fn);

// Registers a hook run by Exit before the process ends (for example a log flush).
void AtExit(std::function<void()> hook);

// Ends the process with the status: runs the exit hooks, flushes standard
// streams and ends without running static destructors under live tasks.
[[noreturn]] void Exit(int status);

}  // namespace qm::base
