// A connection kept up between two agents on a Unix-domain socket: dialled
// until it succeeds, redialled whenever a communication function asks for it,
// and torn down in order when an exit is requested.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "agentipc/conn.h"
#include "agentipc/multiclose.h"
#include "base/chan.h"
#include "base/time.h"
#include "checkin/state.h"

namespace qm::agentipc {

// What a communication function asks of the connection loop when it returns.
enum class CommFuncExitcode : uint8_t {
  CommFuncRestart = 0,  // the connection failed: close, redial, run again
  CommFuncDone = 1,     // finished for good; the connection stays
  CommFuncStop = 2,     // stop everything (so does any other value)
};
using enum CommFuncExitcode;

// Runs on one established connection until it fails, finishes or the
// connection's restart signal is raised.
using CommFunc = std::function<CommFuncExitcode(const ConnPtr& conn, const MultiClosePtr& restart)>;

// Starts a long-running task.
using TaskStarter = std::function<void(std::function<void()> task)>;

// The check-in operations the connection reports through; absent ones do nothing.
struct Checkin {
  std::function<void(const std::string& name, const std::string& status)> Update;
  // A task's check-in state, created with no time-out.
  std::function<checkin::StatePtr(const std::string& name)> StartWithTimeout;

  void update(const std::string& name, const std::string& status) const;
  checkin::StatePtr start(const std::string& name) const;
};

struct ConnectOptions {
  Checkin checkin;
  base::Duration redialPause = 250 * base::Millisecond;
  int warnEvery = 240;  // dial failures per WARN (one a minute)
  // Dials the socket path; DialUnix with the peer check when absent.
  std::function<std::pair<ConnPtr, base::Error>(const std::string& path)> dial;
};

struct Connection {
  // Closing it, or sending a value on it, asks the connection to stop.
  base::Chan<bool> exitRequest;
  // Raised once everything has stopped.
  base::Signal exitCompleted;
  // The connection task when ConnectAgents started it: the connection's end
  // asks it to stop (as closing exitRequest does) and waits for it.
  std::jthread task;
};

// Starts the connection task for funcs (this agent is always the connecting
// side). Without a starter the task runs under the robust runner with its
// default options, owned by the returned connection. With no function
// nothing starts and exitCompleted is raised at once.
Connection ConnectAgents(const std::string& socketPath, const std::string& checkinName, TaskStarter starter,
                         std::vector<CommFunc> funcs, ConnectOptions opts = {});

}  // namespace qm::agentipc
