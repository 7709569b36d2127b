/*
 * Checks that a thread can enter a container's network namespace and that a watchdog notices when
 * the process is gone. The watchdog tests use a fake /proc tree in a temporary directory, the
 * set-up outcomes come from a fixture tree, and the last test joins a python3 server started in a
 * real namespace. In the watchdog and live tests the exit action is replaced by an atomic counter
 * that the test thread polls, so the test process survives. The live server must be listening
 * before set-up is tried, because its process is found through its listening sockets.
 */
#include "ps/netns.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture_test.h"

extern char** environ;

namespace qm::ps {
namespace {

namespace fs = std::filesystem;

// stat follows the ns/net link, so two paths lead to the same namespace when their numbers agree.
// 0 stands for a failed stat.
uint64_t inodeOf(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 ? uint64_t(st.st_ino) : 0;
}

// Goes through the thread id because a namespace is joined per thread; /proc/self/ns/net would
// show the main thread's namespace whichever thread asks.
uint64_t threadNetNs() {
  return inodeOf("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/ns/net");
}

// Waits (bounded) until cond holds.
template <class F>
bool eventually(F cond, base::Duration limit = 3 * base::Second) {
  int64_t end = base::MonoNow() + limit.ns;
  while (base::MonoNow() < end) {
    if (cond()) return true;
    base::Sleep(10 * base::Millisecond);
  }
  // One last look after the deadline, so a condition that came true during the final sleep still
  // counts.
  return cond();
}

class PidWatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The PID in the name keeps test processes that run at the same time out of each other's tree.
    root_ = fs::temp_directory_path() / ("qm-ps-wd-" + std::to_string(::getpid()));
    fs::remove_all(root_);
    fs::create_directories(root_ / "4242/ns");
    std::ofstream(root_ / "4242/ns/net") << "ns";
  }
  void TearDown() override { fs::remove_all(root_); }

  PidWatchdogOptions options() {
    PidWatchdogOptions o;
    o.period = 10 * base::Millisecond;
    o.grace = 10 * base::Millisecond;
    // The action refers to the fixture, which outlives the NetNamespace local to each test body.
    o.exit = [this] { exits_++; };
    return o;
  }

  fs::path root_;
  std::atomic<int> exits_{0};
};

TEST_F(PidWatchdogTest, ExitsWhenTheProcessDisappears) {
  log::testing::ScopedCapture logs;
  ProcFS p(root_.string());
  NetNamespace nn(p, options());
  nn.startPidWatchdog(4242, p.netNamespaceInode(4242));
  base::Sleep(60 * base::Millisecond);  // several periods with the process alive
  EXPECT_EQ(exits_.load(), 0);
  fs::remove(root_ / "4242/ns/net");
  EXPECT_TRUE(eventually([&] { return exits_.load() == 1; }));
  // The warning precedes the grace period and the exit, so it is already logged once the counter
  // reads 1.
  EXPECT_TRUE(logs.has("PID 4242 disappeared, exiting in 10 seconds"));
}

TEST_F(PidWatchdogTest, ExitsWhenThePidIsReused) {
  ProcFS p(root_.string());
  NetNamespace nn(p, options());
  uint64_t inode = p.netNamespaceInode(4242);
  nn.startPidWatchdog(4242, inode);
  // Another process with the same PID, in another namespace.
  std::ofstream(root_ / "4242/ns/net.new") << "other";
  // The new file was written while the old one still existed, so their inodes differ. Renaming
  // swaps it in as one step: the path is never missing, and it is the inode comparison that must
  // trigger the exit.
  fs::rename(root_ / "4242/ns/net.new", root_ / "4242/ns/net");
  ASSERT_NE(p.netNamespaceInode(4242), inode);
  EXPECT_TRUE(eventually([&] { return exits_.load() == 1; }));
}

TEST_F(PidWatchdogTest, StopsWithItsOwner) {
  ProcFS p(root_.string());
  auto o = options();
  // With an hour between checks, the block below can end in under a second only if the destructor
  // wakes the waiting watchdog.
  o.period = base::Hour;
  int64_t start = base::MonoNow();
  {
    NetNamespace nn(p, o);
    nn.startPidWatchdog(4242, p.netNamespaceInode(4242));
  }
  EXPECT_LT(base::MonoNow() - start, (base::Second).ns);
  EXPECT_EQ(exits_.load(), 0);
}

