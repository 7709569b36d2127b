// Robust tasks: a task that ends with a fatal error (any exception reaching
// the task boundary) is logged and run again, until it returns normally or
// fails too often for too long, in which case the process ends with status 2.
//
//   std::jthread t = robustly::StartRobust([&] { SampleMetrics(...); });  // process-wide options
//   int errors = robustly::Run(task, &opts);
#pragma once

#include <functional>
#include <string>
#include <thread>

#include "base/time.h"

namespace qm::robustly {

struct RunOptions {
  // Errors per second (moving average) above which the task is in trouble; 0 means 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before the process gives up;
  // also the age of the moving average in seconds. 0 means 1 s.
  base::Duration Timeout;
  // Pause before each restart (none when 0 or less).
  base::Duration RetryDelay;
  // Pass "[robustly] <error>\n<stack>" to Logger after every caught error.
  bool PrintStack = false;
  // Receives the text above; empty means a plain line on standard error.
  std::function<void(const std::string&)> Logger;
};

// Executes task again and again until one execution returns normally and
// returns the number of fatal errors caught. opts may be null (RateLimit 1,
// Timeout 1 s). When the error rate stays above the limit it writes "giving
// up after %d errors at %.2f/sec since %s" to standard error and ends the
// process with status 2; it never returns then.
int Run(const std::function<void()>& task, const RunOptions* opts);

// The options shared by every robust task of the process: RateLimit 1,
// Timeout 5 s, no retry delay, stacks printed as WARN lines, until changed
// at start-up with SetOptions.
void SetOptions(const RunOptions& opts);
RunOptions Options();

// Starts a task that executes Run(task, the process-wide options) on a thread
// its owner joins, and returns at once.
std::jthread StartRobust(std::function<void()> task);

namespace internal {
// Run with the clock used for error times (tests simulate failures at chosen times).
int RunWithClock(const std::function<void()>& task, const RunOptions* opts, const std::function<base::Time()>& now);
}  // namespace internal

}  // namespace qm::robustly
