/*
 * Drives the Pcap wrapper from outside: capture files on disk, a pipe, the live loopback device
 * and the device listing. The PcapFile tests share a fixture that gives each test its own
 * directory and can write a five-frame capture whose frames meet different decoder outcomes, so
 * the expected counts follow from that mix. The live path runs Create, the setters, Activate,
 * Setfilter and then the loop, in that order, with BreakLoop called from a second thread. Device
 * listing is checked against the host and, for the finer rules, against a libpcap list built by
 * hand.
 */
#include "pcap/binding.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pcap/pcap.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "base/time.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::pcap {
namespace {

using testutil::Bytes;
using testutil::TcpSpec;

// gtest builds a fresh fixture for each test, so no capture file is carried from one test to the
// next.
class PcapFile : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id plus test name keeps directories apart when several test processes run at the
    // same time.
    dir_ = std::filesystem::temp_directory_path() /
           ("pcap_test_" + std::to_string(getpid()) + "_" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string path(const std::string& n) { return (dir_ / n).string(); }

  // Three good segments (two with payload), one truncated frame, one UDP packet.
  std::string writeMixed() {
    std::string p = path("mixed.pcap");
    testutil::PcapWriter w(p, DLT_EN10MB);
    TcpSpec s;
    s.payload = testutil::Text("first");
    w.Write(testutil::Ethernet(testutil::IPPacket(s), 0x0800));
    // The flags stay at plain ACK from here on, so "second" goes out without PSH. The filter test
    // depends on that to tell it from "first".
    s.flags = pkt::FlagACK;
    s.payload.clear();
    w.Write(testutil::Ethernet(testutil::IPPacket(s), 0x0800));
    s.payload = testutil::Text("second");
    // "first" took 5 bytes from sequence number 1000, so the next data starts at 1005.
    s.seq = 1005;
    Bytes f = testutil::Ethernet(testutil::IPPacket(s), 0x0800);
    w.Write(f, 1700000001, 5);
    // A wire length 10 above the captured length makes the decoder answer DecodeShort before it
    // looks at any header.
    w.Write(f, 1700000002, 0, int64_t(f.size()) + 10);  // truncated by the snapshot length
    TcpSpec u = s;
    // Protocol 17 instead of 6 fails the IPv4 header check, so this frame counts as DecodeInvIP4.
    u.protocol = 17;
    w.Write(testutil::Ethernet(testutil::IPPacket(u), 0x0800));
    return p;
  }

  std::filesystem::path dir_;
};

TEST_F(PcapFile, LoopDecodesCountsAndReportsStats) {
  auto [p, err] = Pcap::OpenOffline(writeMixed());
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->Datalink(), DLT_EN10MB);
  EXPECT_EQ(p->Snaplen, 262144);
  std::vector<std::string> payloads;
  std::vector<int64_t> times;
  // Returning false asks for the next segment. The payload is copied here because its bytes are
  // valid only during the callback.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
    payloads.emplace_back(pkt.Payload.begin(), pkt.Payload.end());
    times.push_back(pkt.Timestamp.UnixNano());
    return false;
  });
  EXPECT_EQ(payloads, (std::vector<std::string>{"first", "", "second"}));
  // 1700000001 s and 5 µs, the time given to "second", with the 5 µs turned into 5000 ns.
  EXPECT_EQ(times[2], 1700000001LL * 1000000000 + 5000);
  // Frames the decoder rejects count as well: 3 delivered + 1 short + 1 UDP = 5.
  EXPECT_EQ(p->PacketCount(), 5u);
  EXPECT_EQ(p->DecodeErrors(pkt::DecodeShort), 1u);
  EXPECT_EQ(p->DecodeErrors(pkt::DecodeInvIP4), 1u);
  // libpcap keeps no statistics for capture files: the error is libpcap's text.
  auto [st, serr] = p->Getstats();
  ASSERT_TRUE(serr);
  EXPECT_NE(serr.Text().find("savefile"), std::string::npos) << serr.Text();
}

TEST_F(PcapFile, CallbackReturningTrueBreaksTheLoop) {
  auto [p, err] = Pcap::OpenOffline(writeMixed());
  ASSERT_FALSE(err);
  int n = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++n == 1; });
  EXPECT_EQ(n, 1);
  // The rest of the file is still there for the next loop.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++n, false; });
  // One segment before the break plus the two good ones left. The break must neither rewind the
  // file nor carry over into the next loop.
  EXPECT_EQ(n, 3);
}

