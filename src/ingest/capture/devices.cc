/*
 * Turns a binding text into the concrete addresses to capture on each network device, builds the
 * BPF filter for them and opens the live pcap handle. GetCaptureDevices picks the device names and
 * has DenormalizeBindings resolve the bindings against the addresses that osInterfaces reports;
 * the resulting Netdevice is what composeBPF turns into a filter. CustomPcapOpenLive creates and
 * activates the handle separately. Work that depends on the network namespace runs under an
 * nsScope, which restores the previous one on every return path. Process-wide flags keep the
 * interface inventory and one notice from being logged again.
 */
#include "capture/devices.h"

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netdb.h>
#include <netinet/in.h>
#include <re2/re2.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "base/format.h"
#include "log/log.h"
#include "ps/bindings.h"
#include "ps/netns.h"

namespace qm::capture {

namespace {

// Runs the restore action of a namespace entry when the scope ends.
class nsScope {
 public:
  // The switch returns its own undo action, which may be empty; the destructor checks for that
  // before calling it.
  nsScope() : restore_(ps::SetDefaultNetNamespace()) {}
  ~nsScope() {
    if (restore_) restore_();
  }
  // A copy would run the same restore action a second time, so the scope cannot be copied.
  nsScope(const nsScope&) = delete;
  nsScope& operator=(const nsScope&) = delete;

 private:
  std::function<void()> restore_;
};

std::string joinStrings(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

// Empty fields are kept: "a,,b" gives three parts and "" gives one empty part, so callers have to
// skip empties themselves.
std::vector<std::string> splitString(std::string_view s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    if (p == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, p - start));
    start = p + 1;
  }
}

// The search resumes behind the inserted text, so a replacement that contains the searched text is
// not replaced again. The searched text must not be empty, or the loop would not end.
void replaceAll(std::string& s, std::string_view from, std::string_view to) {
  for (size_t p = s.find(from); p != std::string::npos; p = s.find(from, p + to.size())) s.replace(p, from.size(), to);
}

int prefixLen(const sockaddr* mask) {
  if (mask == nullptr) return 0;
  const uint8_t* b = nullptr;
  size_t n = 0;
  if (mask->sa_family == AF_INET) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in*>(mask)->sin_addr);
    n = 4;
  } else if (mask->sa_family == AF_INET6) {
    b = reinterpret_cast<const uint8_t*>(&reinterpret_cast<const sockaddr_in6*>(mask)->sin6_addr);
    n = 16;
  }
  int bits = 0;
  for (size_t i = 0; i < n; i++) bits += std::popcount(unsigned(b[i]));
  return bits;
}

uint32_t goFlags(unsigned int f) {
  uint32_t out = 0;
  if (f & IFF_UP) out |= FlagUp;
  if (f & IFF_BROADCAST) out |= FlagBroadcast;
  if (f & IFF_LOOPBACK) out |= FlagLoopback;
  if (f & IFF_POINTOPOINT) out |= FlagPointToPoint;
  if (f & IFF_MULTICAST) out |= FlagMulticast;
  if (f & IFF_RUNNING) out |= FlagRunning;
  return out;
}

// The IP of an address text "ip/prefix" (or a bare ip).
xnet::IP addrTextIP(const std::string& text) {
  std::string_view t = text;
  size_t slash = t.find('/');
  if (slash != std::string_view::npos) t = t.substr(0, slash);
  return xnet::ParseIP(t);
}

// Resolves "host:port" to one TCP address (an IP literal as it is, a host
// name through the resolver, IPv4 answers first).
std::pair<xnet::TCPAddr, base::Error> resolveTCPAddr(const std::string& text) {
  auto hp = xnet::SplitHostAndPort(text);
  if (!hp) return {xnet::TCPAddr{}, base::Errorf("address %s: invalid address", text)};
  // A literal address is returned at once, so the resolver is asked only for host names.
  xnet::IP ip = xnet::GetIP(hp->host);
  if (!ip.Empty()) return {xnet::TCPAddr{ip, hp->port}, base::Error()};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may repeat each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  int rc = getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
  if (rc != 0 || res == nullptr) {
    if (res) freeaddrinfo(res);
    return {xnet::TCPAddr{}, base::Errorf("lookup %s: %s", hp->host, gai_strerror(rc))};
  }
  // Keeps the first answer of each family; an IPv6 answer is used only when there is no IPv4 one,
  // whatever order the resolver returned them in.
  xnet::IP v4, v6;
  for (addrinfo* a = res; a; a = a->ai_next) {
    if (a->ai_family == AF_INET && v4.Empty()) {
      v4 = xnet::IP::FromBytes(reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in*>(a->ai_addr)->sin_addr), 4);
    } else if (a->ai_family == AF_INET6 && v6.Empty()) {
      v6 = xnet::IP::FromBytes(
          reinterpret_cast<const uint8_t*>(&reinterpret_cast<sockaddr_in6*>(a->ai_addr)->sin6_addr), 16);
    }
  }
  freeaddrinfo(res);
  ip = v4.Empty() ? v6 : v4;
  if (ip.Empty()) return {xnet::TCPAddr{}, base::Errorf("lookup %s: no suitable address", hp->host)};
  return {xnet::TCPAddr{ip, hp->port}, base::Error()};
}

