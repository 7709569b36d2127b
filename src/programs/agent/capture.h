// The capture step of the run sequence: a capture file, the capture helper, or
// live capture on the devices that carry the bindings.
#pragma once

#include <memory>

#include "agent/run.h"
#include "mongo/conn.h"
#include "sniffer/handler.h"

namespace qm::agent {

// Builds the capture step over the handler factory (one decoder per connection).
// With stats (the totals of that factory's decoders), the step logs one line
// of decoder totals when the capture ends, and the last packet statistics of
// the first capture device: "decoder totals: connections C, requests R,
// events E, corrupted K, decode errors D" and "capture statistics: received
// N, dropped D, interface dropped I".
CaptureRunner NewCaptureRunner(sniffer::TcpConnectionHandlerFactory factory,
                               std::shared_ptr<mongo::DecoderStats> stats = nullptr);

}  // namespace qm::agent
