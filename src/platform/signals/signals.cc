#include "signals/signals.h"

#include <pthread.h>
#include <signal.h>

#include <cstring>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/error.h"

namespace qm::signals {

namespace {

std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
// The queue exists once HandleStandardSignals was called (guarded by mu()).
base::Chan<int>* queue = nullptr;
bool started = false;

sigset_t standardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// Before an action exists: the signal's default action, delivered to this
// thread (the only one that may take it).
[[noreturn]] void dieBy(int sig) {
  struct sigaction sa;
  std::memset(&sa, 0, sizeof sa);
  sa.sa_handler = SIG_DFL;
  sigemptyset(&sa.sa_mask);
  sigaction(sig, &sa, nullptr);
  sigset_t one;
  sigemptyset(&one);
  sigaddset(&one, sig);
  pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
  raise(sig);
  // SIGHUP/SIGINT/SIGTERM by default end the process; not reached.
  _exit(128 + sig);
}

void waitLoop() {
  const sigset_t set = standardSet();
  for (;;) {
    int sig = 0;
    if (sigwait(&set, &sig) != 0) continue;
    bool installed = false;
    {
      std::lock_guard<std::mutex> g(mu());
      if (queue) {
        installed = true;
        // A full queue drops the signal: one is already waiting to be handled.
        (void)queue->TrySend(sig);
      }
    }
    if (!installed) dieBy(sig);
  }
}

}  // namespace

void BlockStandardSignals() {
  std::lock_guard<std::mutex> g(mu());
  if (started) return;
  started = true;
  signal(SIGPIPE, SIG_IGN);
  const sigset_t set = standardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  std::thread(waitLoop).detach();
}

void HandleStandardSignals(const std::function<void(int)>& action) {
  base::Chan<int> q;
  {
    std::lock_guard<std::mutex> g(mu());
    if (queue) throw base::Panic("HandleStandardSignals called twice");
    queue = new base::Chan<int>(1);  // lives until the process ends
    q = *queue;
  }
  for (;;) {
    if (auto sig = q.Recv()) action(*sig);
  }
}

bool SelfInterrupt() {
  std::lock_guard<std::mutex> g(mu());
  if (!queue) return false;
  return queue->TrySend(SIGINT) == base::SendStatus::Sent;
}

std::string SignalName(int sig) {
  switch (sig) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
    default:
      return "signal " + std::to_string(sig);
  }
}

}  // namespace qm::signals
