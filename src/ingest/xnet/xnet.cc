/*
 * Parses and prints IP addresses and host:port texts, and resolves names when a text holds no
 * literal address. An IP is a byte array with a length of 4 or 16, or 0 for "no address", which is
 * also how parsing and conversion report failure. The classification methods go through To4 first,
 * so an IPv4-mapped IPv6 address is judged by the IPv4 rules. GetOrResolveBindStr tries GetBindStr
 * first and asks the system resolver only if that yields nothing.
 */
#include "xnet/xnet.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <cstring>

namespace qm::xnet {

namespace {

constexpr uint8_t kV4InV6Prefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Reads 12 bytes, so p has to point to a 16-byte address.
bool isMapped(const uint8_t* p) { return std::memcmp(p, kV4InV6Prefix, 12) == 0; }

// Characters that never occur in a host:port text.
bool hasForbidden(std::string_view s) {
  return s.find_first_of(" ,@!") != std::string_view::npos;
}

}  // namespace

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  uint8_t v[4] = {a, b, c, d};
  return FromBytes(v, 4);
}

// Any length other than 4 or 16 gives the empty address. Bytes are stored as they come, in network
// order.
IP IP::FromBytes(const uint8_t* p, size_t n) {
  IP ip;
  if (n != 4 && n != 16) return ip;
  std::memcpy(ip.b_.data(), p, n);
  ip.len_ = uint8_t(n);
  return ip;
}

IP IP::To4() const {
  if (len_ == 4) return *this;
  if (len_ == 16 && isMapped(b_.data())) return FromBytes(b_.data() + 12, 4);
  return IP();
}

IP IP::To16() const {
  if (len_ == 16) return *this;
  if (len_ != 4) return IP();
  uint8_t v[16];
  std::memcpy(v, kV4InV6Prefix, 12);
  std::memcpy(v + 12, b_.data(), 4);
  return FromBytes(v, 16);
}

bool IP::IsUnspecified() const {
  IP v4 = To4();
  if (!v4.Empty()) return v4.b_[0] == 0 && v4.b_[1] == 0 && v4.b_[2] == 0 && v4.b_[3] == 0;
  if (len_ != 16) return false;
  for (uint8_t x : b_)
    if (x != 0) return false;
  return true;
}

bool IP::IsLoopback() const {
  IP v4 = To4();
  if (!v4.Empty()) return v4.b_[0] == 127;
  if (len_ != 16) return false;
  for (int i = 0; i < 15; i++)
    if (b_[i] != 0) return false;
  return b_[15] == 1;
}

bool IP::IsGlobalUnicast() const {
  if (Empty() || IsUnspecified() || IsLoopback()) return false;
  IP v4 = To4();
  if (!v4.Empty()) {
    const uint8_t* p = v4.b_.data();
    if (p[0] == 255 && p[1] == 255 && p[2] == 255 && p[3] == 255) return false;  // broadcast
    // The mask keeps the upper four bits and so covers 224 to 239: 239 is 0xef, which gives 0xe0.
    if ((p[0] & 0xf0) == 0xe0) return false;                                      // multicast
    if (p[0] == 169 && p[1] == 254) return false;                                 // link-local
    return true;
  }
  // Not empty and without an IPv4 form, the address has 16 bytes from here on.
  if (b_[0] == 0xff) return false;                          // multicast
  // fe80::/10: the mask keeps the top two bits of the second byte, so 0x80 to 0xbf match.
  if (b_[0] == 0xfe && (b_[1] & 0xc0) == 0x80) return false;  // link-local
  return true;
}

bool IP::Equal(const IP& o) const {
  if (len_ == o.len_) return std::memcmp(b_.data(), o.b_.data(), len_) == 0;
  IP a = To16(), b = o.To16();
  if (a.Empty() || b.Empty()) return false;
  return std::memcmp(a.b_.data(), b.b_.data(), 16) == 0;
}

std::string IP::String() const {
  if (len_ == 0) return "<nil>";
  IP v4 = To4();
  if (!v4.Empty()) {
    std::string s;
    for (int i = 0; i < 4; i++) {
      if (i) s += '.';
      s += std::to_string(v4.b_[i]);
    }
    return s;
  }
  // The longest run of at least two zero groups (the first on a tie) becomes "::".
  int e0 = -1, e1 = -1;
  // e0 and e1 are byte offsets, the end exclusive. For 2001:db8::1 the zero run gives e0 = 4 and
  // e1 = 14.
  for (int i = 0; i < 16; i += 2) {
    int j = i;
    while (j < 16 && b_[j] == 0 && b_[j + 1] == 0) j += 2;
    if (j > i && j - i > e1 - e0) {
      e0 = i;
      e1 = j;
      i = j;
    }
  }
  // A single zero group is 2 bytes long and is printed as "0".
  if (e1 - e0 <= 2) e0 = e1 = -1;
  static const char hex[] = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 16; i += 2) {
    if (i == e0) {
      s += "::";
      // Continues with the group after the run, which needs no further colon. A run reaching the
      // end must stop here, since b_[16] does not exist.
      i = e1;
      if (i >= 16) break;
    } else if (i > 0) {
      s += ':';
    }
    unsigned g = unsigned(b_[i]) << 8 | b_[i + 1];
    bool started = false;
    for (int sh = 12; sh >= 0; sh -= 4) {
      unsigned d = (g >> sh) & 0xf;
      // Skips leading zeros but keeps the last digit: 0x0db8 prints "db8" and 0 prints "0".
      if (d || started || sh == 0) {
        s += hex[d];
        started = true;
      }
    }
  }
  return s;
}

