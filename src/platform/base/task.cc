#include "base/task.h"

#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"

namespace qm::base {

namespace {
std::mutex& mu() {
  static auto* m = new std::mutex;
  return *m;
}
std::function<void(const std::string&, const std::string&)>& handler() {
  static auto* h = new std::function<void(const std::string&, const std::string&)>;
  return *h;
}
std::vector<std::function<void()>>& hooks() {
  static auto* h = new std::vector<std::function<void()>>;
  return *h;
}
}  // namespace

void SetUncaughtHandler(std::function<void(const std::string&, const std::string&)> h) {
  std::lock_guard<std::mutex> g(mu());
  handler() = std::move(h);
}

void RunGuarded(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    CaughtError c = DescribeCurrentException();
    std::function<void(const std::string&, const std::string&)> h;
    {
      std::lock_guard<std::mutex> g(mu());
      h = handler();
    }
    if (h) h(c.value, c.stack);
    std::fprintf(stderr, "PANIC: %s\n%s", c.value.c_str(), c.stack.c_str());
    Exit(125);
  }
}

void RunAsBatchWork() {
  sched_param p{};
  (void)sched_setscheduler(0, SCHED_BATCH, &p);  // best effort: a refusal leaves a normal thread
}

std::jthread Start(std::function<void(std::stop_token)> fn) {
  return std::jthread([f = std::move(fn)](std::stop_token st) { RunGuarded([&] { f(st); }); });
}

void StartDetached(std::function<void()> fn) {
  Start([f = std::move(fn)](std::stop_token) { f(); }).detach();
}

void TaskGroup::Add(std::jthread t) {
  std::lock_guard<std::mutex> g(mu_);
  tasks_.push_back(std::move(t));
}

void TaskGroup::RequestStop() {
  std::lock_guard<std::mutex> g(mu_);
  for (auto& t : tasks_) t.request_stop();
}

void TaskGroup::Join() {
  std::vector<std::jthread> tasks;
  {
    std::lock_guard<std::mutex> g(mu_);
    tasks.swap(tasks_);
  }
  for (auto& t : tasks) {
    if (t.joinable()) t.join();
  }
}

void AtExit(std::function<void()> hook) {
  std::lock_guard<std::mutex> g(mu());
  hooks().push_back(std::move(hook));
}

void Exit(int status) {
  std::vector<std::function<void()>> hs;
  {
    std::lock_guard<std::mutex> g(mu());
    hs = hooks();
  }
  for (auto& h : hs) h();
  // Only the streams the program writes: fflush(nullptr) would wait for the
  // lock of every open stream, and a capture file's stream stays locked while
  // a capture thread waits in a read on a pipe.
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(status);
}

}  // namespace qm::base
