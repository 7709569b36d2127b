#include "uptime/uptime.h"

#include <algorithm>
#include <atomic>

#include "base/time.h"

namespace qm::uptime {

namespace {
// The monotonic time of the first Start; 0 before it.
std::atomic<int64_t> startedAt{0};
}  // namespace

void Start() {
  int64_t none = 0;
  startedAt.compare_exchange_strong(none, std::max<int64_t>(base::MonoNow(), 1));
}

uint32_t Get() {
  const int64_t t0 = startedAt.load(std::memory_order_relaxed);
  if (t0 == 0) return 1;
  const int64_t seconds = (base::MonoNow() - t0) / base::Second.ns;
  return uint32_t(std::max<int64_t>(seconds, 1));
}

}  // namespace qm::uptime