std::atomic<bool> usingNetLogged{false};
std::once_flag inventoryOnce;

}  // namespace

// For a loopback device lo with binds A and B the text is "lo(IsLoopback A | B)"; a set Err puts
// "Error " in front of that mark.
std::string Netdevice::String() const {
  std::vector<std::string> b;
  b.reserve(Binds.size());
  for (const auto& a : Binds) b.push_back(a.String());
  return base::Sprintf("%s(%s%s)", Name, std::string(Err ? "Error " : "") + (IsLoopback ? "IsLoopback " : ""),
                       joinStrings(b, " | "));
}

// The position of a bit picks its name, so this array must keep the order of the Flag constants:
// the value 5 has bits 0 and 2 set and gives "up|loopback". No known bit gives "0".
std::string flagsText(uint32_t flags) {
  static const char* names[] = {"up", "broadcast", "loopback", "pointtopoint", "multicast", "running"};
  std::vector<std::string> set;
  for (int i = 0; i < 6; i++) {
    if (flags & (1u << i)) set.emplace_back(names[i]);
  }
  if (set.empty()) return "0";
  return joinStrings(set, "|");
}

// getifaddrs returns an entry per address, so one interface can turn up several times. The entries
// are gathered by name and returned in order of interface index.
std::pair<std::vector<OsInterface>, base::Error> osInterfaces() {
  ifaddrs* list = nullptr;
  if (getifaddrs(&list) != 0) return {{}, base::Errorf("getifaddrs: %s", std::strerror(errno))};
  std::map<int, OsInterface> byIndex;
  std::map<std::string, int> indexOf;
  // Finds the interface already recorded under this name or adds it. The reference stays valid
  // when more are added, because a std::map does not move its elements.
  auto entry = [&](const char* name, unsigned int flags) -> OsInterface& {
    auto it = indexOf.find(name);
    if (it != indexOf.end()) return byIndex[it->second];
    int idx = int(if_nametoindex(name));
    // The count of names seen so far keeps these substitute indexes distinct: with three names
    // recorded the next one gets 1000003.
    if (idx == 0) idx = 1000000 + int(indexOf.size());  // vanished meanwhile: keep it, last
    indexOf[name] = idx;
    OsInterface& o = byIndex[idx];
    o.name = name;
    o.index = idx;
    o.flags = goFlags(flags);
    return o;
  };
  for (ifaddrs* a = list; a; a = a->ifa_next) {
    if (a->ifa_name == nullptr) continue;
    OsInterface& o = entry(a->ifa_name, a->ifa_flags);
    // The interface was recorded just above, so one without an address is still listed, with an
    // empty address list.
    if (a->ifa_addr == nullptr) continue;
    char buf[INET6_ADDRSTRLEN] = {0};
    if (a->ifa_addr->sa_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(a->ifa_addr)->sin_addr, buf, sizeof buf);
    } else if (a->ifa_addr->sa_family == AF_INET6) {
      // inet_ntop writes no scope id, so a link-local address appears here without its interface.
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(a->ifa_addr)->sin6_addr, buf, sizeof buf);
    } else {
      // Other families, such as the link-layer entries on Linux, carry no IP address.
      continue;
    }
    o.addrs.push_back(base::Sprintf("%s/%d", std::string(buf), prefixLen(a->ifa_netmask)));
  }
  freeifaddrs(list);
  std::vector<OsInterface> out;
  for (auto& [idx, o] : byIndex) out.push_back(std::move(o));
  return {std::move(out), base::Error()};
}

