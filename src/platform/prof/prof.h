// The profiler loop: records a profile of this process over and over and
// uploads each one.
//
//   prof::Profile(send, hostId, "qm-docdb-query", "cpu/30s");  // returns only on error
//
// Types: "cpu" (processor profile over the interval, in the format pprof
// reads), "heap" (the heap profile when the program is linked with tcmalloc,
// otherwise the allocator's statistics as text), "threads" (the threads now
// running), "threadcreate" (when each running thread was created), "block"
// and "mutex" (one line saying that this program has no such profiler).
// A profile never holds the command line or the environment.
#pragma once

#include <cstdint>
#include <functional>
#include <stop_token>
#include <string>
#include <utility>

#include "base/error.h"
#include "base/time.h"

namespace qm::prof {

// Uploads one profile (host id, program name, type, bytes).
using SendProfileFn =
    std::function<base::Error(uint64_t host, const std::string& program, const std::string& type, const std::string& bytes)>;

struct Profiling {
  std::string type;
  base::Duration interval;
};

// Reads "type/interval". Errors: "prof: option '%s' isn't type/duration",
// "prof: bad duration in option '%s': %v" (also for an interval of 0 or
// less), "prof: bad profile type in option '%s'".
std::pair<Profiling, base::Error> ParseProfiling(const std::string& text);

// The loop: INFO "will send %s profile every %v", then until a stop request
// through st: record over the interval, upload, INFO "sent <type> profile" or
// WARN "error sending <type> profile: <error>". Returns the error that ended
// it (none after a stop request, which cuts the recording short).
base::Error Profile(const SendProfileFn& send, uint64_t host, const std::string& program, const std::string& text,
                    std::stop_token st = {});

// Records one profile of the type over the interval (the pause included; a
// stop request through st ends the pause).
std::pair<std::string, base::Error> Record(const std::string& type, base::Duration interval, std::stop_token st = {});

// Whether the heap profile comes from tcmalloc's heap profiler.
bool HaveHeapProfiler();

namespace internal {
// Stops the heap profiler and removes its directory (tests).
void StopHeapProfiler();
}  // namespace internal

}  // namespace qm::prof
