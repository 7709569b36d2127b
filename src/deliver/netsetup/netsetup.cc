#include "netsetup/netsetup.h"

#include <sys/socket.h>

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>

#include "base/format.h"
#include "base/strings.h"
#include "log/log.h"

namespace qm::netsetup {

namespace {

bool validScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s[0]))) return false;
  for (char c : s)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
  return true;
}

int hexval(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

bool unescape(std::string_view in, std::string& out) {
  out.clear();
  for (size_t i = 0; i < in.size(); ++i) {
    if (in[i] == '%') {
      if (i + 2 >= in.size()) return false;
      int a = hexval(in[i + 1]), b = hexval(in[i + 2]);
      if (a < 0 || b < 0) return false;
      out += char(a * 16 + b);
      i += 2;
    } else {
      out += in[i];
    }
  }
  return true;
}

// What a shown URL has in place of its user information, whatever it was.
constexpr std::string_view redactedUserinfo = "xxxxx@";

std::string escapeUserinfo(std::string_view s) {
  static const char* hex = "0123456789ABCDEF";
  std::string r;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~') {
      r += char(c);
    } else {
      r += '%';
      r += hex[c >> 4];
      r += hex[c & 15];
    }
  }
  return r;
}

std::string getenvDefault(const char* name) {
  const char* v = std::getenv(name);
  return v ? v : "";
}

bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Parses "ip/bits".
bool parseCIDR(std::string_view text, xnet::IP& ip, int& bits) {
  auto slash = text.find('/');
  if (slash == std::string_view::npos) return false;
  ip = xnet::ParseIP(text.substr(0, slash));
  if (ip.Empty()) return false;
  std::string_view b = text.substr(slash + 1);
  if (b.empty() || b.size() > 3) return false;
  int n = 0;
  for (char c : b) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
    n = n * 10 + (c - '0');
  }
  if (n > int(ip.Len()) * 8) return false;
  bits = n;
  return true;
}

bool netContains(const xnet::IP& net, int bits, const xnet::IP& ip) {
  xnet::IP a = net, b = ip;
  if (net.Len() == 4) {
    b = ip.To4();
    if (b.Empty()) return false;
  } else {
    b = ip.To16();
  }
  for (int i = 0; i < bits; ++i) {
    int byte = i / 8, bit = 7 - i % 8;
    if (((a.Bytes()[byte] >> bit) & 1) != ((b.Bytes()[byte] >> bit) & 1)) return false;
  }
  return true;
}

class DirectDialer final : public Dialer {
 public:
  std::string ProxyFor(std::string_view, std::string_view) const override { return ""; }
  std::string String() const override { return "direct"; }
};

struct Installed {
  std::mutex mu;
  Setup setup;
};
Installed& installed() {
  static auto* i = new Installed{{}, Setup{Direct(), false, false}};
  return *i;
}

bool isLoopbackHost(std::string_view host) {
  std::string h = base::Lower(host);
  if (h == "localhost" || hasSuffix(h, ".localhost")) return true;
  xnet::IP ip = xnet::ParseIP(h);
  return !ip.Empty() && ip.IsLoopback();
}

}  // namespace

std::string URL::Redacted() const {
  std::string r = scheme + "://";
  if (!user.empty() || hasPassword) r += redactedUserinfo;
  r += host + path;
  return r;
}

