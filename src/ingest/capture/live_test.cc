// Live captures of real TCP connections on loopback.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <thread>

#include "capture/dump.h"
#include "capture/sniffer.h"
#include "capture/testhelpers.h"
#include "ps/bindings.h"
#include "ps/netns.h"
#include "ps/procfs.h"
#include <sys/wait.h>

namespace qm::capture {
namespace {

using namespace qm::capture::testing;

// A loopback server answering every read with "re:" and the bytes read.
class EchoServer {
 public:
  EchoServer() {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd_, 16) != 0) return;
    socklen_t len = sizeof a;
    getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    if (thread_.joinable()) thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }

 private:
  void serve() {
    while (!stop_) {
      int c = accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      conns_.emplace_back([c] {
        timeval tv{5, 0};
        setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
        char buf[4096];
        for (;;) {
          ssize_t n = read(c, buf, sizeof buf);
          if (n <= 0) break;
          std::string reply = "re:" + std::string(buf, size_t(n));
          if (write(c, reply.data(), reply.size()) < 0) break;
        }
        ::close(c);
      });
    }
  }
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::vector<std::thread> conns_;
};

// A client connection to the server.
class Client {
 public:
  explicit Client(int port) {
    fd_ = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    timeval tv{5, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(uint16_t(port));
    ok_ = connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Sends text and waits for the whole reply.
  std::string Ask(const std::string& text) {
    if (write(fd_, text.data(), text.size()) != ssize_t(text.size())) return "";
    std::string want = "re:" + text, got;
    char buf[4096];
    while (got.size() < want.size()) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) break;
      got.append(buf, size_t(n));
    }
    return got;
  }
  void Close() {
    ::close(fd_);
    fd_ = -1;
  }
  void Reset() {
    linger l{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    Close();
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// Receives events until n arrived or 5 s passed.
std::vector<int> events(const base::Chan<sniffer::ConnectionState>& ch, size_t n) {
  std::vector<int> out;
  int64_t deadline = base::MonoNow() + (5 * base::Second).ns;
  while (out.size() < n) {
    auto [v, st] = ch.RecvUntil(deadline);
    if (!v) break;
    out.push_back(int(*v));
  }
  return out;
}

// A sniffer capturing on a live device, its loop on its own thread.
class LiveSniffer {
 public:
  LiveSniffer(const std::string& device, int port, uint32_t maxConn) {
    Netdevice d;
    d.Name = device;
    d.Binds = {xnet::TCPAddr{xnet::IP::V4(127, 0, 0, 1), port}};
    auto [s, err] = NewTcpConnectionSniffer(d, 4 << 20, 65535, 10, false, 0, 0, 0, true, {}, rec.Factory());
    err_ = err;
    if (err) return;
    s_ = s;
    s_->ConnectionEvent = ev;
    s_->ReportIncompletePayload = true;
    thread_ = std::thread([this, maxConn] { s_->Run(maxConn); });
    // Wait for the registration, so that a stop reaches it.
    for (int i = 0; i < 500 && registeredSniffers().empty(); i++) base::Sleep(base::Millisecond);
  }
  ~LiveSniffer() { Stop(); }
  void Stop() {
    if (thread_.joinable()) {
      nukeAllSniffers();
      thread_.join();
    }
  }
  const base::Error& err() const { return err_; }
  TcpConnectionSniffer& sniffer() { return *s_; }

  Recorder rec;
  base::Chan<sniffer::ConnectionState> ev{1000};

 private:
  base::Error err_;
  std::shared_ptr<TcpConnectionSniffer> s_;
  std::thread thread_;
};

class Live : public ::testing::TestWithParam<std::string> {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs capture privileges";
    ASSERT_GT(server.port(), 0);
  }
  EchoServer server;
};

// A SYN opens, a FIN closes, an RST closes; payload reaches the handler in order.
TEST_P(Live, OpenFinRstAndPayload) {
  LiveSniffer ls(GetParam(), server.port(), 100);
  ASSERT_FALSE(ls.err()) << ls.err().Text();
  {
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Ask("first"), "re:first");
    EXPECT_EQ(c.Ask("second"), "re:second");
    EXPECT_EQ(c.Ask("third"), "re:third");
    c.Close();
  }
  EXPECT_EQ(events(ls.ev, 2), (std::vector<int>{1, 4}));
  {
    Client c(server.port());
    ASSERT_TRUE(c.ok());
    EXPECT_EQ(c.Ask("x"), "re:x");
    c.Reset();
  }
  EXPECT_EQ(events(ls.ev, 2), (std::vector<int>{1, 5}));
  auto [st, serr] = ls.sniffer().GetPacketStats();
  EXPECT_FALSE(serr) << serr.Text();
  EXPECT_GT(st.Captured, 0u);
  EXPECT_EQ(st.ConnTracked, 0u);
  ls.Stop();
  auto recs = ls.rec.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].request, "firstsecondthird");
  EXPECT_EQ(recs[0].response, "re:firstre:secondre:third");
  EXPECT_EQ(recs[1].request, "x");
  EXPECT_TRUE(registeredSniffers().empty());
  EXPECT_TRUE(ls.sniffer().GetPacketStats().second.Is(sniffer::ErrEndOfData()));
}

