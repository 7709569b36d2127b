// The run-sequence steps that talk to the API: the API client set-up used by
// start-up, the configuration report, the start-up check-in and event, the
// check-in sender, the features and their publisher, and the capture-side
// events ("No TCP Captured", "IPv6 capture failed"). run.cc calls one function
// per step; the logic lives here and in the apiclient, checkin and features
// packages.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "agent/run.h"
#include "apiclient/client.h"
#include "base/error.h"
#include "capture/watchdog.h"
#include "checkin/state.h"
#include "config/config.h"
#include "features/features.h"
#include "polytick/polytick.h"

namespace qm::agent {

// Start-up: checks api-uri (http:// only for loopback hosts; otherwise FATAL,
// status 1), configures outbound HTTPS (an unusable proxy-uri: FATAL "bad
// proxy:" with the error, status 4) and creates the API client (read-only in
// dry-run, its warnings going to the log).
std::shared_ptr<apiclient::Client> SetupApiClient(const std::string& apiUri, const std::string& apiToken,
                                                  const std::string& proxyUri, bool overrideOsCerts, bool skipCerts,
                                                  bool dryRun);

// The configuration report (sensitive options as "secret").
void ReportConfiguration(const RunSettings& s, const config::CurrentOptions& current);
// The report body for the registry's current configuration.
apiclient::ConfigData ConfigReport(const config::CurrentOptions& current);

// Check-in set-up; unless dry-run, a check-in and the start-up event.
void CheckinStartup(const RunSettings& s);

// The first task: the check-in sender on "SendLoop", until the ticks end
// (none in dry-run). The caller owns the task.
[[nodiscard]] std::jthread StartCheckinSender(const RunSettings& s, const std::shared_ptr<polytick::Ticker>& oneSec);

// The features "Query Metrics" and "Query Samples", and the publisher on
// "FeatureSendLoop", until the ticks end. The caller owns the publisher.
[[nodiscard]] std::jthread InitFeatures(const RunSettings& s, const std::shared_ptr<polytick::Ticker>& oneSec);
// The "Query Metrics" feature (after InitFeatures; null before).
features::FeaturePtr QueryMetricsFeature();

// Device loop, first device: the "Pcap" check-in state mirrored by "Query
// Metrics", as the watchdog's check-in state.
struct PcapCheckin {
  checkin::StatePtr state;
  capture::CheckinState hooks;  // Ok / Error forwarded to state
};
PcapCheckin StartPcapCheckin();

// The watchdog's no-traffic action: the "No TCP Captured" event, the "Pcap"
// state set to Error with the event's UUID, and an immediate check-in. Does
// nothing in dry-run.
std::function<void()> NoTrafficCallback(const RunSettings& s, checkin::StatePtr pcap);

// The "IPv6 capture failed" event, sent from a task of its own (result
// ignored) that the caller owns; none without an API client.
[[nodiscard]] std::jthread SendIPv6FailedEvent(const RunSettings& s, const base::Error& ipv6Err);

}  // namespace qm::agent
