/*
 * Replays a capture file through the MongoDB decoder and formats what comes out. ParseArgs fills
 * the options, ApplySettings must then hand the decoder its share of them, and Run reads the file,
 * passing each event through a queue to a second thread that calls the caller's sink. The sink
 * uses EventJSON for lines of output or a ReportFeed for report rows. After Run, the Summary holds
 * the counters and any read error, from which SummaryJSON, NothingFound and CutShort work.
 */
#include "replay/replay.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <thread>

#include "base/format.h"
#include "bson/bson.h"
#include "capdiag/capdiag.h"
#include "capture/dump.h"
#include "mongo/conn.h"
#include "mongo/event.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"
#include "mongo/settings.h"
#include "ps/bindings.h"
#include "replay/mongosh.h"
#include "sniffer/reassembly.h"
#include "xnet/xnet.h"

namespace qm::replay {

namespace {

// Empty parts are kept: "a,,b" gives three strings and "" gives one empty string, so a caller for
// whom empty means no entries must test for that first.
std::vector<std::string> splitComma(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t c = s.find(',', start);
    out.emplace_back(s.substr(start, c == std::string_view::npos ? std::string_view::npos : c - start));
    if (c == std::string_view::npos) break;
    start = c + 1;
  }
  return out;
}

// Stores into out only on success.
base::Error parseInt(std::string_view name, const std::string& v, int& out) {
  char* end = nullptr;
  // strtol reports overflow through errno but does not reset it, so an old value would look like a
  // failure.
  errno = 0;
  long n = std::strtol(v.c_str(), &end, 10);
  // The empty test is needed because strtol stops at the terminator there as it does after a good
  // number. The end test refuses "12x", and the range test matters where long is wider than int.
  if (v.empty() || *end != '\0' || errno != 0 || n < INT32_MIN || n > INT32_MAX)
    return base::Errorf("invalid value %q for option %s: not an integer", v, name);
  out = int(n);
  return {};
}

}  // namespace

// The defaults are spelled out as plain text, so a changed default in Options has to be changed
// here too.
std::string Usage() {
  return "usage: qm-replay [--binding HOST:PORT[,HOST:PORT...]] [options] FILE\n"
         "\n"
         "Replays a pcap or pcapng capture file (- reads standard input) through the\n"
         "MongoDB decoder and prints one JSON object per query event, then a summary line.\n"
         "When no request is decoded, standard error says what the capture holds instead.\n"
         "\n"
         "options:\n"
         "  --binding LIST              server addresses whose traffic is decoded (default\n"
         "                              0.0.0.0:27017,[::]:27017); 0.0.0.0 and [::] match\n"
         "                              every address on their port\n"
         "  --text                      add the sample text of each event (\"text\")\n"
         "  --digest-sort LEVEL         none, polite, aggressive (default) or everything\n"
         "  --digest-strip LEVEL        none, polite or aggressive (default)\n"
         "  --digest-tags MODE          both (default), no, name or value\n"
         "  --digest-pfx-collapse LIST  comma-separated identifier prefixes to collapse\n"
         "  --max-digest-length N       maximum digest length (default 2048, -1 = unlimited)\n"
         "  --tag-delimiters XY         name/value and pair delimiters of comment tags (default \"= \")\n"
         "  --stream-length-limit N     packets kept per stream and connection (default 400)\n"
         "  --max-buffer-mb N           message data buffered by all connections, in MiB (default 256, 0 = no budget)\n"
         "  --capture-mode MODE         sync (default), async or auto\n"
         "  --vlan-level N              decode frames with up to N VLAN tags (default 0)\n"
         "  --vlan-id N                 the first VLAN tag must carry this id (default 0: any)\n"
         "  --report[=FORMAT]           print a report of the top queries instead of events:\n"
         "                              text (default), json or html (one self-contained page)\n"
         "  --top N                     rows per table in the report (default 20)\n"
         "  --sort KEY                  order of the report's rows: total (response time, default),\n"
         "                              count, p99 or errors\n"
         "  -h, --help                  this text\n";
}

