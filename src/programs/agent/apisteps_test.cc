// The API steps of the run sequence against the HTTPS stand-in.
#include "agent/apisteps.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "apiclient/testing/standin.h"
#include "checkin/checkin.h"
#include "features/features.h"
#include "netsetup/netsetup.h"

namespace qm::agent {
namespace {

using nlohmann::json;

class ApiStepsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(standin_.Ok());
    setenv("SSL_CERT_FILE", standin_.CA().c_str(), 1);
    ASSERT_FALSE(netsetup::NetSetup("", false, false));
    // Check-in states and features live in process-wide registries. Without these resets a "Pcap"
    // state or a feature record left by one test would show up in the next, and a lookup such as
    // Records()[0] could hit the wrong entry.
    checkin::internal::Reset();
    features::internal::Reset();
    s_.hostId = 7;
    s_.version = "1.9.124";
    s_.api = std::make_shared<apiclient::Client>("tok-xyz", standin_.URL());
    s_.apiToken = "tok-xyz";
    // Comes last because it is handed the client built above.
    checkin::Setup(s_.agentName, s_.version, "", s_.api);
  }
  void TearDown() override { unsetenv("SSL_CERT_FILE"); }
  // Waits for n requests in total, whatever their path, and filters afterwards. A test that
  // expects other traffic first must count it in n, or the wanted body may not be among those
  // returned.
  std::vector<json> bodies(const std::string& path, size_t n) {
    std::vector<json> out;
    for (const auto& r : standin_.WaitRequests(n))
      if (r["path"] == path) out.push_back(json::parse(r["body"].get<std::string>()));
    return out;
  }
  // Declared before s_, so it is destroyed after s_ has dropped its reference to the client.
  apiclient::testing::Standin standin_;
  RunSettings s_;
};

// Follows one firing of the no-traffic action through its effects: the event, the state that
// refers to it, and the check-in that reports that state. The order matters, as the check-in can
// only carry the event's UUID once the event has been sent.
TEST_F(ApiStepsTest, NoTrafficSendsTheEventMarksPcapAndChecksIn) {
  auto qm = features::Register("Query Metrics", "On-host query metrics");
  auto pcap = checkin::StartWithTimeout("Pcap", base::Duration(0));
  // Links the feature to the state, so the Error set on "Pcap" by the callback surfaces in the
  // feature's record as "TemporaryFailure" at the end of this part.
  qm->MirrorCheckin(pcap);
  NoTrafficCallback(s_, pcap)();
  auto reqs = standin_.WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/events");
  json ev = json::parse(reqs[0]["body"].get<std::string>());
  EXPECT_EQ(ev["type"], "No TCP Captured");
  EXPECT_EQ(ev["level"], "info");
  EXPECT_EQ(ev["host"], 7);
  EXPECT_EQ(ev["message"], "qm-docdb-query has not sniffed traffic for the past 61 minutes; restarting");
  // The check-in that follows carries the Pcap error with the event's UUID.
  EXPECT_EQ(reqs[1]["path"], "/api/v2/hosts/7/agents/qm-docdb-query/checkin");
  json ci = json::parse(reqs[1]["body"].get<std::string>());
  // Without this flag, a check-in that lacks a "Pcap" task would pass, since the loop would
  // compare nothing.
  bool found = false;
  for (const auto& t : ci["tasks"])
    if (t["name"] == "Pcap") {
      found = true;
      EXPECT_EQ(t["status"], "Error");
      EXPECT_EQ(t["event"], ev["uuid"]);
    }
  EXPECT_TRUE(found);
  EXPECT_EQ(features::Records()[0].State, "TemporaryFailure");

  // A failed event creation leaves the reference empty; dry-run does nothing.
  standin_.Clear();
  // With every answer a 404 the event cannot be created, so there is no UUID for the state to
  // refer to.
  standin_.SetMode("404");
  auto pcap2 = checkin::StartWithTimeout("Pcap", base::Duration(0));
  NoTrafficCallback(s_, pcap2)();
  for (const auto& t : checkin::Snapshot().Tasks) {
    if (t.Name == "Pcap") {
      EXPECT_EQ(t.Event, "");
    }
  }
  standin_.SetMode("200");
  standin_.Clear();
  RunSettings dry = s_;
  dry.dryRun = true;
  NoTrafficCallback(dry, pcap2)();
  // Absence cannot be waited for, so the test allows 200 ms for a stray request to arrive before
  // it looks.
  base::Sleep(200 * base::Millisecond);
  EXPECT_TRUE(standin_.Requests().empty());
}

TEST_F(ApiStepsTest, IPv6FailedEvent) {
  // The task is kept in a variable because the jthread's owner joins it on destruction; here that
  // happens at the end of the test, after the request has been seen.
  std::jthread sending = SendIPv6FailedEvent(s_, base::Error("filter rejected ip6"));
  auto ev = bodies("/api/v2/events", 1);
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]["type"], "IPv6 capture failed");
  EXPECT_EQ(ev[0]["level"], "warn");
  EXPECT_EQ(ev[0]["message"], "could not sniff IPv6 traffic on qm-docdb-query: filter rejected ip6");
}

// Checks both sides of the masking: sensitive options are reported with "secret" in place of their
// value, and the others keep theirs.
TEST_F(ApiStepsTest, ConfigurationReportNeverCarriesTheToken) {
  config::CurrentOptions cur;
  cur["api-token"] = config::CurrentOption{"tok-xyz", "cmdline", true};  // even if a value were handed out
  cur["proxy-uri"] = config::CurrentOption{"", "environ", true};
  cur["max-conn"] = config::CurrentOption{"10", "", false};
  s_.fetchConfig = true;
  ReportConfiguration(s_, cur);
  auto b = bodies("/api/v2/hosts/7/agents/qm-docdb-query/config/current?version=1", 1);
  ASSERT_EQ(b.size(), 1u);
  EXPECT_EQ(b[0]["Elems"]["api-token"], json::parse(R"({"value":"secret","source":"cmdline","sensitive":true})"));
  EXPECT_EQ(b[0]["Elems"]["proxy-uri"]["value"], "secret");
  // Compares the whole object, so a source or sensitive key on this plain option would fail the
  // test.
  EXPECT_EQ(b[0]["Elems"]["max-conn"], json::parse(R"({"value":"10"})"));
  // Looks through the body of each recorded request, not just the configuration report's.
  for (const auto& r : standin_.Requests()) EXPECT_EQ(r["body"].get<std::string>().find("tok-xyz"), std::string::npos);

  // A failing report is only a warning; without fetch-config nothing is sent.
  standin_.Clear();
  // The same options are passed again, so fetchConfig alone decides that nothing is sent.
  s_.fetchConfig = false;
  ReportConfiguration(s_, cur);
  base::Sleep(200 * base::Millisecond);
  EXPECT_TRUE(standin_.Requests().empty());
}

// The check-in is expected before the "Agent Startup" event, and the indexes below rely on that
// order.
TEST_F(ApiStepsTest, StartupCheckinAndEventUnlessDryRun) {
  CheckinStartup(s_);
  auto reqs = standin_.WaitRequests(2);
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["path"], "/api/v2/hosts/7/agents/qm-docdb-query/checkin");
  EXPECT_EQ(json::parse(reqs[1]["body"].get<std::string>())["type"], "Agent Startup");
  standin_.Clear();
  RunSettings dry = s_;
  dry.dryRun = true;
  CheckinStartup(dry);
  base::Sleep(200 * base::Millisecond);
  EXPECT_TRUE(standin_.Requests().empty());
}

}  // namespace
}  // namespace qm::agent
