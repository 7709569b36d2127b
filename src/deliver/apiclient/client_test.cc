// The API client against the HTTPS stand-in (tests/peers/api_standin.py):
// every endpoint's request, gzip, errors, dry-run, TLS roots, proxies, and the
// event sender against an API that never answers.
#include "apiclient/client.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <nlohmann/json.hpp>

#include "apiclient/eventsender.h"
#include "apiclient/testing/standin.h"
#include "log/capture_test.h"
#include "log/log.h"
#include "netsetup/netsetup.h"

namespace qm::apiclient {
namespace {

using nlohmann::json;
using testing::Standin;

class ClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { standin_ = new Standin("200", {"--config-json", R"({"max-conn":"10","a":"b"})"}); }
  static void TearDownTestSuite() {
    delete standin_;
    standin_ = nullptr;
  }
  void SetUp() override {
    ASSERT_TRUE(standin_->Ok()) << "the API stand-in did not start";
    standin_->SetMode("200");
    standin_->Clear();
    setenv("SSL_CERT_FILE", standin_->CA().c_str(), 1);
    ASSERT_FALSE(netsetup::NetSetup("", false, false));
  }
  void TearDown() override {
    unsetenv("SSL_CERT_FILE");
    (void)netsetup::NetSetup("", false, false);
  }
  std::shared_ptr<Client> client() { return std::make_shared<Client>("tok-123", standin_->URL()); }
  static Standin* standin_;
};
Standin* ClientTest::standin_ = nullptr;

TEST_F(ClientTest, EveryEndpointMethodPathHeadersBody) {
  auto c = client();
  Event ev;
  ev.Start = 10;
  ev.UUID = "abc";
  ev.Host = 7;
  ev.Type = "Agent Startup";
  Query q{18446744073709551615ull, 5, "mongo", "find x", {}};
  ConfigData cd;
  cd.Elems["api-token"] = ConfigElem{"", "cmdline", true};
  cd.Elems["proxy-uri"] = ConfigElem{"", "cmdline", true};
  cd.Elems["secret-x"] = ConfigElem{"hush", "cfgfile", false};
  cd.Elems["secret-y"] = ConfigElem{"", "", false};
  cd.Elems["max-conn"] = ConfigElem{"10", "", false};

  struct Case {
    std::function<base::Error()> call;
    const char* method;
    const char* path;
    json body;
  } cases[] = {
      {[&] { return c->Agents.CheckIn(7, "qm-docdb-query", 42, "1.2", 100, "sha1", 200, {{"T", "OK", "", 200}}).second; },
       "POST", "/api/v2/hosts/7/agents/qm-docdb-query/checkin",
       json::parse(R"({"pid":42,"version":"1.2","started":100,"sha":"sha1","ts":200,"tasks":[{"name":"T","status":"OK","event":"","ts":200}]})")},
      {[&] { return c->Agents.PublishFeatures(7, "ag", {{"F", "D", "Ok", "info", "", {}, 3}}).second; }, "POST",
       "/api/v2/hosts/7/agents/ag/features",
       json::parse(R"([{"name":"F","description":"D","state":"Ok","severity":"info","extra":"","ts":3}])")},
      {[&] { return std::get<2>(c->Agents.GetConfig(7, "ag")); }, "GET", "/api/v2/hosts/7/agents/ag/config",
       json::object()},
      {[&] { return c->Agents.ReportConfig(7, "ag", cd).second; }, "PUT",
       "/api/v2/hosts/7/agents/ag/config/current?version=1",
       json::parse(R"({"Elems":{"api-token":{"value":"secret","source":"cmdline","sensitive":true},)"
                   R"("max-conn":{"value":"10"},"proxy-uri":{"value":"secret","source":"cmdline","sensitive":true},)"
                   R"("secret-x":{"value":"secret","source":"cfgfile"},"secret-y":{"value":""}}})")},
      {[&] { return c->Agents.SendProfile(7, "ag", "cpu", std::string("\x01\x02pro", 5)).second; }, "POST",
       "/api/v2/hosts/7/agents/ag/profiles/cpu", json("AQJwcm8=")},
      {[&] { return c->Events.Create(ev).second; }, "POST", "/api/v2/events",
       json::parse(R"({"start":10,"uuid":"abc","host":7,"type":"Agent Startup","group":"system","metric":"",)"
                   R"("duration":0,"level":"","score":0,"digest":"0","message":"","meta":""})")},
      {[&] { return c->Queries.BulkCreate({q}).second; }, "PUT", "/api/v2/queries",
       json::parse(R"([{"id":"18446744073709551615","created":5,"type":"mongo","digest":"find x","tags":{}}])")},
  };
  for (const auto& cs : cases) {
    standin_->Clear();
    base::Error err = cs.call();
    EXPECT_FALSE(err) << cs.path << ": " << err.Text();
    auto reqs = standin_->WaitRequests(1);
    ASSERT_EQ(reqs.size(), 1u) << cs.path;
    const json& r = reqs[0];
    EXPECT_EQ(r["method"], cs.method) << cs.path;
    EXPECT_EQ(r["path"], cs.path);
    const json& h = r["headers"];
    EXPECT_EQ(h["Authorization"], "Bearer tok-123") << cs.path;
    EXPECT_EQ(h["User-Agent"], "quillmarrow-api-client/v0.2.4");
    EXPECT_EQ(h["Accept"], "application/json");
    EXPECT_EQ(h["Cache-Control"], "no-cache, no-store");
    EXPECT_EQ(h["Pragma"], "no-cache");
    EXPECT_EQ(h["Content-Type"], "application/json");
    EXPECT_EQ(h["Content-Encoding"], "gzip") << cs.path;
    EXPECT_TRUE(r["gzip"].get<bool>());
    EXPECT_EQ(json::parse(r["body"].get<std::string>()), cs.body) << cs.path;
    // The token never appears in a body.
    EXPECT_EQ(r["body"].get<std::string>().find("tok-123"), std::string::npos) << cs.path;
  }
}

TEST_F(ClientTest, GetConfigDecodesTheAnswer) {
  auto [m, resp, err] = client()->Agents.GetConfig(1, "ag");
  ASSERT_FALSE(err) << err.Text();
  EXPECT_EQ(resp.StatusCode, 200);
  EXPECT_EQ(m, (std::map<std::string, std::string>{{"a", "b"}, {"max-conn", "10"}}));
}

TEST_F(ClientTest, GzipRoundTripAndByteCounters) {
  auto c = client();
  Query q{1, 2, "mongo", std::string(5000, 'a'), {}};
  ASSERT_FALSE(c->Queries.BulkCreate({q}).second);
  ASSERT_FALSE(c->Agents.CheckIn(7, "x", 1, "v", 1, "", 1, {}).second);
  ASSERT_FALSE(c->Events.Create(Event{}).second);
  auto reqs = standin_->WaitRequests(3);
  ASSERT_EQ(reqs.size(), 3u);
  // The stand-in's gunzip gives back exactly what was encoded.
  EXPECT_EQ(reqs[0]["body"].get<std::string>(), ToJSON(std::vector<Query>{q}));
  uint64_t raw0 = reqs[0]["raw_len"], raw1 = reqs[1]["raw_len"], raw2 = reqs[2]["raw_len"];
  EXPECT_LT(raw0, 200u);  // 5000 repeated bytes compress
  ClientStats s = c->GetStats();
  EXPECT_EQ(s.requestCount, 3u);
  EXPECT_EQ(s.bytesSent["queries"], raw0);
  EXPECT_EQ(s.bytesSent["hosts"], raw1);
  EXPECT_EQ(s.bytesSent["events"], raw2);
  EXPECT_EQ(s.bytesSentTotal, raw0 + raw1 + raw2);
}

TEST_F(ClientTest, WithoutGzipTheBodyIsPlainJSONWithNewline) {
  auto c = client();
  c->SetGzip(false);
  ASSERT_FALSE(c->Events.Create(Event{}).second);
  auto reqs = standin_->WaitRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_FALSE(reqs[0]["gzip"].get<bool>());
  EXPECT_FALSE(reqs[0]["headers"].contains("Content-Encoding"));
  EXPECT_EQ(reqs[0]["body"].get<std::string>(), ToJSON(Event{}) + "\n");
}

TEST_F(ClientTest, ErrorsOf404And302) {
  auto c = client();
  standin_->SetMode("404");
  auto [r1, e1] = c->Events.Create(Event{});
  auto reqs = standin_->WaitRequests(1);
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(e1.Text(), "HTTP Status Code: 404 Not Found [sending " + std::to_string(reqs[0]["raw_len"].get<int>()) +
                           " bytes]");
  EXPECT_EQ(r1.StatusCode, 404);

  standin_->Clear();
  standin_->SetMode("302");
  auto [r2, e2] = c->Events.Create(Event{});
  EXPECT_EQ(e2.Text(), "api-client does not follow HTTP redirects");
  base::Sleep(300 * base::Millisecond);
  EXPECT_EQ(standin_->Requests().size(), 1u);  // nothing else was asked of anyone
}

// An answer over the body cap (the stand-in sends 9 MiB) is an error naming
// the cap, and the client goes on working.
TEST_F(ClientTest, BodyOverTheCapIsRefused) {
  auto c = client();
  standin_->SetMode("big");
  auto [settings, r, err] = c->Agents.GetConfig(1, "a");
  ASSERT_TRUE(err);
  EXPECT_NE(err.Text().find("response body larger than 8388608 bytes"), std::string::npos) << err.Text();
  EXPECT_TRUE(settings.empty());
  standin_->SetMode("200");
  EXPECT_FALSE(c->Events.Create(Event{}).second);
}

TEST_F(ClientTest, DryRunSendsOnlyGetAndHead) {
  auto c = client();
  c->SetReadOnly(true);
  auto [r, err] = c->Events.Create(Event{});
  EXPECT_FALSE(err);
  EXPECT_EQ(r.StatusCode, 200);
  EXPECT_EQ(r.Status, "200 OK");
  EXPECT_FALSE(c->Queries.BulkCreate({Query{}}).second);
  EXPECT_FALSE(c->Agents.ReportConfig(1, "a", ConfigData{}).second);
  EXPECT_FALSE(std::get<2>(c->Agents.GetConfig(1, "a")));
  EXPECT_FALSE(c->Do("HEAD", "/ping", {}, Client::Body{}).second);
  auto reqs = standin_->WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[1]["method"], "HEAD");
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedWithItsFirst50Bytes) {
  auto c = client();
  std::vector<std::string> lines;
  c->Log = [&](const std::string& l) { lines.push_back(l); };
  standin_->SetMode("payload");
  ASSERT_FALSE(c->Events.Create(Event{}).second);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "POST /events unexpected payload[33] \"unexpected body from the stand-in\"");
}