std::pair<URL, base::Error> ParseURL(std::string_view text) {
  URL u;
  auto sep = text.find("://");
  if (sep == std::string_view::npos) {
    auto colon = text.find(':');
    if (colon != std::string_view::npos && validScheme(text.substr(0, colon))) {
      // "scheme:opaque": a scheme without an authority.
      u.scheme = base::Lower(text.substr(0, colon));
      u.path = std::string(text.substr(colon + 1));
      return {u, {}};
    }
    return {URL{}, base::Error("parse URL: missing protocol scheme")};
  }
  if (!validScheme(text.substr(0, sep))) return {URL{}, base::Error("parse URL: first path segment in URL cannot contain colon")};
  u.scheme = base::Lower(text.substr(0, sep));
  std::string_view rest = text.substr(sep + 3);
  // User information (a password may hold '/', '?', '#' and '@' unescaped)
  // runs to the last '@'; the host ends at the first '/', '?' or '#' after it.
  const auto at = rest.rfind('@');
  const size_t hostAt = at == std::string_view::npos ? 0 : at + 1;
  size_t end = rest.find_first_of("/?#", hostAt);
  std::string_view auth = rest.substr(0, end);
  if (end != std::string_view::npos) u.path = std::string(rest.substr(end));
  if (at != std::string_view::npos) {
    std::string_view ui = auth.substr(0, at);
    auth = auth.substr(at + 1);
    auto colon = ui.find(':');
    std::string_view us = ui.substr(0, colon);
    if (!unescape(us, u.user)) return {URL{}, base::Error("parse URL: invalid user info")};
    if (colon != std::string_view::npos) {
      u.hasPassword = true;
      if (!unescape(ui.substr(colon + 1), u.password)) return {URL{}, base::Error("parse URL: invalid user info")};
    }
  }
  u.host = std::string(auth);
  if (!auth.empty() && auth[0] == '[') {
    auto rb = auth.find(']');
    if (rb == std::string_view::npos) return {URL{}, base::Error("parse URL: missing ']' in host")};
    u.hostname = std::string(auth.substr(1, rb - 1));
    std::string_view after = auth.substr(rb + 1);
    if (!after.empty()) {
      if (after[0] != ':') return {URL{}, base::Error("parse URL: invalid port after host")};
      u.port = std::string(after.substr(1));
    }
  } else {
    auto colon = auth.rfind(':');
    if (colon != std::string_view::npos) {
      u.hostname = std::string(auth.substr(0, colon));
      u.port = std::string(auth.substr(colon + 1));
    } else {
      u.hostname = std::string(auth);
    }
  }
  for (char c : u.port)
    if (!std::isdigit(static_cast<unsigned char>(c)))
      return {URL{}, base::Error("parse URL: invalid port \":" + u.port + "\" after host")};
  return {u, {}};
}

std::string RedactURL(std::string_view text) {
  if (text.empty()) return "";
  auto [u, err] = ParseURL(text);
  if (err) return "<invalid URL>";
  if (text.find("://") == std::string_view::npos) return std::string(text);
  return u.Redacted();
}

DialerPtr Direct() {
  static DialerPtr d = std::make_shared<DirectDialer>();
  return d;
}

std::string Socks5::ProxyFor(std::string_view, std::string_view) const {
  std::string r = "socks5h://";
  if (!user.empty()) {
    r += escapeUserinfo(user) + ":" + escapeUserinfo(password) + "@";
  }
  return r + addr;
}
std::string Socks5::String() const {
  return "socks5://" + (user.empty() && !hasPassword ? std::string() : std::string(redactedUserinfo)) + addr;
}

std::string HTTPProxy::ProxyFor(std::string_view, std::string_view host) const {
  if (hasPrefix(host, "169.254.")) return "";
  std::string r = url.scheme + "://";
  if (!url.user.empty() || url.hasPassword) r += escapeUserinfo(url.user) + ":" + escapeUserinfo(url.password) + "@";
  return r + url.host;
}
std::string HTTPProxy::String() const { return url.Redacted(); }

std::string EnvironmentHTTP::ProxyFor(std::string_view scheme, std::string_view host) const {
  std::string p = scheme == "https" ? httpsProxy : httpProxy;
  if (p.empty() || isLoopbackHost(host)) return "";
  std::string h = base::Lower(host);
  xnet::IP hip = xnet::ParseIP(h);
  std::string_view np = noProxy;
  while (!np.empty()) {
    auto comma = np.find(',');
    std::string e = base::Lower(base::TrimSpace(np.substr(0, comma)));
    np = comma == std::string_view::npos ? std::string_view() : np.substr(comma + 1);
    if (e.empty()) continue;
    if (e == "*") return "";
    xnet::IP nip;
    int bits = 0;
    if (parseCIDR(e, nip, bits)) {
      if (!hip.Empty() && netContains(nip, bits, hip)) return "";
      continue;
    }
    // Drop a port: entries name hosts.
    if (e[0] != '[') {
      auto c = e.rfind(':');
      if (c != std::string::npos && e.find(':') == c) e = e.substr(0, c);
    } else if (auto rb = e.find(']'); rb != std::string::npos) {
      e = e.substr(1, rb - 1);
    }
    xnet::IP eip = xnet::ParseIP(e);
    if (!eip.Empty()) {
      if (!hip.Empty() && eip.Equal(hip)) return "";
      continue;
    }
    if (hasPrefix(e, "*.")) e = e.substr(1);
    if (e[0] == '.') {
      if (hasSuffix(h, e) || h == e.substr(1)) return "";
    } else if (h == e || hasSuffix(h, "." + e)) {
      return "";
    }
  }
  if (p.find("://") == std::string::npos) p = "http://" + p;
  return p;
}
std::string EnvironmentHTTP::String() const {
  auto show = [](const std::string& p) {
    return p.empty() || p.find("://") != std::string::npos ? RedactURL(p) : RedactURL("http://" + p);
  };
  return "environment(http=" + show(httpProxy) + ", https=" + show(httpsProxy) + ", no_proxy=" + noProxy + ")";
}

