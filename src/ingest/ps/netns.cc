/*
 * Finds the process that a set of bindings belongs to, holds its network namespace open and lets
 * single threads enter it for a while. SetupNetNamespace picks the PID, and joinNetNamespace tests
 * the join and stores the descriptor. From then on SetDefaultNetNamespace can move the calling
 * thread in and hand back a function that returns it. A watchdog thread calls the exit callback
 * once the process is gone.
 */
#include "ps/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <memory>

#include "base/error.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::ps {

namespace {

pid_t threadId() { return pid_t(::syscall(SYS_gettid)); }

// The network namespace of the calling thread, opened for a later setns.
int openOwnNetNamespace() {
  // Namespaces belong to threads, so the path names this thread; /proc/self/ns/net would show the
  // main thread's.
  std::string path = "/proc/self/task/" + std::to_string(threadId()) + "/ns/net";
  return ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
}

}  // namespace

NetNamespace::NetNamespace(const ProcFS& fs, PidWatchdogOptions opts) : fs_(fs), opts_(std::move(opts)) {
  if (!opts_.exit) opts_.exit = [] { base::Exit(0); };
}

// The watchdog uses this object, so it is stopped and joined before the descriptor is closed.
NetNamespace::~NetNamespace() {
  stop_.Raise();
  if (watchdog_.joinable()) watchdog_.join();
  int fd = nsFd_.exchange(-1);
  if (fd >= 0) ::close(fd);
}

// Needs exactly one matching PID, since several leave the choice open. Bindings without a
// namespace succeed only while nothing has been joined.
bool NetNamespace::SetupNetNamespace(const Bindings& b) {
  if (b.namespace_.empty()) {
    int joined = joinedPid_.load();
    if (joined == 0) return true;
    log::Warnln("Cannot change non-default namespace", joined, "to", 0);
    return false;
  }
  std::vector<int> pids = fs_.matchingPids(b);
  if (pids.size() == 1) return joinNetNamespace(pids[0], true);
  if (pids.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", b.String(), int(pids.size()), pids);
    return false;
  }
  log::Warnln("SetupNetNamespace cannot match bindings", b.String());
  return false;
}

// The first PID joined is final: another one throws, while the same one is probed again and keeps
// the stored descriptor.
bool NetNamespace::joinNetNamespace(int pid, bool fromSetup) {
  std::lock_guard<std::mutex> g(mu_);
  int joined = joinedPid_.load();
  if (joined != 0 && joined != pid) throw base::Panic("setupNetNamespace: tried to join a 2nd namespace");

  std::string path = fs_.Root() + "/" + std::to_string(pid) + "/ns/net";
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    log::Warnln("Cannot find net namespace of PID", pid);
    return false;
  }
  // Try the join on a short-lived thread: the caller keeps its own namespace
  // (threads it starts later inherit it), yet permissions and the namespace
  // itself are checked now.
  int rc = -1, err = 0;
  std::thread probe([&] {
    rc = ::setns(fd, CLONE_NEWNET);
    // errno is per thread, so it must be copied before the probe ends.
    err = errno;
  });
  probe.join();
  if (rc != 0) {
    log::Warnln("Cannot join net namespace of PID", pid);
    log::Debugln("setns:", std::strerror(err));
    ::close(fd);
    return false;
  }
  if (fromSetup) log::Println("Joined net namespace of PID", pid);
  if (joined != 0) {
    ::close(fd);
    return true;
  }
  struct stat st;
  // Inode 0 stands for unknown; the watchdog then only checks that the PID still has a readable
  // namespace.
  uint64_t inode = ::fstat(fd, &st) == 0 ? uint64_t(st.st_ino) : 0;
  // Stored before the PID because SetDefaultNetNamespace loads them the other way round: a reader
  // that sees the PID also finds the descriptor.
  nsFd_.store(fd);
  joinedPid_.store(pid);
  startPidWatchdog(pid, inode);
  return true;
}

// The returned function must run on the thread that made this call. It does nothing if no
// namespace was joined or the switch failed.
std::function<void()> NetNamespace::SetDefaultNetNamespace() {
  int pid = joinedPid_.load();
  int nsFd = nsFd_.load();
  if (pid == 0 || nsFd < 0) return [] {};
  // Must be opened before setns, as afterwards the same path would lead to the joined namespace.
  int own = openOwnNetNamespace();
  if (own < 0) log::Warnln("Cannot open the net namespace of this thread:", std::strerror(errno));
  if (::setns(nsFd, CLONE_NEWNET) != 0) {
    int err = errno;
    log::Warnln("Cannot join net namespace of PID", pid);
    log::Debugln("setns:", std::strerror(err));
    if (own >= 0) ::close(own);
    return [] {};
  }
  pid_t tid = threadId();
  // Shared by all copies of the returned function, so the restore and the close of own happen
  // once.
  auto done = std::make_shared<std::atomic<bool>>(false);
  return [own, tid, done] {
    if (done->exchange(true)) return;
    if (own < 0) return;
    if (threadId() != tid) {
      // Another thread would be moved instead of the one that joined.
      log::Warnln("net namespace restore called on another thread; thread", tid, "stays joined");
    } else if (::setns(own, CLONE_NEWNET) != 0) {
      log::Warnln("Cannot return to the original net namespace:", std::strerror(errno));
    }
    ::close(own);
  };
}

void NetNamespace::startPidWatchdog(int pid, uint64_t inode) {
  if (watchdog_.joinable()) return;
  watchdog_ = std::thread([this, pid, inode] { base::RunGuarded([&] { pidWatchdog(pid, inode); }); });
}

void NetNamespace::pidWatchdog(int pid, uint64_t inode) {
  log::Debugf("pidWatchdog(%d)", pid);
  while (!stop_.WaitFor(opts_.period)) {
    // A changed inode counts as gone too, which catches a PID reused by a process in another
    // namespace.
    uint64_t now = fs_.netNamespaceInode(pid);
    // Unreadable, or the PID now belongs to a process in another namespace.
    if (now != 0 && (inode == 0 || now == inode)) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    // The grace period can still be cut short by the destructor, in which case the exit callback
    // is not called.
    if (stop_.WaitFor(opts_.grace)) return;
    opts_.exit();
    return;
  }
}

NetNamespace& DefaultNetNamespace() {
  static NetNamespace* ns = new NetNamespace(DefaultProcFS());  // lives until the process ends
  return *ns;
}

bool SetupNetNamespace(const Bindings& b) { return DefaultNetNamespace().SetupNetNamespace(b); }
std::function<void()> SetDefaultNetNamespace() { return DefaultNetNamespace().SetDefaultNetNamespace(); }

}  // namespace qm::ps
