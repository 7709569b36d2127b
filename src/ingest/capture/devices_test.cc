/*
 * Checks the path from binding text to an installed packet filter. DenormalizeBindings turns the
 * text into a Netdevice with concrete addresses, composeBPF turns that into filter text, and setup
 * hands the text to a packet source, here a fake one that can refuse it. The first tests build a
 * Netdevice by hand and compare whole filter strings, so a change in clause order or spacing fails
 * them. The tests at the end need root: they create interfaces with known addresses in a network
 * namespace and run the lookups on a thread that has joined it.
 */
#include "capture/devices.h"

#include <gtest/gtest.h>
#include <sched.h>

#include <fcntl.h>
#include <thread>

#include "capture/sniffer.h"
#include "capture/testhelpers.h"

namespace qm::capture {
namespace {

using namespace qm::capture::testing;

// The IP text may come with or without brackets: the tests pass both "::" and "[fe80::1]".
xnet::TCPAddr addr(const std::string& ip, int port) { return xnet::TCPAddr{xnet::GetIP(ip), port}; }

// The binds are stored exactly as given, neither sorted nor stripped of duplicates, and the filter
// clauses follow that order. IsLoopback, AnyAddress and Err keep their defaults, so a test that
// needs them sets them afterwards.
Netdevice dev(std::vector<xnet::TCPAddr> binds, std::string name = "any") {
  Netdevice d;
  d.Name = std::move(name);
  d.Binds = std::move(binds);
  return d;
}

// IPv6 support is fixed to off and responses to on; tests that need other values, the has-IPv6
// flag or the error call composeBPF themselves. The check is an EXPECT because a gtest ASSERT
// cannot be used in a function that returns a value.
std::string bpf(const Netdevice& d, int subsampling = 0, int vlanLevel = 0, int vlanId = 0, int linkType = 1) {
  auto [f, v6, err] = composeBPF(false, vlanLevel, vlanId, subsampling, true, linkType, d);
  EXPECT_FALSE(err) << err.Text();
  return f;
}

TEST(ComposeBPF, Examples) {
  // The backslash is part of the filter: tcp is a keyword of the pcap filter language and must be
  // escaped to serve as a protocol name after "ip proto".
  const std::string single =
      "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))";
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)})), single);
  // Two binds on one port without subsampling share a clause per direction: the port is tested
  // once and the hosts are joined with "or".
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017), addr("127.0.0.1", 27017)})),
            "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or (src port 27017 "
            "and (src host 10.0.0.5 or src host 127.0.0.1)))");
  // Subsampling 2 gives the mask 2^2 - 1 = 3 on the low byte of the client's port. That is tcp[1]
  // (source port) towards the server and tcp[3] (destination port) on the way back, so both
  // directions of a connection share one fate. Client port 50000 has the low byte 80, and 80 & 3 =
  // 0 keeps it; 50001 is dropped both ways.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)}), 2),
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]&3=0) or (src host 10.0.0.5 and src "
            "port 27017 and tcp[3]&3=0))");
  // 9 behaves as 8: 2^8 as an 8-bit value is 0, so no mask.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)}), 9),
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017 and tcp[1]=0) or (src host 10.0.0.5 and src "
            "port 27017 and tcp[3]=0))");
  // 7 is the largest level that still needs a mask, 2^7 - 1 = 127; from 8 on the whole byte is
  // compared with 0.
  EXPECT_NE(bpf(dev({addr("10.0.0.5", 27017)}), 7).find("tcp[1]&127=0) or (src host 10.0.0.5 and src port 27017 and tcp[3]&127=0)"), std::string::npos);
  // Different ports, or subsampling on: one clause per bind.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017), addr("10.0.0.5", 27018)})),
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017) or "
            "(dst host 10.0.0.5 and dst port 27018) or (src host 10.0.0.5 and src port 27018))");
  // VLAN levels on Ethernet.
  const std::string F = "(" + single + ")";
  // The untagged form has to come first, because each vlan keyword shifts the header offsets for
  // the rest of the expression. The second vlan therefore looks at an inner tag. The ID 100
  // applies to the outer tag only.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)}), 0, 2, 100), F + " or ((vlan 100) and " + F + ") or (vlan and " + F + ")");
  // An ID of 0 means no ID test: the bare vlan accepts any tag.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)}), 0, 1, 0), F + " or (vlan and " + F + ")");
}

