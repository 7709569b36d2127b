#include "queryagent/fanout.h"

#include "base/task.h"
#include "log/log.h"

namespace qm::queryagent {

namespace internal {

size_t fanOutBatch(const std::vector<query::QueryEventPtr>& batch, const std::vector<query::QueryEventChan>& outputs,
                   int blocking) {
  size_t dropped = 0;
  for (size_t i = 0; i < outputs.size(); ++i) {
    if (int(i) < blocking) {
      outputs[i].SendBatch(batch);
      continue;
    }
    size_t lost = batch.size() - outputs[i].TrySendBatch(batch);
    for (size_t k = 0; k < lost; ++k) log::Debugf("Fanout did not write to channel!");
    dropped += lost;
  }
  return dropped;
}

void fanOutLoop(query::QueryEventChan input, std::vector<query::QueryEventChan> outputs, int blocking) {
  base::RunAsBatchWork();
  // Takes everything queued at once (up to a queue's worth) and passes it on
  // with one lock round per output: no wake-up or lock per event.
  std::vector<query::QueryEventPtr> batch;
  batch.reserve(query::QueryEventQueueSize);
  while (size_t n = input.RecvBatch(batch, query::QueryEventQueueSize)) {
    fanOutBatch(batch, outputs, blocking);
    batch.clear();
    base::PaceBatch(n, query::QueryEventQueueSize);
  }
  for (const auto& out : outputs) out.CloseOnce();
}

}  // namespace internal

std::vector<query::QueryEventChan> FanOut(query::QueryEventChan input, size_t capacity, int blocking, int dropping) {
  std::vector<query::QueryEventChan> outputs;
  for (int i = 0; i < blocking + dropping; ++i) outputs.emplace_back(capacity);
  base::Go([input, outputs, blocking] { internal::fanOutLoop(input, outputs, blocking); });
  return outputs;
}

}  // namespace qm::queryagent
