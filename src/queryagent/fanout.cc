/*
 * Passes each event of one input queue on to several output queues. FanOut makes the outputs and
 * starts a task; its loop hands events to fanOutOne until the input ends, then closes the outputs.
 */
#include "queryagent/fanout.h"

#include "base/task.h"
#include "log/log.h"

namespace qm::queryagent {

namespace internal {

// The first outputs, as many as blocking says, wait for room, so a slow reader there delays the
// others. The rest lose the event when full.
int fanOutOne(const query::QueryEventPtr& ev, const std::vector<query::QueryEventChan>& outputs, int blocking) {
  int dropped = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (int(i) < blocking) {
      outputs[i].Send(ev);
      continue;
    }
    if (outputs[i].TrySend(ev) == base::SendStatus::Full) {
      ++dropped;
      log::Debugf("Fanout did not write to channel!");
    }
  }
  return dropped;
}

void fanOutLoop(query::QueryEventChan input, std::vector<query::QueryEventChan> outputs, int blocking) {
  for (;;) {
    auto ev = input.Recv();
    if (!ev) break;
    fanOutOne(*ev, outputs, blocking);
    // Take what is already queued before waiting again.
    for (;;) {
      auto [more, st] = input.TryRecv();
      if (st != base::RecvStatus::Ok) break;
      fanOutOne(*more, outputs, blocking);
    }
  }
  for (const auto& out : outputs) out.CloseOnce();
}

}  // namespace internal

// With blocking 1 and dropping 2, output 0 waits and outputs 1 and 2 drop.
std::vector<query::QueryEventChan> FanOut(query::QueryEventChan input, size_t capacity, int blocking, int dropping) {
  std::vector<query::QueryEventChan> outputs;
  for (int i = 0; i < blocking + dropping; ++i) outputs.emplace_back(capacity);
  base::Go([input, outputs, blocking] { internal::fanOutLoop(input, outputs, blocking); });
  return outputs;
}

}  // namespace qm::queryagent
