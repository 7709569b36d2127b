// The connection to the sibling metrics agent: query samples go out, server
// state records (MetricAgentData) come back onto the server-state queue.
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "agentipc/connect.h"
#include "agentipc/metricagentdata.h"
#include "apiclient/querysample.h"
#include "base/chan.h"
#include "base/error.h"

namespace qm::agentipc {

using MetricStateChan = base::Chan<MetricAgentData>;

// The process-wide server-state queue (`metricState`, capacity 512), created
// at its first use at program start; filled by the connection, consumed by
// the slow-query threshold watcher.
MetricStateChan& MetricState();

// Where the connection leaves its exit request for the run sequence. Closing
// the slot before the request is stored closes the request as soon as it is.
class ExitRequestSlot {
 public:
  void Store(base::Chan<bool> exitRequest);
  void Close();

 private:
  std::mutex mu_;
  std::optional<base::Chan<bool>> ch_;
  bool closed_ = false;
};

// run-dir/<metrics-agent-name>_<host-id>/ipc. The name must be one path
// component.
std::pair<std::string, base::Error> MetricsSocketPath(const std::string& runDir, const std::string& metricsAgentName,
                                                      uint64_t hostId);

struct MetricsOptions {
  std::string metricsAgentName = "qm-docdb-metrics";
  ConnectOptions connect;
};

// Runs the metrics-agent connection until it has stopped (its caller joins
// it). samples may be nil (sampling disabled): then only server state is
// read, and closing the stored exit request stops it.
void ConnectToMetrics(apiclient::QuerySampleChan samples, const std::string& runDir, uint64_t hostId,
                      MetricStateChan metricState, ExitRequestSlot& connectMetricsExitRequest,
                      const MetricsOptions& opts = {});

// The two communication functions.
CommFunc ServerVarReader(MetricStateChan metricState, Checkin checkin);
CommFunc SampleForwarder(apiclient::QuerySampleChan samples, Checkin checkin);

}  // namespace qm::agentipc