// Writes over the values already in o, a later option replacing an earlier one. After an error o
// may be partly filled. With help set the result is a success although no file was stored, so the
// caller has to test help before using o. The capture mode and the digest and tag options are
// stored as given and not checked here.
base::Error ParseArgs(const std::vector<std::string>& args, Options& o, bool& help) {
  help = false;
  std::vector<std::string> files;
  for (size_t i = 0; i < args.size(); i++) {
    std::string a = args[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      help = true;
      return {};
    }
    // A lone "-" is too short to be an option and so counts as the file name for standard input.
    if (a.size() < 2 || a[0] != '-') {
      files.push_back(a);
      continue;
    }
    // One dash or two are accepted alike, so -top 5 equals --top 5.
    std::string name = a.substr(a[1] == '-' ? 2 : 1), value;
    bool hasValue = false;
    // Splits at the first equals sign only, so that --tag-delimiters==, gives the value "=,".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      hasValue = true;
    }
    // text and report take a value only after an equals sign. In "--report json" the second word
    // is a file name.
    if (name == "text") {
      if (hasValue && value != "true" && value != "false") return base::Errorf("invalid value %q for option text", value);
      o.text = !hasValue || value == "true";
      continue;
    }
    if (name == "report") {
      o.report = hasValue ? value : "text";
      if (o.report != "text" && o.report != "json" && o.report != "html")
        return base::Errorf("invalid value %q for option report: want text, json or html", value);
      continue;
    }
    // Lists the options that need a value; the chain below stores them. A new option belongs in
    // both places, since one that is only listed here would be accepted and then ignored.
    static const char* valued[] = {"top", "sort", "binding", "digest-sort", "digest-strip", "digest-tags", "digest-pfx-collapse",
                                   "max-digest-length", "tag-delimiters", "stream-length-limit", "max-buffer-mb", "capture-mode",
                                   "vlan-level", "vlan-id"};
    bool known = false;
    for (const char* v : valued) known |= name == v;
    if (!known) return base::Errorf("unknown option %q", a);
    if (!hasValue) {
      if (i + 1 >= args.size()) return base::Errorf("option %s needs a value", name);
      // The next argument is taken whatever it looks like, which lets "--max-digest-length -1"
      // pass a negative number.
      value = args[++i];
    }
    if (name == "sort") {
      // Checked here so that a wrong key is refused before the capture is read.
      if (value != "total" && value != "count" && value != "p99" && value != "errors")
        return base::Errorf("invalid value %q for option sort: want total, count, p99 or errors", value);
      o.sort = value;
    } else if (name == "top") {
      if (auto err = parseInt(name, value, o.top)) return err;
      if (o.top < 1) return base::Errorf("invalid value %q for option top: want 1 or more", value);
    } else if (name == "binding") o.binding = value;
    else if (name == "digest-sort") o.digestSort = value;
    else if (name == "digest-strip") o.digestStrip = value;
    else if (name == "digest-tags") o.digestTags = value;
    else if (name == "digest-pfx-collapse") o.digestPfxCollapse = value.empty() ? std::vector<std::string>{} : splitComma(value);
    else if (name == "tag-delimiters") o.tagDelimiters = value;
    else if (name == "capture-mode") o.captureMode = value;
    else if (name == "max-digest-length") {
      if (auto err = parseInt(name, value, o.maxDigestLength)) return err;
    } else if (name == "stream-length-limit") {
      if (auto err = parseInt(name, value, o.streamLengthLimit)) return err;
    } else if (name == "max-buffer-mb") {
      if (auto err = parseInt(name, value, o.maxBufferMb)) return err;
    } else if (name == "vlan-level") {
      if (auto err = parseInt(name, value, o.vlanLevel)) return err;
    } else if (name == "vlan-id") {
      if (auto err = parseInt(name, value, o.vlanId)) return err;
    }
  }
  // Options may stand before or after the file, so the count is known only once all arguments have
  // been seen.
  if (files.size() != 1) return base::Error(files.empty() ? "no capture file given" : "more than one capture file given");
  o.file = files[0];
  if (o.binding.empty()) return base::Error("empty binding (--binding HOST:PORT)");
  return {};
}

