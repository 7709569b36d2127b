// The capture step of the run sequence: a capture file, the capture helper, or
// live capture on the devices that carry the bindings.
#pragma once

#include "agent/run.h"
#include "sniffer/handler.h"

namespace qm::agent {

// Builds the capture step over the handler factory (one decoder per connection).
CaptureRunner NewCaptureRunner(sniffer::TcpConnectionHandlerFactory factory);

}  // namespace qm::agent
