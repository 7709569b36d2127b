// Joining the network namespace of a container's server process.
//
// A namespace is joined per thread: SetupNetNamespace finds the process and
// checks that its namespace can be joined without moving the calling thread;
// every thread that opens capture handles or lists interfaces then calls
// SetDefaultNetNamespace, which moves that thread into the namespace until its
// restore action runs. Once joined, a watchdog ends the agent when the process
// disappears, so that the supervisor restarts it and discovery runs again.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/time.h"
#include "ps/bindings.h"
#include "ps/procfs.h"

namespace qm::ps {

struct PidWatchdogOptions {
  base::Duration period = 5 * base::Second;  // between checks of the process
  base::Duration grace = 10 * base::Second;  // between the warning and the exit
  std::function<void()> exit;                // default: end the process with status 0
};

class NetNamespace {
 public:
  explicit NetNamespace(const ProcFS& fs, PidWatchdogOptions opts = {});
  ~NetNamespace();
  NetNamespace(const NetNamespace&) = delete;
  NetNamespace& operator=(const NetNamespace&) = delete;

  // Without a namespace in b: succeeds unless a namespace was joined. With
  // one: joins the namespace of the single process whose bindings contain b.
  bool SetupNetNamespace(const Bindings& b);

  // Moves the calling thread into the joined namespace and returns the action
  // that moves it back (to be run on the same thread). Without a joined
  // namespace: nothing, and an action that does nothing.
  std::function<void()> SetDefaultNetNamespace();

  // The PID whose namespace was joined, 0 for none.
  int JoinedPid() const { return joinedPid_.load(); }

  // Joins the network namespace of pid (logging the success when fromSetup).
  // A second, different PID is a fatal error.
  bool joinNetNamespace(int pid, bool fromSetup);

  // Watches that <root>/<pid>/ns/net stays readable and is still the namespace
  // with the given inode; otherwise warns, waits the grace period and exits.
  void startPidWatchdog(int pid, uint64_t inode);

 private:
  void pidWatchdog(int pid, uint64_t inode);

  const ProcFS& fs_;
  PidWatchdogOptions opts_;
  std::mutex mu_;
  std::atomic<int> joinedPid_{0};
  std::atomic<int> nsFd_{-1};  // the joined namespace, kept open for per-thread joins
  base::Signal stop_;
  std::thread watchdog_;
};

// The process-wide instance over the live /proc tree.
NetNamespace& DefaultNetNamespace();
bool SetupNetNamespace(const Bindings& b);
std::function<void()> SetDefaultNetNamespace();

}  // namespace qm::ps