void PerHost::AddFromString(std::string_view text) {
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string e(base::TrimSpace(text.substr(0, comma)));
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (e.empty()) continue;
    if (e.find('/') != std::string::npos) {
      Net n;
      if (parseCIDR(e, n.ip, n.bits)) bypassNetworks_.push_back(n);
      continue;
    }
    xnet::IP ip = xnet::ParseIP(e);
    if (!ip.Empty()) {
      bypassIPs_.push_back(ip);
      continue;
    }
    if (hasPrefix(e, "*.")) {
      std::string z = e.substr(1);
      if (hasSuffix(z, ".")) z.pop_back();
      if (z.empty() || z[0] != '.') z = "." + z;
      bypassZones_.push_back(z);
      continue;
    }
    if (hasSuffix(e, ".")) e.pop_back();
    bypassHosts_.push_back(e);
  }
}

const DialerPtr& PerHost::Choose(std::string_view host) const {
  xnet::IP ip = xnet::ParseIP(host);
  if (!ip.Empty()) {
    for (const Net& n : bypassNetworks_)
      if (netContains(n.ip, n.bits, ip)) return bypass_;
    for (const xnet::IP& b : bypassIPs_)
      if (b.Equal(ip)) return bypass_;
    return def_;
  }
  for (const std::string& z : bypassZones_) {
    if (hasSuffix(host, z)) return bypass_;
    if (host == std::string_view(z).substr(1)) return bypass_;
  }
  for (const std::string& h : bypassHosts_)
    if (host == h) return bypass_;
  return def_;
}

std::pair<DialerPtr, base::Error> PerHost::Dial(std::string_view network, std::string_view address) const {
  std::string host;
  if (!address.empty() && address[0] == '[') {
    auto rb = address.find(']');
    if (rb == std::string_view::npos || rb + 1 >= address.size() || address[rb + 1] != ':')
      return {nullptr, base::Error("address " + std::string(address) + ": missing port in address")};
    host = std::string(address.substr(1, rb - 1));
  } else {
    auto c = address.rfind(':');
    if (c == std::string_view::npos)
      return {nullptr, base::Error("address " + std::string(address) + ": missing port in address")};
    if (address.find(':') != c)
      return {nullptr, base::Error("address " + std::string(address) + ": too many colons in address")};
    host = std::string(address.substr(0, c));
  }
  return {Choose(host), {}};
}

std::string PerHost::ProxyFor(std::string_view scheme, std::string_view host) const {
  return Choose(host)->ProxyFor(scheme, host);
}
std::string PerHost::String() const { return "perhost(" + def_->String() + ", bypass " + bypass_->String() + ")"; }

std::pair<DialerPtr, base::Error> FromURL(const URL& url) {
  if (url.host.empty() || url.scheme.empty()) return {nullptr, base::Error("proxy: invalid URL")};
  auto s = std::make_shared<Socks5>();
  s->user = url.user;
  if (url.hasPassword) {
    s->password = url.password;
    s->hasPassword = true;
  }
  if (url.port.empty() && url.host.back() != ':') {
    std::string hp = url.host + ":1080";
    if (!xnet::SplitHostAndPort(hp)) return {nullptr, base::Error("proxy: invalid Host " + url.host)};
    s->addr = hp;
  } else {
    int port = 0;
    bool ok = !url.port.empty() && url.port.size() <= 5;
    for (char c : url.port) ok = ok && std::isdigit(static_cast<unsigned char>(c));
    if (ok) port = std::atoi(url.port.c_str());
    if (!ok || port < 1 || port > 65535) return {nullptr, base::Error("proxy: invalid port in " + url.host)};
    s->addr = url.host;
  }
  if (url.scheme != "socks" && url.scheme != "socks5")
    return {nullptr, base::Error("proxy: unknown scheme: " + url.scheme)};
  return {s, {}};
}

