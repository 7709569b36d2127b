// Requests to the HTTPS stand-in through real proxies on loopback: microsocks
// (SOCKS5, with and without user/password) and tinyproxy (HTTP CONNECT), and
// a CONNECT recorder that shows what a proxy is told.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "apiclient/client.h"
#include "apiclient/testing/standin.h"
#include "netsetup/netsetup.h"

namespace qm::apiclient {
namespace {

using testing::ReadFile;
using testing::Spawn;
using testing::Standin;
using testing::StopProcess;

int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t n = sizeof a;
  getsockname(fd, reinterpret_cast<sockaddr*>(&a), &n);
  close(fd);
  return ntohs(a.sin_port);
}

bool waitListening(int port) {
  for (int i = 0; i < 100; ++i) {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(uint16_t(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(fd);
    if (ok) return true;
    base::Sleep(50 * base::Millisecond);
  }
  return false;
}

bool have(const char* prog) {
  std::string cmd = std::string("command -v ") + prog + " >/dev/null 2>&1";
  return system(cmd.c_str()) == 0;
}

// A proxy process stopped at the end of the test.
struct Proc {
  pid_t pid = -1;
  int port = 0;
  ~Proc() { StopProcess(pid); }
};

class ProxyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new Standin("200"); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(standin_->Ok());
    standin_->Clear();
    setenv("SSL_CERT_FILE", standin_->CA().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    for (const char* v : {"ALL_PROXY", "HTTPS_PROXY", "NO_PROXY"}) unsetenv(v);
    (void)netsetup::NetSetup("", false, false);
  }
  void startMicrosocks(Proc& p, const std::string& user = "", const std::string& pass = "") {
    if (!have("microsocks")) GTEST_SKIP() << "microsocks is not installed (scripts/test-deps.txt)";
    p.port = freePort();
    std::vector<std::string> argv = {"microsocks", "-i", "127.0.0.1", "-p", std::to_string(p.port)};
    if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", pass});
    p.pid = Spawn(argv);
    ASSERT_TRUE(waitListening(p.port));
  }
  // Sends one event; returns the error.
  base::Error send() { return Client("tok-secret", standin_->URL()).Events.Create(Event{}).second; }
  static Standin* standin_;
};
Standin* ProxyTest::standin_ = nullptr;

TEST_F(ProxyTest, Socks5WithAndWithoutCredentials) {
  Proc open, authed;
  startMicrosocks(open);
  startMicrosocks(authed, "bob", "pa55");
  struct Case {
    std::string uri;
    std::string err;  // expected error substring, empty for success
  } cases[] = {
      {"socks5://127.0.0.1:" + std::to_string(open.port), ""},
      {"socks://127.0.0.1:" + std::to_string(open.port), ""},
      {"socks5://bob:pa55@127.0.0.1:" + std::to_string(authed.port), ""},
      {"socks5://127.0.0.1:" + std::to_string(authed.port),
       "proxy: SOCKS5 proxy at 127.0.0.1:" + std::to_string(authed.port) + " requires authentication"},
      {"socks5://bob:wrong@127.0.0.1:" + std::to_string(authed.port),
       "proxy: SOCKS5 proxy at 127.0.0.1:" + std::to_string(authed.port) + " rejected username/password"},
  };
  for (const auto& c : cases) {
    standin_->Clear();
    ASSERT_FALSE(netsetup::NetSetup(c.uri, false, false)) << c.uri;
    base::Error err = send();
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.uri << ": " << err.Text();
      EXPECT_EQ(standin_->WaitRequests(1).size(), 1u) << c.uri;
    } else {
      ASSERT_TRUE(err) << c.uri;
      EXPECT_NE(err.Text().find(c.err), std::string::npos) << err.Text();
      EXPECT_EQ(err.Text().find("wrong"), std::string::npos) << "password shown: " << err.Text();
      EXPECT_EQ(standin_->Requests().size(), 0u);
    }
  }
  // The request really went through the proxy: without it, it fails.
  ASSERT_FALSE(netsetup::NetSetup("socks5://127.0.0.1:" + std::to_string(open.port), false, false));
  StopProcess(open.pid);
  EXPECT_TRUE(send());
}

TEST_F(ProxyTest, AutoTakesTheSocksProxyOfTheEnvironment) {
  Proc p;
  startMicrosocks(p, "env", "pw");
  setenv("ALL_PROXY", ("env:pw@127.0.0.1:" + std::to_string(p.port)).c_str(), 1);
  ASSERT_FALSE(netsetup::NetSetup("auto", false, false));
  EXPECT_FALSE(send());
  EXPECT_EQ(standin_->WaitRequests(1).size(), 1u);
  // The bypass list sends loopback direct even with a broken proxy.
  StopProcess(p.pid);
  EXPECT_TRUE(send());
  setenv("NO_PROXY", "127.0.0.0/8", 1);
  ASSERT_FALSE(netsetup::NetSetup("auto", false, false));
  EXPECT_FALSE(send());
}

TEST_F(ProxyTest, HttpConnectThroughTinyproxy) {
  if (!have("tinyproxy")) GTEST_SKIP() << "tinyproxy is not installed (scripts/test-deps.txt)";
  Proc p;
  p.port = freePort();
  std::string dir = standin_->Dir();
  std::ofstream(dir + "/tinyproxy.conf") << "Port " << p.port << "\nListen 127.0.0.1\nTimeout 30\nAllow 127.0.0.1\n"
                                         << "LogLevel Info\nLogFile \"" << dir << "/tinyproxy.log\"\nMaxClients 8\n";
  p.pid = Spawn({"tinyproxy", "-d", "-c", dir + "/tinyproxy.conf"});
  ASSERT_TRUE(waitListening(p.port));
  ASSERT_FALSE(netsetup::NetSetup("http://127.0.0.1:" + std::to_string(p.port), false, false));
  base::Error err = send();
  EXPECT_FALSE(err) << err.Text();
  EXPECT_EQ(standin_->WaitRequests(1).size(), 1u);
  std::string log = ReadFile(dir + "/tinyproxy.log");
  EXPECT_NE(log.find("CONNECT 127.0.0.1:" + std::to_string(standin_->Port())), std::string::npos) << log;

  // auto: the environment's HTTPS_PROXY (loopback destinations are never
  // proxied by that selection, so ask for the stand-in by another name).
  setenv("HTTPS_PROXY", ("127.0.0.1:" + std::to_string(p.port)).c_str(), 1);
  ASSERT_FALSE(netsetup::NetSetup("auto", false, false));
  auto d = netsetup::Current().dialer;
  EXPECT_EQ(d->ProxyFor("https", "api.example.com"), "http://127.0.0.1:" + std::to_string(p.port));
}

TEST_F(ProxyTest, TheProxyNeverSeesTheToken) {
  Proc p;
  {
    char tmpl[] = "/tmp/qm-connect-XXXXXX";
    std::string dir = mkdtemp(tmpl);
    p.pid = Spawn({"python3", testing::SourceDir() + "/tests/peers/connect_recorder.py", "--dir", dir});
    for (int i = 0; i < 100 && p.port == 0; ++i) {
      p.port = std::atoi(ReadFile(dir + "/port").c_str());
      if (p.port == 0) base::Sleep(50 * base::Millisecond);
    }
    ASSERT_GT(p.port, 0);
    ASSERT_FALSE(netsetup::NetSetup("http://u:pw@127.0.0.1:" + std::to_string(p.port), false, false));
    base::Error err = send();
    EXPECT_FALSE(err) << err.Text();
    auto reqs = standin_->WaitRequests(1);
    ASSERT_EQ(reqs.size(), 1u);
    EXPECT_EQ(reqs[0]["headers"]["Authorization"], "Bearer tok-secret");
    std::string heads = ReadFile(dir + "/heads.jsonl");
    auto head = nlohmann::json::parse(heads.substr(0, heads.find('\n')))["head"].get<std::string>();
    EXPECT_EQ(head.rfind("CONNECT 127.0.0.1:" + std::to_string(standin_->Port()), 0), 0u) << head;
    EXPECT_EQ(head.find("tok-secret"), std::string::npos) << head;
    EXPECT_EQ(head.find("Bearer"), std::string::npos) << head;
    EXPECT_NE(head.find("Proxy-Authorization: Basic"), std::string::npos) << head;  // the proxy's own credentials
    StopProcess(p.pid);
    (void)!system(("rm -rf '" + dir + "'").c_str());
  }
}

}  // namespace
}  // namespace qm::apiclient
