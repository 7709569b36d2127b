// The proxy decisions, URL handling, the embedded roots and the api-uri rule.
#include "netsetup/netsetup.h"

#include "log/log.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace qm::netsetup {
namespace {

std::function<std::string(const char*)> env(std::map<std::string, std::string> m) {
  return [m](const char* k) {
    auto it = m.find(k);
    return it == m.end() ? std::string() : it->second;
  };
}

TEST(Decide, EveryProxyUriForm) {
  struct Case {
    std::string uri;
    std::string err;          // expected error text, empty for none
    std::string httpsTo;      // proxy for https://api.example.com
    std::string linkLocal;    // proxy for 169.254.169.254
  } cases[] = {
      {"", "", "", ""},
      {"http://p:3128", "", "http://p:3128", ""},
      {"https://u:pw@p:3129", "", "https://u:pw@p:3129", ""},
      {"socks5://proxyhost", "", "socks5h://proxyhost:1080", "socks5h://proxyhost:1080"},
      {"socks://u:p%40ss@proxyhost:1081", "", "socks5h://u:p%40ss@proxyhost:1081", "socks5h://u:p%40ss@proxyhost:1081"},
      {"socks5://proxyhost:0", "proxy: invalid port in proxyhost:0", "", ""},
      {"socks5://proxyhost:99999", "proxy: invalid port in proxyhost:99999", "", ""},
      {"ftp://x", "unknown scheme ftp", "", ""},
      {"SOCKS5://h:1", "", "socks5h://h:1", "socks5h://h:1"},
  };
  for (const auto& c : cases) {
    auto [s, err] = Decide(c.uri, false, false, env({}));
    EXPECT_EQ(err.Text(), c.err) << c.uri;
    if (err) continue;
    EXPECT_EQ(s.dialer->ProxyFor("https", "api.example.com"), c.httpsTo) << c.uri;
    EXPECT_EQ(s.dialer->ProxyFor("http", "169.254.169.254"), c.linkLocal) << c.uri;
  }
}

TEST(Decide, ParseErrorsNeverShowThePassword) {
  auto [s, err] = Decide("http://user:sEcReT@host:12x", false, false, env({}));
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text().find("sEcReT"), std::string::npos) << err.Text();
}

TEST(Decide, AutoUsesSocksFromEnvironmentElseHTTPProxies) {
  auto [s1, e1] = Decide("auto", false, false,
                         env({{"ALL_PROXY", "proxyhost:1081"}, {"NO_PROXY", "*.internal,10.0.0.0/8"}}));
  ASSERT_FALSE(e1);
  struct {
    const char* host;
    const char* want;
  } hosts[] = {{"a.internal", ""},
               {"internal", ""},
               {"10.1.2.3", ""},
               {"11.1.2.3", "socks5h://proxyhost:1081"},
               {"api.example.com", "socks5h://proxyhost:1081"}};
  for (const auto& h : hosts) EXPECT_EQ(s1.dialer->ProxyFor("https", h.host), h.want) << h.host;

  auto [s2, e2] = Decide("auto", false, false,
                         env({{"HTTPS_PROXY", "hp:8443"}, {"http_proxy", "http://h2:80"}, {"no_proxy", ".corp,192.168.0.0/16"}}));
  ASSERT_FALSE(e2);
  EXPECT_EQ(s2.dialer->ProxyFor("https", "api.example.com"), "http://hp:8443");
  EXPECT_EQ(s2.dialer->ProxyFor("http", "api.example.com"), "http://h2:80");
  EXPECT_EQ(s2.dialer->ProxyFor("https", "x.corp"), "");
  EXPECT_EQ(s2.dialer->ProxyFor("https", "192.168.3.4"), "");
  EXPECT_EQ(s2.dialer->ProxyFor("https", "127.0.0.1"), "");  // loopback never proxied
  EXPECT_EQ(s2.dialer->ProxyFor("https", "localhost"), "");

  auto [s3, e3] = Decide("auto", false, false, env({}));
  ASSERT_FALSE(e3);
  EXPECT_EQ(s3.dialer->ProxyFor("https", "api.example.com"), "");
}