DialerPtr FromEnvironment(const std::function<std::string(const char*)>& getenvFn) {
  auto env = getenvFn ? getenvFn : std::function<std::string(const char*)>(getenvDefault);
  DialerPtr proxy;
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string v = env(name);
    if (v.empty()) continue;
    if (v.find("://") == std::string::npos) v = "socks://" + v;
    auto [u, perr] = ParseURL(v);
    if (perr) continue;
    auto [d, ferr] = FromURL(u);
    if (ferr) continue;
    proxy = d;
    break;
  }
  if (!proxy) return Direct();
  std::string noProxy = env("NO_PROXY");
  if (noProxy.empty()) noProxy = env("no_proxy");
  if (noProxy.empty()) return proxy;
  auto ph = std::make_shared<PerHost>(proxy, Direct());
  ph->AddFromString(noProxy);
  return ph;
}

std::pair<Setup, base::Error> Decide(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts,
                                     const std::function<std::string(const char*)>& getenvFn) {
  auto env = getenvFn ? getenvFn : std::function<std::string(const char*)>(getenvDefault);
  Setup s{Direct(), overrideOsCerts, skipCerts};
  if (proxyUri.empty()) return {s, {}};
  if (proxyUri == "auto") {
    DialerPtr d = FromEnvironment(env);
    if (d == Direct()) {
      auto e = std::make_shared<EnvironmentHTTP>();
      e->httpProxy = env("HTTP_PROXY");
      if (e->httpProxy.empty()) e->httpProxy = env("http_proxy");
      e->httpsProxy = env("HTTPS_PROXY");
      if (e->httpsProxy.empty()) e->httpsProxy = env("https_proxy");
      e->noProxy = env("NO_PROXY");
      if (e->noProxy.empty()) e->noProxy = env("no_proxy");
      d = e;
    }
    s.dialer = d;
    return {s, {}};
  }
  auto [u, perr] = ParseURL(proxyUri);
  if (perr) return {Setup{}, perr};
  if (u.scheme == "http" || u.scheme == "https") {
    if (u.hostname.empty()) return {Setup{}, base::Error("proxy: invalid URL")};
    auto h = std::make_shared<HTTPProxy>();
    h->url = u;
    s.dialer = h;
    return {s, {}};
  }
  if (u.scheme == "socks" || u.scheme == "socks5") {
    auto [d, err] = FromURL(u);
    if (err) return {Setup{}, err};
    s.dialer = d;
    return {s, {}};
  }
  return {Setup{}, base::Error("unknown scheme " + u.scheme)};
}

base::Error NetSetup(std::string_view proxyUri, bool overrideOsCerts, bool skipCerts) {
  auto [s, err] = Decide(proxyUri, overrideOsCerts, skipCerts);
  if (err) return err;
  if (overrideOsCerts) {
    static std::once_flag once;
    static int count = 0;
    std::call_once(once, [] { count = CountPEMCertificates(EmbeddedRoots()); });
    if (count == 0) throw base::Panic("invalid PEM");
  }
  if (skipCerts) log::Warnf("skip-certs is set: TLS certificates and host names of the API and of proxies are not verified");
  if (s.dialer != Direct()) log::Printf("outbound HTTPS through %s", s.dialer->String());
  Installed& in = installed();
  std::lock_guard<std::mutex> g(in.mu);
  in.setup = s;
  return {};
}

Setup Current() {
  Installed& in = installed();
  std::lock_guard<std::mutex> g(in.mu);
  return in.setup;
}

int CountPEMCertificates(std::string_view pem) {
  BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
  if (!bio) return 0;
  int n = 0;
  while (X509* x = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
    ++n;
    X509_free(x);
  }
  BIO_free(bio);
  return n;
}

