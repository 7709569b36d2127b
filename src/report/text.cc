// The text and JSON forms of the report.
#include <cmath>
#include <cstdio>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "report/report.h"

namespace qm::report {

namespace {

std::string isoTime(int64_t ns) { return base::Time::Unix(0, ns).Format(base::RFC3339Nano, true); }

// Text from the capture made safe for a terminal, on one line.
std::string termSafe(std::string_view s) {
  std::string out;
  base::AppendTerminalSafe(out, s, true);
  return out;
}

}  // namespace

// Pads or cuts to width columns, one for each UTF-8 character: with width 4, "ab" gets two blanks
// and "abcdef" becomes "abc…". The text is made terminal safe first, because that can change its
// length. Width must be at least 1, as width - 1 would wrap around at 0.
std::string Fit(const std::string& s, size_t width) {
  std::string line = termSafe(s);
  size_t cols = 0, cut = line.size();
  for (size_t i = 0; i < line.size(); i++) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;  // continuation byte
    // Remembers the byte where the last column starts, which the "…" takes over if the line proves
    // too long. It is the first byte of a character, so the cut does not split one.
    if (cols == width - 1 && cut == line.size()) cut = i;
    cols++;
  }
  if (cols <= width) return line + std::string(width - cols, ' ');
  return line.substr(0, cut) + "…";
}

// The unit is chosen before rounding: 999.6 prints as 1000µs, 1500 as 1.5ms and 2500000 as 2.50s.
std::string Dur(double us) {
  if (us < 1000) return base::Sprintf("%dµs", int64_t(std::llround(us)));
  if (us < 1e6) return base::Sprintf("%.1fms", us / 1e3);
  return base::Sprintf("%.2fs", us / 1e6);
}

// A percentile, marked when it is estimated.
std::string pct(const Row& r, double us) { return (r.quantilesEstimated ? "≈" : "") + Dur(us); }

std::string PadLeft(const std::string& s, size_t w) {
  // display width: count UTF-8 lead bytes
  size_t cols = 0;
  // Durations can hold "µ" (two bytes) and "≈" (three bytes), so padding by size() would put the
  // columns out of line.
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) cols++;
  // Text that is too long is returned whole: a wide figure shifts the line rather than losing
  // digits.
  return cols >= w ? s : std::string(w - cols, ' ') + s;
}

namespace {

std::string errorsText(const Row& r) {
  if (r.errors.empty()) return "-";
  std::string out;
  for (const auto& [code, n] : r.errors) {
    if (!out.empty()) out += ',';
    out += code + ":" + std::to_string(n);
  }
  return out;
}

const char* sortName(SortBy s) {
  switch (s) {
    case SortBy::Count: return "count";
    case SortBy::P99: return "p99";
    case SortBy::Errors: return "errors";
    // Total leaves the switch and shares the return below with values outside the enum.
    case SortBy::Total: break;
  }
  return "total";
}

// One figures line shared by every table: 77 columns.
std::string figures(const Row& r, int64_t grandTotal) {
  // With no response time at all the share is 0 instead of a division by zero.
  double share = grandTotal > 0 ? 100.0 * double(r.totalUs) / double(grandTotal) : 0;
  // The widths are 8, 7, six times 9, 7 and a closing blank, 77 together. They must match
  // kFiguresHead.
  return PadLeft(std::to_string(r.count), 8) + PadLeft(base::Sprintf("%.1f%%", share), 7) +
         PadLeft(Dur(double(r.totalUs)), 9) + PadLeft(Dur(r.meanUs()), 9) + PadLeft(pct(r, r.p50Us), 9) +
         PadLeft(pct(r, r.p95Us), 9) + PadLeft(pct(r, r.p99Us), 9) + PadLeft(Dur(double(r.maxUs)), 9) +
         PadLeft(std::to_string(r.errorCount), 7) + " ";
}

// The labels end in the same columns as the numbers in figures(), so a width changed there has to
// change here too.
const char* kFiguresHead = "   count  share    total     mean      p50      p95      p99      max errors ";

void table(std::string& out, const char* title, const char* keyHead, const std::vector<Row>& rows, size_t top,
           int64_t grandTotal) {
  // The title tells how much was left out: 37 rows with a top of 10 give "(10 of 37)". Rows are
  // printed in the order they arrive; nothing is sorted here.
  out += base::Sprintf("\n%s (%d of %d)\n", title, int64_t(std::min(top, rows.size())), int64_t(rows.size()));
  out += Fit(keyHead, 42) + " " + kFiguresHead + "\n";
  for (size_t i = 0; i < rows.size() && i < top; i++) {
    const Row& r = rows[i];
    out += Fit(r.name.empty() ? "(none)" : r.name, 42) + " " + figures(r, grandTotal) + "\n";
  }
}

}  // namespace

