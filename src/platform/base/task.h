// Tasks (threads of control) and process exit.
#pragma once

#include <functional>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "base/chan.h"

namespace qm::base {

// Starts a plain task on a thread its owner joins (the thread's destructor
// asks it to stop through the token, then joins it). A fatal error escaping
// it is handed to the uncaught-error handler (by default: report on standard
// error and exit with status 125).
std::jthread Start(std::function<void(std::stop_token)> fn);

// Start for the few tasks that must not have an owner: a timer that ends a
// wedged process, or a thread blocked in a call that nothing can interrupt
// (waiting for a signal, an HTTP request sent on the way out). Every caller
// says why; everything else is started with Start and joined.
void StartDetached(std::function<void()> fn);

// A signal raised once a stop is requested through the token, for a task that
// waits in a Select on its inputs and must also end when its owner goes:
//
//   StopSignal stop(st);
//   Select().Recv(ticks, ...).Recv(stop.Done(), ...).Wait();
class StopSignal {
 public:
  explicit StopSignal(std::stop_token st) : callback_(std::move(st), Raiser{signal_}) {}
  const Chan<Unit>& Done() const { return signal_.Done(); }
  bool Raised() const { return signal_.Raised(); }
  // False when d passed without a stop request.
  bool WaitFor(Duration d) const { return signal_.WaitFor(d); }

 private:
  struct Raiser {
    Signal signal;
    void operator()() const { signal.Raise(); }
  };
  Signal signal_;  // before the callback, which may raise it at once
  std::stop_callback<Raiser> callback_;
};

// Tasks that one owner starts (possibly from several threads) and joins
// together, in the order they were started; the group's end joins what is
// left.
class TaskGroup {
 public:
  TaskGroup() = default;
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;
  ~TaskGroup() { Join(); }

  void Add(std::jthread t);
  // Asks every task started so far to stop (through its token); returns at once.
  void RequestStop();
  // Joins every task started so far, in order.
  void Join();

 private:
  std::mutex mu_;
  std::vector<std::jthread> tasks_;
};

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