TEST(ComposeBPF, AnyAddressBindsMatchEveryAddressOnTheirPort) {
  // Capture files of other hosts: 0.0.0.0 and :: stand for any address of
  // either family; specific binds keep their host.
  Netdevice d = dev({addr("0.0.0.0", 27017), addr("10.0.0.5", 27017), addr("::", 27018)}, TestDevice);
  d.AnyAddress = true;
  // IPv6 support is passed as off, yet the has-IPv6 flag comes back true and the filter starts
  // with plain "tcp", since "ip proto" would limit it to IPv4. The two binds on port 27017 are not
  // merged either: each keeps its own pair of clauses.
  auto [f, v6, err] = composeBPF(false, 0, 0, 0, true, 1, d);
  ASSERT_FALSE(err);
  EXPECT_TRUE(v6);
  EXPECT_EQ(f,
            "tcp and ((dst port 27017) or (src port 27017) or (dst host 10.0.0.5 and dst port 27017) or (src host "
            "10.0.0.5 and src port 27017) or (dst port 27018) or (src port 27018))");
  // Without the flag an unspecified bind is an address like any other (the
  // agent never leaves one unexpanded).
  EXPECT_EQ(bpf(dev({addr("0.0.0.0", 27017)})),
            "ip proto \\tcp and ((dst host 0.0.0.0 and dst port 27017) or (src host 0.0.0.0 and src port 27017))");
}

TEST(ComposeBPF, VlanOmittedOnCookedLinkType) {
  LogCollector logs;
  // Two VLAN levels are asked for on link type 113. This is no error: the plain filter comes back
  // without its VLAN alternatives, and only the log tells.
  EXPECT_EQ(bpf(dev({addr("10.0.0.5", 27017)}), 0, 2, 100, 113),
            "ip proto \\tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))");
  EXPECT_TRUE(logs.Has("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"));
}

TEST(ComposeBPF, IPv6AndErrors) {
  // Subsampling 3 gives the mask 2^3 - 1 = 7. In the pcap filter language tcp[n] reads IPv4
  // packets only, so a mask in an IPv6 clause would lose that traffic.
  auto [f, v6, err] = composeBPF(true, 0, 0, 3, true, 1, dev({addr("[2001:db8::5]", 27017), addr("10.0.0.5", 27017)}));
  ASSERT_FALSE(err);
  EXPECT_TRUE(v6);
  // IPv6 binds are never subsampled.
  EXPECT_EQ(f,
            "tcp and ((dst host 2001:db8::5 and dst port 27017) or (src host 2001:db8::5 and src port 27017) or (dst "
            "host 10.0.0.5 and dst port 27017 and tcp[1]&7=0) or (src host 10.0.0.5 and src port 27017 and "
            "tcp[3]&7=0))");
  // A device without binds is an error rather than an empty filter, which would let all traffic
  // through.
  auto [f2, v62, err2] = composeBPF(false, 0, 0, 0, true, 1, dev({}, "eth9"));
  EXPECT_EQ(err2.Text(), "composeBPF error: eth9()");
  Netdevice bad = dev({addr("10.0.0.5", 1)}, "lo");
  bad.Err = base::Error("x");
  bad.IsLoopback = true;
  // Err alone makes the device unusable, even with a valid bind. The message shows the word Error,
  // not the text "x".
  auto [f3, v63, err3] = composeBPF(false, 0, 0, 0, true, 1, bad);
  EXPECT_EQ(err3.Text(), "composeBPF error: lo(Error IsLoopback 10.0.0.5:1)");
}

TEST(Netdevice, String) {
  Netdevice d = dev({addr("10.0.0.5", 27017), addr("[fe80::1]", 27017)});
  EXPECT_EQ(d.String(), "any(10.0.0.5:27017 | [fe80::1]:27017)");
}

// Keeps the order of Binds, so comparing the result also checks the sorting and the removal of
// duplicates.
std::vector<std::string> bindTexts(const Netdevice& d) {
  std::vector<std::string> out;
  for (const auto& b : d.Binds) out.push_back(b.String());
  return out;
}
using S = std::vector<std::string>;