// Logs the interfaces as libpcap sees them and as the system lists them, so that differences
// between the two show up. A failure of either listing is only logged and does not stop the other.
void logInterfaceInventory() {
  std::call_once(inventoryOnce, [] {
    nsScope ns;
    {
      // The enclosing block confines devs and err, so the second listing can use the name err
      // again.
      auto [devs, err] = pcap::FindAllDevs();
      if (err) {
        log::Warnf("IFlist/pcap: cannot list network interfaces: %v", err);
      } else if (devs.empty()) {
        log::Printf("IFlist/pcap: no network interfaces detected");
      } else {
        std::string line = "IFlist/pcap:";
        for (const auto& d : devs) {
          std::vector<std::string> addrs;
          for (const auto& a : d.Addresses) addrs.push_back(pcap::IPText(a));
          line += base::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", d.Name, flagsText(d.Flags), addrs);
        }
        log::Printf("%s", line);
      }
    }
    auto [ifs, err] = osInterfaces();
    if (err) {
      log::Warnf("IFlist/net: cannot list network interfaces: %v", err);
    } else if (ifs.empty()) {
      log::Printf("IFlist/net: no network interfaces detected");
    } else {
      std::string line = "IFlist/net:";
      for (const auto& i : ifs) line += base::Sprintf(" <Iface: %s Flags: %s Addrs: %v>", i.name, flagsText(i.flags), i.addrs);
      log::Printf("%s", line);
    }
  });
}

// The name "any" is libpcap's pseudo device that receives from all interfaces, so without a
// configured device a single capture covers the host.
std::vector<std::string> NetworkDevices() {
  nsScope ns;
  return {"any"};
}

// A list given by the caller keeps its order; only the default list is sorted.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices) {
  if (!devices.empty()) return devices;
  std::vector<std::string> d = NetworkDevices();
  std::sort(d.begin(), d.end());
  return d;
}

std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingCsv,
                                         bool supportIPv6, bool quiet) {
  logInterfaceInventory();
  std::vector<std::string> names = captureDevice.empty() ? NetworkDevices() : std::vector<std::string>{captureDevice};
  std::vector<Netdevice> out;
  for (const auto& n : names) {
    Netdevice d = DenormalizeBindings(bindingCsv, supportIPv6, quiet, n);
    // A device with an error is dropped, but one that merely has no binds is kept: a named
    // interface that does not exist comes back without Err. Callers must look at Binds too, as
    // composeBPF does.
    if (!d.Err) out.push_back(std::move(d));
  }
  return out;
}

// These macros read a variable named quiet from the calling function and do not evaluate their
// arguments when it is set. The do/while form makes each call a single statement, so it also works
// in an if without braces.
#define QINFOF(...)                         \
  do {                                      \
    if (!quiet) log::Printf(__VA_ARGS__);   \
  } while (0)
#define QINFOLN(...)                        \
  do {                                      \
    if (!quiet) log::Println(__VA_ARGS__);  \
  } while (0)
#define QDEBUGF(...)                        \
  do {                                      \
    if (!quiet) log::Debugf(__VA_ARGS__);   \
  } while (0)
#define QDEBUGLN(...)                       \
  do {                                      \
    if (!quiet) log::Debugln(__VA_ARGS__);  \
  } while (0)
#define QWARNF(...)                         \
  do {                                      \
    if (!quiet) log::Warnf(__VA_ARGS__);    \
  } while (0)

