/*
 * Watches a running capture by waking on each tick, comparing the current binding fingerprint with
 * a remembered one and, if an exit action was given, checking for traffic. Both checks feed one
 * message: while it is empty the loop goes on; once it is set, the forced exit is armed, the
 * sniffers are stopped and the function waits for quit or done. A quit request leads to the same
 * teardown without a message, whereas done makes the loop return with no teardown.
 */
#include "capture/watchdog.h"

#include <atomic>
#include <memory>

#include "base/error.h"
#include "base/format.h"
#include "base/task.h"
#include "base/timer.h"
#include "capture/devices.h"
#include "capture/sniffer.h"
#include "log/log.h"

namespace qm::capture {

void Watchdog(const std::vector<std::string>& devices, const std::string& bindingText, bool supportIPv6,
              base::Chan<base::Unit> quit, CheckinState* checkinState, std::function<void()> exitAction,
              WatchdogOptions opts) {
  if (!opts.exit) opts.exit = [](int code) { base::Exit(code); };
  if (!opts.fingerprint) {
    opts.fingerprint = [devices, bindingText, supportIPv6] {
      return computeCurrentBindings(devices, bindingText, supportIPv6);
    };
  }
  auto exitScheduled = std::make_shared<std::atomic<bool>>(false);
  // Copies for the detached task, which can outlive this call and with it opts.
  const base::Signal done = opts.done;
  const auto exitFn = opts.exit;
  // The forced exit is a timer of its own, left detached on purpose: it must
  // end the process when the orderly shutdown that follows is wedged, and no
  // owner of it would outlive that shutdown.
  auto scheduleExit = [&](base::Duration delay) {
    exitScheduled->store(true);
    base::StartDetached([done, exitFn, delay] {
      // WaitFor yields true when done is raised in time, which cancels the exit; otherwise the
      // process ends with code 0.
      if (!done.WaitFor(delay)) exitFn(0);
    });
  };

  try {
    std::string F = opts.fingerprint();
    int U = 0, M = 0;
    log::Debugf("Network watchdog started");
    std::unique_ptr<base::Ticker> ticker;
    base::Chan<base::Time> ticks = opts.ticks;
    if (ticks.IsNil()) {
      ticker = std::make_unique<base::Ticker>(opts.period);
      ticks = ticker->C();
    }
    auto stopTicker = [&] {
      if (ticker) ticker->Stop();
    };
    for (;;) {
      bool quitting = false;
      base::Select()
          .Recv(ticks, [&](std::optional<base::Time>) {})
          .Recv(quit, [&](std::optional<base::Unit>) { quitting = true; })
          .Recv(done.Done(), [&](std::optional<base::Unit>) { quitting = true; })
          .Wait();
      if (done.Raised()) return;
      if (quitting) {
        log::Debugf("Network watchdog was asked to quit");
        scheduleExit(opts.quitExitDelay);
        stopTicker();
        nukeAllSniffers();
        return;
      }

      std::string N = opts.fingerprint();
      std::string message;
      bool inactive = false;
      if (F.empty() && N.empty()) {
        // U is tested before it is incremented: ticks 1 to 14 raise it from 0 to 14, so tick 15 is
        // the first to match the limit.
        if (U == unresolvedLimitTicks) message = "Could not resolve bindings";
        U++;
      } else if (F.empty()) {
        F = N;
        U = 0;
      } else if (N == F) {
        U = 0;
      } else if (N.empty()) {
        // F is kept while nothing resolves, so the same bindings coming back just reset U.
        if (U == unresolvedLimitTicks) {
          message = base::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, bindingText, supportIPv6,
                                  F, std::string("unresolvable"));
        }
        U++;
      } else {
        message = base::Sprintf("Bindings (%v/%s/%t) changed from {%s} to {%s}", devices, bindingText, supportIPv6,
                                F, N);
      }

      if (exitAction) {
        bool both = takeResponseActivity() && takeRequestActivity();
        if (both) {
          if (checkinState && checkinState->Ok) checkinState->Ok();
          M = 0;
        } else {
          // The first inactive tick goes unreported because M is still 0; the 61st in a row raises
          // M from 60 to 61 and reaches the limit.
          if (M > 0 && checkinState && checkinState->Error) checkinState->Error("");
          M++;
          if (M >= inactivityLimitMinutes) {
            // A binding message from the same tick wins; inactive then stays false and exitAction
            // is not called.
            if (message.empty()) {
              message = base::Sprintf("No sniffer activity in %d minutes, forcing agent exit", M);
              inactive = true;
            }
          } else {
            log::Debugln("Network watchdog inactivityMinutes =", M);
          }
        }
      }
      if (message.empty()) continue;

      log::Warnf("%s", message);
      scheduleExit(opts.messageExitDelay);
      stopTicker();
      if (inactive) exitAction();
      nukeAllSniffers();
      // The capture ends now; the watchdog ends once the run sequence asks.
      base::Select()
          .Recv(quit, [](std::optional<base::Unit>) {})
          .Recv(done.Done(), [](std::optional<base::Unit>) {})
          .Wait();
      if (done.Raised()) return;
      log::Debugf("BreakLoop worked");
      return;
    }
  } catch (...) {
    base::CaughtError e = base::DescribeCurrentException();
    log::Warnln("Network watchdog failed:", e.value);
    // Once the exit is armed, a failure exits at once instead of waiting out the delay.
    if (exitScheduled->load()) opts.exit(0);
  }
}

}  // namespace qm::capture
