#include "agentipc/connect.h"

#include <condition_variable>
#include <mutex>

#include "base/task.h"
#include "log/log.h"
#include "robustly/robustly.h"

namespace qm::agentipc {
namespace {

class nullState : public checkin::State {
 public:
  explicit nullState(std::string name) : name_(std::move(name)) {}
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  std::string Name() override { return name_; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

 private:
  std::string name_;
};

// What the connection task, its watcher and its communication tasks share.
struct shared {
  std::string path;
  std::string checkinName;
  ConnectOptions opts;
  std::vector<CommFunc> funcs;
  base::Chan<bool> exitRequest;
  base::Signal exitCompleted;

  std::mutex mu;  // the connection lock: conn, restart, finished
  ConnPtr conn;
  MultiClosePtr restart;
  std::vector<bool> finished;

  // The communication tasks of the connection task's current run; joined
  // before each dial (they have ended then) and when the run ends.
  base::TaskGroup comm;
  std::mutex wgMu;  // communication tasks still running
  std::condition_variable wgCv;
  int running = 0;

  void taskStarted() {
    std::lock_guard<std::mutex> g(wgMu);
    ++running;
  }
  void taskEnded() {
    std::lock_guard<std::mutex> g(wgMu);
    if (--running == 0) wgCv.notify_all();
  }
  void waitTasks() {
    std::unique_lock<std::mutex> g(wgMu);
    wgCv.wait(g, [&] { return running == 0; });
  }
  void checkin(const std::string& status) {
    if (!checkinName.empty()) opts.checkin.update(checkinName, status);
  }
};
using sharedPtr = std::shared_ptr<shared>;

// One run of the connection task: its internal exit request, and whether it
// ended with a fatal error (then the next run carries on and its watcher, not
// this one, reports completion).
struct runState {
  MultiClosePtr intActive = NewMultiClose("intActive");
  std::atomic<bool> crashed{false};
  base::Signal loopEnded;  // the connection task has left its loop
};

void watcher(sharedPtr sh, std::shared_ptr<runState> run) {
  base::Select()
      .Recv(sh->exitRequest, [](std::optional<bool>) {})
      .Recv(run->intActive->Ch, [](std::optional<base::Unit>) {})
      .Wait();
  run->intActive->Raise();
  {
    std::lock_guard<std::mutex> g(sh->mu);
    if (sh->conn) sh->conn->Shutdown();
    if (sh->restart) sh->restart->Raise();
  }
  sh->waitTasks();
  run->loopEnded.Wait();
  if (!run->crashed.load()) sh->exitCompleted.Raise();
}

void commTask(sharedPtr sh, std::shared_ptr<runState> run, size_t i, ConnPtr c, MultiClosePtr restart) {
  CommFuncExitcode code = CommFuncRestart;
  try {
    code = sh->funcs[i](c, restart);
  } catch (...) {
    // A broken invariant in one function costs the connection, not the process.
    log::Warnln("[robustly]", base::DescribeCurrentException().value);
    code = CommFuncRestart;
  }
  if (code == CommFuncDone) {
    std::lock_guard<std::mutex> g(sh->mu);
    sh->finished[i] = true;
  } else {
    c->Shutdown();
    restart->Raise();
    if (code != CommFuncRestart) run->intActive->Raise();
  }
  c.reset();  // the last holder closes the descriptor
  sh->taskEnded();
}

void connectionLoop(const sharedPtr& sh, const std::shared_ptr<runState>& run) {
  const MultiClosePtr& intActive = run->intActive;
  int failures = 0;
  std::string lastRefusal;
  for (;;) {
    sh->waitTasks();
    sh->comm.Join();
    bool pause = false;
    {
      std::lock_guard<std::mutex> g(sh->mu);
      bool left = false;
      for (bool f : sh->finished) left = left || !f;
      if (!left) intActive->Raise();
      if (sh->conn) {
        pause = sh->conn->RedialPauseRequested();
        sh->conn->Shutdown();
        sh->conn.reset();
      }
      sh->restart->Raise();
    }
    // A peer that broke the stream's format waits like an absent one, so
    // garbage cannot make a tight loop.
    if (pause) intActive->Ch.RecvFor(sh->opts.redialPause);
    ConnPtr c;
    base::Error err;
    {
      std::lock_guard<std::mutex> g(sh->mu);
      if (!intActive->Raised()) std::tie(c, err) = sh->opts.dial(sh->path);
    }
    if (intActive->Raised()) {
      if (c) c->Shutdown();
      return;
    }
    if (err) {
      sh->checkin("Error");
      ++failures;
      if (err.Kind() == RefusedPeer && err.Text() != lastRefusal) log::Warnln("error dialing connection:", err);
      else if (sh->opts.warnEvery > 0 && failures % sh->opts.warnEvery == 0) log::Warnln("error dialing connection:", err);
      lastRefusal = err.Kind() == RefusedPeer ? err.Text() : "";
      intActive->Ch.RecvFor(sh->opts.redialPause);
      continue;
    }
    lastRefusal.clear();
    sh->checkin("OK");
    std::lock_guard<std::mutex> g(sh->mu);
    if (intActive->Raised()) {
      c->Shutdown();
      continue;
    }
    sh->conn = c;
    sh->restart = NewMultiClose("restartActive2");
    for (size_t i = 0; i < sh->funcs.size(); ++i) {
      if (sh->finished[i]) continue;
      sh->taskStarted();
      sh->comm.Add(base::Start(
          [sh, run, i, c, restart = sh->restart](std::stop_token) { commTask(sh, run, i, c, restart); }));
    }
  }
}

void connectionTask(const sharedPtr& sh) {
  sh->checkin("Started");
  auto run = std::make_shared<runState>();
  {
    std::lock_guard<std::mutex> g(sh->mu);
    sh->restart = NewMultiClose("restartActive");
  }
  std::jthread watch = base::Start([sh, run](std::stop_token) { watcher(sh, run); });
  // The run ends with its watcher and communication tasks, whether or not it
  // crashed (then the next run carries on).
  auto end = [&] {
    run->intActive->Raise();
    sh->checkin("Exited");
    run->loopEnded.Raise();
    watch.join();
    sh->comm.Join();
  };
  try {
    connectionLoop(sh, run);
  } catch (...) {
    run->crashed.store(true);
    end();
    throw;
  }
  end();
}

}  // namespace

void Checkin::update(const std::string& name, const std::string& status) const {
  if (Update) Update(name, status);
}

checkin::StatePtr Checkin::start(const std::string& name) const {
  if (StartWithTimeout) {
    if (auto s = StartWithTimeout(name)) return s;
  }
  return std::make_shared<nullState>(name);
}

Connection ConnectAgents(const std::string& socketPath, const std::string& checkinName, TaskStarter starter,
                         std::vector<CommFunc> funcs, ConnectOptions opts) {
  Connection out;
  out.exitRequest = base::Chan<bool>(0);
  if (funcs.empty()) {
    out.exitCompleted.Raise();
    return out;
  }
  if (!opts.dial) opts.dial = [](const std::string& p) { return DialUnix(p, true); };
  auto sh = std::make_shared<shared>();
  sh->path = socketPath;
  sh->checkinName = checkinName;
  sh->opts = std::move(opts);
  sh->funcs = std::move(funcs);
  sh->finished.assign(sh->funcs.size(), false);
  sh->exitRequest = out.exitRequest;
  sh->exitCompleted = out.exitCompleted;
  std::function<void()> task = [sh] { connectionTask(sh); };
  if (starter) {
    starter(std::move(task));
  } else {
    out.task = base::Start([task, exitRequest = out.exitRequest](std::stop_token st) {
      std::stop_callback stopAtTheEnd(st, [exitRequest] { exitRequest.CloseOnce(); });
      robustly::Run(task, nullptr);
    });
  }
  return out;
}

}  // namespace qm::agentipc