TEST(FromEnvironment, OrderAndSkipping) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  } cases[] = {
      {{}, "direct"},
      {{{"SOCKS_SERVER", "s1:1"}, {"ALL_PROXY", "s2:2"}}, "socks5://s1:1"},
      {{{"SOCKS_SERVER", "http://bad:1"}, {"ALL_PROXY", "s2:2"}}, "socks5://s2:2"},  // unknown scheme skipped
      {{{"ALL_PROXY", "socks5://h:0"}, {"all_proxy", "s3"}}, "socks5://s3:1080"},    // bad port skipped
      {{{"all_proxy", "socks5://u:p@s4:9"}}, "socks5://xxxxx@s4:9"},
  };
  for (const auto& c : cases) EXPECT_EQ(FromEnvironment(env(c.vars))->String(), c.want);
}

TEST(FromURL, Errors) {
  struct Case {
    std::string url, err;
  } cases[] = {
      {"socks5://", "proxy: invalid URL"},
      {"socks5://h:70000", "proxy: invalid port in h:70000"},
      {"socks5://[::1]", ""},
      {"socks4://h:1", "proxy: unknown scheme: socks4"},
  };
  for (const auto& c : cases) {
    auto [u, perr] = ParseURL(c.url);
    ASSERT_FALSE(perr) << c.url;
    auto [d, err] = FromURL(u);
    EXPECT_EQ(err.Text(), c.err) << c.url;
  }
  auto [u, perr] = ParseURL("socks5://[::1]");
  EXPECT_EQ(FromURL(u).first->ProxyFor("https", "x"), "socks5h://[::1]:1080");
}

