// Digest text building blocks: the identifier digester, collapse prefixes,
// metric-name scrubbers, tag digesters, the maximum digest length and query
// identifiers.
//
// The settings here (collapse prefixes, tag digesters, maximum length) are
// written once at start-up, before any decoder runs, and read without locking.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::mongodigest {

// Lower-cases an identifier and reduces numbers, hex ids and configured
// prefix families to '?'. The output is never longer than the input.
std::string DigestString(std::string_view s);

// Any text to a metric-name component: [0-9a-z?] kept, A-Z lower-cased, runs
// of anything else become one '_' (never at the start).
std::string ScrubMetricNameComponent(std::string_view s);

// Every maximal run of ASCII digits becomes one '?'.
std::string DigestNumbers(std::string_view s);

// A client address (optionally quoted, with a port) to a metric-name component.
std::string ScrubOriginTag(std::string_view s);

// Builds the collapse prefix list from the configured entries: empty entries
// are skipped, entries not ending in one of "_-:$." are left out and one
// warning names the whole list.
void SetCollapsePrefixes(const std::vector<std::string>& configured);
const std::vector<std::string>& CollapsePrefixes();

// Tag digesters chosen by mode: "both" (default), "no", "name" or "value".
base::Error SetTagDigesters(std::string_view mode);
std::string DigestTagName(std::string_view s);
std::string DigestTagValue(std::string_view s);

// The maximum digest length in bytes; values below 1 or above 65000 give 65000.
inline constexpr int DefaultMaxDigestLength = 2048;
inline constexpr int UnlimitedDigestLength = 65000;
void SetMaxDigestLength(int n);
int MaxDigestLength();

// Changes whenever a setting that shapes digest texts other than the levels
// changes (collapse prefixes, maximum length, tag digesters): a key for
// caches of digests and tags.
uint64_t SettingsEpoch();

// The first eight bytes of the MD5 of the digest text, big-endian.
uint64_t QueryID(std::string_view digest);

}  // namespace qm::mongodigest