// One IPv6 address in the list is enough. Elements that do not split into host and port, or whose
// host is no address, are passed over; Run checks the validity of the binding separately.
bool BindingHasIPv6(const std::string& binding) {
  for (const auto& b : splitComma(binding)) {
    auto hp = xnet::SplitHostAndPort(b);
    if (!hp) continue;
    xnet::IP ip = xnet::ParseIP(hp->host);
    if (!ip.Empty() && !ip.IsIPv4()) return true;
  }
  return false;
}

// Checks the capture mode and the VLAN numbers before touching the decoder, so an error from these
// checks leaves its settings as they were. The mode is only validated here; Run parses it again to
// use it.
base::Error ApplySettings(const Options& o) {
  if (!capture::ParseCapSyncMode(o.captureMode))
    return base::Errorf("invalid value %q for option capture-mode: want sync, async or auto", o.captureMode);
  if (o.vlanLevel < 0 || o.vlanId < 0) return base::Error("invalid value for option vlan-level or vlan-id: negative");
  mongo::DecoderSettings d;
  d.digestSort = o.digestSort;
  d.digestStrip = o.digestStrip;
  d.digestTags = o.digestTags;
  d.digestPfxCollapse = o.digestPfxCollapse;
  d.maxDigestLength = o.maxDigestLength;
  d.tagDelimiters = o.tagDelimiters;
  d.streamLengthLimit = o.streamLengthLimit;
  d.maxBufferMb = o.maxBufferMb;
  return mongo::ApplyDecoderSettings(d);
}

