// Sniffers over a capture file and over the pcap stream of a capture helper
// process, and the permission check of the helper executable.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/sniffer.h"

namespace qm::capture {

// Reads a capture file once (device "QMtestDEV"). The bindings' wildcards
// become loopback binds; specific binds stay as they are.
std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpSniffer(
    const std::string& fileName, const std::string& bindingCsv, bool supportIPv6, int vlanLevel, int vlanId,
    bool captureResponses, int subsampling, base::Chan<base::Duration> synResponseChan,
    TcpConnectionHandlerFactory factory);

// Reads a capture file taken on another host (device "QMtestDEV"): a bind
// whose address is 0.0.0.0 or :: matches every address, of either family, on
// its port; other binds are taken as NewTcpDumpSniffer takes them. Responses
// are captured, nothing is subsampled.
std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpSnifferAnyAddress(
    const std::string& fileName, const std::string& bindingCsv, bool supportIPv6, int vlanLevel, int vlanId,
    TcpConnectionHandlerFactory factory);

// Starts the capture helper on "any" with the composed filter and reads its
// pcap stream from a pipe (device "helper"). When the sniffer ends the helper
// is killed; when the helper ends the agent is interrupted.
std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpHelper(
    const std::string& helperPath, const std::string& bindingCsv, int32_t bufferSize, int32_t snaplen,
    bool supportIPv6, int vlanLevel, int vlanId, int subsampling, bool captureResponses,
    base::Chan<base::Duration> synResponseChan, TcpConnectionHandlerFactory factory);

// The helper's command line after the executable: -i any -B <MiB> -s <snaplen>
// -q -p -n -w - -f <filter>.
std::vector<std::string> helperArguments(int32_t bufferSize, int32_t snaplen, const std::string& filter);

// The helper's environment: of env (NAME=value entries), only what a capture
// program needs (PATH, TZ, LANG, LANGUAGE and LC_*), never the agent's
// tokens or cloud credentials.
std::vector<std::string> helperEnvironment(char* const* env);

// How long NewTcpDumpHelper waits for the helper to write its savefile header
// before opening the stream (2 s; changed only by tests).
extern base::Duration helperStartWait;

// Interrupts the agent (an orderly shutdown): by default puts SIGINT into the
// signal queue (signals::SelfInterrupt). Replaceable for tests and embedding.
void SetSelfInterrupt(std::function<void()> fn);
void SelfInterrupt();

// Checks the permission bits of the helper executable: exact → "r-x------";
// otherwise nothing beyond "rwxr-xr--".
base::Error CheckExePermissions(const std::string& path, bool exact);

}  // namespace qm::capture
