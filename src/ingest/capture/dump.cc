#include "capture/dump.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "base/task.h"
#include "log/log.h"
#include "signals/signals.h"

extern char** environ;

namespace qm::capture {

base::Duration helperStartWait = 2 * base::Second;

namespace {

std::mutex interruptMu;
std::function<void()>& interruptFn() {
  static auto* f = new std::function<void()>();
  return *f;
}

// "<nil>" for exit code 0, else "exit status N" or "signal: NAME".
std::string exitStatusText(int status) {
  if (WIFEXITED(status)) {
    if (WEXITSTATUS(status) == 0) return "<nil>";
    return base::Sprintf("exit status %d", WEXITSTATUS(status));
  }
  if (WIFSIGNALED(status)) {
    const char* name = strsignal(WTERMSIG(status));
    std::string n = name ? name : base::Sprintf("%d", WTERMSIG(status));
    return "signal: " + base::Lower(n);
  }
  return base::Sprintf("status %d", status);
}

// The helper process: killed at most once, never after it was reaped (its
// PID could belong to another process by then).
struct helperProcess {
  pid_t pid = 0;
  std::mutex mu;
  bool reaped = false;
  void kill() {
    std::lock_guard<std::mutex> g(mu);
    if (!reaped) ::kill(pid, SIGKILL);
  }
  int wait() {
    siginfo_t info{};
    while (waitid(P_PID, id_t(pid), &info, WEXITED | WNOWAIT) != 0 && errno == EINTR) {
    }
    std::lock_guard<std::mutex> g(mu);
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    reaped = true;
    return status;
  }
};

}  // namespace

void SetSelfInterrupt(std::function<void()> fn) {
  std::lock_guard<std::mutex> g(interruptMu);
  interruptFn() = std::move(fn);
}

void SelfInterrupt() {
  std::function<void()> f;
  {
    std::lock_guard<std::mutex> g(interruptMu);
    f = interruptFn();
  }
  if (f) {
    f();
  } else {
    (void)signals::SelfInterrupt();
  }
}

std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpSniffer(
    const std::string& fileName, const std::string& bindingCsv, bool supportIPv6, int vlanLevel, int vlanId,
    bool captureResponses, int subsampling, base::Chan<base::Duration> synResponseChan,
    TcpConnectionHandlerFactory factory) {
  auto [p, err] = pcap::Pcap::OpenOffline(fileName);
  if (err) return {nullptr, base::Errorf("OpenOffline(%s,nil) failed: %s", fileName, err.Text())};
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan_ = std::move(synResponseChan);
  auto src = std::make_shared<LibpcapTcpPacketGenerator>(std::move(p));
  Netdevice dev = DenormalizeBindings(bindingCsv, supportIPv6, true, TestDevice);
  FilterOptions o{supportIPv6, vlanLevel, vlanId, subsampling, captureResponses};
  if (base::Error e = setup(*s, std::move(src), o, dev, std::move(factory))) return {nullptr, e};
  return {s, base::Error()};
}

std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpSnifferAnyAddress(
    const std::string& fileName, const std::string& bindingCsv, bool supportIPv6, int vlanLevel, int vlanId,
    TcpConnectionHandlerFactory factory) {
  // Unspecified binds are kept as they are (one per port); the others are
  // made concrete like the agent's.
  std::string specific;
  std::map<int, xnet::TCPAddr> anyPorts;
  size_t start = 0;
  for (;;) {
    const size_t comma = bindingCsv.find(',', start);
    const std::string b = bindingCsv.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!b.empty()) {
      auto hp = xnet::SplitHostAndPort(b);
      xnet::IP ip = hp ? xnet::ParseIP(hp->host) : xnet::IP();
      if (!ip.Empty() && ip.IsUnspecified()) {
        anyPorts.emplace(hp->port, xnet::TCPAddr{ip, hp->port});
      } else {
        specific += (specific.empty() ? "" : ",") + b;
      }
    }
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  Netdevice dev;
  dev.Name = TestDevice;
  if (!specific.empty()) dev = DenormalizeBindings(specific, supportIPv6, true, TestDevice);
  for (const auto& [port, a] : anyPorts) dev.Binds.push_back(a);
  dev.AnyAddress = true;

  auto [p, err] = pcap::Pcap::OpenOffline(fileName);
  if (err) return {nullptr, base::Errorf("OpenOffline(%s,nil) failed: %s", fileName, err.Text())};
  auto s = std::make_shared<TcpConnectionSniffer>();
  auto src = std::make_shared<LibpcapTcpPacketGenerator>(std::move(p));
  FilterOptions o{supportIPv6 || !anyPorts.empty(), vlanLevel, vlanId, 0, true};
  if (base::Error e = setup(*s, std::move(src), o, dev, std::move(factory))) return {nullptr, e};
  return {s, base::Error()};
}

std::vector<std::string> helperEnvironment(char* const* env) {
  std::vector<std::string> out;
  for (; env && *env; ++env) {
    const std::string_view e(*env);
    const std::string_view name = e.substr(0, e.find('='));
    if (name == "PATH" || name == "TZ" || name == "LANG" || name == "LANGUAGE" || name.starts_with("LC_"))
      out.emplace_back(e);
  }
  return out;
}

std::vector<std::string> helperArguments(int32_t bufferSize, int32_t snaplen, const std::string& filter) {
  return {"-i", "any", "-B", std::to_string(bufferSize / 1048576), "-s", std::to_string(snaplen),
          "-q", "-p", "-n", "-w", "-", "-f", filter};
}

std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpHelper(
    const std::string& helperPath, const std::string& bindingCsv, int32_t bufferSize, int32_t snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, int subsampling, bool captureResponses,
    base::Chan<base::Duration> synResponseChan, TcpConnectionHandlerFactory factory) {
  Netdevice dev = DenormalizeBindings(bindingCsv, supportIPv6, true, "any");
  auto [filter, hasIPv6, cerr] =
      composeBPF(supportIPv6, vlanLevel, vlanId, subsampling, captureResponses, DLT_LINUX_SLL, dev);
  if (cerr) return {nullptr, cerr};

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) return {nullptr, base::Errorf("error creating pipe: %s", std::strerror(errno))};
  const int readFd = fds[0], writeFd = fds[1];