// Expects digests and tables already in their final order, since r.sort is only used for its name.
// Lines are built with their padding and stripped in one pass at the end.
std::string Text(const Report& r) {
  std::string out;
  // A single event, or several at the same time, gives a span of 0; the rate below is then the
  // plain number of events.
  double span = double(r.lastNs - r.firstNs) / 1e9;
  out += base::Sprintf("Query report of %s\n", termSafe(r.capture.file));
  out += base::Sprintf("Capture: %s .. %s (%.1f s)\n", r.events ? isoTime(r.firstNs) : "-",
                       r.events ? isoTime(r.lastNs) : "-", span);
  out += base::Sprintf("Connections %d, requests %d, events %d (%.1f queries/s), decode errors %d\n",
                       r.capture.connections, r.capture.requests, r.events,
                       span > 0 ? double(r.events) / span : double(r.events), r.capture.decodeErrors);
  out += base::Sprintf("Total response time %s. Sorted by %s.\n", Dur(double(r.totalUs)), sortName(r.sort));
  out += "Percentiles: " + PercentileNote(r) + ".\n";
  if (r.foldedDigests > 0)
    out += base::Sprintf("More distinct digests than rows kept: %d folded into the \"other\" row.\n",
                         r.foldedDigests);

  // Digests: a heading line per row (id, action, namespace) and the digest cut to fit.
  out += base::Sprintf("\nTop digests (%d of %d)\n", int64_t(std::min(r.top, r.digests.size())),
                       int64_t(r.digests.size()));
  out += Fit("query id         action ns", 42) + " " + kFiguresHead + "\n";
  for (size_t i = 0; i < r.digests.size() && i < r.top; i++) {
    const Row& d = r.digests[i];
    std::string ns = d.db + (d.collection.empty() ? "" : "." + d.collection);
    // The id has 16 hex digits with leading zeros, the same form as query_id in the JSON, so a row
    // can be found in both.
    std::string head = d.other ? "(other)" : base::Sprintf("%016x %-6s %s", d.queryId, d.action, ns);
    out += Fit(head, 42) + " " + figures(d, r.totalUs) + "\n";
    // A ">" before the number of clients says that counting stopped at a cap and the number is a
    // lower bound.
    std::string extra = base::Sprintf("  %s  errors %s  warnings %d  clients %s%d", d.verb, errorsText(d),
                                      d.warnings, d.clientsCapped ? ">" : "", d.clients);
    // 119 columns is the name column of 42, a blank and the 76 columns of figures before their
    // closing blank, so this line ends under the last figure. The digest line reaches the same
    // edge with 2 + 117.
    out += Fit(extra, 119) + "\n";
    out += "  " + Fit(d.digest, 117) + "\n";
  }
  table(out, "Databases", "database", r.databases, r.top, r.totalUs);
  table(out, "Clients", "client", r.clients, r.top, r.totalUs);
  table(out, "Verbs", "verb", r.verbs, r.top, r.totalUs);
  // trailing blanks are noise
  std::string clean;
  // Fit pads with blanks and figures() ends in one; both are removed here, line by line. Blanks at
  // the start of a line stay.
  clean.reserve(out.size());
  size_t start = 0;
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
    // A last line without a newline is handled too and gets one.
    if (nl == std::string::npos) nl = out.size();
    size_t end = nl;
    while (end > start && out[end - 1] == ' ') end--;
    clean.append(out, start, end - start);
    clean += '\n';
    start = nl + 1;
  }
  return clean;
}

namespace {

// Starts with a comma, so it cannot write the first key of an object; str with first set does
// that.
void num(std::string& out, const char* key, double v) {
  out += ",\"";
  out += key;
  out += "\":";
  // JSON has no form for NaN or infinity.
  if (!std::isfinite(v)) v = 0;
  // Below 9e15, just under 2^53, a double holds whole numbers exactly, so they print without
  // decimals: 1500 gives 1500 and 2.5 gives 2.500.
  if (v == std::floor(v) && std::fabs(v) < 9e15) out += std::to_string(int64_t(v));
  else out += base::Sprintf("%.3f", v);
}

// The value is escaped but the key is written as it is, so keys must need no escaping.
void str(std::string& out, const char* key, const std::string& v, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  base::AppendJSONString(out, v);
}

}  // namespace