TEST(SetupNetNamespace, FixtureOutcomes) {
  ProcFS p(QM_TESTDATA "/proc");
  p.EnableNamespaces();
  NetNamespace nn(p);
  log::testing::ScopedCapture logs;

  EXPECT_TRUE(nn.SetupNetNamespace(*ParseBindings("127.0.0.1:27017", true)));

  // PIDs 100 and 104 both contain this binding, and set-up wants exactly one match.
  EXPECT_FALSE(nn.SetupNetNamespace(*ParseBindings("HN=0123456789ab@(127.0.0.1:27017)", true)));
  EXPECT_TRUE(logs.has("Bindings HN=0123456789ab@(127.0.0.1:27017) match 2>1 PIDs: [100 104]"));

  EXPECT_FALSE(nn.SetupNetNamespace(*ParseBindings("HN=ffffffffffff@(10.0.0.5:27017)", true)));
  EXPECT_TRUE(logs.has("SetupNetNamespace cannot match bindings HN=ffffffffffff@(10.0.0.5:27017)"));

  // One candidate, but its namespace file is no namespace.
  EXPECT_FALSE(nn.SetupNetNamespace(*ParseBindings("HN=fedcba987654@(0.0.0.0:27017)", true)));
  EXPECT_TRUE(logs.has("Cannot join net namespace of PID 101"));
  EXPECT_EQ(nn.JoinedPid(), 0);

  uint64_t before = threadNetNs();
  // The last pair of parentheses runs the returned restore action at once, on the same thread as
  // it requires.
  nn.SetDefaultNetNamespace()();  // nothing joined: nothing happens
  EXPECT_EQ(threadNetNs(), before);
}

// A server in a network namespace of its own, started like a container's
// process: the namespace and the process are removed on every exit.
class LiveContainer {
 public:
  // The process goes first: deleting the name alone would leave the namespace alive as long as a
  // process is in it.
  ~LiveContainer() {
    if (pid_ > 0) Kill();
    if (!ns_.empty()) std::system(("ip netns del " + ns_ + " >/dev/null 2>&1").c_str());
  }

  // Empty on success, else why the environment cannot run the test.
  std::string Start(const std::string& hostname, const std::string& ip, int port) {
    if (::geteuid() != 0) return "needs root";
    std::string ns = "qmps" + std::to_string(::getpid());
    std::system(("ip netns del " + ns + " >/dev/null 2>&1").c_str());
    if (std::system(("ip netns add " + ns + " >/dev/null 2>&1").c_str()) != 0) return "cannot create a namespace";
    // Set only once the namespace exists, so the destructor also cleans up when a later step
    // fails.
    ns_ = ns;
    // A new namespace starts with lo down. The /32 address on it exists only inside, so reaching
    // it proves the thread has moved.
    if (std::system(("ip -n " + ns + " link set lo up && ip -n " + ns + " addr add " + ip + "/32 dev lo").c_str()) != 0)
      return "cannot configure the namespace";
    std::string script = "import socket,time\n"
                         "s=socket.socket()\n"
                         "s.setsockopt(socket.SOL_SOCKET,socket.SO_REUSEADDR,1)\n"
                         "s.bind(('" + ip + "'," + std::to_string(port) + "))\n"
                         "s.listen(8)\n"
                         "time.sleep(60)\n";
    std::string host = "HOSTNAME=" + hostname;
    // ip, env and python3 replace one another by exec, so pid_ stays the server's own PID. env -i
    // leaves HOSTNAME as the only variable passed on, and the container name is read from it.
    const char* argv[] = {"ip", "netns", "exec", ns.c_str(), "env", "-i", host.c_str(), "python3", "-c",
                          script.c_str(), nullptr};
    if (posix_spawnp(&pid_, "ip", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
      // A failed spawn may leave pid_ unspecified; -1 keeps the destructor from signalling an
      // unrelated process.
      pid_ = -1;
      return "cannot start the server";
    }
    return "";
  }
  pid_t Pid() const { return pid_; }
  void Kill() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    // The child has been reaped above, so its /proc entry is gone and the PID may be given out
    // again; -1 stops the destructor from killing it a second time.
    pid_ = -1;
  }