TEST_F(PcapFile, SetfilterKeepsOnlyInstalledFilters) {
  auto [p, err] = Pcap::OpenOffline(writeMixed());
  ASSERT_FALSE(err);
  auto [n, ferr] = p->Setfilter("tcp port 27017 and tcp[tcpflags] & tcp-push != 0");
  ASSERT_FALSE(ferr) << ferr.Text();
  EXPECT_GT(n, 0u);
  // A filter that fails to compile must leave both Filters and the filter in force as they were.
  // Without the first filter the loop below would count two payloads, "first" and "second", not
  // one.
  auto [n2, bad] = p->Setfilter("tcp port and (");
  ASSERT_TRUE(bad);
  EXPECT_NE(bad.Text().find("syntax error"), std::string::npos) << bad.Text();
  EXPECT_EQ(n2, 0u);
  EXPECT_EQ(p->Filters, std::vector<std::string>{"tcp port 27017 and tcp[tcpflags] & tcp-push != 0"});
  int got = 0;
  // The comma expression adds 0 or 1 and then yields false, so the loop goes on.
  p->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) { return got += !pkt.Payload.empty(), false; });
  EXPECT_EQ(got, 1);  // only the first segment has PSH; the UDP and short frames are filtered too
}

TEST_F(PcapFile, OpenErrorsAndDoubleClose) {
  auto [p, err] = Pcap::OpenOffline(path("missing.pcap"));
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("No such file"), std::string::npos) << err.Text();
  ASSERT_NE(p, nullptr);  // returned also on failure
  EXPECT_FALSE(p->IsOpen());

  std::string garbage = path("garbage.pcap");
  FILE* f = fopen(garbage.c_str(), "wb");
  fputs("this is not a capture file at all", f);
  fclose(f);
  auto [g, gerr] = Pcap::OpenOffline(garbage);
  EXPECT_TRUE(gerr);

  auto [ok, okerr] = Pcap::OpenOffline(writeMixed());
  ASSERT_FALSE(okerr);
  // The second Close must do nothing, and the calls after it must cope with a handle that is gone.
  ok->Close();
  ok->Close();
  EXPECT_FALSE(ok->IsOpen());
  ok->BreakLoop();  // harmless after Close
  auto [st, serr] = ok->Getstats();
  EXPECT_TRUE(serr);
  ok->LoopWithCallbackAllocless(0, [](TcpPacket&) { return false; });  // returns at once
}

TEST_F(PcapFile, ReadsFromAPipeKeepingTheCallersDescriptor) {
  std::string file = writeMixed();
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  // Opening a capture reads its file header and blocks until those bytes arrive, so the pipe is
  // fed from another thread.
  std::thread writer([&] {
    FILE* in = fopen(file.c_str(), "rb");
    char buf[4096];
    size_t n;
    while ((n = fread(buf, 1, sizeof buf, in)) > 0) {
      if (write(fds[1], buf, n) != ssize_t(n)) break;
    }
    fclose(in);
    // Closing the write end is what gives the reader its end of file; without it the loop below
    // would wait forever.
    close(fds[1]);
  });
  auto [p, err] = Pcap::OpenOffline("", fds[0]);
  ASSERT_FALSE(err) << err.Text();
  int n = 0;
  p->LoopWithCallbackAllocless(0, [&](TcpPacket&) { return ++n, false; });
  writer.join();
  EXPECT_EQ(n, 3);
  // Had this closed fds[0] too, the close() below would return -1.
  p->Close();
  // Our descriptor is still ours to close.
  EXPECT_EQ(close(fds[0]), 0);

  auto [none, nerr] = Pcap::OpenOffline("", -1);
  EXPECT_TRUE(nerr);
  // Unlike the missing file above, this failure returns no object, so callers must test the error
  // before they touch the pointer.
  EXPECT_EQ(none, nullptr);
}