// The capture-file device has the addresses 127.0.0.1 and ::1.
TEST(DenormalizeBindings, CaptureFileDevice) {
  struct Case {
    std::string csv;
    bool ipv6;
    S want;
  };
  std::vector<Case> cases = {
      {"0.0.0.0:27017", false, {"127.0.0.1:27017"}},
      {"[::]:27017", false, {"127.0.0.1:27017"}},
      {"[::]:27017", true, {"127.0.0.1:27017", "[::1]:27017"}},
      {"10.0.0.5:27017,0.0.0.0:27017,10.0.0.5:27017", false, {"10.0.0.5:27017", "127.0.0.1:27017"}},
      {"[2001:db8::5]:27017", false, {}},
      {"[2001:db8::5]:27017", true, {"[2001:db8::5]:27017"}},
      {"[::ffff:10.0.0.7]:1", false, {"10.0.0.7:1"}},
      {"localhost:27017", false, {"127.0.0.1:27017"}},
      {"no-such-host.invalid:27017,10.0.0.6:2", false, {"10.0.0.6:2"}},
  };
  for (const auto& c : cases) {
    Netdevice d = DenormalizeBindings(c.csv, c.ipv6, true, TestDevice);
    // Skipped or unresolvable entries do not set Err, not even when no bind is left.
    EXPECT_FALSE(d.Err);
    EXPECT_EQ(bindTexts(d), c.want) << c.csv << " ipv6=" << c.ipv6;
  }
}

TEST(DenormalizeBindings, LogLines) {
  LogCollector logs;
  // Each entry takes another path: a wildcard reduced to IPv4, a specific IPv6 address skipped,
  // and a text that does not resolve.
  DenormalizeBindings("[::]:27017,[2001:db8::5]:1,bad", false, false, TestDevice);
  EXPECT_TRUE(logs.Has("bindingscsv [::]:27017,[2001:db8::5]:1,bad iface QMtestDEV"));
  EXPECT_TRUE(logs.Has("testing device addr: [127.0.0.1/8 ::1/128]"));
  EXPECT_TRUE(logs.Has("ResolveTCPAddr [::]:27017 => [::]:27017 (IPv6) => 0.0.0.0:27017 (IPv4)"));
  EXPECT_TRUE(logs.Has("ResolveTCPAddr [2001:db8::5]:1 => [2001:db8::5]:1 (IPv6) -- skipping (specific IPv6)"));
  EXPECT_TRUE(logs.Has("Unable to resolve TCP address bad: "));
  EXPECT_TRUE(logs.Has("Bind: 127.0.0.1:27017 (IPv4)"));
  int before = int(logs.Lines().size());
  DenormalizeBindings("0.0.0.0:1", false, true, TestDevice);
  EXPECT_EQ(int(logs.Lines().size()), before) << "quiet mode logs nothing";
}

TEST(DenormalizeBindings, UnknownInterface) {
  // An interface that does not exist is not reported through Err; the empty Binds are the only
  // sign, and composeBPF refuses such a device.
  Netdevice d = DenormalizeBindings("0.0.0.0:27017", false, true, "qmnosuchif0");
  EXPECT_FALSE(d.Err);
  EXPECT_TRUE(d.Binds.empty());
}

// A packet source whose filter compiler rejects "ip proto \tcp" with the given
// text, as some libpcap builds do, and libpcap on a system without
// /etc/protocols (a slim container image).
class fakeSource : public TcpPacketGenerator {
 public:
  explicit fakeSource(bool rejectAll, std::string protoError = "unknown ip proto 'tcp'")
      : rejectAll_(rejectAll), protoError_(std::move(protoError)) {}
  void BreakLoop() override {}
  void Close() override { closed = true; }
  int Datalink() override { return 1; }
  std::pair<pcap::Stat, base::Error> GetStats() override { return {pcap::Stat{}, base::Error("none")}; }
  void LoopWithCallbackAllocless(int, pcap::LoopCallback) override {}
  // Records every attempt before deciding, so refused filters show up in tried as well. The 7
  // returned on success is the number expected in the "Applying filter [7]" log line.
  std::pair<uint32_t, base::Error> Setfilter(const std::string& text) override {
    tried.push_back(text);
    if (rejectAll_) return {0, base::Error("syntax error")};
    if (text.find("ip proto \\tcp") != std::string::npos) return {0, base::Error(protoError_)};
    return {7, base::Error()};
  }
  std::vector<std::string> tried;
  bool closed = false;

 private:
  bool rejectAll_;
  std::string protoError_;
};

TEST(FilterSetup, UnknownIpProtoFallback) {
  // Either message must lead to a second attempt with plain "tcp" in place of "ip proto \tcp".
  for (const char* protoError : {"unknown ip proto 'tcp'", "expression rejects all packets"}) {
    SCOPED_TRACE(protoError);
    LogCollector logs;
    auto src = std::make_shared<fakeSource>(false, protoError);
    TcpConnectionSniffer s;
    Netdevice d = dev({addr("10.0.0.5", 27017)}, "eth0");
    base::Error err = setup(s, src, FilterOptions{}, d, Recorder().Factory());
    ASSERT_FALSE(err) << err.Text();
    ASSERT_EQ(src->tried.size(), 2u);
    EXPECT_EQ(src->tried[1],
              "tcp and ((dst host 10.0.0.5 and dst port 27017) or (src host 10.0.0.5 and src port 27017))");
    EXPECT_TRUE(logs.Has("[eth0] Applying filter [7]: tcp and ((dst host 10.0.0.5"));
    EXPECT_EQ(s.Device(), "eth0");
    EXPECT_EQ(s.Bindings().size(), 1u);
  }
}