// Two choices are independent: digest picks the keys that identify the row, and keys picks the
// report's fields or the shorter set with a timeline. Parse in view.cc looks up several of these
// names, such as total_us, p99_us and timeline, so they cannot be renamed on one side only.
void AppendRowJSON(std::string& out, const Row& r, bool digest, int64_t grandTotal, RowKeys keys) {
  const bool full = keys == RowKeys::Report;
  out += '{';
  if (digest) {
    // The "other" row has no single id, so it gets an empty one and is marked by its own key
    // below.
    str(out, "query_id", r.other ? "" : base::Sprintf("%016x", r.queryId), true);
    str(out, "action", r.action);
    str(out, "verb", r.verb);
    str(out, "db", r.db);
    if (full) str(out, "collection", r.collection);
    str(out, "digest", r.digest);
    if (r.other) out += ",\"other\":true";
  } else {
    str(out, "name", r.name, true);
  }
  num(out, "count", double(r.count));
  num(out, "total_us", double(r.totalUs));
  // A fraction here, unlike the percentage in the text form: 250 of 1000 gives 0.250, not 25.0.
  num(out, "share", grandTotal > 0 ? double(r.totalUs) / double(grandTotal) : 0);
  num(out, "mean_us", r.meanUs());
  if (full) {
    num(out, "p50_us", r.p50Us);
    num(out, "p95_us", r.p95Us);
  }
  num(out, "p99_us", r.p99Us);
  if (r.quantilesEstimated) out += ",\"quantiles\":\"estimated\"";
  num(out, "max_us", double(r.maxUs));
  out += ",\"errors\":{";
  bool first = true;
  for (const auto& [code, n] : r.errors) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, code);
    out += ':' + std::to_string(n);
  }
  out += '}';
  num(out, "warnings", double(r.warnings));
  // A row without events has no times, and an empty text keeps the key present.
  str(out, "first_ts", r.count ? isoTime(r.firstNs) : "");
  str(out, "last_ts", r.count ? isoTime(r.lastNs) : "");
  if (full) {
    num(out, "clients", double(r.clients));
    if (r.clientsCapped) out += ",\"clients_capped\":true";
    out += ",\"bands\":[";
    // Empty bands are written as 0, because a count is known only by its position.
    for (size_t i = 0; i < kBands; i++) {
      if (i) out += ',';
      out += std::to_string(r.bands[i]);
    }
    out += ']';
  } else {
    out += ",\"timeline\":[";
    for (size_t i = 0; i < r.timeline.size(); i++) {
      if (i) out += ',';
      out += std::to_string(r.timeline[i]);
    }
    out += ']';
  }
  out += '}';
}

namespace {

// Begins with a comma, so another member must come before it. Each row starts on a line of its
// own.
void rowsJSON(std::string& out, const char* key, const std::vector<Row>& rows, bool digest, int64_t total) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < rows.size(); i++) {
    if (i) out += ',';
    out += '\n';
    AppendRowJSON(out, rows[i], digest, total, RowKeys::Report);
  }
  out += ']';
}

}  // namespace

// Writes all rows of the lists, whereas Text stops at r.top. Shares in the four lists refer to the
// same total, r.totalUs.
std::string JSON(const Report& r) {
  std::string out = "{\"capture\":{";
  str(out, "file", r.capture.file, true);
  str(out, "first_ts", r.events ? isoTime(r.firstNs) : "");
  str(out, "last_ts", r.events ? isoTime(r.lastNs) : "");
  num(out, "connections", double(r.capture.connections));
  num(out, "requests", double(r.capture.requests));
  num(out, "events", double(r.events));
  num(out, "decode_errors", double(r.capture.decodeErrors));
  num(out, "total_us", double(r.totalUs));
  out += r.quantilesEstimated ? ",\"quantiles\":\"estimated\"" : ",\"quantiles\":\"exact\"";
  num(out, "folded_digests", double(r.foldedDigests));
  // The band limits are written once here, so rows carry only their counts.
  out += ",\"band_upper_us\":[";
  for (size_t i = 0; i < kBandUpperUs.size(); i++) {
    if (i) out += ',';
    out += std::to_string(kBandUpperUs[i]);
  }
  out += "]}";
  rowsJSON(out, "digests", r.digests, true, r.totalUs);
  rowsJSON(out, "databases", r.databases, false, r.totalUs);
  rowsJSON(out, "clients", r.clients, false, r.totalUs);
  rowsJSON(out, "verbs", r.verbs, false, r.totalUs);
  out += "}\n";
  return out;
}

}  // namespace qm::report
