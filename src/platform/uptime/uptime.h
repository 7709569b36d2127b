// The process uptime counter: a coarse clock of whole seconds, 1 at program
// start, one more every second from two seconds after start.
#pragma once

#include <cstdint>

namespace qm::uptime {

// Starts the counting task (once; later calls do nothing). main() calls it at
// program start.
void Start();

// The counter, read atomically.
uint32_t Get();

}  // namespace qm::uptime