TEST(FilterSetup, FailureClosesAndMarksIPv6) {
  for (bool withV6 : {false, true}) {
    auto src = std::make_shared<fakeSource>(true);
    TcpConnectionSniffer s;
    Netdevice d = dev({addr("10.0.0.5", 27017)}, "eth0");
    if (withV6) d.Binds.push_back(addr("[2001:db8::5]", 27017));
    FilterOptions o;
    o.supportIPv6 = withV6;
    base::Error err = setup(s, src, o, d, Recorder().Factory());
    // setup closes the source itself on failure; the test's own shared pointer keeps the object
    // alive for this check.
    EXPECT_TRUE(src->closed);
    EXPECT_EQ(err.Text(), "Error: setting filter [" + src->tried[0] + "] on eth0 failed: syntax error");
    // The source's error text is the same in both rounds, so the IPv6 mark must come from the
    // device or the options, not from the message.
    EXPECT_EQ(IsErrorIPv6issue(err), withV6);
  }
}

// The read time-out: the option as given but at least 10 ms; none given
// (0), the default of 100 ms.
TEST(CustomPcapOpenLive, ReadTimeout) {
  if (!IsRoot()) GTEST_SKIP() << "needs capture privileges";
  const struct {
    // Only 0 selects the default. A negative value is raised to the minimum like any small one:
    // the larger of -5 and 10 is 10.
    int32_t option, opened;
  } cases[] = {{1, 10}, {-5, 10}, {10, 10}, {0, 100}, {40, 40}, {1000, 1000}};
  for (const auto& c : cases) {
    auto [p, err] = CustomPcapOpenLive("lo", 1 << 20, 65535, false, c.option);
    ASSERT_FALSE(err) << c.option << ": " << err.Text();
    EXPECT_EQ(p->Timeout, c.opened) << "capture-timeout " << c.option;
    EXPECT_EQ(p->Snaplen, 65535);
  }
  LogCollector logs;
  auto [p2, err2] = CustomPcapOpenLive("qmnosuchif0", 1 << 20, 65535, false, 100);
  EXPECT_TRUE(err2);
  EXPECT_TRUE(logs.Has("Activate failed:") || logs.Has("Create failed:"));
}

// Runs fn on a thread that has joined the namespace.
template <class F>
void inNetns(const ScopedNetns& ns, F fn) {
  // setns moves only the calling thread, so the test's own thread stays in its namespace. The join
  // at the end keeps the captured references valid. A failed ASSERT in here leaves just the
  // lambda: fn is skipped, but the calling test goes on.
  std::thread t([&] {
    int fd = open(ns.path().c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0);
    close(fd);
    fn();
  });
  t.join();
}

// Interfaces created in a namespace with known addresses: 10.0.0.5/24 and
// fe80::1/64 on one end of a veth pair (the other end has no address), 127.0.0.1/8 on lo.
class NamespaceDevices : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!IsRoot()) GTEST_SKIP() << "needs root";
    ns_ = std::make_unique<ScopedNetns>("dev");
    if (!ns_->ok()) GTEST_SKIP() << "cannot create network namespaces";
    ASSERT_TRUE(ns_->Exec("ip link add qmd0 type veth peer name qmd1"));
    // Must happen before the links go up; otherwise the kernel adds generated link-local addresses
    // and the exact address lists below no longer match.
    ASSERT_TRUE(ns_->Exec("ip link set qmd0 addrgenmode none"));
    ASSERT_TRUE(ns_->Exec("ip link set qmd1 addrgenmode none"));
    ASSERT_TRUE(ns_->Exec("ip addr add 10.0.0.5/24 dev qmd0"));
    // nodad skips duplicate address detection, so the address is usable at once instead of staying
    // tentative for a while.
    ASSERT_TRUE(ns_->Exec("ip -6 addr add fe80::1/64 dev qmd0 nodad"));
    ASSERT_TRUE(ns_->Exec("ip link set qmd0 up"));
    // A veth end has a carrier only while its peer is up too.
    ASSERT_TRUE(ns_->Exec("ip link set qmd1 up"));
  }
  std::unique_ptr<ScopedNetns> ns_;
};

