// The aggregator sender task: drains the stats queue and delivers every point.
//
// SendToAggregator (this namespace) picks the first usable address of
// aggr-uri and runs one of the senders of aggregator::core until the sample
// queue is closed:
//
//   plain     core::SendToAggregator        datagrams of plain lines (<= 508 bytes of lines)
//   binary    core::SendGobsToAggregator    batches of <= 508 bytes per datagram (UDP,
//                                           paced over the second) or <= 7735 bytes (stream)
//
// Each sender sets "agents.<agent>.metrics_sent.count" in every non-empty
// sample, logs its statistics line every 600 s and its exit line at the end,
// closes its client, then hands one value to quit (when quit is not nil).
#pragma once

#include <string>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "checkin/state.h"
#include "telemetry/sample.h"

namespace qm::aggregator {

// Name of the sender's check-in state.
inline constexpr const char* CheckinName = "aggregator.SendToAggregator";

// Selects an address: for each one, create a client (network "auto") and write
// an empty probe, retried every 300 ms until it works, the error is "socket
// type not supported by OS", or 4 s passed since the start ("Ignoring
// aggregator URI %s: %v"). With binary false, stream (socket path) addresses
// are skipped at once with the same line. Runs the binary or plain sender on
// the first usable address; none usable: log fatal "No valid aggregator URIs".
// state (may be null) is told Exit on return.
void SendToAggregator(const std::vector<std::string>& uris, bool binary, const std::string& agentName,
                      telemetry::SampleChan samples, base::Chan<base::Unit> quit, checkin::StatePtr state);

// The address SendToAggregator would use and the "Ignoring aggregator URI"
// errors of the ones it skipped; empty when none is usable.
struct Selection {
  std::string uri;
  std::vector<std::pair<std::string, base::Error>> ignored;
};
Selection SelectAddress(const std::vector<std::string>& uris, bool binary, base::Duration giveUpAfter,
                        base::Duration retryEvery);

}  // namespace qm::aggregator

namespace qm::aggregator::core {

// Plain sender. Throws base::Panic("plain over unix socket not yet supported")
// for a stream client and Panic("unable to create client") when the client
// cannot be created.
void SendToAggregator(telemetry::SampleChan samples, base::Chan<base::Unit> quit, const std::string& addr,
                      const std::string& agentName);

// Binary sender: sendGobsToAggregatorPacket for a datagram client,
// sendGobsToAggregatorStream otherwise.
void SendGobsToAggregator(telemetry::SampleChan samples, base::Chan<base::Unit> quit, const std::string& addr,
                          const std::string& agentName);

// Sender statistics, also logged on every statistics tick and at exit.
struct Stats {
  uint64_t metrics = 0;
  uint64_t bytes = 0;
  uint64_t writes = 0;
  uint64_t writeErrors = 0;
  base::Error lastError;
  // Points dropped because their name is longer than 255 bytes (binary only).
  uint64_t longNames = 0;
};

// Test hooks: the statistics period, and the totals of the last sender that
// ended in this process (counters since its last statistics tick).
void SetStatsInterval(base::Duration d);
Stats LastExitStats();

}  // namespace qm::aggregator::core