TEST(PerHost, BypassRules) {
  auto proxy = FromURL(ParseURL("socks5://p:1").first).first;
  PerHost ph(proxy, Direct());
  ph.AddFromString(" 10.0.0.0/8 , 192.168.1.1,*.zone.example.,exact.host., ,bad/cidr, fe80::/10");
  struct Case {
    const char* host;
    bool bypass;
  } cases[] = {
      {"10.200.1.1", true},   {"11.0.0.1", false},         {"192.168.1.1", true},  {"192.168.1.2", false},
      {"a.zone.example", true}, {"zone.example", true},    {"xzone.example", false}, {"exact.host", true},
      {"sub.exact.host", false}, {"fe80::1", true},         {"::1", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ph.Choose(c.host) == Direct(), c.bypass) << c.host;
  EXPECT_TRUE(ph.Dial("tcp", "nohostport").second);
  EXPECT_EQ(ph.Dial("tcp", "[fe80::1]:443").first, Direct());
  EXPECT_EQ(ph.Dial("tcp", "10.1.1.1:80").first, Direct());
  EXPECT_EQ(ph.Dial("tcp", "8.8.8.8:80").first, proxy);
}

TEST(URLs, RedactionRemovesTheUserInformation) {
  EXPECT_EQ(RedactURL("socks5://bob:pa55@h:1080"), "socks5://xxxxx@h:1080");
  EXPECT_EQ(RedactURL("http://h:3128"), "http://h:3128");
  EXPECT_EQ(RedactURL("http://bob@h"), "http://xxxxx@h");
  auto [u, err] = ParseURL("https://a%20b:c%3Ad@[::1]:8443/api?x=1");
  ASSERT_FALSE(err);
  EXPECT_EQ(u.user, "a b");
  EXPECT_EQ(u.password, "c:d");
  EXPECT_EQ(u.hostname, "::1");
  EXPECT_EQ(u.port, "8443");
  EXPECT_EQ(u.path, "/api?x=1");
}

// A password holding '/', '?', '#', '@' or percent-encoded bytes: the proxy is
// still the host after the last '@', and no text shown (the dialer, the
// "outbound HTTPS through" line, an error) holds the password or the user.
TEST(URLs, ProxyPasswordsNeverShow) {
  struct Case {
    std::string uri;
    std::string host;  // "": refused
  } cases[] = {
      {"http://u5er:pW1/pW2@proxy:3128", "proxy:3128"},
      {"http://u5er:pW1?pW2@proxy:3128", "proxy:3128"},
      {"http://u5er:pW1#pW2@proxy:3128", "proxy:3128"},
      {"https://u5er:pW1@pW2@proxy:3128/", "proxy:3128"},
      {"http://u5er:%2FpW1%3FpW2%23@proxy:3128", "proxy:3128"},
      {"socks5://u5er:pW1/pW2?#@proxy:1081", "proxy:1081"},
      {"socks5://u5er:pW1/pW2@proxy:0", ""},
      {"http://u5er:pW1/pW2@proxy:port", ""},
      {"http://u5er:%zzpW1/pW2@proxy:3128", ""},
      {"ftp://u5er:pW1/pW2@proxy", ""},
  };
  struct Lines : log::Output {
    std::string all;
    void WriteLine(std::string_view line) override { all += line; }
  } cap;
  log::SetOutput(&cap);
  log::SetLevel(log::DEBUG);
  for (const auto& c : cases) {
    auto [s, err] = Decide(c.uri, false, false, env({}));
    std::string shown = err ? err.Text() : s.dialer->String();
    if (c.host.empty()) {
      EXPECT_TRUE(err) << c.uri;
    } else {
      ASSERT_FALSE(err) << c.uri << ": " << err.Text();
      EXPECT_NE(s.dialer->ProxyFor("https", "api.example.com").find("@" + c.host), std::string::npos) << c.uri;
      ASSERT_FALSE(NetSetup(c.uri, false, false));
    }
    shown += " " + RedactURL(c.uri);
    for (const char* piece : {"u5er", "pW1", "pW2"}) EXPECT_EQ(shown.find(piece), std::string::npos) << c.uri << ": " << shown;
  }
  // the environment's proxies
  auto [s, err] = Decide("auto", false, false, env({{"HTTPS_PROXY", "http://u5er:pW1/pW2@hp:8443"}}));
  ASSERT_FALSE(err);
  const std::string envShown = s.dialer->String() + " " + FromEnvironment(env({{"ALL_PROXY", "u5er:pW1#pW2@sp:1080"}}))->String();
  EXPECT_EQ(envShown, "environment(http=, https=http://xxxxx@hp:8443, no_proxy=) socks5://xxxxx@sp:1080");
  log::SetOutput(nullptr);
  const std::string logged = cap.all;
  EXPECT_NE(logged.find("outbound HTTPS through http://xxxxx@proxy:3128"), std::string::npos) << logged;
  for (const char* piece : {"u5er", "pW1", "pW2"}) EXPECT_EQ(logged.find(piece), std::string::npos) << logged;
  ASSERT_FALSE(NetSetup("", false, false));
}

TEST(Roots, EmbeddedBundleParses) {
  EXPECT_GT(CountPEMCertificates(EmbeddedRoots()), 100);
  EXPECT_EQ(CountPEMCertificates("-----BEGIN CERTIFICATE-----\nnot base64\n-----END CERTIFICATE-----\n"), 0);
  EXPECT_EQ(CountPEMCertificates(""), 0);
}

TEST(NetSetup, InstallsOrLeavesUnchanged) {
  ASSERT_FALSE(NetSetup("http://p:3128", false, false));
  EXPECT_EQ(Current().dialer->String(), "http://p:3128");
  EXPECT_TRUE(NetSetup("ftp://x", true, true));  // refused: nothing changes
  EXPECT_EQ(Current().dialer->String(), "http://p:3128");
  EXPECT_FALSE(Current().skipCerts);
  ASSERT_FALSE(NetSetup("", true, true));
  EXPECT_TRUE(Current().overrideOsCerts);
  EXPECT_TRUE(Current().skipCerts);
  ASSERT_FALSE(NetSetup("", false, false));
}

TEST(Preflight, LongDestinationNameThroughSocks) {
  std::string longName(256, 'a');
  EXPECT_EQ(Preflight("socks5h://p:1", "https://" + longName + "/api").Text(),
            "proxy: destination hostname too long: " + longName);
  EXPECT_FALSE(Preflight("socks5h://p:1", "https://" + std::string(255, 'a') + "/api"));
  EXPECT_FALSE(Preflight("", "https://" + longName + "/api"));
}

TEST(CheckAPIURI, HttpOnlyForLoopback) {
  struct Case {
    const char* uri;
    bool ok;
  } cases[] = {
      {"https://api.example.com/api", true}, {"http://127.0.0.1:8080/api", true}, {"http://127.9.9.9/api", true},
      {"http://[::1]:80/api", true},         {"http://localhost:1/api", true},    {"http://10.0.0.1/api", false},
      {"http://api.example.com/api", false}, {"ftp://127.0.0.1/api", false},      {"not a url", false},
  };
  for (const auto& c : cases) EXPECT_EQ(CheckAPIURI(c.uri).ok(), c.ok) << c.uri;
}

// A loopback server that accepts connections, reads what they send and never
// answers, until it is destroyed.
class SilentServer {
 public:
  SilentServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(fd_, 4) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    thread_ = std::jthread([this](std::stop_token stop) { serve(stop); });
  }
  ~SilentServer() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  int Port() const { return port_; }

 private:
  // Polls in short rounds so that a stop request is seen within 50 ms.
  void serve(std::stop_token stop) {
    std::vector<pollfd> fds{{fd_, POLLIN, 0}};
    while (!stop.stop_requested()) {
      if (::poll(fds.data(), fds.size(), 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c >= 0) fds.push_back({c, POLLIN, 0});
      }
      char buf[4096];
      for (size_t i = 1; i < fds.size(); ++i)
        if (fds[i].revents & POLLIN) (void)::read(fds[i].fd, buf, sizeof buf);
    }
    for (size_t i = 1; i < fds.size(); ++i) ::close(fds[i].fd);
  }
  int fd_ = -1;
  int port_ = 0;
  std::jthread thread_;
};