// With max-conn 2 the third client evicts the least recently used connection.
TEST_P(Live, LruEviction) {
  LiveSniffer ls(GetParam(), server.port(), 2);
  ASSERT_FALSE(ls.err()) << ls.err().Text();
  Client a(server.port());
  EXPECT_EQ(a.Ask("a"), "re:a");
  Client b(server.port());
  EXPECT_EQ(b.Ask("b"), "re:b");
  EXPECT_EQ(events(ls.ev, 2), (std::vector<int>{1, 1}));
  Client c(server.port());
  EXPECT_EQ(c.Ask("c"), "re:c");
  EXPECT_EQ(events(ls.ev, 2), (std::vector<int>{6, 1}));
  c.Close();
  b.Close();
  EXPECT_EQ(events(ls.ev, 2), (std::vector<int>{4, 4}));
  ls.Stop();
  auto recs = ls.rec.Records();
  ASSERT_EQ(recs.size(), 3u);
  EXPECT_EQ(recs[0].request, "a");
  EXPECT_GE(recs[0].clears, 1);
  EXPECT_EQ(recs[2].request, "c");
}

INSTANTIATE_TEST_SUITE_P(Devices, Live, ::testing::Values("lo", "any"));

// tcpdump plays the capture helper: it takes the same command line and writes
// a pcap stream to standard output. The wrapper converts the buffer size
// (mebibytes for the helper, kibibytes for tcpdump), hands on and flushes
// every packet at once (--immediate-mode, -U) and keeps the helper's link
// type on "any", Linux cooked v1 (tcpdump defaults to v2).
TEST(LiveHelper, TcpdumpThroughPipe) {
  if (!IsRoot()) GTEST_SKIP() << "needs capture privileges";
  std::string tcpdump = access("/usr/bin/tcpdump", X_OK) == 0 ? "/usr/bin/tcpdump" : "/usr/sbin/tcpdump";
  if (access(tcpdump.c_str(), X_OK) != 0 || access("/bin/bash", X_OK) != 0) GTEST_SKIP() << "no tcpdump or bash";
  std::string helper = ::testing::TempDir() + "/qm-dump-tcpdump";
  {
    std::ofstream f(helper);
    f << "#!/bin/bash\n"
         "args=()\n"
         "while [ $# -gt 0 ]; do\n"
         "  if [ \"$1\" = -B ]; then args+=(-B \"$(( $2 * 1024 ))\"); shift 2; else args+=(\"$1\"); shift; fi\n"
         "done\n"
         "exec " << tcpdump << " --immediate-mode -U -y LINUX_SLL \"${args[@]}\" 2>/dev/null\n";
  }
  chmod(helper.c_str(), 0700);

  EchoServer server;
  base::Signal interrupted;
  SetSelfInterrupt([interrupted] { interrupted.Raise(); });
  helperStartWait = 200 * base::Millisecond;
  LogCollector logs;

  // Traffic starts once tcpdump had time to start; the stream opens with the first packet.
  std::atomic<int> helperPid{0};
  std::atomic<bool> trafficOk{false};
  std::thread traffic([&] {
    base::Sleep(1500 * base::Millisecond);
    Client c(server.port());
    trafficOk = c.ok() && c.Ask("via-helper") == "re:via-helper";
    c.Close();
    base::Sleep(500 * base::Millisecond);
    for (int i = 0; i < 500 && helperPid == 0; i++) base::Sleep(10 * base::Millisecond);
    if (helperPid > 0) kill(helperPid, SIGTERM);  // tcpdump flushes and ends
  });

  Recorder rec;
  auto [s, err] = NewTcpDumpHelper(helper, base::Sprintf("127.0.0.1:%d", server.port()), 8 << 20, 65535, false, 0, 0,
                                   0, true, {}, rec.Factory());
  if (err) {
    traffic.join();
    FAIL() << err.Text();
  }
  helperPid = s->HelperPid();
  base::Chan<sniffer::ConnectionState> ev(100);
  s->ConnectionEvent = ev;
  s->ReportIncompletePayload = true;
  EXPECT_EQ(s->Device(), "helper");
  s->Run(10);  // ends at the end of the stream
  traffic.join();
  EXPECT_TRUE(trafficOk) << logs.All();
  EXPECT_EQ(Drain(ev), (std::vector<int>{1, 4})) << logs.All();
  auto recs = rec.Records();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0].request, "via-helper");
  EXPECT_EQ(recs[0].response, "re:via-helper");
  EXPECT_TRUE(interrupted.WaitFor(5 * base::Second));
  for (int i = 0; i < 200 && !logs.Has("sniffer exited, killing helper"); i++) base::Sleep(10 * base::Millisecond);
  EXPECT_TRUE(logs.Has("qm-dump finished with exit code: "));
  EXPECT_TRUE(logs.Has("sniffer exited, killing helper"));
  SetSelfInterrupt(nullptr);
  helperStartWait = 2 * base::Second;
}

}  // namespace
}  // namespace qm::capture

