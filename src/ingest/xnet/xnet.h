// IP addresses, TCP addresses and the normal bind form of server addresses.
//
// Normal bind form: a.b.c.d:port for IPv4 (an IPv4-mapped IPv6 address is
// written this way too) and [ipv6]:port for IPv6, the port in decimal.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace qm::xnet {

// An IP address of 4 (IPv4) or 16 (IPv6) bytes in wire order; 0 bytes = none.
class IP {
 public:
  IP() = default;
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);
  // From 4 or 16 bytes; any other length gives none.
  static IP FromBytes(const uint8_t* p, size_t n);

  size_t Len() const { return len_; }
  bool Empty() const { return len_ == 0; }
  const uint8_t* Bytes() const { return b_.data(); }

  // The 4-byte form of an IPv4 or IPv4-mapped address, else none.
  IP To4() const;
  // The 16-byte form (IPv4 becomes ::ffff:a.b.c.d), else none.
  IP To16() const;
  bool IsIPv4() const { return !To4().Empty(); }
  bool IsUnspecified() const;
  bool IsLoopback() const;
  bool IsGlobalUnicast() const;

  // Standard text: dotted quad for IPv4 and IPv4-mapped, RFC 5952 for IPv6,
  // "<nil>" for none.
  std::string String() const;
  static const char* goTypeName() { return "net.IP"; }

  // Same address (an IPv4 address equals its IPv4-mapped form).
  bool Equal(const IP& o) const;

 private:
  std::array<uint8_t, 16> b_{};
  uint8_t len_ = 0;
};

// Parses a textual IPv4 or IPv6 address (no brackets, no zone). IPv4 texts
// give 4 bytes, IPv6 texts 16 bytes (also when IPv4-mapped).
IP ParseIP(std::string_view text);

// A TCP endpoint.
struct TCPAddr {
  IP ip;
  int port = 0;
  // "a.b.c.d:port" or "[ipv6]:port".
  std::string String() const;
  static const char* goTypeName() { return "*net.TCPAddr"; }
  bool operator==(const TCPAddr& o) const { return ip.Equal(o.ip) && port == o.port; }
};

// Parses a decimal port 0-65535 (digits only).
std::optional<int> ParsePort(std::string_view text);

// The IP of text, optionally enclosed in "[" "]": 4 bytes for IPv4 and
// IPv4-mapped addresses, 16 for other IPv6 addresses. Texts shorter than 2
// characters or unparsable ones give none.
IP GetIP(std::string_view text);
// The standard text of GetIP(text), or empty.
std::string GetIPStr(std::string_view text);
// The normal bind form of ip and port.
std::string BindStr(const IP& ip, int port);
// The normal bind form of a bind that needs no name resolution, or empty.
std::string GetBindStr(std::string_view text);

struct HostPort {
  std::string host;
  int port = 0;
};
// Splits text at the last ":" into host (surrounding brackets removed) and
// port; none when the text holds a blank, ",", "@" or "!", the host is empty or
// holds a bracket, or the port is not 0-65535.
std::optional<HostPort> SplitHostAndPort(std::string_view text);

// [GetBindStr(text)] when that is not empty; otherwise the normal bind forms of
// every address the name service returns for the host, in its order. Failure
// gives an empty list.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace qm::xnet
