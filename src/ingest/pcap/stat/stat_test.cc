/*
 * Pins the exact text of Stat::String, for filled counters and for a default-made one.
 */
#include "pcap/stat/stat.h"

#include <gtest/gtest.h>

namespace qm::pcap::stat {
namespace {

TEST(Stat, StringSumsDecodeErrors) {
  Stat s;
  s.Captured = 10;
  s.Received = 12;
  s.Dropped = 1;
  s.IfDropped = 2;
  // 3 + 4 gives the 7 expected below.
  s.DecodeErr = {{"short", 3}, {"invip4", 4}};
  EXPECT_EQ(s.String(), "Captured: 10\nDecodeErr: 7\nReceived: 12\nDropped: 1\nIfDropped: 2");
  EXPECT_EQ(Stat{}.String(), "Captured: 0\nDecodeErr: 0\nReceived: 0\nDropped: 0\nIfDropped: 0");
}

}  // namespace
}  // namespace qm::pcap::stat