Netdevice DenormalizeBindings(const std::string& bindingCsv, bool supportIPv6, bool quiet,
                              const std::string& deviceName) {
  nsScope ns;
  Netdevice dev;
  dev.Name = deviceName;
  QINFOF("bindingscsv %s iface %s", bindingCsv, deviceName);
  std::vector<std::string> binds = splitString(bindingCsv, ',');

  std::vector<std::string> addrs;
  // The test device has fixed addresses, so its result does not depend on the interfaces of the
  // machine.
  if (deviceName == TestDevice) {
    addrs = {"127.0.0.1/8", "::1/128"};
    QINFOF("testing device addr: %v", addrs);
  } else if (deviceName == "any") {
    auto [ifs, err] = osInterfaces();
    if (!err) {
      for (const auto& i : ifs) addrs.insert(addrs.end(), i.addrs.begin(), i.addrs.end());
    }
    if (err || addrs.empty()) {
      // For "any", having no address at all is an error. A named interface that is unknown or has
      // no address returns below with empty Binds and no Err.
      dev.Err = base::Errorf("iface %s error retrieving addresses: %s", deviceName, err ? err.Text() : std::string());
      QWARNF("%s", dev.Err.Text());
      return dev;
    }
  } else {
    // quiet is tested first, so a quiet call does not use up the one-time message.
    if (!quiet && !usingNetLogged.exchange(true)) log::Printf("Using net package to list network interfaces");
    auto [ifs, err] = osInterfaces();
    // Points into ifs, so what is needed from it has to be copied before this block ends.
    const OsInterface* found = nullptr;
    if (!err) {
      for (const auto& i : ifs) {
        if (i.name == deviceName) found = &i;
      }
    }
    if (err) {
      QINFOF("iface %s err: %s", deviceName, err.Text());
      return dev;
    }
    if (found == nullptr) {
      QINFOF("no iface matches %s", deviceName);
      return dev;
    }
    dev.IsLoopback = (found->flags & FlagLoopback) != 0;
    if (found->addrs.empty()) {
      QINFOF("iface %s has no addr", deviceName);
      return dev;
    }
    QINFOF("iface %s has addr: %v", deviceName, found->addrs);
    addrs = found->addrs;
  }

  bool v4capable = false, v6capable = false;
  for (const auto& a : addrs) {
    xnet::IP ip = addrTextIP(a);
    if (ip.Empty()) continue;
    if (ip.IsIPv4()) {
      v4capable = true;
    } else if (ip.Len() == 16) {
      v6capable = true;
      // An unspecified IPv6 address (::) stands for IPv4 as well.
      if (ip.IsUnspecified()) v4capable = true;
    } else {
      QINFOF("non-IP addr discarded: %v parsed from %s", ip, a);
    }
  }
  if (!v4capable && !v6capable) {
    dev.Err = base::Errorf("iface %s does not support IPv4 nor IPv6", deviceName);
    QINFOF("%s", dev.Err.Text());
    return dev;
  }

  std::vector<xnet::TCPAddr> out;
  for (const auto& b : binds) {
    if (b.empty()) continue;
    auto [addr, err] = resolveTCPAddr(b);
    if (err) {
      QWARNF("Unable to resolve TCP address %s: %s", b, err.Text());
      continue;
    }
    // Reduces an IPv4 address to four bytes, since the length test below is what tells the
    // families apart.
    if (xnet::IP v4 = addr.ip.To4(); !v4.Empty()) addr.ip = v4;
    bool bindV6 = false;
    if (addr.ip.Len() == 4) {
      if (!v4capable) {
        QINFOLN("ResolveTCPAddr", b, "=>", addr, "(IPv4) -- skipping (iface !IPv4)");
        continue;
      }
      QINFOLN("ResolveTCPAddr", b, "=>", addr, "(IPv4)");
    } else if (supportIPv6 && v6capable) {
      bindV6 = true;
      QINFOLN("ResolveTCPAddr", b, "=>", addr, "(IPv6)");
    } else if (addr.ip.IsUnspecified()) {
      xnet::TCPAddr v4{xnet::IP::V4(0, 0, 0, 0), addr.port};
      QINFOLN("ResolveTCPAddr", b, "=>", addr, "(IPv6) =>", v4, "(IPv4)");
      addr = v4;
      if (!v4capable) continue;
    } else {
      QINFOLN("ResolveTCPAddr", b, "=>", addr, "(IPv6) -- skipping (specific IPv6)");
      continue;
    }

    // A specific address is taken as it is, without comparing it to the device's addresses, so a
    // binding that names another host's address is kept.
    if (!addr.ip.IsUnspecified()) {
      QDEBUGF(bindV6 ? "ip %s (IPv6)" : "ip %s (IPv4)", addr.ip);
      out.push_back(addr);
      continue;
    }
    QDEBUGLN("tcpAddr IP IsUnspecified");
    // A wildcard takes every IPv4 address of the device, even when the binding was [::]; IPv6
    // addresses are added only for a binding that stayed IPv6.
    for (const auto& a : addrs) {
      xnet::IP ip = addrTextIP(a);
      if (ip.Empty()) {
        QINFOLN("if", a, "unable to parse");
        continue;
      }
      if (xnet::IP v4 = ip.To4(); !v4.Empty()) {
        out.push_back(xnet::TCPAddr{v4, addr.port});
      } else if (bindV6 && supportIPv6) {
        QDEBUGLN("if", a, "ip", ip, "(IPv6)");
        out.push_back(xnet::TCPAddr{ip, addr.port});
      } else {
        QDEBUGLN("if", a, "ip", ip, "(IPv6) -- skipping (bind is IPv4)");
      }
    }
  }

  std::map<std::string, xnet::TCPAddr> unique;
  for (auto& a : out) unique.emplace(a.String(), a);
  for (auto& [text, a] : unique) {
    QINFOF(a.ip.Len() == 4 ? "Bind: %s (IPv4)" : "Bind: %s (IPv6)", text);
    dev.Binds.push_back(a);
  }
  return dev;
}