  // The helper runs without a shell: every argument, the filter too, is one argv entry.
  std::vector<std::string> args = helperArguments(bufferSize, snaplen, filter);
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(helperPath.c_str()));
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, writeFd, STDOUT_FILENO);
  // The agent blocks HUP/INT/TERM and ignores SIGPIPE: the helper starts with
  // nothing blocked and every signal at its default action, so that it ends
  // when it is told to or when the agent's end closes its pipe.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  pid_t pid = 0;
  std::vector<std::string> env = helperEnvironment(environ);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  int rc = posix_spawn(&pid, helperPath.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawnattr_destroy(&attr);
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) {
    ::close(readFd);
    ::close(writeFd);
    return {nullptr, base::Errorf("Pcap Helper exec %q failed: %s", helperPath, std::strerror(rc))};
  }

  // The reaper closes both pipe ends when the helper ends, possibly before the
  // stream is opened below: read through a descriptor of our own.
  int streamFd = fcntl(readFd, F_DUPFD_CLOEXEC, 0);

  auto proc = std::make_shared<helperProcess>();
  proc->pid = pid;
  // The helper's two tasks belong to its sniffer (or to this function until
  // there is one): the killer ends the helper once the sniffer has exited,
  // the reaper waits for the helper's end and then stops the agent. Raising
  // exited therefore ends both.
  base::Signal exited;
  std::jthread killer = base::Start([exited, proc](std::stop_token) {
    exited.Wait();
    log::Println("sniffer exited, killing helper");
    proc->kill();
  });
  std::jthread reaper = base::Start([proc, readFd, writeFd](std::stop_token) {
    int status = proc->wait();
    log::Printf("qm-dump finished with exit code: %v", exitStatusText(status));
    SelfInterrupt();
    ::close(writeFd);
    ::close(readFd);
  });

  base::Sleep(helperStartWait);

  auto [p, err] = streamFd >= 0 ? pcap::Pcap::OpenOffline("", streamFd)
                                 : std::pair<std::unique_ptr<pcap::Pcap>, base::Error>{
                                       nullptr, base::Errorf("dup: %s", std::strerror(errno))};
  if (streamFd >= 0) ::close(streamFd);  // the handle reads from its own duplicate
  if (err) {
    exited.Raise();  // kills the helper; its tasks end with it
    return {nullptr, base::Errorf("OpenOffline<%q> failed: %s", helperPath, err.Text())};
  }
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan_ = std::move(synResponseChan);
  s->handle_ = std::make_shared<LibpcapTcpPacketGenerator>(std::move(p));
  s->device_ = "helper";
  s->handlerFactory_ = std::move(factory);
  s->supportIPv6_ = supportIPv6;
  s->captureResponses_ = captureResponses;
  s->bindings_ = dev.Binds;
  s->exitedCh_ = exited;
  s->helperPid_ = pid;
  s->helperTasks_[0] = std::move(killer);
  s->helperTasks_[1] = std::move(reaper);
  return {s, base::Error()};
}

base::Error CheckExePermissions(const std::string& path, bool exact) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    return base::Errorf("Could not stat() file %q: %s", path, std::string(std::strerror(errno)));
  }
  static const char rwx[] = "rwx";
  std::string perm(9, '-');
  for (int i = 0; i < 9; i++) {
    if (st.st_mode & (0400 >> i)) perm[i] = rwx[i % 3];
  }
  if (exact) {
    const std::string want = "r-x------";
    if (perm != want) return base::Errorf("File permissions for %q are %q and expected %q", path, perm, want);
    return base::Error();
  }
  const std::string pattern = "rwxr-xr--";
  for (int i = 0; i < 9; i++) {
    if (pattern[i] == '-' && perm[i] != '-') {
      return base::Errorf("File permissions for %q are %q and that's more permissive than %q", path, perm, pattern);
    }
  }
  return base::Error();
}

}  // namespace qm::capture