namespace {

// The progress callback of a request: ends the transfer when a phase outlasts
// its limit. libcurl calls it at least once a second in every phase.
int watchPhases(void* data, curl_off_t, curl_off_t, curl_off_t ulTotal, curl_off_t ulNow) {
  auto* l = static_cast<PhaseLimits*>(data);
  curl_off_t now = 0, connected = 0, ready = 0, firstByte = 0;
  curl_easy_getinfo(l->handle, CURLINFO_TOTAL_TIME_T, &now);
  curl_easy_getinfo(l->handle, CURLINFO_CONNECT_TIME_T, &connected);
  curl_easy_getinfo(l->handle, CURLINFO_PRETRANSFER_TIME_T, &ready);
  curl_easy_getinfo(l->handle, CURLINFO_STARTTRANSFER_TIME_T, &firstByte);
  if (l->tls && ready == 0) {
    // libcurl reports the connection only once the handshake is done too:
    // the TCP connection counts from the first call that finds the socket
    // connected (calls come at least once a second).
    if (l->tcpAtUs < 0 && connected > 0) l->tcpAtUs = connected;
    if (l->tcpAtUs < 0 && l->socket >= 0) {
      sockaddr_storage peer;
      socklen_t len = sizeof peer;
      if (::getpeername(l->socket, reinterpret_cast<sockaddr*>(&peer), &len) == 0) l->tcpAtUs = now;
    }
    if (l->tcpAtUs >= 0 && now - l->tcpAtUs > l->tlsHandshake.ns / 1000) {
      l->expired = kTLSHandshakeExpired;
      return 1;
    }
  }
  if (ready > 0 && firstByte == 0 && (ulTotal <= 0 || ulNow >= ulTotal)) {
    if (l->sentAtUs < 0) l->sentAtUs = now;
    if (now - l->sentAtUs > l->responseHeader.ns / 1000) {
      l->expired = kResponseHeaderExpired;
      return 1;
    }
  }
  return 0;
}

// Notes the socket of the connection being made.
int noteSocket(void* data, curl_socket_t fd, curlsocktype) {
  static_cast<PhaseLimits*>(data)->socket = int(fd);
  return CURL_SOCKOPT_OK;
}

}  // namespace

std::string ApplyTo(CURL* h, std::string_view url, PhaseLimits& limits) {
  Setup s = Current();
  auto [u, err] = ParseURL(url);
  limits.handle = h;
  limits.tls = !err && u.scheme == "https";
  limits.expired = {};
  limits.sentAtUs = -1;
  limits.tcpAtUs = -1;
  limits.socket = -1;
  curl_easy_setopt(h, CURLOPT_SOCKOPTFUNCTION, noteSocket);
  curl_easy_setopt(h, CURLOPT_SOCKOPTDATA, &limits);
  curl_easy_setopt(h, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h, CURLOPT_XFERINFOFUNCTION, watchPhases);
  curl_easy_setopt(h, CURLOPT_XFERINFODATA, &limits);
  std::string proxy = err ? "" : s.dialer->ProxyFor(u.scheme, u.hostname);
  curl_easy_setopt(h, CURLOPT_PROXY, proxy.c_str());  // "" = none; never the environment
  curl_easy_setopt(h, CURLOPT_NOPROXY, "");
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_HEADEROPT, long(CURLHEADER_SEPARATE));
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, long(kDialTimeout.Milliseconds()));
  curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, long(kClientTimeout.Milliseconds()));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPIDLE, long(kKeepAlive.Milliseconds() / 1000));
  curl_easy_setopt(h, CURLOPT_TCP_KEEPINTVL, long(kKeepAlive.Milliseconds() / 1000));
  curl_easy_setopt(h, CURLOPT_MAXAGE_CONN, long(kIdleConnTimeout.Milliseconds() / 1000));
  if (s.overrideOsCerts) {
    static std::string_view roots = EmbeddedRoots();
    curl_blob blob{const_cast<char*>(roots.data()), roots.size(), CURL_BLOB_NOCOPY};
    curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_CAINFO_BLOB, &blob);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
    curl_easy_setopt(h, CURLOPT_PROXY_CAINFO_BLOB, &blob);
  } else {
    // The system's roots, honouring SSL_CERT_FILE / SSL_CERT_DIR like the platform.
    std::string file = getenvDefault("SSL_CERT_FILE"), dir = getenvDefault("SSL_CERT_DIR");
    if (!file.empty()) {
      curl_easy_setopt(h, CURLOPT_CAINFO, file.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, file.c_str());
      if (dir.empty()) {
        curl_easy_setopt(h, CURLOPT_CAPATH, nullptr);
        curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, nullptr);
      }
    }
    if (!dir.empty()) {
      curl_easy_setopt(h, CURLOPT_CAPATH, dir.c_str());
      curl_easy_setopt(h, CURLOPT_PROXY_CAPATH, dir.c_str());
      if (file.empty()) {
        curl_easy_setopt(h, CURLOPT_CAINFO, nullptr);
        curl_easy_setopt(h, CURLOPT_PROXY_CAINFO, nullptr);
      }
    }
  }
  long verify = s.skipCerts ? 0L : 1L;
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, s.skipCerts ? 0L : 2L);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYPEER, verify);
  curl_easy_setopt(h, CURLOPT_PROXY_SSL_VERIFYHOST, s.skipCerts ? 0L : 2L);
  return proxy;
}