IP ParseIP(std::string_view text) {
  if (text.empty() || text.size() > 64) return IP();
  // inet_pton needs a terminated string, which a string_view does not promise.
  std::string s(text);
  uint8_t buf[16];
  if (s.find(':') == std::string::npos) {
    if (inet_pton(AF_INET, s.c_str(), buf) == 1) return IP::FromBytes(buf, 4);
    return IP();
  }
  if (inet_pton(AF_INET6, s.c_str(), buf) == 1) return IP::FromBytes(buf, 16);
  return IP();
}

std::string TCPAddr::String() const {
  std::string p = std::to_string(port);
  if (ip.Empty()) return ":" + p;
  if (ip.IsIPv4()) return ip.String() + ":" + p;
  // The brackets keep the colons of the address apart from the one before the port.
  return "[" + ip.String() + "]:" + p;
}

std::optional<int> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Leading zeros are allowed ("027017" is 27017).
  while (text.size() > 1 && text.front() == '0') text.remove_prefix(1);
  // With leading zeros gone, more than five digits cannot be a port, and v stays at 99999 or less.
  if (text.size() > 5) return std::nullopt;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  if (v > 65535) return std::nullopt;
  return v;
}

// Accepts an address with or without brackets and returns a mapped one in its 4-byte form. The
// shortest literal, "::", has two characters.
IP GetIP(std::string_view text) {
  if (text.size() < 2) return IP();
  if (text.front() == '[') {
    if (text.back() != ']') return IP();
    text = text.substr(1, text.size() - 2);
  }
  IP ip = ParseIP(text);
  IP v4 = ip.To4();
  return v4.Empty() ? ip : v4;
}

std::string GetIPStr(std::string_view text) {
  IP ip = GetIP(text);
  return ip.Empty() ? std::string() : ip.String();
}

std::string BindStr(const IP& ip, int port) { return TCPAddr{ip, port}.String(); }

// Normalises a literal address and port, trying the accepted forms in turn; returns "" if none
// fits. Host names are not resolved here.
std::string GetBindStr(std::string_view text) {
  if (text.empty() || text.size() > 128) return "";
  // "[" address "]:" port
  if (text.front() == '[') {
    size_t close = text.find("]:");
    if (close == std::string_view::npos) return "";
    // GetIP gets the closing bracket too, as it insists on a pair. In "[::1]:27017" close is 4, so
    // the port starts at 6.
    IP ip = GetIP(text.substr(0, close + 1));
    auto port = ParsePort(text.substr(close + 2));
    if (ip.Empty() || !port) return "";
    return BindStr(ip, *port);
  }
  // The last colon separates the port, so "::1:27017" splits into "::1" and 27017.
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return "";
  std::string_view host = text.substr(0, colon);
  auto port = ParsePort(text.substr(colon + 1));
  // IPv4 address ":" port
  if (host.size() >= 7 && host.find(':') == std::string_view::npos) {
    IP ip = ParseIP(host);
    if (!ip.Empty() && port) return BindStr(ip, *port);
  }
  // "0:" port: any address
  if (text.substr(0, 2) == "0:") {
    // A full IPv6 text such as "0:0:0:0:0:0:0:1:27017" also starts this way; its remainder is no
    // port, so it falls through to the case below.
    if (auto p = ParsePort(text.substr(2))) return BindStr(ParseIP("::"), *p);
  }
  // IPv6 address without brackets ":" port
  if (host.find(':') != std::string_view::npos && port) {
    IP ip = ParseIP(host);
    if (!ip.Empty()) return BindStr(ip, *port);
  }
  return "";
}

std::optional<HostPort> SplitHostAndPort(std::string_view text) {
  if (hasForbidden(text)) return std::nullopt;
  size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return std::nullopt;
  std::string_view host = text.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  // Looks for brackets left over after a matching outer pair was removed.
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(text.substr(colon + 1));
  if (!port) return std::nullopt;
  return HostPort{std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  if (!bind.empty()) return {bind};
  auto hp = SplitHostAndPort(text);
  if (!hp || hp->host.size() > 253) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type the resolver may list the same address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->host.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai; ai = ai->ai_next) {
    IP ip;
    if (ai->ai_family == AF_INET) {
      // sin_addr is already in network byte order, as FromBytes expects.
      auto* sa = reinterpret_cast<const sockaddr_in*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin_addr), 4);
    } else if (ai->ai_family == AF_INET6) {
      auto* sa = reinterpret_cast<const sockaddr_in6*>(ai->ai_addr);
      ip = IP::FromBytes(reinterpret_cast<const uint8_t*>(&sa->sin6_addr), 16);
    }
    // An entry of another family leaves ip empty and is skipped. The port comes from the text
    // because no service was passed to the resolver.
    if (!ip.Empty()) out.push_back(BindStr(ip, hp->port));
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace qm::xnet