// Returns the distinct global unicast addresses of the interfaces whose name matches. A bad
// pattern or a failed listing gives an empty list, not an error.
std::vector<xnet::IP> SniffableDeviceIPs(const std::string& interfaceRegex, bool supportIPv6) {
  std::vector<xnet::IP> out;
  RE2 re(interfaceRegex, RE2::Quiet);
  if (!re.ok()) return out;
  nsScope ns;
  auto [ifs, err] = osInterfaces();
  if (err) return out;
  std::set<std::string> seen;
  for (const auto& i : ifs) {
    // The pattern may match anywhere in the name: "eth" also takes veth0, so an exact choice needs
    // ^ and $.
    if (!RE2::PartialMatch(i.name, re)) continue;
    for (const auto& a : i.addrs) {
      xnet::IP ip = addrTextIP(a);
      if (ip.Empty() || !ip.IsGlobalUnicast()) continue;
      if (xnet::IP v4 = ip.To4(); !v4.Empty()) {
        ip = v4;
      } else if (!supportIPv6) {
        continue;
      }
      // An address found on two interfaces is returned once, at its first place.
      if (seen.insert(ip.String()).second) out.push_back(ip);
    }
  }
  return out;
}

// Returns the filter text, whether it can match IPv6, and an error when the device has no binds or
// failed earlier. The filter takes both directions of a connection, to and from each bind.
std::tuple<std::string, bool, base::Error> composeBPF(bool supportIPv6, int vlanLevel, int vlanId, int subsampling,
                                                      bool captureResponses, int linkType, const Netdevice& device) {
  if (device.Binds.empty() || device.Err) {
    return {std::string(), false, base::Errorf("composeBPF error: %v", device.String())};
  }
  int n = std::clamp(subsampling, 0, 8);
  // The mask keeps one client port in 2^n: n = 3 gives m = 8 and "&7", which passes one port in 8.
  // For n = 8 the value 256 wraps to 0 in a byte, the mask is left out, and the whole low byte
  // must be 0, one port in 256.
  uint8_t m = uint8_t(1u << n);
  std::string mask = (m != 0 && m != 1) ? "&" + std::to_string(m - 1) : "";
  bool subsample = n >= 1;

  auto anyAddress = [&device](const xnet::TCPAddr& b) { return device.AnyAddress && b.ip.IsUnspecified(); };
  bool allV4 = true, someAnyAddress = false;
  for (const auto& b : device.Binds) {
    // A bind for any address is filtered by port alone, which also matches IPv6 packets, so it
    // rules out the IPv4-only prefix even when its address is 0.0.0.0.
    if (!b.ip.IsIPv4() || anyAddress(b)) allV4 = false;
    if (anyAddress(b)) someAnyAddress = true;
  }
  // The filter language has tcp as a keyword, so the protocol name after proto needs the
  // backslash.
  std::string prefix = allV4 ? "ip proto \\tcp and (" : "tcp and (";
  bool hasIPv6 = !allV4;

  bool samePort = true;
  for (const auto& b : device.Binds) {
    if (b.port != device.Binds[0].port) samePort = false;
  }
  std::string body;
  // With one common port the port is tested once per direction and the hosts are joined by "or",
  // which keeps the filter short. Subsampling needs its own test in each clause and an any-address
  // bind has no host to name, so both take the longer form.
  if (samePort && device.Binds.size() > 1 && !subsample && !someAnyAddress) {
    std::vector<std::string> hosts;
    for (const auto& b : device.Binds) hosts.push_back("dst host " + b.ip.String());
    std::string h = joinStrings(hosts, " or ");
    std::string hs = h;
    // The host list holds just "dst host" and addresses, so swapping the word turns it into the
    // list for the other direction.
    replaceAll(hs, "dst", "src");
    int p = device.Binds[0].port;
    body = base::Sprintf("(dst port %d and (%s)) or (src port %d and (%s))", p, h, p, hs);
  } else {
    std::vector<std::string> clauses;
    for (const auto& b : device.Binds) {
      std::string ip = b.ip.String();
      if (anyAddress(b)) {
        clauses.push_back(base::Sprintf("(dst port %d) or (src port %d)", b.port, b.port));
      } else if (subsample && b.ip.IsIPv4()) {
        // tcp[1] is the low byte of the source port and tcp[3] that of the destination port. Each
        // test therefore looks at the client's port, and both directions of a connection are kept
        // or dropped together. IPv6 binds are not subsampled, because tcp[] offsets work on IPv4
        // only in the filter language.
        clauses.push_back(base::Sprintf("(dst host %s and dst port %d and tcp[1]%s=0) or (src host %s and src port %d and tcp[3]%s=0)",
                                        ip, b.port, mask, ip, b.port, mask));
      } else {
        clauses.push_back(
            base::Sprintf("(dst host %s and dst port %d) or (src host %s and src port %d)", ip, b.port, ip, b.port));
      }
    }
    body = joinStrings(clauses, " or ");
  }
  std::string filter = prefix + body + ")";

  if (vlanLevel > 0) {
    if (linkType == DLT_EN10MB) {
      std::string b = "(" + filter + ")";
      std::string out = b;
      // Each vlan keyword moves the offsets of everything after it past one more tag, so the
      // untagged form must come first and each repetition reaches one tag deeper. For level 2 and
      // id 5 the result is F or ((vlan 5) and F) or (vlan and F); the id is checked on the
      // outermost tag only.
      for (int i = 0; i < vlanLevel; i++) {
        if (i == 0 && vlanId != 0) {
          out += base::Sprintf(" or ((vlan %d) and %s)", vlanId, b);
        } else {
          out += base::Sprintf(" or (vlan and %s)", b);
        }
      }
      filter = out;
    } else {
      // On another link type the filter stays as it was, without the VLAN alternatives.
      log::Println("Cannot support VLAN in", device.Name, "due to DLT:", linkType, "!= DLT_EN10MB");
    }
  }
  return {filter, hasIPv6, base::Error()};
}

