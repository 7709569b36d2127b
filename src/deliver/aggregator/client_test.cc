/*
 * Drives the aggregator transports against real local sockets and the in-memory buffer, checking
 * byte counts, error texts and what the peer received. The Unix cases pair one client with a
 * UnixListener on a path of their own; the listener takes bytes in on its own side, so they poll
 * got() or accepted with a bounded number of sleeps before comparing. Cases about a stuck peer use
 * short time limits and run the write through std::async with a deadline. The in-memory buffer is
 * process-wide, so the case that uses it starts by creating a new client, which empties it.
 */
#include "aggregator/client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <future>
#include <thread>

#include "aggregator/test_listener.h"
#include "base/error.h"

namespace qm::aggregator {
namespace {

// The tag keeps the cases of one process apart and the process id keeps parallel runs apart. The
// result has to stay short, because it must fit into sun_path.
std::string tmpSock(const char* tag) {
  return "/tmp/qm-aggr-" + std::string(tag) + "-" + std::to_string(::getpid()) + ".sock";
}

// The span borrows the string's memory. A temporary lives to the end of the full expression, so
// bytes("x") works inside a Write call but must not be stored.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

TEST(NewClient, NetworkSelection) {
  const struct {
    const char* network;
    const char* addr;
    bool packet;
    const char* addrText;
  } cases[] = {
      {"auto", "/tmp/none.sock", false, "/tmp/none.sock"},
      {"unix", "/tmp/none.sock", false, "/tmp/none.sock"},
      {"auto", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp4", "127.0.0.1:8034", true, "127.0.0.1:8034"},
      {"udp6", "[::1]:8034", true, "[::1]:8034"},
      {"auto", "STA_test_dummy", true, "dummy"},
      {"unix", "STA_test_dummy", true, "dummy"},
      {"bogus", "STA_test_dummy", true, "dummy"},
  };
  // Nothing listens on /tmp/none.sock, yet those rows succeed: a Unix client is created without
  // connecting.
  for (const auto& c : cases) {
    auto [cl, err] = NewClient(c.network, c.addr);
    ASSERT_TRUE(err.ok()) << c.network << " " << c.addr << ": " << err.Text();
    EXPECT_EQ(cl->IsPacketOriented(), c.packet) << c.addr;
    EXPECT_EQ(cl->Addr(), c.addrText);
    cl->Close();
  }
  // An unknown network throws instead of returning an error, so reaching ADD_FAILURE means that no
  // exception came.
  try {
    NewClient("tcp", "127.0.0.1:1");
    ADD_FAILURE() << "tcp accepted";
  } catch (const base::Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
  EXPECT_FALSE(NewClient("udp", "127.0.0.1").second.ok()) << "missing port";
  // The .invalid domain is reserved and does not resolve. The failure must already come from
  // NewClient, not from the first Write.
  EXPECT_FALSE(NewClient("udp", "no-such-host.invalid:8034").second.ok());
}

TEST(UdpClient, OneDatagramPerWrite) {
  int rx = ::socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(rx, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  // The bind used port 0, so the kernel picked a free port; getsockname reads it back into sa for
  // the address text.
  socklen_t sl = sizeof sa;
  ::getsockname(rx, reinterpret_cast<sockaddr*>(&sa), &sl);
  // A lost datagram makes recv return -1 after 2 s and fails the size check, instead of blocking
  // the run.
  timeval tv{2, 0};
  ::setsockopt(rx, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  const std::string addr = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  auto [c, err] = NewClient("auto", addr);
  ASSERT_TRUE(err.ok()) << err.Text();
  EXPECT_EQ(c->Addr(), addr);
  // The empty message matters: a UDP write of no bytes still sends a datagram, which recv reports
  // as 0 rather than -1. The probe of address selection relies on such a write being accepted.
  for (const std::string& msg : {std::string("first"), std::string(), std::string(500, 'x')}) {
    auto [n, werr] = c->Write(bytes(msg));
    ASSERT_TRUE(werr.ok()) << werr.Text();
    EXPECT_EQ(n, msg.size());
    char buf[2048];
    ssize_t got = ::recv(rx, buf, sizeof buf, 0);
    ASSERT_EQ(got, ssize_t(msg.size()));
    EXPECT_EQ(std::string(buf, size_t(got)), msg);
  }
  EXPECT_TRUE(c->Close().ok());
  EXPECT_FALSE(c->Write(bytes("late")).second.ok());
  ::close(rx);
}

TEST(UnixClient, ConnectsOnFirstWriteAndReportsClosedAndAbsentPeers) {
  const std::string path = tmpSock("basic");
  ::unlink(path.c_str());
  auto [c, err] = NewClient("auto", path);
  ASSERT_TRUE(err.ok()) << "a unix client never fails at creation";
  // An absent socket path fails at once, which is not a time-out, so it starts no retry delay. The
  // write after the listener appears would otherwise fail for 2 s.
  auto [n0, e0] = c->Write(bytes("x"));
  EXPECT_EQ(e0.Text(), "UnixClient.Write: cannot connect");
  {
    UnixListener l(path);
    auto [n, e] = c->Write(bytes("hello "));
    ASSERT_TRUE(e.ok()) << e.Text();
    EXPECT_EQ(n, 6u);
    c->Write(bytes("world"));
    // The empty probe connects and leaves the client unconnected: the next write reconnects.
    EXPECT_TRUE(c->Write(bytes("")).second.ok());
    c->Write(bytes("!"));
    // Waits up to 200 * 10 ms = 2 s for 6 + 5 + 1 = 12 bytes. The comparison also shows that the
    // stream's order holds across the reconnect.
    for (int i = 0; i < 200 && l.got().size() < 12; ++i) usleep(10000);
    EXPECT_EQ(l.got(), "hello world!");
    c->Reset();
    EXPECT_TRUE(c->Write(bytes("?")).second.ok());
    for (int i = 0; i < 200 && l.accepted < 3; ++i) usleep(10000);
    EXPECT_EQ(l.accepted, 3) << "first connection, probe's connection, after Reset";
  }
  EXPECT_EQ(c->Addr(), path);
  c->Close();
  // A closed Unix client no longer knows its path, so a caller that wants the address in a log
  // line has to ask before Close.
  EXPECT_EQ(c->Addr(), "<nil>");
  EXPECT_EQ(c->Write(bytes("x")).second.Text(), "UnixClient.Write: closed");
}

// A write after the aggregator went away is an error, not a SIGPIPE that ends
// the process; once it is back, the next write reconnects.
TEST(UnixClient, PeerGoneIsAWriteErrorAndTheNextWriteReconnects) {
  const std::string path = tmpSock("restart");
  // A retry delay of 0 makes the first write after the restart try to connect, however the write
  // before it failed.
  auto c = NewUnixClient(path, base::Second, base::Second, base::Duration(0));
  auto l = std::make_unique<UnixListener>(path);
  ASSERT_TRUE(c->Write(bytes("before")).second.ok());
  for (int i = 0; i < 200 && l->got().size() < 6; ++i) usleep(10000);
  l.reset();  // aggregator stops: its connection is closed
  base::Error failure;
  // Some writes may still succeed before the close is noticed, so up to 50 tries are made, 1 ms
  // apart, stopping at the first error.
  for (int i = 0; i < 50 && failure.ok(); ++i) {
    failure = c->Write(bytes(std::string(4096, 'z'))).second;
    usleep(1000);
  }
  ASSERT_FALSE(failure.ok()) << "writes to a closed peer must fail";
  l = std::make_unique<UnixListener>(path);
  auto [n, e] = c->Write(bytes("after"));
  ASSERT_TRUE(e.ok()) << e.Text();
  for (int i = 0; i < 200 && l->got().size() < 5; ++i) usleep(10000);
  // Exactly "after" must arrive: the bytes of the failed write are not sent again on the new
  // connection.
  EXPECT_EQ(l->got(), "after");
}

// The handler does nothing but has to exist: the default action of SIGUSR1 ends the process, and
// an ignored signal would not interrupt a call.
void onSignal(int) {}

// Large writes go out whole through partial writes and interrupted calls.
TEST(UnixClient, LargeWriteSurvivesPartialWritesAndSignals) {
  const std::string path = tmpSock("big");
  UnixListener l(path);
  struct sigaction sa{};
  sa.sa_handler = onSignal;  // no SA_RESTART: send returns early
  struct sigaction old{};
  ::sigaction(SIGUSR1, &sa, &old);
  auto c = NewUnixClient(path, base::Second, 10 * base::Second);
  std::string big(8 << 20, '\0');
  // 7919 % 26 is 15, so the letters run a, p, e, ... and repeat after 26 bytes. A lost or doubled
  // stretch shifts the pattern or changes the total size.
  for (size_t i = 0; i < big.size(); ++i) big[i] = char('a' + (i * 7919) % 26);
  std::atomic<bool> done{false};
  // The write runs on this thread, so its id is taken here and not inside the lambda, where
  // pthread_self would name the signalling thread.
  pthread_t writer = pthread_self();
  std::thread pester([&] {
    while (!done) {
      pthread_kill(writer, SIGUSR1);
      usleep(200);
    }
  });
  auto [n, e] = c->Write(bytes(big));
  done = true;
  // The join must come before the old handler is restored; a late SIGUSR1 would otherwise meet the
  // earlier action, by default the end of the process.
  pester.join();
  ::sigaction(SIGUSR1, &old, nullptr);
  ASSERT_TRUE(e.ok()) << e.Text();
  EXPECT_EQ(n, big.size());
  for (int i = 0; i < 500 && l.got().size() < big.size(); ++i) usleep(10000);
  // EXPECT_TRUE on the comparison keeps a failure from printing 8 MiB of text, as EXPECT_EQ would.
  EXPECT_TRUE(l.got() == big) << "received " << l.got().size() << " bytes";
}

// An aggregator that accepts but never reads: the write gives up after the
// time limit with an error, and for the retry delay later writes fail at once.
TEST(UnixClient, StuckAggregatorTimesOutAndBacksOff) {
  const std::string path = tmpSock("stuck");
  UnixListener l(path, /*read=*/false);
  auto c = NewUnixClient(path, 200 * base::Millisecond, 200 * base::Millisecond, 600 * base::Millisecond);
  const std::string chunk(64 << 10, 'q');
  base::Error err;
  size_t total = 0;
  auto fut = std::async(std::launch::async, [&] {
    // 1000 chunks of 64 KiB are 62.5 MiB, meant to exceed what the socket buffers hold. err and
    // total are read again after the future is ready, which orders those reads after the thread's
    // writes.
    for (int i = 0; i < 1000 && err.ok(); ++i) {
      auto [n, e] = c->Write(bytes(chunk));
      total += n;
      err = e;
    }
  });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the write never gave up";
  ASSERT_FALSE(err.ok());
  EXPECT_NE(err.Text().find("i/o timeout"), std::string::npos) << err.Text();
  EXPECT_GT(total, 0u);
  // Back-off: fails at once, without connecting.
  const int before = l.accepted;
  // The text differs from the time-out's "i/o timeout", and the unchanged accept count shows that
  // no connection was tried.
  EXPECT_EQ(c->Write(bytes("x")).second.Text(), "UnixClient.Write: cannot connect");
  EXPECT_EQ(l.accepted, before);
  // 700 ms lies past the 600 ms retry delay. The listener still does not read, but a new
  // connection has an empty buffer that takes one byte.
  usleep(700000);
  EXPECT_TRUE(c->Write(bytes("x")).second.ok()) << "a fresh connection after the retry delay";
}

// A listener whose backlog is full: connecting gives up after its time limit.
TEST(UnixClient, ConnectTimesOutWhenTheBacklogIsFull) {
  const std::string path = tmpSock("backlog");
  UnixListener l(path, /*read=*/true, /*backlog=*/-1);  // listening, never accepting
  ::listen(l.fd, 0);
  std::vector<int> fillers;
  // Non-blocking connects fill the listener's queue; the first one refused ends the loop, and from
  // then on a connecting client has to wait.
  for (int i = 0; i < 64; ++i) {
    int f = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    if (::connect(f, reinterpret_cast<sockaddr*>(&sa), sizeof sa) < 0) {
      ::close(f);
      break;
    }
    fillers.push_back(f);
  }
  auto c = NewUnixClient(path, 200 * base::Millisecond, 200 * base::Millisecond, base::Second);
  auto fut = std::async(std::launch::async, [&] { return c->Write(bytes("x")).second; });
  ASSERT_EQ(fut.wait_for(std::chrono::seconds(10)), std::future_status::ready) << "connect never gave up";
  EXPECT_EQ(fut.get().Text(), "UnixClient.Write: cannot connect");
  for (int f : fillers) ::close(f);
}

TEST(DummyClient, AppendsLinesIntoACappedBuffer) {
  auto [c, err] = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(err.ok());
  // One message lacks its newline and the other has it; the buffer ends up with exactly one after
  // each.
  c->Write(bytes("a 1 c"));
  c->Write(bytes("b 2 c\n"));
  EXPECT_EQ(DummyBuffer(), "a 1 c\nb 2 c\n");
  // This client is destroyed at once, yet the buffer is emptied for c as well, because both share
  // it.
  NewClient("auto", "STA_test_dummy");
  EXPECT_EQ(DummyBuffer(), "") << "a new dummy client empties the buffer";
  const std::string line = std::string(1000, 'x') + "\n";
  // 3000 lines of a little over 1000 bytes are about 3 MB, nearly three times the cap, so old
  // lines must go.
  for (int i = 0; i < 3000; ++i) {
    auto [n, e] = c->Write(bytes(std::to_string(i) + line));
    EXPECT_TRUE(e.ok());
  }
  const std::string b = DummyBuffer();
  EXPECT_LE(b.size(), DummyBufferCap);
  EXPECT_GT(b.size(), DummyBufferCap / 2);
  EXPECT_EQ(b.back(), '\n');
  // The last line is "2999" followed by the 1001 bytes of line, so its digits start at b.size() -
  // 1001 - 4.
  EXPECT_EQ(b.compare(b.size() - line.size() - 4, 4, "2999"), 0) << "the newest line is kept";
  // A line starts with its number and goes on with x, so a cut in the middle of the x run would
  // show up here.
  EXPECT_TRUE(b[0] >= '0' && b[0] <= '9') << "the buffer starts at a whole line";
}

}  // namespace
}  // namespace qm::aggregator