// A server that accepts and never answers: over https the handshake outlasts
// its limit, over http (with and without a request body) the response header
// does; either ends the request with the limit's name, long before libcurl's
// own limits (30 s to connect, 60 s in all).
TEST(PhaseLimits, ASilentServerEndsTheRequestAtThePhaseLimit) {
  struct Case {
    const char* name;
    const char* scheme;
    bool post;
    std::string_view want;
  };
  const Case cases[] = {
      {"handshake", "https", false, kTLSHandshakeExpired},
      {"response header after GET", "http", false, kResponseHeaderExpired},
      {"response header after POST", "http", true, kResponseHeaderExpired},
  };
  SilentServer server;
  ASSERT_NE(server.Port(), 0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    CURL* h = curl_easy_init();
    ASSERT_NE(h, nullptr);
    const std::string url = std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + "/v2/x";
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    PhaseLimits limits;
    limits.tlsHandshake = 300 * base::Millisecond;
    limits.responseHeader = 300 * base::Millisecond;
    EXPECT_EQ(ApplyTo(h, url, limits), "");
    const std::string body(2000, 'x');
    if (c.post) {
      curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
      curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, curl_off_t(body.size()));
    }
    char errbuf[CURL_ERROR_SIZE] = {0};
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    EXPECT_EQ(rc, CURLE_ABORTED_BY_CALLBACK) << curl_easy_strerror(rc);
    EXPECT_EQ(limits.expired, c.want);
    EXPECT_EQ(ErrorText(h, rc, "", errbuf, &limits), c.want);
    curl_easy_cleanup(h);
  }
}

}  // namespace
}  // namespace qm::netsetup