// The sink runs on the consumer thread, one event after another. That thread is joined before Run
// returns, so the caller can then read what the sink wrote without a lock. A file that breaks off
// midway is not an error here: the counters are filled and readError holds the reason.
std::pair<Summary, base::Error> Run(const Options& o, const std::function<void(query::QueryEvent&)>& sink) {
  Summary sum;
  // "-": standard input, which libpcap reads by that name.
  if (o.file != "-") {
    // Opened and closed again just to report the system's own reason, such as a missing file,
    // before libpcap is involved.
    if (FILE* f = std::fopen(o.file.c_str(), "rb")) {
      std::fclose(f);
    } else {
      return {sum, base::Errorf("cannot read capture file %s: %s", o.file, std::strerror(errno))};
    }
    if (std::string why = capdiag::NotACapture(o.file); !why.empty()) return {sum, base::Error(why)};
  }
  // Only the validity matters at this point; the sniffer receives the binding as text.
  if (!ps::ParseBindings(o.binding, false)) return {sum, base::Errorf("invalid binding %q", o.binding)};
  auto mode = capture::ParseCapSyncMode(o.captureMode);
  if (!mode) return {sum, base::Errorf("invalid capture mode %q", o.captureMode)};

  query::QueryEventChan events(query::QueryEventQueueSize);
  // Shared with the handlers, so the counters can still be read after the sniffer is gone.
  auto stats = std::make_shared<mongo::DecoderStats>();
  auto [sn, err] = capture::NewTcpDumpSnifferAnyAddress(o.file, o.binding, BindingHasIPv6(o.binding), o.vlanLevel,
                                                        o.vlanId, mongo::NewHandlerFactory(events, stats));
  if (err) {
    // libpcap's own words, without the opening call's name
    std::string text = err.Text();
    // The marker ") failed: " is 10 characters long: "OpenOffline(x.pcap) failed: bad dump file
    // format" is reduced to "bad dump file format".
    if (size_t at = text.find(") failed: "); text.starts_with("OpenOffline(") && at != std::string::npos)
      text = text.substr(at + 10);
    const std::string name = o.file == "-" ? "standard input" : o.file;
    // Either wording means that the content is not a capture; other failures keep the general
    // message.
    if (text.find("unknown file format") != std::string::npos || text.find("bad dump file format") != std::string::npos)
      return {sum, base::Errorf("%s is not a capture file: expected a pcap or pcapng file (as tcpdump -w or tshark -w "
                                "write): %s", name, text)};
    return {sum, base::Errorf("cannot read capture file %s: %s", name, text)};
  }
  sn->SyncMode = *mode;
  sn->ReportIncompletePayload = true;
  // The consumer takes events in batches: waking it for every single event
  // would cost more than decoding the event. After a small batch it lets a
  // few more pile up before it looks again; on an empty queue it waits.
  std::thread consumer([&] {
    base::DrainInBatches(events, query::QueryEventQueueSize, query::QueryEventQueueSize / 8,
                         [&](std::vector<query::QueryEventPtr>& batch) {
                           for (auto& e : batch) sink(*e);
                         });
  });
  sn->Run(uint32_t(o.maxConn));
  // Has to be asked before the sniffer is destroyed on the next line.
  if (base::Error e = sn->SourceError()) sum.readError = e.Text();
  // The order of these steps matters. The sniffer goes first, so that nothing it still sends meets
  // a closed queue; closing the queue then lets the consumer finish what is left and end. Joining
  // before the close would wait forever.
  sn.reset();
  events.Close();
  consumer.join();
  // Read after the join, when decoding is over and the numbers are final.
  sum.connections = stats->connections.load();
  sum.requests = stats->requests.load();
  sum.events = stats->events.load();
  sum.corrupted = stats->corrupted.load();
  sum.decodeErrors = stats->decodeErrors.load();
  return {sum, base::Error()};
}

std::vector<std::string> NothingFound(const Options& o, const Summary& s) {
  // The capture is scanned a second time only when no request was decoded, so a normal run does
  // not pay for it. A run with requests but no events also gets no explanation.
  if (s.requests > 0) return {};
  std::vector<std::string> out;
  out.push_back(base::Sprintf("no request was decoded from %s with the binding %s; what the capture holds instead:",
                              o.file == "-" ? "standard input" : o.file, o.binding));
  for (auto& line : capdiag::Explain(capdiag::Scan(o.file, o.binding), o.binding, o.vlanLevel))
    out.push_back("  " + line);
  return out;
}

// Relies on the wording of the error text, so other read failures, and an empty text, give false.
bool Summary::CutShort() const { return readError.find("truncated") != std::string::npos; }

std::string EventJSON(query::QueryEvent& e, bool withText) {
  std::string out;
  out.reserve(256);
  // The opening brace is written by the first key: an empty out means that no key came before, and
  // later keys get a comma. Nothing may therefore be appended to out ahead of the first call.
  auto key = [&](const char* k) {
    out += out.empty() ? "{\"" : ",\"";
    out += k;
    out += "\":";
  };
  auto str = [&](const char* k, const std::string& v) {
    key(k);
    bson::AppendJSONString(out, v);
  };
  str("ts", e.Timestamp().Format(base::RFC3339Nano, true));
  str("origin", e.Origin());
  str("user", e.User());
  str("db", e.Database());
  std::string coll;
  // An event of another type has no collection, and the key is then written with an empty string.
  if (auto* m = dynamic_cast<const mongo::QueryEvent*>(&e)) coll = m->collection;
  str("collection", coll);
  str("action", e.Action());
  str("verb", e.Verb());
  str("digest", e.Digest());
  // Sixteen hex digits in a string, 255 becoming "00000000000000ff", because many JSON readers
  // hold numbers as doubles and would round a 64-bit id.
  str("query_id", base::Sprintf("%016x", e.QueryID()));
  key("duration_us");
  out += std::to_string(e.Duration().Microseconds());
  key("replied");
  auto* me = dynamic_cast<const mongo::QueryEvent*>(&e);
  // Only a MongoDB event can say that its reply is missing; other events count as replied.
  out += !me || me->replied ? "true" : "false";
  str("error", e.Error());
  key("warnings");
  out += std::to_string(e.Warnings());
  key("tags");
  out += '[';
  bool first = true;
  // Tags are written as pairs in an array and not as an object, so their order and repeated names
  // survive.
  for (const auto& t : e.Tags()) {
    if (!first) out += ',';
    first = false;
    out += '[';
    bson::AppendJSONString(out, t.Name);
    out += ',';
    bson::AppendJSONString(out, t.Value);
    out += ']';
  }
  out += ']';
  key("truncated");
  out += e.DigestIsTruncated() ? "true" : "false";
  if (withText) str("text", e.Text());
  out += '}';
  return out;
}

