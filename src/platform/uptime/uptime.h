// The process uptime counter: a coarse clock of whole seconds, 1 at program
// start, one more every second from two seconds after start.
#pragma once

#include <cstdint>

namespace qm::uptime {

// Starts the count (once; later calls do nothing). main() calls it at
// program start. The count is read off the monotonic clock: no task runs.
void Start();

// The counter: whole seconds since Start, at least 1.
uint32_t Get();

}  // namespace qm::uptime
