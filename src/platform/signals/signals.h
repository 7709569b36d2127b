// The process's handling of SIGHUP, SIGINT and SIGTERM.
//
// main() calls BlockStandardSignals() before any other thread exists: the three
// signals are blocked in every thread from then on and one thread waits for
// them with sigwait. Until HandleStandardSignals installs an action, a signal
// gets its default action (the process ends by it); afterwards every signal is
// put into a queue of capacity 1 that the handling task reads. No signal is
// lost during a long start-up, and no thread is ever interrupted by one.
//
//   int main() {
//     signals::BlockStandardSignals();
//     ...
//     base::StartDetached([] { signals::HandleStandardSignals([](int sig) { ... }); });
//   }
#pragma once

#include <functional>
#include <string>

namespace qm::signals {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread (inherited by every
// thread started afterwards), ignores SIGPIPE, and starts the waiting thread.
// Call once, first thing in main. Later calls do nothing.
void BlockStandardSignals();

// Creates the signal queue and runs action(signal) in the calling task, once
// for every signal taken from the queue. Never returns. A second call is a
// programming error: it throws "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& action);

// Puts SIGINT into the signal queue without waiting. False, and nothing else
// happens, when the queue already holds a signal or no action was installed.
bool SelfInterrupt();

// "hangup", "interrupt", "terminated"; other signals by their number.
std::string SignalName(int sig);

}  // namespace qm::signals