TEST(PcapLive, SetterAndActivateErrors) {
  // libpcap does not look for the device until activation, so creating a handle for a name that
  // does not exist succeeds.
  auto [p, err] = Pcap::Create("qm-no-such-device0");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(p->SetBufferSize(-1).Text(), "negative buffer size");
  EXPECT_FALSE(p->SetSnaplen(1500));
  EXPECT_EQ(p->Snaplen, 1500);
  EXPECT_FALSE(p->SetTimeout(20));
  EXPECT_EQ(p->Timeout, 20);
  base::Error aerr = p->Activate();
  ASSERT_TRUE(aerr);
  // PCAP_ERROR_NO_SUCH_DEVICE, or PCAP_ERROR_PERM_DENIED without privileges.
  EXPECT_TRUE(aerr.Text() == "(errnum=-5)" || aerr.Text() == "(errnum=-8)") << aerr.Text();
  // Setters after a failed activation are refused by libpcap (already activated).
  p->Close();
}

// Captures a real TCP exchange on the loopback device; needs capture rights.
TEST(PcapLive, CapturesLoopbackTrafficAndBreaksFromAnotherThread) {
  auto [p, err] = Pcap::Create("lo");
  ASSERT_FALSE(err);
  ASSERT_FALSE(p->SetSnaplen(65535));
  ASSERT_FALSE(p->SetTimeout(10));
  ASSERT_FALSE(p->SetBufferSize(1 << 20));
  // Snapshot length, timeout and buffer size are set before this call because libpcap refuses them
  // on an activated handle.
  if (base::Error aerr = p->Activate()) GTEST_SKIP() << "no capture rights on lo: " << aerr.Text();

  int ls = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(ls, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(listen(ls, 1), 0);
  socklen_t alen = sizeof a;
  // The bind used port 0, so the kernel chose a free one. Reading it back into a also gives
  // connect its target.
  getsockname(ls, reinterpret_cast<sockaddr*>(&a), &alen);
  const int port = ntohs(a.sin_port);
  // Installed before the capture thread starts, so other loopback traffic does not enter the
  // counts.
  auto [n, ferr] = p->Setfilter("tcp port " + std::to_string(port));
  ASSERT_FALSE(ferr) << ferr.Text();

  std::atomic<int> seen{0};
  std::atomic<bool> gotPayload{false};
  std::string payload;  // written by the capture thread before gotPayload is set
  // pp does not own the handle; p must stay alive and open until the thread is joined.
  std::thread loop([&, pp = p.get()] {
    pp->LoopWithCallbackAllocless(0, [&](TcpPacket& pkt) {
      if (!pkt.Payload.empty() && pkt.Dest == port && !gotPayload.load()) {
        payload.assign(pkt.Payload.begin(), pkt.Payload.end());
        gotPayload.store(true);
      }
      seen++;
      return false;
    });
  });
  int c = socket(AF_INET, SOCK_STREAM, 0);
  // Completes before accept runs, since the kernel finishes the handshake for a listening socket;
  // one thread can therefore play both ends.
  ASSERT_EQ(connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  int s = accept(ls, nullptr, nullptr);
  ASSERT_EQ(write(c, "ping", 4), 4);
  char buf[4];
  ASSERT_EQ(read(s, buf, 4), 4);
  // Waits at most 200 × 10 ms = 2 s, so a lost packet fails the test rather than hanging it.
  for (int i = 0; i < 200 && !gotPayload.load(); i++) base::Sleep(10 * base::Millisecond);
  p->BreakLoop();
  // The callback bumps seen after it sets gotPayload, so the count is final only after this join.
  loop.join();
  close(c);
  close(s);
  close(ls);
  EXPECT_EQ(payload, "ping");
  EXPECT_GE(seen.load(), 4);  // SYN, SYN-ACK, ACK, data
  auto [st, serr] = p->Getstats();
  ASSERT_FALSE(serr) << serr.Text();
  EXPECT_GE(st.Captured, uint32_t(seen.load()));
  EXPECT_TRUE(st.DecodeErr.empty());
  p->Close();
}

TEST(FindAllDevs, ListsLoopbackWithItsAddress) {
  auto [devs, err] = FindAllDevs();
  ASSERT_FALSE(err) << err.Text();
  bool found = false;
  for (const auto& d : devs) {
    EXPECT_FALSE(d.Addresses.empty()) << d.Name;  // devices without addresses are dropped
    EXPECT_TRUE(d.Flags & Interface::FlagUp);
    if (d.Name == "lo") {
      found = true;
      EXPECT_TRUE(d.Flags & Interface::FlagLoopback);
      EXPECT_EQ(d.HardwareAddr, (std::array<uint8_t, 6>{0x02, 0x00, 0x4c, 0x4f, 0x4f, 0x50}));
      bool has127 = false;
      // One match among the addresses is enough; the device may have others, such as ::1.
      for (const auto& a : d.Addresses) has127 |= IPText(a) == "127.0.0.1";
      EXPECT_TRUE(has127);
    }
  }
  EXPECT_TRUE(found);
  auto [lo, lerr] = FindOneDev("lo");
  EXPECT_FALSE(lerr);
  EXPECT_EQ(lo.Name, "lo");
  auto [none, nerr] = FindOneDev("qm-no-such-device0");
  EXPECT_TRUE(nerr);
}

TEST(FindAllDevs, PseudoLoopbackCollectsEveryAddress) {
  sockaddr_in v4{};
  v4.sin_family = AF_INET;
  inet_pton(AF_INET, "192.0.2.7", &v4.sin_addr);
  sockaddr_in6 v6{};
  v6.sin6_family = AF_INET6;
  inet_pton(AF_INET6, "2001:db8::7", &v6.sin6_addr);
  sockaddr other{};
  other.sa_family = AF_UNIX;
  // Nodes are built from the tail, as each one points to its successor. They live on the stack and
  // must outlast the interfacesFromList call.
  pcap_addr_t a3{nullptr, &other, nullptr, nullptr, nullptr};
  pcap_addr_t a2{&a3, reinterpret_cast<sockaddr*>(&v6), nullptr, nullptr, nullptr};
  pcap_addr_t a1{&a2, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  pcap_addr_t dupA{nullptr, reinterpret_cast<sockaddr*>(&v4), nullptr, nullptr, nullptr};
  char n1[] = "eth0", n2[] = "\\Device\\NPF_Loopback", n3[] = "noaddr", n4[] = "eth1", d2[] = "Adapter for loopback";
  char empty[] = "", n6[] = "after-empty";
  pcap_if_t e6{nullptr, n6, nullptr, &dupA, 0};
  pcap_if_t e5{&e6, empty, nullptr, nullptr, 0};
  pcap_if_t e4{&e5, n4, nullptr, &dupA, 0};
  pcap_if_t e3{&e4, n3, nullptr, nullptr, 0};
  pcap_if_t e2{&e3, n2, d2, nullptr, PCAP_IF_LOOPBACK};
  pcap_if_t e1{&e2, n1, nullptr, &a1, 0};
  std::vector<Interface> got = interfacesFromList(&e1);
  // eth0, eth1 and the loopback entry. noaddr is dropped for want of addresses, and e6 is absent
  // although it has one: nothing after e5 is listed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].Name, "eth0");
  EXPECT_EQ(got[0].HardwareAddr, (std::array<uint8_t, 6>{0xff, 0xff, 0xff, 0xff, 0xff, 0xff}));
  // FlagUp is set although e1 carries flags 0, so it does not depend on libpcap's own up flag.
  EXPECT_EQ(got[0].Flags, Interface::FlagUp);
  ASSERT_EQ(got[0].Addresses.size(), 2u);  // the AF_UNIX address is skipped
  EXPECT_EQ(got[1].Name, "eth1");
  EXPECT_EQ(got[2].Name, "\\Device\\NPF_Loopback");
  EXPECT_EQ(got[2].Description, "Adapter for loopback");
  EXPECT_EQ(got[2].Flags, Interface::FlagUp | Interface::FlagLoopback);
  std::vector<std::string> texts;
  for (const auto& a : got[2].Addresses) texts.push_back(IPText(a));
  EXPECT_EQ(texts, (std::vector<std::string>{"192.0.2.7", "2001:db8::7", "127.0.0.1", "::1"}));
}

TEST(Interface, AddAddrSkipsDuplicatesAndNonAddresses) {
  Interface i;
  i.AddAddr({10, 0, 0, 1});
  i.AddAddr({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff, 10, 0, 0, 1});  // same text
  // An address has 4 or 16 bytes; other lengths, zero included, are ignored.
  i.AddAddr({1, 2, 3});
  i.AddAddr({});
  EXPECT_EQ(i.Addresses.size(), 1u);
}

}  // namespace
}  // namespace qm::pcap
