/*
 * Renders the counters as five labelled lines, adding all decode failures into one 64-bit total
 * and leaving ConnTracked out.
 */
#include "pcap/stat/stat.h"

#include "base/format.h"

namespace qm::pcap::stat {

std::string Stat::String() const {
  uint64_t errs = 0;
  for (const auto& [name, n] : DecodeErr) errs += n;
  return base::Sprintf("Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d", Captured, errs,
                       Received, Dropped, IfDropped);
}

}  // namespace qm::pcap::stat