 private:
  std::string ns_;
  pid_t pid_ = -1;
};

TEST(SetupNetNamespace, JoinsTheNamespaceOfARealContainerProcess) {
  const std::string ip = "10.231.7.5";
  LiveContainer c;
  if (auto why = c.Start("0A1B2C3D4E5F", ip, 27017); !why.empty()) GTEST_SKIP() << why;

  ProcFS p("/proc");
  p.EnableNamespaces();
  ASSERT_NE(p.HostNetNamespace(), 0u);
  // Allows more than the default 3 seconds, as the interpreter has to start first.
  ASSERT_TRUE(eventually([&] { return !p.getListeningSockets(c.Pid()).empty(); }, 10 * base::Second))
      << "the server did not start listening";
  EXPECT_EQ(p.getContainerName(c.Pid()).first, "HN=0a1b2c3d4e5f");
  auto pb = p.getProcessBindings(c.Pid());
  ASSERT_TRUE(pb);
  EXPECT_EQ(pb->String(), "HN=0a1b2c3d4e5f@(10.231.7.5:27017)");

  std::atomic<int> exits{0};
  PidWatchdogOptions o;
  o.period = 20 * base::Millisecond;
  o.grace = 10 * base::Millisecond;
  o.exit = [&] { exits++; };
  NetNamespace nn(p, o);
  log::testing::ScopedCapture logs;

  uint64_t hostNs = threadNetNs();
  ASSERT_TRUE(nn.SetupNetNamespace(*ParseBindings("HN=0a1b2c3d4e5f@(10.231.7.5:27017)", true)));
  EXPECT_EQ(nn.JoinedPid(), c.Pid());
  EXPECT_TRUE(logs.has(base::Sprint("Joined net namespace of PID ", c.Pid())));
  EXPECT_EQ(threadNetNs(), hostNs) << "set-up must not move the calling thread";

  {
    auto restore = nn.SetDefaultNetNamespace();
    EXPECT_EQ(threadNetNs(), inodeOf("/proc/" + std::to_string(c.Pid()) + "/ns/net"));
    // From inside, the server's socket is in this thread's own table...
    bool seen = false;
    for (const auto& row : p.readSocketTables("/proc/self/task/" + std::to_string(::syscall(SYS_gettid)) + "/net")) {
      auto [addr, err] = parseTcpAddress(row[1]);
      if (row[3] == "0A" && err.ok() && addr.String() == "10.231.7.5:27017") seen = true;
    }
    EXPECT_TRUE(seen);
    // ...and reachable.
    int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(27017);
    ::inet_pton(AF_INET, ip.c_str(), &sa.sin_addr);
    // The kernel completes the handshake from the listen backlog, so this succeeds although the
    // script never accepts.
    EXPECT_EQ(::connect(s, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0) << std::strerror(errno);
    ::close(s);
    restore();
    EXPECT_EQ(threadNetNs(), hostNs);
    restore();  // a second run changes nothing
    EXPECT_EQ(threadNetNs(), hostNs);
  }

  // The same process again is fine; a second namespace is a broken invariant.
  EXPECT_TRUE(nn.joinNetNamespace(c.Pid(), false));
  // PID 1 is a different PID from the one joined, which is fatal rather than a plain false.
  EXPECT_THROW(nn.joinNetNamespace(1, false), base::Panic);
  // The same binding succeeds in the fixture test, where nothing was joined; after a join it is
  // refused.
  EXPECT_FALSE(nn.SetupNetNamespace(*ParseBindings("127.0.0.1:27017", true)));
  EXPECT_TRUE(logs.has(base::Sprint("Cannot change non-default namespace ", c.Pid(), " to 0")));

  EXPECT_EQ(exits.load(), 0);
  // The join started the watchdog, so removing the process must now raise the counter without any
  // further call.
  c.Kill();
  EXPECT_TRUE(eventually([&] { return exits.load() == 1; }));
}

}  // namespace
}  // namespace qm::ps