TEST_F(ClientTest, TLSRoots) {
  auto c = client();
  // System roots honour SSL_CERT_FILE (set to the test CA by SetUp).
  EXPECT_FALSE(c->Events.Create(Event{}).second);
  // The embedded public bundle is the only root set: the test CA is refused.
  ASSERT_FALSE(netsetup::NetSetup("", true, false));
  auto e = c->Events.Create(Event{}).second;
  EXPECT_TRUE(e);
  EXPECT_NE(e.Text().find("certificate"), std::string::npos) << e.Text();
  // skip-certs accepts any certificate and host name.
  unsetenv("SSL_CERT_FILE");
  ASSERT_FALSE(netsetup::NetSetup("", false, true));
  EXPECT_FALSE(c->Events.Create(Event{}).second);
  auto byName = std::make_shared<Client>("t", standin_->URL("localhost"));
  EXPECT_FALSE(byName->Events.Create(Event{}).second);
  // Without the test CA and with verification on, the stand-in is not trusted.
  ASSERT_FALSE(netsetup::NetSetup("", false, false));
  EXPECT_TRUE(c->Events.Create(Event{}).second);
}

// An API that accepts connections and never answers: the loop that raises
// events goes on; events beyond the queue are dropped, never waited for.
TEST_F(ClientTest, NeverAnsweringAPIDoesNotStallTheLoop) {
  standin_->SetMode("never");
  auto sender = EventSender::Start(client(), 4);
  int sent = 0;
  for (int i = 0; i < 200; ++i) {  // a loop like SampleMetrics raising an event per pass
    Event ev;
    ev.Type = "High Distinct Query Rate";
    if (sender->Enqueue(ev)) ++sent;
  }
  EXPECT_LE(sent, 5);  // the queue (4) plus at most the one in flight
  EXPECT_GE(sender->Dropped(), 195u);
  standin_->WaitRequests(1);
  sender->Close();
  standin_->SetMode("200");
}

