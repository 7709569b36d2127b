// Offline replay of a capture file through the dump-file sniffer, the
// MongoDB connection decoder and the handler factory: the query events a live
// agent would have produced, one JSON object per line.
#pragma once

#include <cstdint>
#include <functional>
#include <unordered_map>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "query/query.h"
#include "report/report.h"

namespace qm::replay {

// Without --binding: a server on the default port, whatever its address.
inline constexpr const char* DefaultBinding = "0.0.0.0:27017,[::]:27017";

struct Options {
  std::string file;
  // Server addresses; an unspecified address (0.0.0.0, [::]) matches every
  // address on its port, since a capture usually comes from another host.
  std::string binding = DefaultBinding;
  bool text = false;
  std::string digestSort = "aggressive";
  std::string digestStrip = "aggressive";
  std::string digestTags = "both";
  std::vector<std::string> digestPfxCollapse;
  int maxDigestLength = 2048;
  std::string tagDelimiters = "= ";
  int streamLengthLimit = 400;
  int maxBufferMb = 256;
  std::string captureMode = "sync";
  int vlanLevel = 0;
  int vlanId = 0;
  int maxConn = 4000;
  // Report instead of events: "" (events), "text", "json" or "html".
  std::string report;
  int top = 20;
  std::string sort = "total";
};

// Parses the command line (after the program name). help is set for -h/--help.
base::Error ParseArgs(const std::vector<std::string>& args, Options& o, bool& help);
std::string Usage();

// Applies the process-wide digest and stream settings of o; an invalid value
// gives an error naming the option.
base::Error ApplySettings(const Options& o);

struct Summary {
  uint64_t connections = 0;
  uint64_t requests = 0;
  uint64_t events = 0;
  uint64_t corrupted = 0;
  uint64_t decodeErrors = 0;
  // Why the file could not be read to its end (libpcap's text), empty when it
  // was; not part of the summary line.
  std::string readError;
  // Whether readError says the file ends in the middle of a packet.
  bool CutShort() const;
};

// Replays o.file once; sink gets every event on a consumer thread, in order.
// Fails (before reading anything) for an unreadable file or a bad binding; a
// file that breaks off later gives the events read so far and a Summary with
// readError set.
std::pair<Summary, base::Error> Run(const Options& o, const std::function<void(query::QueryEvent&)>& sink);

// When the run decoded no request: lines for standard error saying what the
// capture holds instead (busiest ports, VLAN tags, TLS) and what to try; empty
// otherwise.
std::vector<std::string> NothingFound(const Options& o, const Summary& s);

// The JSON line of one event (no newline); Text() is rendered with withText.
std::string EventJSON(query::QueryEvent& e, bool withText);
std::string SummaryJSON(const Summary& s);

// What the report needs of an event (out's strings are reused); no
// application name and no example.
void ReportEvent(const query::QueryEvent& e, report::Event& out);

// The same, with each connection's application name (from its handshake)
// and the request's mongosh text for the report to ask for.
class ReportFeed {
 public:
  ReportFeed();
  // out refers to e until the next call.
  void Fill(query::QueryEvent& e, report::Event& out);

 private:
  std::unordered_map<std::string, std::string> apps_;  // origin -> application name
  query::QueryEvent* current_ = nullptr;
  std::function<std::string()> example_;
};

// Whether any bind of the binding text is an IPv6 literal (the agent's "auto"
// rule for IPv6 support).
bool BindingHasIPv6(const std::string& binding);

}  // namespace qm::replay
