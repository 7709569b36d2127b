/*
 * Validates one settings record, then stores it in the process-wide state of the digest,
 * command-parsing and reassembly packages, returning at the first refused option.
 */
#include "mongo/settings.h"

#include <algorithm>
#include <climits>

#include "base/format.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"
#include "sniffer/reassembly.h"

namespace qm::mongo {

base::Error ApplyDecoderSettings(const DecoderSettings& o) {
  auto [sort, err1] = mongodigest::ParseSortLevel(o.digestSort);
  if (err1) return base::Errorf("invalid value %q for option digest-sort: %v", o.digestSort, err1);
  auto [strip, err2] = mongodigest::ParseStripLevel(o.digestStrip);
  if (err2) return base::Errorf("invalid value %q for option digest-strip: %v", o.digestStrip, err2);
  const size_t nd = o.tagDelimiters.size();
  if (nd > 4 || nd == 3)
    return base::Errorf("invalid value %q for option tag-delimiters: invalid number of delimiters", o.tagDelimiters);
  if (o.streamLengthLimit < 0) return base::Errorf("invalid value %d for option stream-length-limit", o.streamLengthLimit);
  // The upper bound keeps the later shift in range: 2^32 MiB becomes 2^52 bytes, which fits
  // int64_t.
  if (o.maxBufferMb < 0 || o.maxBufferMb > (int64_t(1) << 32))
    return base::Errorf("invalid value %d for option max-buffer-mb", o.maxBufferMb);
  // This setter can itself refuse its value, so it runs after the other checks and before the
  // remaining setters.
  if (auto err = mongodigest::SetTagDigesters(o.digestTags))
    return base::Errorf("invalid value %q for option digest-tags: %v", o.digestTags, err);
  mongodigest::SetLevels(sort, strip);
  mongodigest::SetCollapsePrefixes(o.digestPfxCollapse);
  // Values below -1 are raised to -1, no limit; the upper bound keeps the narrowing to int exact.
  mongodigest::SetMaxDigestLength(int(std::clamp<int64_t>(o.maxDigestLength, -1, INT32_MAX)));
  // a single delimiter is followed by a blank
  parsebson::SetTagDelimiters(nd == 1 ? o.tagDelimiters + " " : o.tagDelimiters);
  // Saturates, since a plain cast would wrap 4294967296 to 0.
  sniffer::streamPacketLimit.store(uint32_t(std::min<int64_t>(o.streamLengthLimit, UINT32_MAX)));
  sniffer::bufferBudget.store(o.maxBufferMb << 20);
  return {};
}

}  // namespace qm::mongo