TEST_F(ClientTest, EventSenderSendsInOrderOneAtATime) {
  std::vector<std::string> done;
  std::mutex mu;
  auto sender = EventSender::Start(client(), 16, [&](const Event& e, const Response& r, const base::Error& err) {
    std::lock_guard<std::mutex> g(mu);
    done.push_back(e.Type + (err ? " error" : " ok"));
  });
  for (int i = 0; i < 5; ++i) {
    Event ev;
    ev.Type = "e" + std::to_string(i);
    ASSERT_TRUE(sender->Enqueue(ev));
  }
  auto reqs = standin_->WaitRequests(5);
  ASSERT_EQ(reqs.size(), 5u);
  for (int i = 0; i < 5; ++i) EXPECT_EQ(json::parse(reqs[size_t(i)]["body"].get<std::string>())["type"], "e" + std::to_string(i));
  sender->Close();
  EXPECT_TRUE(sender->Done().WaitFor(5 * base::Second));
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(done.size(), 5u);
}

TEST(ClientUnit, PathSegments) {
  EXPECT_EQ(PathSegment("/hosts/7/agents/x/checkin"), "hosts");
  EXPECT_EQ(PathSegment("/events"), "events");
  EXPECT_EQ(PathSegment("/"), "_");
  EXPECT_EQ(PathSegment("events"), "_");
  EXPECT_EQ(PathSegment("//x"), "_");
}