std::string SummaryJSON(const Summary& s) {
  // The outer "summary" key tells this line from the event lines in the same output. The read
  // error is not part of it.
  return base::Sprintf(
      "{\"summary\":{\"connections\":%d,\"requests\":%d,\"events\":%d,\"corrupted\":%d,\"decode_errors\":%d}}",
      s.connections, s.requests, s.events, s.corrupted, s.decodeErrors);
}

// The caller reuses out for one event after another, so fields without a source here are cleared
// or set to a default; otherwise they would carry over from the event before. The application name
// and the example are left for ReportFeed::Fill to add.
void ReportEvent(const query::QueryEvent& e, report::Event& out) {
  out.queryId = e.QueryID();
  out.action = e.Action();
  out.verb = e.Verb();
  out.db = e.Database();
  out.collection.clear();
  if (auto* me = dynamic_cast<const mongo::QueryEvent*>(&e)) out.collection = me->collection;
  out.digest = e.Digest();
  out.origin = e.Origin();
  out.user = e.User();
  out.app.clear();
  out.error = e.Error();
  out.replied = true;
  if (auto* me = dynamic_cast<const mongo::QueryEvent*>(&e)) out.replied = me->replied;
  out.example = nullptr;
  out.durationUs = e.Duration().Microseconds();
  out.warnings = e.Warnings();
  out.tsNs = e.Timestamp().UnixNano();
}

ReportFeed::ReportFeed() {
  // Built once and handed out by address, so that the costly command text is made only if the
  // receiver asks for it. The lambda holds this, so the feed must stay where it is while the
  // callable is in use.
  example_ = [this]() -> std::string {
    auto* me = dynamic_cast<const mongo::QueryEvent*>(current_);
    return me ? MongoshText(*me) : std::string();
  };
}

void ReportFeed::Fill(query::QueryEvent& e, report::Event& out) {
  ReportEvent(e, out);
  // The example is made from current_ at the time it is called. It therefore has to be asked for
  // while e is alive and before the next Fill, which would make it describe another event.
  current_ = &e;
  out.example = &example_;
  auto* me = dynamic_cast<const mongo::QueryEvent*>(&e);
  if (!me) return;
  // A connection's handshake is its first request, answered before the next.
  if (me->verb == "hello" || me->verb == "ismaster") {
    if (std::string app = HandshakeAppName(*me); !app.empty()) {
      // Connections forgotten here have no application name in later rows until they send another
      // handshake.
      if (apps_.size() >= 100000) apps_.clear();  // bounded: forget old connections
      // Keyed by the client's origin, so a new handshake from the same origin replaces the name.
      apps_[me->origin] = std::move(app);
    }
  }
  // Looked up after the handshake was stored, so the handshake's own row already carries the name.
  if (auto it = apps_.find(me->origin); it != apps_.end()) out.app = it->second;
}

}  // namespace qm::replay
