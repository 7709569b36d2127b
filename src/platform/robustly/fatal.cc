#include "robustly/fatal.h"

#include <unistd.h>

#include "base/error.h"
#include "base/time.h"
#include "log/log.h"

namespace qm::robustly {

namespace {

constexpr base::Duration exitGuardDelay = 5 * base::Second;

[[noreturn]] void panicExit(const std::string& value, const std::string& stack, const base::SourceLocation& loc) {
  detail::startExitGuard(125);
  logFatal(2, base::Sprintln("PANIC:", value, stack), loc);
  base::Exit(125);
}

}  // namespace

void logFatal(int depth, std::string_view text, const base::SourceLocation& loc) {
  if (!log::Enabled(log::FATAL)) return;
  log::detail::write(log::FATAL, text, loc, /*forcePid=*/true);
}

namespace detail {

void startExitGuard(int code) {
  // _exit directly: the exit hooks and stdio flushing of base::Exit may be
  // exactly what is stuck. Detached: its whole point is to outlive whatever
  // holds the process up, owners included.
  base::StartDetached([code] {
    base::Sleep(exitGuardDelay);
    ::_exit(code);
  });
}

}  // namespace detail

void CatchPanic(const std::function<void()>& mainFlow, base::SourceLocation loc) {
  try {
    mainFlow();
  } catch (...) {
    base::CaughtError c = base::DescribeCurrentException();
    panicExit(c.value, c.stack, loc);
  }
}

void InstallPanicHandler() {
  base::SetUncaughtHandler([](const std::string& value, const std::string& stack) {
    panicExit(value, stack, base::SourceLocation::current());
  });
}

}  // namespace qm::robustly
