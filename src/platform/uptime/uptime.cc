#include "uptime/uptime.h"

#include <atomic>
#include <mutex>

#include "base/task.h"
#include "base/timer.h"

namespace qm::uptime {

namespace {
std::atomic<uint32_t> counter{1};
std::once_flag started;
}  // namespace

void Start() {
  std::call_once(started, [] {
    base::Go([] {
      auto* t = new base::Ticker(base::Second);  // runs until the process ends
      t->C().Recv();                              // the first tick adds nothing
      while (t->C().Recv()) counter.fetch_add(1, std::memory_order_relaxed);
    });
  });
}

uint32_t Get() { return counter.load(std::memory_order_relaxed); }

}  // namespace qm::uptime
