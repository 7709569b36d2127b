// The process-wide set-up of outbound HTTPS: time limits, the proxy choice and
// the TLS roots, applied to every libcurl request (the API client, the
// parameter-store client).
//
// Start-up calls NetSetup once, before any request:
//
//   if (base::Error e = netsetup::NetSetup(proxyUri, overrideOsCerts, skipCerts))
//     robustly::Fatalln(4, "bad proxy:", e);
//
// and a client prepares each easy handle with ApplyTo(handle, url). The proxy
// decisions are plain functions (FromURL, FromEnvironment, PerHost): they say
// which proxy, if any, a destination is reached through, in libcurl's proxy
// form ("" = direct, "http://host:port", "socks5h://user:pass@host:port");
// libcurl makes the connections and the proxy handshakes.
#pragma once

#include <curl/curl.h>

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "xnet/xnet.h"

namespace qm::netsetup {

// Transport limits.
inline constexpr base::Duration kDialTimeout = 30 * base::Second;
inline constexpr base::Duration kKeepAlive = kDialTimeout * 3 / 4;  // 22.5 s
inline constexpr base::Duration kTLSHandshakeTimeout = 15 * base::Second;
inline constexpr base::Duration kResponseHeaderTimeout = 30 * base::Second;
inline constexpr base::Duration kIdleConnTimeout = 180 * base::Second;
inline constexpr base::Duration kClientTimeout = 60 * base::Second;

// A parsed URL: scheme://[user[:password]@]host[:port][/path][?query].
struct URL {
  std::string scheme;  // lower-cased
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string host;      // host[:port] as written (IPv6 in brackets)
  std::string hostname;  // without brackets and port
  std::string port;      // as written, may be empty
  std::string path;      // with the query string
  // The URL with the password replaced by "xxxxx" (the user is kept).
  std::string Redacted() const;
};
// Parses text; an error never carries the password.
std::pair<URL, base::Error> ParseURL(std::string_view text);
// The text with any password in it replaced by "xxxxx" (unparsable text is
// shown as "<invalid URL>"); for messages that name a proxy.
std::string RedactURL(std::string_view text);

// How connections to a destination are made: a proxy choice per destination.
class Dialer {
 public:
  virtual ~Dialer() = default;
  // The proxy, in libcurl's form, that a request with this URL scheme to host
  // goes through; "" for a direct connection.
  virtual std::string ProxyFor(std::string_view scheme, std::string_view host) const = 0;
  // A short description for tests and logs (passwords never shown).
  virtual std::string String() const = 0;
};
using DialerPtr = std::shared_ptr<const Dialer>;

// The direct dialer (holding the dial time limit).
DialerPtr Direct();

// A SOCKS5 proxy dialer.
class Socks5 final : public Dialer {
 public:
  std::string user;
  std::string password;
  bool hasPassword = false;
  std::string addr;  // proxy host:port
  std::string ProxyFor(std::string_view scheme, std::string_view host) const override;
  std::string String() const override;
};

// An HTTP or HTTPS proxy for every request except those to 169.254.* hosts.
class HTTPProxy final : public Dialer {
 public:
  URL url;
  std::string ProxyFor(std::string_view scheme, std::string_view host) const override;
  std::string String() const override;
};

// The environment's HTTP proxy selection (HTTPS_PROXY / HTTP_PROXY /
// NO_PROXY, and their lower-case forms); loopback hosts are never proxied.
class EnvironmentHTTP final : public Dialer {
 public:
  std::string httpProxy, httpsProxy, noProxy;
  std::string ProxyFor(std::string_view scheme, std::string_view host) const override;
  std::string String() const override;
};

// Chooses between two dialers by destination.
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}
  // Comma-separated entries: CIDR networks, IP addresses, "*.zone" suffixes,
  // host names.
  void AddFromString(std::string_view text);
  // The dialer a connection to host (a name or an IP, no port) uses.
  const DialerPtr& Choose(std::string_view host) const;
  // Choose for "host:port" (the error of an address without a port).
  std::pair<DialerPtr, base::Error> Dial(std::string_view network, std::string_view address) const;
  std::string ProxyFor(std::string_view scheme, std::string_view host) const override;
  std::string String() const override;

 private:
  struct Net {
    xnet::IP ip;
    int bits = 0;
  };
  DialerPtr def_, bypass_;
  std::vector<Net> bypassNetworks_;
  std::vector<xnet::IP> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A SOCKS5 dialer for a socks:// or socks5:// URL ("proxy: invalid URL",
