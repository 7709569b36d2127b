// The process-wide settings of query decoding and digesting, applied once at
// start-up by every program that decodes (the agent and the offline tool).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::mongo {

struct DecoderSettings {
  std::string digestSort = "aggressive";  // none, polite, aggressive, everything
  std::string digestStrip = "aggressive";  // none, polite, aggressive
  std::string digestTags = "both";         // both, no, name, value
  std::vector<std::string> digestPfxCollapse;
  int64_t maxDigestLength = 2048;  // -1: no limit
  std::string tagDelimiters = "= ";  // empty, 1, 2 or 4 bytes
  int64_t streamLengthLimit = 400;
  int64_t maxBufferMb = 256;  // all connections' buffered message bytes, in MiB; 0: no budget
};

// Checks every value, then hands them to the digest, command-parsing and
// reassembly packages. An invalid value gives an error naming the option and
// changes nothing.
base::Error ApplyDecoderSettings(const DecoderSettings& s);

}  // namespace qm::mongo
