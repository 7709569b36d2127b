/*
 * Runs a task again after each exception, feeds the time between errors into a moving average, and
 * ends the process once that rate has stayed too high for the timeout. The process-wide options
 * sit behind one mutex and are copied out when a robust task starts, so the loop itself takes no
 * lock.
 */
#include "robustly/robustly.h"

#include <unistd.h>

#include <mutex>

#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "log/log.h"
#include "robustly/ewma/ewma.h"

namespace qm::robustly {

namespace {

void plainLine(const std::string& s) {
  std::string line = s;
  if (line.empty() || line.back() != '\n') line += '\n';
  ssize_t r = ::write(2, line.data(), line.size());
  (void)r;
}

std::mutex& optionsMu() {
  static auto* m = new std::mutex;
  return *m;
}

// Callers hold optionsMu while they use the reference. Neither object is ever deleted, so threads
// still running at process exit can use them.
RunOptions& processOptions() {
  static auto* o = new RunOptions{
      .RateLimit = 1.0,
      .Timeout = 5 * base::Second,
      .RetryDelay = base::Duration(0),
      .PrintStack = true,
      .Logger = [](const std::string& s) { log::Warnln(s); },
  };
  return *o;
}

[[noreturn]] void giveUp(int errors, double rate, base::Time since) {
  // Not a recoverable error: nothing catches it, the process ends here.
  plainLine(base::Sprintf("giving up after %d errors at %.2f/sec since %s", errors, rate, since.String()));
  base::Exit(2);
}

}  // namespace

namespace internal {

int RunWithClock(const std::function<void()>& task, const RunOptions* opts, const std::function<base::Time()>& now) {
  RunOptions o;
  o.RateLimit = 1;
  o.Timeout = base::Second;
  if (opts) {
    o = *opts;
    if (o.RateLimit == 0) o.RateLimit = 1;
    if (o.Timeout.ns == 0) o.Timeout = base::Second;
  }
  if (!o.Logger) o.Logger = plainLine;

  // Unless the timeout is exactly 30 s, the average reads 0 for its first ten samples, so with a
  // limit above 0 giving up takes at least eleven errors with time between them.
  auto average = ewma::NewMovingAverage(o.Timeout.Seconds());
  int errors = 0;
  base::Time lastError = now();
  base::Time aboveSince;
  bool belowRate = true;
  bool withinGrace = true;

  for (;;) {
    base::CaughtError caught;
    try {
      task();
      return errors;
    } catch (...) {
      caught = base::DescribeCurrentException();
    }
    ++errors;
    base::Time t = now();
    double e = t.Sub(lastError).Seconds();
    // Errors at the same clock reading would divide by zero; they are counted but leave the
    // average and both flags as they were.
    if (e > 0) {
      average->Add(1 / e);
      if (average->Value() > o.RateLimit) {
        // Set only on crossing the limit, so the grace period isn't renewed by each error. With an
        // error every 0.25 s, limit 1 and timeout 5 s, the 11th error crosses at 2.75 s and the
        // 31st, at 7.75 s, ends the process.
        if (belowRate) aboveSince = t;
        withinGrace = t.Before(aboveSince.Add(o.Timeout));
        belowRate = false;
      } else {
        belowRate = true;
      }
    }
    lastError = t;
    if (!belowRate && !withinGrace) giveUp(errors, average->Value(), aboveSince);
    if (o.PrintStack) o.Logger(base::Sprintf("[robustly] %v\n%s", caught.value, caught.stack));
    if (o.RetryDelay.ns > 0) base::Sleep(o.RetryDelay);
  }
}

}  // namespace internal

int Run(const std::function<void()>& task, const RunOptions* opts) {
  return internal::RunWithClock(task, opts, base::Now);
}

void SetOptions(const RunOptions& opts) {
  std::lock_guard<std::mutex> g(optionsMu());
  processOptions() = opts;
}

RunOptions Options() {
  std::lock_guard<std::mutex> g(optionsMu());
  return processOptions();
}

std::jthread StartRobust(std::function<void()> task) {
  // The task keeps this copy, so a later SetOptions affects only tasks started after it.
  RunOptions o = Options();
  return base::Start([task = std::move(task), o](std::stop_token) { Run(task, &o); });
}


}  // namespace qm::robustly
