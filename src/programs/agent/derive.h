// The settings derived from the options at start-up, each a plain function
// of its inputs.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::agent {

// Replaces the first occurrence of part in path by replacement and normalises
// the result as a slash-separated path (repeated slashes collapsed, "." and
// ".." resolved, no trailing slash). An empty part, or a path without it,
// comes back unchanged.
std::string ReplacePathPart(const std::string& path, const std::string& part, const std::string& replacement);
std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, const std::string& part,
                                              const std::string& replacement);

// A max-digest-length outside 1..65000 becomes 65000.
int64_t digestLengthLimit(int64_t n);

// "auto" → 2, "sync" → 0, "async" → 1 for the lower-cased mode; -1 otherwise.
int captureModeCode(const std::string& lowerMode);

// With scaling: 2^n for n < 64, 0 for n ≥ 64; without: 1.
uint64_t subsamplingScale(bool scaling, uint64_t n);

// "true" → on, "false" → off, "auto" → whether any bind is an IPv6 literal.
bool ipv6Decision(const std::string& supportIpv6, const std::vector<std::string>& binds);

// Drops, from a multi-element binding list, each port that is 1000 above a
// port of the same host (a database's HTTP status port). A single element is
// returned unchanged. An element without a port, or with a port outside
// 1..65535, gives the FATAL text as error ("invalid binding (%s)", "invalid
// binding port (%s)").
std::pair<std::string, base::Error> cleanBindings(const std::string& text);

// Interface bindings "regex:port,...": each valid entry adds the addresses of
// the matching interfaces (lookup(pattern)) with the port, in first-appearance
// order without duplicates. *invalid tells whether any entry was rejected.
std::vector<std::string> parseIfaceBinding(const std::string& text,
                                           const std::function<std::vector<std::string>(const std::string&)>& lookup,
                                           bool* invalid);

// The options a remote configuration may not set: executables, paths,
// credentials and TLS settings, and the information options.
bool refusedFromApi(const std::string& name);

// The information options, which act only when given on the command line.
bool isInformationOption(const std::string& name);

// Restricts every thread of the process to n CPUs of its current affinity
// mask (n < 1: no limit). Returns the number of CPUs allowed afterwards.
std::pair<int, base::Error> limitProcessors(int64_t n);

}  // namespace qm::agent
