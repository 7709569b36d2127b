// The network watchdog: every minute it recomputes the binding fingerprint
// and checks that traffic was seen in both directions; when the bindings
// change (or stay unresolvable for 15 minutes) or no traffic was seen for 61
// minutes it stops every sniffer and forces the agent to exit, so that its
// supervisor restarts it with fresh bindings.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/chan.h"
#include "base/time.h"

namespace qm::capture {

// The check-in state the watchdog reports capture health to.
struct CheckinState {
  std::function<void()> Ok;
  std::function<void(const std::string&)> Error;
};

// Clock and exit hooks; the defaults are the production ones.
struct WatchdogOptions {
  base::Duration period = base::Minute;
  base::Chan<base::Time> ticks;  // non-nil: used instead of a ticker of `period`
  base::Duration quitExitDelay = 10 * base::Second;
  base::Duration messageExitDelay = 20 * base::Second;
  std::function<void(int)> exit;             // default: base::Exit
  std::function<std::string()> fingerprint;  // default: computeCurrentBindings
  base::Signal done;  // raising it ends the watchdog's waits and cancels a forced exit (tests)
};

inline constexpr int inactivityLimitMinutes = 61;
inline constexpr int unresolvedLimitTicks = 14;

// Returns once quit is closed (after stopping every sniffer, with the forced
// exit armed) or done is raised.
void Watchdog(const std::vector<std::string>& devices, const std::string& bindingText, bool supportIPv6,
              base::Chan<base::Unit> quit, CheckinState* checkinState, std::function<void()> exitAction,
              WatchdogOptions opts = {});

}  // namespace qm::capture
