// Statistics of one capture handle.
#pragma once

#include <cstdint>
#include <map>
#include <string>

namespace qm::pcap::stat {

struct Stat {
  std::map<std::string, uint32_t> DecodeErr;  // decode failure name -> count (non-zero only)
  uint32_t Captured = 0;                      // frames seen by the binding
  uint32_t Received = 0;                      // libpcap ps_recv
  uint32_t Dropped = 0;                       // libpcap ps_drop
  uint32_t IfDropped = 0;                     // libpcap ps_ifdrop
  uint32_t ConnTracked = 0;                   // connections tracked by the sniffer

  // "Captured: %d\nDecodeErr: %v\nReceived: %d\nDropped: %d\nIfDropped: %d",
  // DecodeErr being the sum of all failure counts.
  std::string String() const;
};

}  // namespace qm::pcap::stat
