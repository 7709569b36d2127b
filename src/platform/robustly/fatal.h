// Fatal exits of the agent: a FATAL line that always carries the process id,
// then the end of the process with a chosen status. Each exit first starts a
// guard task that ends the process 5 s later anyway, so that a blocked log
// writer cannot keep the process alive.
//
//   robustly::Fatalf(3, "api-token flag required.");
//   robustly::Fatalln(4, "bad proxy:", err);
//
//   int main() {
//     robustly::InstallPanicHandler();          // plain tasks
//     robustly::CatchPanic([] { ...main flow... });   // the main flow
//   }
//
// The caller's source position (SOURCE level) comes with the exit code.
#pragma once

#include <functional>
#include "base/source_location.h"
#include <string>
#include <string_view>

#include "base/format.h"
#include "base/task.h"

namespace qm::robustly {

// Writes "[FATAL] pid[<pid>] <text>" through the process logger unless the
// level is DISABLED. The source position reported at the SOURCE level is loc:
// depth is kept for callers that count frames and is otherwise unused, since
// every caller hands in the position it wants reported.
void logFatal(int depth, std::string_view text, const base::SourceLocation& loc = base::SourceLocation::current());

namespace detail {
// Starts a task that ends the process with code after 5 s, whatever happens.
void startExitGuard(int code);
}  // namespace detail

// The exit code of Fatalln/Fatalf, carrying the caller's source position.
struct CodeLoc {
  CodeLoc(int c, base::SourceLocation l = base::SourceLocation::current())  // NOLINT: implicit on purpose
      : code(c), loc(l) {}
  int code;
  base::SourceLocation loc;
};

// Writes the operands joined by blanks as a FATAL line and exits with code.
template <class... A>
[[noreturn]] void Fatalln(CodeLoc code, const A&... a) {
  detail::startExitGuard(code.code);
  logFatal(0, base::Sprintln(a...), code.loc);
  base::Exit(code.code);
}

// Writes the formatted text as a FATAL line and exits with code.
template <class... A>
[[noreturn]] void Fatalf(CodeLoc code, std::string_view format, const A&... a) {
  detail::startExitGuard(code.code);
  logFatal(0, base::Sprintf(format, a...), code.loc);
  base::Exit(code.code);
}

// Runs the main flow. When a fatal error (any exception) propagates out of it:
// guard task, FATAL "PANIC: <error> <stack>", exit with status 125. Returns
// normally when the main flow does.
void CatchPanic(const std::function<void()>& mainFlow, base::SourceLocation loc = base::SourceLocation::current());

// Makes a fatal error escaping a plain task (base::Start) end the process the
// same way as CatchPanic: FATAL "PANIC:" line and status 125.
void InstallPanicHandler();

}  // namespace qm::robustly