namespace qm::capture {
namespace {

// The agent side of the namespace test, in a child process: exits 0 when all
// is well, else with the number of the failed step.
void joinAndCapture() {
    ps::EnableNamespaces();
    if (ps::DefaultProcFS().HostNetNamespace() == 0) {
      // Sandboxes may hide PID 1's namespace; the test runs in the host's own.
      struct stat st;
      if (stat("/proc/self/ns/net", &st) != 0) _exit(1);
      ps::DefaultProcFS().setHostNetNamespace(uint64_t(st.st_ino));
    }
    auto b = ps::ParseBindings("HN=0123456789ab@(127.0.0.1:27017)", false);
    if (!b || !ps::SetupNetNamespace(*b)) _exit(2);
    Netdevice d = DenormalizeBindings("127.0.0.1:27017", false, true, "lo");
    if (d.Binds.size() != 1) _exit(3);
    Recorder rec;
    auto [s, err] = NewTcpConnectionSniffer(d, 4 << 20, 65535, 10, false, 0, 0, 0, true, {}, rec.Factory());
    if (err) _exit(4);
    base::Chan<sniffer::ConnectionState> ev(100);
    s->ConnectionEvent = ev;
    s->ReportIncompletePayload = true;
    std::thread loop([&, sn = s] { sn->Run(10); });
    std::string reply;
    std::thread client([&] {
      auto restore = ps::SetDefaultNetNamespace();  // the client talks inside the namespace too
      Client c(27017);
      reply = c.Ask("in-container");
      c.Close();
      restore();
    });
    client.join();
    std::vector<int> got = events(ev, 2);
    nukeAllSniffers();
    loop.join();
    auto recs = rec.Records();
    if (reply != "re:in-container") _exit(5);
    if (got != std::vector<int>{1, 4}) _exit(6);
    if (recs.size() != 1 || recs[0].request != "in-container" || recs[0].response != "re:in-container") _exit(7);
    _exit(0);
  }

// A server process inside a network namespace carrying a container HOSTNAME:
// the agent joins its namespace through the binding text and captures there.
// The join is process-wide, so the agent side runs in a forked child process.
TEST(LiveNamespace, JoinContainerNamespaceAndCapture) {
  if (!IsRoot()) GTEST_SKIP() << "needs root";
  if (access("/usr/bin/python3", X_OK) != 0) GTEST_SKIP() << "no python3";
  ScopedNetns ns("join");
  if (!ns.ok()) GTEST_SKIP() << "cannot create network namespaces";
  const char* server =
      "import socket\n"
      "s=socket.socket(); s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
      "s.bind(('127.0.0.1',27017)); s.listen(8)\n"
      "while True:\n"
      "  c,_=s.accept(); c.settimeout(5)\n"
      "  try:\n"
      "    while True:\n"
      "      d=c.recv(4096)\n"
      "      if not d: break\n"
      "      c.sendall(b're:'+d)\n"
      "  except Exception: pass\n"
      "  c.close()\n";
  // Everything the child needs is prepared before fork: it only execs.
  const std::string nsName = ns.name();
  const char* envp[] = {"HOSTNAME=0123456789ab", "PATH=/usr/sbin:/usr/bin:/sbin:/bin", nullptr};
  const char* ipPath = access("/usr/sbin/ip", X_OK) == 0 ? "/usr/sbin/ip" : "/sbin/ip";
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    execle(ipPath, "ip", "netns", "exec", nsName.c_str(), "/usr/bin/python3", "-c", server, (char*)nullptr, envp);
    _exit(127);
  }
  struct killer {
    pid_t pid;
    ~killer() {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
    }
  } k{pid};
  bool listening = false;
  for (int i = 0; i < 300 && !listening; i++) {
    base::Sleep(10 * base::Millisecond);
    std::ifstream tcp("/proc/" + std::to_string(pid) + "/net/tcp");
    for (std::string l; std::getline(tcp, l);) {
      if (l.find(":6989 00000000:0000 0A") != std::string::npos) listening = true;  // 27017, LISTEN
    }
  }
  ASSERT_TRUE(listening) << "server did not start";

  pid_t agent = fork();
  ASSERT_GE(agent, 0);
  if (agent == 0) {
    alarm(20);  // bounded, whatever happens
    joinAndCapture();
  }
  int status = 0;
  ASSERT_EQ(waitpid(agent, &status, 0), agent);
  ASSERT_TRUE(WIFEXITED(status)) << "agent side ended by a signal";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "failed step";
}

}  // namespace
}  // namespace qm::capture
