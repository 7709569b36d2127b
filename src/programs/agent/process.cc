#include "agent/process.h"

#include <unistd.h>

#include <cstdio>
#include <mutex>

#include "base/chan.h"
#include "base/format.h"
#include "base/task.h"
#include "checkin/checkin.h"
#include "lock/lock.h"
#include "log/log.h"
#include "prof/prof.h"
#include "signals/signals.h"

namespace qm::agent {

void LockOrExit(const std::string& lockDir, const std::string& agentName, uint64_t hostId) {
  if (lock::IsSupervisorChild()) return;
  if (base::Error e = lock::LockProcess(lockDir, base::Sprintf("%s_%d", agentName, hostId))) {
    log::Debugf("process lock: %s", e);
    std::fputs("another instance appears to be running\n", stderr);
    std::fflush(stderr);
    base::Exit(5);
  }
}

void shutdownOnSignal(int sig, const std::function<void(const std::string&)>& sendEvent, const std::string& program,
                      const std::string& version, base::Duration limit) {
  const std::string name = signals::SignalName(sig);
  base::Signal sent;
  const std::string message = base::Sprintf("%s %s stopped: signal received (%s)", program, version, name);
  // Detached: the process ends within the limit whether or not the request
  // has returned, and nothing can interrupt a request in flight.
  base::StartDetached([sendEvent, message, sent] {
    sendEvent(message);
    sent.Raise();
  });
  const char* result = sent.WaitFor(limit) ? "[event:sent]" : "[event:timeout]";
  log::Println(program, "version", version, "exiting on", name, result, "");
  // A blocked writer must not keep the process alive: a timer that ends the
  // process, detached so that nothing waits for it.
  base::StartDetached([] {
    base::Sleep(2 * base::Second);
    ::_exit(0);
  });
  base::Exit(0);
}

void HandleStandardSignals(std::shared_ptr<apiclient::Client> api, uint64_t hostId, const std::string& program,
                           const std::string& version) {
  auto send = [api, hostId](const std::string& message) { checkin::SendShutdownEvent(api.get(), hostId, message); };
  signals::HandleStandardSignals(
      [&](int sig) { shutdownOnSignal(sig, send, program, version, 5500 * base::Millisecond); });
}

void StartSignalHandler(std::shared_ptr<apiclient::Client> api, uint64_t hostId, const std::string& program,
                        const std::string& version) {
  static std::once_flag once;
  // Detached: the handler waits for a signal (sigwait, which nothing else
  // interrupts) for the life of the process, and its action ends the process.
  std::call_once(once, [&] {
    base::StartDetached([api, hostId, program, version] { HandleStandardSignals(api, hostId, program, version); });
  });
}

std::jthread StartProfiler(std::shared_ptr<apiclient::Client> api, uint64_t hostId, const std::string& program,
                           const std::string& profiling) {
  return base::Start([api, hostId, program, profiling](std::stop_token st) {
    base::Error err = prof::Profile(
        [api](uint64_t host, const std::string& prog, const std::string& type, const std::string& bytes) {
          if (!api) return base::Error("no API client");
          return api->Agents.SendProfile(host, prog, type, bytes).second;
        },
        hostId, program, profiling, st);
    if (err) log::Println(err);
  });
}

}  // namespace qm::agent
