/*
 * Waits on several queues by registering one Waiter with each non-nil queue and retrying the cases
 * after every wake-up. A winning case has done its queue operation inside tryAll; its callback
 * runs later, with no queue lock held.
 */
#include "base/chan.h"

#include <random>

namespace qm::base {

namespace chanimpl {

bool Waiter::wait(int64_t deadline) {
  std::unique_lock<std::mutex> lk(mu);
  if (deadline < 0) {
    cv.wait(lk, [&] { return signaled; });
    return true;
  }
  for (;;) {
    if (signaled) return true;
    int64_t left = deadline - MonoNow();
    if (left <= 0) return false;
    cv.wait_for(lk, std::chrono::nanoseconds(left));
  }
}

}  // namespace chanimpl

namespace {
thread_local std::minstd_rand selectRng{std::random_device{}()};
}

int Select::tryAll() {
  const size_t n = cases_.size();
  if (n == 0) return -1;
  // A random start keeps a busy early case from starving the others.
  const size_t start = selectRng() % n;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    Case* c = cases_[i].get();
    if (!c || !c->core()) continue;  // the timeout, or a nil queue
    if (c->attempt()) return int(i);
  }
  return -1;
}

int Select::run(bool block) {
  int i = tryAll();
  if (i >= 0) {
    cases_[i]->fire();
    return i;
  }
  if (!block) return -1;
  chanimpl::Waiter w;
  for (auto& c : cases_)
    if (c && c->core()) c->core()->add(&w);
  // Trying again after registering catches a change made since the first try.
  for (;;) {
    i = tryAll();
    if (i >= 0) break;
    if (!w.wait(deadline_)) {
      i = tryAll();  // one last look before the timeout wins
      if (i < 0) i = timeoutIndex_;
      break;
    }
    std::lock_guard<std::mutex> g(w.mu);
    // Cleared before the next try, so that a change during that try signals again.
    w.signaled = false;
  }
  // The waiter lives on this stack frame, so no queue may keep its pointer.
  for (auto& c : cases_)
    if (c && c->core()) c->core()->remove(&w);
  if (i == timeoutIndex_ && i >= 0) {
    if (onTimeout_) onTimeout_();
  } else if (i >= 0) {
    cases_[i]->fire();
  }
  return i;
}

}  // namespace qm::base