// "proxy: invalid Host ", "proxy: invalid port in ", "proxy: unknown scheme: ").
std::pair<DialerPtr, base::Error> FromURL(const URL& url);
// The SOCKS proxy of SOCKS_SERVER, ALL_PROXY or all_proxy (a PerHost with the
// NO_PROXY bypass list when that is set), else Direct(). getenv defaults to the
// process environment.
DialerPtr FromEnvironment(const std::function<std::string(const char*)>& getenv = nullptr);

// What NetSetup decided, applied to every request.
struct Setup {
  DialerPtr dialer;  // never null
  bool overrideOsCerts = false;
  bool skipCerts = false;
};
// The decision for a proxy-uri value ("", "auto", http(s)://, socks(5)://;
// any other scheme: "unknown scheme <scheme>"), without installing it.
std::pair<Setup, base::Error> Decide(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts,
                                     const std::function<std::string(const char*)>& getenv = nullptr);

// Configures the process-wide transport; nothing is changed on error. With
// overrideOsCerts the embedded bundle becomes the only root set (a bundle
// without a certificate is the fatal error "invalid PEM"); skipCerts logs a WARN
// and turns off certificate and host-name checks (also towards an https proxy).
base::Error NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts);
// The installed decision (direct, system roots, verification on before NetSetup).
Setup Current();

// The two time limits of a request that libcurl has no option for, watched
// by the progress callback ApplyTo installs: the TLS handshake (from the TCP
// connection until the request can be sent) and the response header (from
// the end of the request until the first byte of the answer). libcurl's own
// connect limit (the dial limit) spans the TCP connection and the handshake
// together. A request owns one; it must outlive the transfer.
struct PhaseLimits {
  base::Duration tlsHandshake = kTLSHandshakeTimeout;
  base::Duration responseHeader = kResponseHeaderTimeout;
  // The limit that ended the transfer ("" while none did).
  std::string_view expired;

  // Watched by the callback.
  CURL* handle = nullptr;
  bool tls = false;
  int64_t sentAtUs = -1;  // the request's end, in libcurl's clock
  int64_t tcpAtUs = -1;   // the TCP connection, in libcurl's clock
  int socket = -1;        // of the connection being made
};
inline constexpr std::string_view kTLSHandshakeExpired = "TLS handshake timeout";
inline constexpr std::string_view kResponseHeaderExpired = "timeout awaiting response headers";

// Applies the installed set-up to an easy handle for a request to url: proxy
// (always set explicitly), TLS roots and verification, time limits (limits
// watches the two libcurl has no option for), keep-alive, http/https only, no
// redirects, headers never sent to a proxy. Returns the proxy chosen ("" for
// direct).
std::string ApplyTo(CURL* h, std::string_view url, PhaseLimits& limits);

// The error of a request that must not be attempted through this proxy (a
// destination name longer than 255 bytes through SOCKS5), or none.
base::Error Preflight(std::string_view proxy, std::string_view url);

// The error text for a failed libcurl request: proxy failures in the texts of
// the SOCKS5 and proxy dialers, an expired phase limit by its name, others as
// libcurl's message.
std::string ErrorText(CURL* h, CURLcode code, std::string_view proxy, const char* errbuf,
                      const PhaseLimits* limits = nullptr);

// The embedded public CA root bundle (PEM) and the number of certificates in a
// PEM text.
std::string_view EmbeddedRoots();
int CountPEMCertificates(std::string_view pem);

// http:// is accepted only for loopback hosts (127.0.0.0/8, ::1, localhost);
// https:// for any host; anything else is refused. For the api-uri option.
base::Error CheckAPIURI(std::string_view uri);

}  // namespace qm::netsetup
