// The fan-out task: copies every query event from one queue to several
// outputs. Blocking outputs wait for room (back-pressure); dropping outputs
// lose the event for that output when they are full.
#pragma once

#include <cstddef>
#include <vector>

#include "query/query.h"

namespace qm::queryagent {

// Creates blocking + dropping output queues of the given capacity, starts the
// fan-out task and returns the outputs, blocking ones first. The task ends,
// closing every output, when input is closed and drained.
std::vector<query::QueryEventChan> FanOut(query::QueryEventChan input, size_t capacity, int blocking, int dropping);

namespace internal {
// A batch of events to every output in order, with one lock round per output
// (the first `blocking` of them wait for room). Returns the number of
// (event, dropping output) pairs that were dropped because it was full.
size_t fanOutBatch(const std::vector<query::QueryEventPtr>& batch, const std::vector<query::QueryEventChan>& outputs,
                   int blocking);
// The task body: runs until input is closed, then closes the outputs.
void fanOutLoop(query::QueryEventChan input, std::vector<query::QueryEventChan> outputs, int blocking);
}  // namespace internal

}  // namespace qm::queryagent