TEST(ClientUnit, TransportErrorIsReturnedAndTheFailedDialLogged) {
  ASSERT_FALSE(netsetup::NetSetup("", false, false));
  Client c("t", "https://127.0.0.1:1/api");  // nothing listens on port 1
  log::testing::ScopedCapture logs;
  const int level = log::GetLevel();
  log::SetLevel(log::DEBUG);
  auto [r, err] = c.Events.Create(Event{});
  log::SetLevel(level);
  EXPECT_TRUE(err);
  EXPECT_EQ(r.StatusCode, 0);
  EXPECT_EQ(c.GetStats().requestCount, 1u);
  EXPECT_TRUE(logs.has("Dial(true, tcp, 127.0.0.1:1, 30s, 1m0s) failed: ")) << logs.all();
}

TEST(ClientUnit, ProcessWideStatisticsSumEveryClient) {
  ClientStats before = GetStats();
  auto a = NewClient("t", "https://127.0.0.1:1/api");
  auto b = NewClient("t", "https://127.0.0.1:1/api");
  a->SetReadOnly(false);
  (void)a->Events.Create(Event{});
  (void)b->Queries.BulkCreate({Query{}});
  ClientStats after = GetStats();
  EXPECT_EQ(after.requestCount, before.requestCount + 2);
  EXPECT_GT(after.bytesSent["events"], before.bytesSent["events"]);
  EXPECT_GT(after.bytesSent["queries"], before.bytesSent["queries"]);
}

}  // namespace
}  // namespace qm::apiclient