TEST_F(NamespaceDevices, WildcardsExpandOverInterfaceAddresses) {
  inNetns(*ns_, [] {
    Netdevice any = DenormalizeBindings("0.0.0.0:27017", false, true, "any");
    EXPECT_EQ(bindTexts(any), (S{"10.0.0.5:27017", "127.0.0.1:27017"}));
    EXPECT_EQ(bpf(any), "ip proto \\tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 127.0.0.1)) or (src "
                        "port 27017 and (src host 10.0.0.5 or src host 127.0.0.1)))");
    EXPECT_EQ(bindTexts(DenormalizeBindings("[::]:27017", false, true, "any")), (S{"10.0.0.5:27017", "127.0.0.1:27017"}));
    Netdevice v6 = DenormalizeBindings("[::]:27017", true, true, "any");
    EXPECT_EQ(bindTexts(v6), (S{"10.0.0.5:27017", "127.0.0.1:27017", "[::1]:27017", "[fe80::1]:27017"}));
    auto [f, hasV6, err] = composeBPF(true, 0, 0, 0, true, 113, v6);
    EXPECT_TRUE(hasV6);
    // rfind with position 0 can match only at the start, which makes this a prefix test.
    EXPECT_EQ(f.rfind("tcp and ((dst port 27017 and (dst host 10.0.0.5 or dst host 127.0.0.1 or dst host ::1 or dst host fe80::1))", 0), 0u) << f;

    Netdevice qmd0 = DenormalizeBindings("0.0.0.0:27017", false, true, "qmd0");
    EXPECT_EQ(bindTexts(qmd0), (S{"10.0.0.5:27017"}));
    EXPECT_FALSE(qmd0.IsLoopback);
    Netdevice lo = DenormalizeBindings("0.0.0.0:1,10.0.0.5:2", false, true, "lo");
    EXPECT_TRUE(lo.IsLoopback);
    EXPECT_EQ(bindTexts(lo), (S{"10.0.0.5:2", "127.0.0.1:1"}));

    EXPECT_EQ(computeCurrentBindings({}, "0.0.0.0:27017", false), "any-10.0.0.5:27017-127.0.0.1:27017-");
    // Devices appear in the order given, not sorted: qmd0 stays before lo.
    EXPECT_EQ(computeCurrentBindings({"qmd0", "lo"}, "10.0.0.5:27017", false), "qmd0-10.0.0.5:27017-lo-10.0.0.5:27017-");
    EXPECT_EQ(computeCurrentBindings({}, "not a binding", false), "");

    // The pattern matches both veth ends, but qmd1 has no address to add.
    auto ips = SniffableDeviceIPs("^qmd", true);
    ASSERT_EQ(ips.size(), 1u);  // fe80::1 is link-local, not global unicast
    EXPECT_EQ(ips[0].String(), "10.0.0.5");
    EXPECT_EQ(SniffableDeviceIPs("md", false).size(), 1u);  // a search, not a full match
    EXPECT_TRUE(SniffableDeviceIPs("^lo$", false).empty());

    auto devs = GetCaptureDevices("", "0.0.0.0:27017", false, true);
    ASSERT_EQ(devs.size(), 1u);
    EXPECT_EQ(devs[0].String(), "any(10.0.0.5:27017 | 127.0.0.1:27017)");
  });
}

TEST_F(NamespaceDevices, GlobalIPv6AndRealFilters) {
  ASSERT_TRUE(ns_->Exec("ip -6 addr add 2001:db8::5/64 dev qmd0 nodad"));
  inNetns(*ns_, [] {
    auto ips = SniffableDeviceIPs("qmd0", true);
    ASSERT_EQ(ips.size(), 2u);
    EXPECT_EQ(ips[1].String(), "2001:db8::5");
    EXPECT_EQ(SniffableDeviceIPs("qmd0", false).size(), 1u);
    // The composed filters compile on a live handle in the namespace.
    if (!IsRoot()) return;
    Netdevice d = DenormalizeBindings("[::]:27017", true, true, "any");
    // Here libpcap compiles the filter for real, over IPv4 and IPv6 binds together, which the
    // string comparisons and fakeSource cannot check.
    auto [s, err] = NewTcpConnectionSniffer(d, 1 << 20, 65535, 10, true, 0, 0, 3, true, {}, Recorder().Factory());
    ASSERT_FALSE(err) << err.Text();
    EXPECT_EQ(s->Device(), "any");
  });
}

}  // namespace
}  // namespace qm::capture
