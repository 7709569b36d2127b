// The liveness checkpoint of the metrics task: stamped after every emitted
// metric sample, read by the packet-statistics task.
#pragma once

#include "base/time.h"

namespace qm::dbstatus {

// Records now as the last checkpoint.
void SetCheckPoint();
// True when fewer than 15 seconds have passed since the last checkpoint; a
// process that never checkpointed is not alive.
bool IsAlive();

namespace internal {
void setCheckPointAt(base::Time t);
bool isAliveAt(base::Time now);
}  // namespace internal

}  // namespace qm::dbstatus