// Zero selects the default; another value is raised to the minimum if it lies below it.
int32_t captureTimeoutMs(int32_t timeout) {
  return timeout == 0 ? defaultCaptureTimeoutMs : std::max(timeout, minCaptureTimeoutMs);
}

std::pair<std::unique_ptr<pcap::Pcap>, base::Error> CustomPcapOpenLive(const std::string& device, int32_t bufferSize,
                                                                      int32_t snaplen, bool promisc, int32_t timeout) {
  // A capture socket stays in the namespace it was opened in, so the handle keeps working there
  // after the scope restores the old one.
  nsScope ns;
  auto created = pcap::Pcap::Create(device);
  std::unique_ptr<pcap::Pcap>& p = created.first;  // named, not a structured binding: the lambda captures it
  const base::Error& err = created.second;
  // Closes the handle before giving up; p can be null here when Create itself failed.
  auto fail = [&](const char* label, const base::Error& e) -> std::pair<std::unique_ptr<pcap::Pcap>, base::Error> {
    log::Warnln(label, e);
    if (p) p->Close();
    return {nullptr, e};
  };
  if (err) return fail("Create failed:", err);
  // pcap accepts these settings only before activation, so Activate has to come last.
  if (auto e = p->SetBufferSize(bufferSize)) return fail("SetBufferSize failed:", e);
  if (auto e = p->SetSnaplen(snaplen)) return fail("SetSnaplen failed:", e);
  if (promisc) {
    // Failing to enter promiscuous mode is tolerated, as traffic of the host itself can still be
    // captured.
    if (auto e = p->SetPromisc(true)) log::Println("Cannot set promiscuous mode");
  }
  if (auto e = p->SetTimeout(captureTimeoutMs(timeout))) return fail("SetTimeout failed:", e);
  if (auto e = p->Activate()) return fail("Activate failed:", e);
  return {std::move(p), base::Error()};
}

// Sums up the resolved binds of the devices in one text: each device name, then its addresses,
// with "-" after every item. Devices without binds are left out, so the text is empty when nothing
// resolves, just as for a binding text that does not parse.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindingText,
                                   bool supportIPv6) {
  auto b = ps::ParseBindings(bindingText, true);
  if (!b) return "";
  std::string csv = joinStrings(b->bind, ",");
  std::string out;
  for (const auto& d : getDeviceList(devices)) {
    // Quiet, so that calling this repeatedly does not fill the log.
    Netdevice nd = DenormalizeBindings(csv, supportIPv6, true, d);
    if (nd.Binds.empty()) continue;
    out += d + "-";
    for (const auto& a : nd.Binds) out += a.String() + "-";
  }
  return out;
}

}  // namespace qm::capture