base::Error Preflight(std::string_view proxy, std::string_view url) {
  if (!hasPrefix(proxy, "socks5")) return {};
  auto [u, err] = ParseURL(url);
  if (err) return {};
  if (u.hostname.size() > 255) return base::Error("proxy: destination hostname too long: " + u.hostname);
  return {};
}

std::string ErrorText(CURL* h, CURLcode code, std::string_view proxy, const char* errbuf,
                      const PhaseLimits* limits) {
  if (code == CURLE_ABORTED_BY_CALLBACK && limits && !limits->expired.empty()) return std::string(limits->expired);
  std::string detail = errbuf && *errbuf ? std::string(errbuf) : std::string(curl_easy_strerror(code));
  if (code != CURLE_PROXY || proxy.empty()) {
    if (!proxy.empty()) {
      // Never show a proxy password.
      auto [pu, perr] = ParseURL(proxy);
      if (!perr && pu.hasPassword && !pu.password.empty()) {
        for (size_t p; (p = detail.find(pu.password)) != std::string::npos;) detail.replace(p, pu.password.size(), "xxxxx");
      }
    }
    return detail;
  }
  long px = 0;
  curl_easy_getinfo(h, CURLINFO_PROXY_ERROR, &px);
  auto [pu, perr] = ParseURL(proxy);
  std::string addr = perr ? std::string("<proxy>") : pu.host;
  bool socks = hasPrefix(proxy, "socks");
  if (!socks) return "proxyconnect tcp: " + detail;
  std::string at = "proxy: SOCKS5 proxy at " + addr;
  switch (px) {
    case CURLPX_BAD_VERSION: return at + " has unexpected version";
    case CURLPX_NO_AUTH: return at + " requires authentication";
    case CURLPX_USER_REJECTED: return at + " rejected username/password";
    case CURLPX_REPLY_GENERAL_SERVER_FAILURE: return at + " failed to connect: general failure";
    case CURLPX_REPLY_NOT_ALLOWED: return at + " failed to connect: connection forbidden";
    case CURLPX_REPLY_NETWORK_UNREACHABLE: return at + " failed to connect: network unreachable";
    case CURLPX_REPLY_HOST_UNREACHABLE: return at + " failed to connect: host unreachable";
    case CURLPX_REPLY_CONNECTION_REFUSED: return at + " failed to connect: connection refused";
    case CURLPX_REPLY_TTL_EXPIRED: return at + " failed to connect: TTL expired";
    case CURLPX_REPLY_COMMAND_NOT_SUPPORTED: return at + " failed to connect: command not supported";
    case CURLPX_REPLY_ADDRESS_TYPE_NOT_SUPPORTED: return at + " failed to connect: address type not supported";
    case CURLPX_REPLY_UNASSIGNED: return at + " failed to connect: unknown error";
    case CURLPX_LONG_HOSTNAME: return "proxy: destination hostname too long";
    case CURLPX_BAD_ADDRESS_TYPE: return "proxy: got unknown address type from SOCKS5 proxy at " + addr;
    case CURLPX_SEND_CONNECT: return "proxy: failed to write greeting to SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_RECV_CONNECT: return "proxy: failed to read greeting from SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_SEND_AUTH: return "proxy: failed to write authentication request to SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_RECV_AUTH: return "proxy: failed to read authentication reply from SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_SEND_REQUEST: return "proxy: failed to write connect request to SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_RECV_REQACK: return "proxy: failed to read connect reply from SOCKS5 proxy at " + addr + ": " + detail;
    case CURLPX_RECV_ADDRESS: return "proxy: failed to read address from SOCKS5 proxy at " + addr + ": " + detail;
    default: return at + ": " + detail;
  }
}

base::Error CheckAPIURI(std::string_view uri) {
  auto [u, err] = ParseURL(uri);
  if (err || u.hostname.empty())
    return base::Error("api-uri " + RedactURL(uri) + " is not a valid http(s) URL");
  if (u.scheme == "https") return {};
  if (u.scheme == "http") {
    if (isLoopbackHost(u.hostname)) return {};
    return base::Error("api-uri " + RedactURL(uri) +
                       ": http:// would send the API token in the clear; use https:// (http:// is accepted only for "
                       "loopback hosts)");
  }
  return base::Error("api-uri " + RedactURL(uri) + ": unsupported scheme " + u.scheme + " (use https://)");
}

}  // namespace qm::netsetup
