/*
 * Checks RunCapture end to end with a capture file written on the spot, a device name that matches
 * nothing, and real traffic on the loopback device, which needs root. The hooks write what they
 * are told into one list of strings, so the tests can compare the calls and their order. A death
 * test covers the task of a further device, because that task can end the process.
 */
#include "capture/run.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include "capture/dump.h"
#include "capture/testhelpers.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::capture {
namespace {

using namespace qm::capture::testing;
namespace tu = pcap::testutil;

// The mutex is needed because the live test runs the hooks on its capture thread; get returns a
// copy, so callers can compare it without the lock.
struct hookLog {
  std::mutex mu;
  std::vector<std::string> entries;
  void add(const std::string& s) {
    std::lock_guard<std::mutex> g(mu);
    entries.push_back(s);
  }
  std::vector<std::string> get() {
    std::lock_guard<std::mutex> g(mu);
    return entries;
  }
};

// The hooks refer to log, so it must outlive the RunCapture call. With runOtherDevice and
// deviceTasks unset, these tests are limited to a single device.
CaptureHooks hooks(Recorder& rec, base::Chan<sniffer::ConnectionState> ev, hookLog& log) {
  CaptureHooks h;
  h.handlerFactory = rec.Factory();
  h.connectionEvents = ev;
  h.checkin = [&log](const std::string& n, const std::string& s) { log.add(n + ":" + s); };
  h.firstDevice = [&log](const std::vector<std::string>& devs, bool ipv6, const base::Error& e) {
    log.add(base::Sprintf("first:%v:%t:%v", devs, ipv6, e));
  };
  h.packetStats = [&log](const Netdevice& d, std::shared_ptr<TcpConnectionSniffer>, bool global) {
    log.add(base::Sprintf("stats:%s:%t", d.Name, global));
  };
  // The exception leaves RunCapture before Fatalf is reached, so the test can catch it instead of
  // losing the process.
  h.fatal = [&log](const std::string& m) {
    log.add("fatal:" + m);
    throw std::runtime_error(m);
  };
  return h;
}

TEST(RunCapture, DumpFile) {
  std::string path = ::testing::TempDir() + "/run-dump.pcap";
  {
    tu::PcapWriter w(path, 1);
    tu::TcpSpec t;
    t.src = {127, 0, 0, 1};
    t.dst = {127, 0, 0, 1};
    t.sport = 40001;
    t.dport = 27017;
    t.payload = tu::Text("hello");
    w.Write(tu::Ethernet(tu::IPPacket(t), 0x0800));
  }
  Recorder rec;
  base::Chan<sniffer::ConnectionState> ev(10);
  hookLog log;
  CaptureSettings st;
  st.dumpFile = path;
  st.binding = "0.0.0.0:27017";
  st.afterSourcePause = base::Duration(0);
  LogCollector logs;
  RunCapture(st, hooks(rec, ev, log));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"sniffer.Run:Started", "sniffer.Run:Exited"}));
  // One event only: a payload without a SYN opens the connection as ConnOpenedWithoutSyn, and the
  // close at the end of Run sends no event.
  EXPECT_EQ(Drain(ev), (std::vector<int>{2}));
  ASSERT_EQ(rec.Records().size(), 1u);
  EXPECT_EQ(rec.Records()[0].request, "hello");
  EXPECT_TRUE(logs.Has("creating qm-docdb-query sniffer agent for file: " + path));

  st.dumpFile = "/nonexistent.pcap";
  EXPECT_THROW(RunCapture(st, hooks(rec, ev, log)), std::runtime_error);
  EXPECT_EQ(log.get().back(), "fatal:error creating sniffer: OpenOffline(/nonexistent.pcap,nil) failed: "
                              "/nonexistent.pcap: No such file or directory");
}

TEST(RunCapture, NoDeviceMatched) {
  Recorder rec;
  base::Chan<sniffer::ConnectionState> ev(10);
  hookLog log;
  CaptureSettings st;
  st.captureDevice = "qmnosuchif0";
  st.binding = "0.0.0.0:27017";
  // Without dry-run RunCapture would pause for noDevicePause, a minute by default.
  st.dryRun = true;
  LogCollector logs;
  RunCapture(st, hooks(rec, ev, log));
  EXPECT_TRUE(log.get().empty());
  EXPECT_TRUE(logs.Has("Capture devices (1) can be: [qmnosuchif0()]"));
  EXPECT_TRUE(logs.Has("No capture device matched binding=0.0.0.0:27017"));
}

TEST(RunCapture, LiveDevice) {
  if (!IsRoot()) GTEST_SKIP() << "needs capture privileges";
  int srv = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // sin_port is still 0, so the kernel picks a free port; getsockname reads it back into a, which
  // then serves for both the binding and the connect.
  ASSERT_EQ(bind(srv, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(srv, 4), 0);
  socklen_t len = sizeof a;
  getsockname(srv, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);

  Recorder rec;
  base::Chan<sniffer::ConnectionState> ev(10);
  hookLog log;
  CaptureSettings st;
  st.captureDevice = "lo";
  st.binding = base::Sprintf("127.0.0.1:%d", port);
  st.timeoutMs = 10;
  std::thread run([&] { RunCapture(st, hooks(rec, ev, log)); });
  // Waits roughly half a second at most for Run to register the sniffer. The handle is open and
  // filtered by then, so the connection below is captured from its SYN on.
  for (int i = 0; i < 500 && registeredSniffers().empty(); i++) base::Sleep(base::Millisecond);
  int c = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // Nothing accepts: the kernel completes the handshake through the listen backlog.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(write(c, "ping", 4), 4);
  close(c);
  auto [e1, s1] = ev.RecvFor(5 * base::Second);
  auto [e2, s2] = ev.RecvFor(5 * base::Second);
  // The live loop ends only when it is broken, so this has to come before the join.
  nukeAllSniffers();
  run.join();
  close(srv);
  EXPECT_EQ(e1, std::optional(sniffer::ConnectionState::ConnOpenedWithSyn));
  EXPECT_EQ(e2, std::optional(sniffer::ConnectionState::ConnClosedByFin));
  EXPECT_EQ(log.get(), (std::vector<std::string>{"first:[lo]:false:<nil>", "stats:lo:true", "sniffer.Run:Started",
                                                 "sniffer.Run:Exited"}));
  ASSERT_EQ(rec.Records().size(), 1u);
  EXPECT_EQ(rec.Records()[0].request, "ping");
}

// A further device's task: when its sniffer ends, the agent ends 10 s later
// (its supervisor then restarts it), unless the task's owner asked it to stop
// (the run sequence does at shutdown): then the task just ends and its join
// returns.
TEST(StartOtherDeviceDeathTest, SnifferEndEndsTheProcessUnlessStopped) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  const std::string path = ::testing::TempDir() + "/other-device.pcap";
  { tu::PcapWriter w(path, 1); }  // no packet: the sniffer ends at once
  auto run = [&](bool stopFirst) {
    Recorder rec;
    auto [s, err] = NewTcpDumpSniffer(path, "0.0.0.0:27017", false, 0, 0, true, 0, {}, rec.Factory());
    if (err) ::_exit(9);
    std::jthread t = StartOtherDevice(s, "eth9", 10);
    // With the stop already requested the 10 s wait ends early, join returns and the child exits
    // with 3. Without it the task exits the process with 0 before join can return. Status 9 marks
    // a failed setup.
    if (stopFirst) t.request_stop();
    t.join();
    ::_exit(3);
  };
  EXPECT_EXIT(run(true), ::testing::ExitedWithCode(3), "");
  EXPECT_EXIT(run(false), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace qm::capture
