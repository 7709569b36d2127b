/*
 * Holds the steps that connect an agent to the API: creating the client, reporting configuration,
 * check-ins, feature states and events about capture trouble. The settings decide which steps act,
 * with dryRun and a null api checked step by step. InitFeatures stores the Query Metrics feature
 * that StartPcapCheckin later links to the capture state, so it has to run first for that link to
 * exist. The background loops copy what they need from the settings and do not refer to them
 * afterwards.
 */
#include "agent/apisteps.h"

#include <utility>

#include "apiclient/ts.h"
#include "base/format.h"
#include "base/task.h"
#include "checkin/checkin.h"
#include "log/log.h"
#include "netsetup/netsetup.h"
#include "robustly/fatal.h"
#include "robustly/robustly.h"

namespace qm::agent {

namespace {

// Allocated once and never deleted, so threads still running at process exit can use it.
features::FeaturePtr& queryMetrics() {
  static auto* f = new features::FeaturePtr;
  return *f;
}

// The UUID is chosen here, before sending, so a caller can refer to the event afterwards.
apiclient::Event newEvent(const RunSettings& s, const char* type, const char* level, std::string message) {
  apiclient::Event ev;
  ev.Start = apiclient::Ts::Now();
  ev.UUID = apiclient::NewUUID();
  ev.Host = s.hostId;
  ev.Type = type;
  ev.Level = level;
  ev.Message = std::move(message);
  return ev;
}

}  // namespace

std::shared_ptr<apiclient::Client> SetupApiClient(const std::string& apiUri, const std::string& apiToken,
                                                  const std::string& proxyUri, bool overrideOsCerts, bool skipCerts,
                                                  bool dryRun) {
  if (base::Error e = netsetup::CheckAPIURI(apiUri)) log::Fatalln(e);
  if (base::Error e = netsetup::NetSetup(proxyUri, overrideOsCerts, skipCerts)) robustly::Fatalln(4, "bad proxy:", e);
  auto api = apiclient::NewClient(apiToken, apiUri);
  api->SetReadOnly(dryRun);
  // The line is passed as an argument, not as the format, so a percent sign in it is printed as it
  // stands.
  api->Log = [](const std::string& line) { log::Warnf("%s", line); };
  return api;
}

apiclient::ConfigData ConfigReport(const config::CurrentOptions& current) {
  apiclient::ConfigData d;
  for (const auto& [name, opt] : current) {
    apiclient::ConfigElem e;
    // The real value of a sensitive option never enters the report; only its source and the flag
    // do.
    e.Value = opt.Sensitive ? std::string("secret") : opt.Value;
    e.Source = opt.Source;
    e.Sensitive = opt.Sensitive;
    d.Elems[name] = std::move(e);
  }
  return d;
}

// A failed report is only logged, and start-up goes on.
void ReportConfiguration(const RunSettings& s, const config::CurrentOptions& current) {
  if (!s.fetchConfig || !s.api) return;
  auto [resp, err] = s.api->Agents.ReportConfig(s.hostId, s.agentName, ConfigReport(current));
  if (err) log::Warnf("can't report config to API: %s", err);
}

void CheckinStartup(const RunSettings& s) {
  checkin::Setup(s.agentName, s.version, s.buildVersion, s.api);
  // Setup has already run at this point, so a dry run skips the sending but not the preparation.
  if (s.dryRun) return;
  checkin::Send(s.hostId);
  checkin::SendStartupEvent(s.api.get(), s.hostId, s.agentName, s.version);
}

std::jthread StartCheckinSender(const RunSettings& s, const std::shared_ptr<polytick::Ticker>& oneSec) {
  if (s.dryRun) return {};
  const std::string token = s.apiToken;
  const uint64_t host = s.hostId;
  // Subscribed before the task starts, so that a ticker stopped early still
  // finds the subscriber; a restarted task subscribes again.
  auto first = std::make_shared<std::shared_ptr<polytick::Subscriber>>(oneSec->Subscribe("SendLoop"));
  // The first run takes the subscription out of first and leaves null there, which tells a
  // restarted run to subscribe anew. The extra pointer level is needed because the lambda's own
  // captures are const.
  return robustly::StartRobust([oneSec, token, host, first] {
    auto sub = *first ? std::exchange(*first, nullptr) : oneSec->Subscribe("SendLoop");
    // Unsubscribes when SendLoop returns or throws, so a restart leaves no old subscriber on the
    // ticker.
    struct Unsub {
      std::shared_ptr<polytick::Subscriber> s;
      ~Unsub() { s->Unsubscribe(); }
    } guard{sub};
    checkin::SendLoop(token, host, sub->C());
  });
}

std::jthread InitFeatures(const RunSettings& s, const std::shared_ptr<polytick::Ticker>& oneSec) {
  auto qm = features::Register("Query Metrics", "On-host query metrics");
  qm->SetState(features::Initializing);
  queryMetrics() = qm;
  auto qs = features::Register("Query Samples", "Query samples");
  qs->SetState(s.disableSampling ? features::Disabled : features::Ok);
  const std::string agent = s.agentName;
  const uint64_t host = s.hostId;
  auto api = s.api;
  auto first = std::make_shared<std::shared_ptr<polytick::Subscriber>>(oneSec->Subscribe("FeatureSendLoop"));
  return robustly::StartRobust([oneSec, agent, host, api, first] {
    auto sub = *first ? std::exchange(*first, nullptr) : oneSec->Subscribe("FeatureSendLoop");
    struct Unsub {
      std::shared_ptr<polytick::Subscriber> s;
      ~Unsub() { s->Unsubscribe(); }
    } guard{sub};
    features::SendLoop(agent, host, api, sub->C());
  });
}

features::FeaturePtr QueryMetricsFeature() { return queryMetrics(); }

PcapCheckin StartPcapCheckin() {
  PcapCheckin p;
  p.state = checkin::StartWithTimeout("Pcap", base::Duration(0));
  // Null until InitFeatures has run; the check-in then works without being mirrored.
  if (auto f = queryMetrics()) f->MirrorCheckin(p.state);
  auto st = p.state;
  // The hooks share ownership of the state, so they stay valid after p has been moved or
  // destroyed.
  p.hooks.Ok = [st] { st->Ok(); };
  p.hooks.Error = [st](const std::string& text) { st->Error(text); };
  return p;
}

std::function<void()> NoTrafficCallback(const RunSettings& s, checkin::StatePtr pcap) {
  return [s, pcap] {
    if (s.dryRun) return;
    auto ev = newEvent(s, "No TCP Captured", "info",
                       base::Sprintf("%s has not sniffed traffic for the past %d minutes; restarting", s.agentName,
                                     capture::inactivityLimitMinutes));
    base::Error err;
    if (s.api) err = s.api->Events.Create(ev).second;
    // The UUID is passed on only if the event was created. Without an api err stays empty, hence
    // the second test; both cases give an empty text.
    if (pcap) pcap->Error(err || !s.api ? "" : ev.UUID);
    checkin::Send(s.hostId);
  };
}

std::jthread SendIPv6FailedEvent(const RunSettings& s, const base::Error& ipv6Err) {
  if (!s.api) return {};
  auto ev = newEvent(s, "IPv6 capture failed", "warn",
                     base::Sprintf("could not sniff IPv6 traffic on %s: %s", s.agentName, ipv6Err));
  auto api = s.api;
  // The request runs on its own thread, so capture does not wait for it, and its result is
  // dropped. The caller should keep the returned jthread: destroying it joins, and the task
  // ignores the stop token.
  return base::Start([api, ev](std::stop_token) { (void)api->Events.Create(ev); });
}

}  // namespace qm::agent
