// The text and JSON forms of the report.
#include <cmath>
#include <cstdio>
#include <map>
#include <type_traits>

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

// The result is exactly width columns, counting one column per UTF-8 code point. With width 5,
// "abcde" comes back whole, "abc" gains two blanks, and "abcdefg" becomes "abcd…". Width must be
// at least 1, because width - 1 is unsigned.
std::string Fit(const std::string& s, size_t width) {
  // Escaping comes before measuring because it can change the length of the text. It also means
  // that whatever a caller passes through Fit needs no separate termSafe call.
  std::string line = termSafe(s);
  size_t cols = 0, cut = line.size();
  for (size_t i = 0; i < line.size(); i++) {
    if ((static_cast<unsigned char>(line[i]) & 0xc0) == 0x80) continue;  // continuation byte
    // Remembers the byte offset where the last allowed column starts, leaving room for the
    // ellipsis. It is taken at a lead byte, so substr never splits a multi-byte character. It goes
    // unused if the text turns out to fit.
    if (cols == width - 1 && cut == line.size()) cut = i;
    cols++;
  }
  if (cols <= width) return line + std::string(width - cols, ' ');
  return line.substr(0, cut) + "…";
}

// Takes microseconds and picks the unit by size: 250.6 gives "251µs", 1500 gives "1.5ms" and
// 2500000 gives "2.50s".
std::string Dur(double us) {
  if (us < 1000) return base::Sprintf("%dµs", int64_t(std::llround(us)));
  if (us < 1e6) return base::Sprintf("%.1fms", us / 1e3);
  return base::Sprintf("%.2fs", us / 1e6);
}

// A percentile, marked when it is estimated.
std::string pct(const Row& r, double us) { return (r.quantilesEstimated ? "≈" : "") + Dur(us); }

// Pads but never cuts, so a value wider than w pushes the rest of its line to the right. Counting
// lead bytes makes "≈" and "µ" one column each, where size() would count their bytes and pad too
// little.
std::string PadLeft(const std::string& s, size_t w) {
  // display width: count UTF-8 lead bytes
  size_t cols = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) cols++;
  return cols >= w ? s : std::string(w - cols, ' ') + s;
}

namespace {

// Joins the row's errors as "label ×count", separated by commas. A row without errors gives "-",
// so the field is never blank.
std::string errorsText(const Row& r) {
  if (r.errors.empty()) return "-";
  std::string out;
  for (const auto& [code, n] : r.errors) {
    if (!out.empty()) out += ", ";
    out += ErrorLabel(code) + " ×" + std::to_string(n);
  }
  return out;
}

std::string clock(int64_t ns) { return base::Time::Unix(0, ns).Format("15:04:05", true); }

const char* sortName(SortBy s) {
  switch (s) {
    case SortBy::Count: return "count";
    case SortBy::P99: return "p99";
    case SortBy::Errors: return "errors";
    // Total leaves the switch for the return below it. As there is no default label, compilers
    // that warn about unhandled enumerators can point here when SortBy grows.
    case SortBy::Total: break;
  }
  return "total";
}

// One figures line shared by every table: 77 columns.
std::string figures(const Row& r, int64_t grandTotal) {
  // The share is a percentage of the total the caller passes: 250 of 1000 gives 25.0. A total of
  // zero gives 0 instead of a division by zero.
  double share = grandTotal > 0 ? 100.0 * double(r.totalUs) / double(grandTotal) : 0;
  // The widths add up to the 77 columns: 8 + 7 + six times 9 + 7 + 1. They must stay equal to the
  // column widths in kFiguresHead, or the headings no longer stand above their numbers.
  return PadLeft(std::to_string(r.count), 8) + PadLeft(base::Sprintf("%.1f%%", share), 7) +
         PadLeft(Dur(double(r.totalUs)), 9) + PadLeft(Dur(r.meanUs()), 9) + PadLeft(pct(r, r.p50Us), 9) +
         PadLeft(pct(r, r.p95Us), 9) + PadLeft(pct(r, r.p99Us), 9) + PadLeft(Dur(double(r.maxUs)), 9) +
         PadLeft(std::to_string(r.errorCount), 7) + " ";
}

// Spaced by hand to the widths used in figures(), including the closing blank. Change both
// together.
const char* kFiguresHead = "   count  share    total     mean      p50      p95      p99      max errors ";

void table(std::string& out, const char* title, const char* keyHead, const std::vector<Row>& rows, size_t top,
           int64_t grandTotal) {
  // The heading tells how many rows are shown out of those kept, such as "(10 of 37)". The loop
  // below stops at the same smaller number.
  out += base::Sprintf("\n%s (%d of %d)\n", title, int64_t(std::min(top, rows.size())), int64_t(rows.size()));
  out += Fit(keyHead, 42) + " " + kFiguresHead + "\n";
  for (size_t i = 0; i < rows.size() && i < top; i++) {
    const Row& r = rows[i];
    out += Fit(r.name.empty() ? "(none)" : r.name, 42) + " " + figures(r, grandTotal) + "\n";
  }
}

// Digest rows: a heading line per row (id, action, namespace), then the verb,
// errors by name, warnings and clients, the digest and an example, each cut to fit.
void digestTable(std::string& out, const char* title, const std::vector<Row>& rows, size_t top, int64_t grandTotal) {
  out += base::Sprintf("\n%s (%d of %d)\n", title, int64_t(std::min(top, rows.size())), int64_t(rows.size()));
  // The heading follows the row format below: 16 hex digits, a blank, 6 columns of action and a
  // blank put the namespace at column 24. That leaves it 18 of the 42 columns before Fit cuts it.
  out += Fit("query id         action ns", 42) + " " + kFiguresHead + "\n";
  for (size_t i = 0; i < rows.size() && i < top; i++) {
    const Row& d = rows[i];
    std::string ns = d.db + (d.collection.empty() ? "" : "." + d.collection);
    // The folded row stands for many digests, so it has no single id, action or namespace to
    // print.
    std::string head = d.other ? "(other)" : base::Sprintf("%016x %-6s %s", d.queryId, d.action, ns);
    out += Fit(head, 42) + " " + figures(d, grandTotal) + "\n";
    // A ">" before the client count marks a count that was capped, so the real number may be
    // higher. The verb and error labels are made safe for the terminal by the Fit call that adds
    // this line.
    std::string extra = base::Sprintf("  %s  errors %s  warnings %d  clients %s%d", d.verb, errorsText(d),
                                      d.warnings, d.clientsCapped ? ">" : "", d.clients);
    if (d.noReply) extra += base::Sprintf("  no reply %d", d.noReply);
    out += Fit(extra, 119) + "\n";
    // Two blanks of indent plus 117 columns give the same 119 columns as the line above.
    out += "  " + Fit(d.digest, 117) + "\n";
    if (!d.example.empty()) out += "  " + Fit("e.g. " + d.example, 117) + "\n";
  }
}

// Per bucket: the work's requests and errors, and the count, p95 and errors
// of the top digests.
constexpr size_t kTimelineDigests = 3;

void timelineText(std::string& out, const Report& r) {
  const size_t n = r.timeline.size();
  if (n == 0) return;
  // The smallest of three limits: the fixed 3, the digests that exist and the report's own top. A
  // report with two digests therefore gets two column groups, and the loops below can index
  // r.digests without a check.
  const size_t top = std::min({kTimelineDigests, r.digests.size(), r.top});
  out += base::Sprintf("\nTimeline (UTC, %s per line; count, p95 and errors of the top %d digests)\n",
                       base::Duration(r.bucketNs).String(), int64_t(top));
  std::string head = "time      requests errors";
  for (size_t d = 0; d < top; d++)
    head += "   " + PadLeft(base::Sprintf("#%d count", int64_t(d + 1)), 7) + PadLeft("p95", 9) + PadLeft("errors", 7) + "  ";
  out += head + "\n";
  for (size_t b = 0; b < n; b++) {
    // Bucket b starts b bucket lengths after startNs, so with 10 s buckets the fourth line is 30 s
    // after the first. The 8 columns of the clock plus 10 and 7 match the 25 columns of the
    // heading's first part.
    std::string line = clock(r.startNs + int64_t(b) * r.bucketNs) + PadLeft(std::to_string(r.timeline[b]), 10) +
                       PadLeft(std::to_string(b < r.errorTimeline.size() ? r.errorTimeline[b] : 0), 7);
    for (size_t d = 0; d < top; d++) {
      const Row& row = r.digests[d];
      // -1 stands for "no p95 here" and is printed as "-". The p95 and error lists may be shorter
      // than the report's timeline, but row.timeline is indexed for each bucket and must cover
      // them all.
      const double p = b < row.p95Timeline.size() ? row.p95Timeline[b] : -1;
      line += "   " + PadLeft(std::to_string(row.timeline[b]), 7) + PadLeft(p < 0 ? "-" : Dur(p), 9) +
              PadLeft(std::to_string(b < row.errorTimeline.size() ? row.errorTimeline[b] : 0), 7) + "  ";
    }
    out += line + "\n";
  }
}

}  // namespace

// Builds the whole report in one string, then copies it line by line without the blanks that the
// padded columns leave at the end of lines.
std::string Text(const Report& r) {
  std::string out;
  double span = double(r.lastNs - r.firstNs) / 1e9;
  out += base::Sprintf("Query report of %s\n", termSafe(r.capture.file));
  out += base::Sprintf("Capture: %s .. %s (%.1f s)\n", r.events ? isoTime(r.firstNs) : "-",
                       r.events ? isoTime(r.lastNs) : "-", span);
  // When the first and last events share a timestamp the span is zero, and the rate falls back to
  // the plain event count instead of dividing by zero.
  out += base::Sprintf("Connections %d, requests %d, events %d (%.1f queries/s), decode errors %d\n",
                       r.capture.connections, r.capture.requests, r.events,
                       span > 0 ? double(r.events) / span : double(r.events), r.capture.decodeErrors);
  out += base::Sprintf("Work: %d requests, total response time %s; %d without a reply (counted, not timed).\n",
                       r.events - r.waits, Dur(double(r.totalUs)), r.noReply);
  out += base::Sprintf("Waits: %d requests the server holds by design (awaitable hello, await-data getMore), %s: "
                       "apart from the work.\n",
                       r.waits, Dur(double(r.waitUs)));
  out += base::Sprintf("Sorted by %s. ", sortName(r.sort));
  out += "Percentiles: " + PercentileNote(r) + ".\n";
  if (r.foldedDigests > 0)
    out += base::Sprintf("More distinct digests than rows kept: %d folded into the \"other\" row.\n",
                         r.foldedDigests);

  digestTable(out, "Top digests", r.digests, r.top, r.totalUs);
  table(out, "Databases", "database", r.databases, r.top, r.totalUs);
  table(out, "Collections", "namespace", r.collections, r.top, r.totalUs);
  table(out, "Users", "user", r.users, r.top, r.totalUs);
  table(out, "Applications", "application (handshake)", r.apps, r.top, r.totalUs);
  table(out, "Clients", "client", r.clients, r.top, r.totalUs);
  table(out, "Verbs", "verb", r.verbs, r.top, r.totalUs);
  table(out, "Reads and writes", "kind", r.readsWrites, r.top, r.totalUs);
  // Waits are measured against waitUs, not totalUs, so their shares relate to the time spent
  // waiting and do not mix with those of the work.
  digestTable(out, "Waits (share of the waits' time)", r.waitRows, r.top, r.waitUs);
  timelineText(out, r);
  // trailing blanks are noise
  std::string clean;
  clean.reserve(out.size());
  size_t start = 0;
  // Each pass handles one line: end moves back over blanks but never before start, so an empty
  // line stays empty. A last line without a newline gets one.
  while (start < out.size()) {
    size_t nl = out.find('\n', start);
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

// Writes the comma first, so it can't be the first member of an object; str() with first set, or a
// literal, has to open it.
void num(std::string& out, const char* key, double v) {
  out += ",\"";
  out += key;
  out += "\":";
  // JSON has no form for NaN or infinity, so they become 0. This must come before the cast below,
  // which is undefined for such values.
  if (!std::isfinite(v)) v = 0;
  // Whole numbers print without decimals, as 42 rather than 42.000. The bound lies just under
  // 2^53, up to which a double holds every integer exactly. Other values get three decimals, so
  // 0.25 prints as 0.250.
  if (v == std::floor(v) && std::fabs(v) < 9e15) out += std::to_string(int64_t(v));
  else out += base::Sprintf("%.3f", v);
}

// Only the value is escaped. The key is copied as it stands, so it must be text that needs no
// escaping.
void str(std::string& out, const char* key, const std::string& v, bool first = false) {
  if (!first) out += ',';
  out += '"';
  out += key;
  out += "\":";
  base::AppendJSONString(out, v);
}

}  // namespace

// Two choices shape the object: digest picks between the query's identity and a plain name, and
// keys picks between the full report set and a shorter one that leaves out some fields but carries
// the row's own timeline.
void AppendRowJSON(std::string& out, const Row& r, bool digest, int64_t grandTotal, RowKeys keys) {
  const bool full = keys == RowKeys::Report;
  out += '{';
  if (digest) {
    // The id is a hex string because many JSON readers keep numbers as doubles, which can't hold
    // every 64-bit value. The folded row has no id and gives an empty string.
    str(out, "query_id", r.other ? "" : base::Sprintf("%016x", r.queryId), true);
    str(out, "action", r.action);
    str(out, "verb", r.verb);
    str(out, "db", r.db);
    if (full) str(out, "collection", r.collection);
    str(out, "digest", r.digest);
    if (full) str(out, "example", r.example);
    if (r.other) out += ",\"other\":true";
  } else {
    str(out, "name", r.name, true);
  }
  num(out, "count", double(r.count));
  if (full) num(out, "no_reply", double(r.noReply));
  num(out, "total_us", double(r.totalUs));
  // A fraction here, not the percentage of the text form: 250 of 1000 gives 0.250, where the text
  // shows 25.0%.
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
  // A row that counted nothing has no first or last request, so both times are empty strings
  // rather than a formatted placeholder.
  str(out, "first_ts", r.count ? isoTime(r.firstNs) : "");
  str(out, "last_ts", r.count ? isoTime(r.lastNs) : "");
  if (full) {
    num(out, "clients", double(r.clients));
    if (r.clientsCapped) out += ",\"clients_capped\":true";
    out += ",\"bands\":[";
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

// Writes all the rows it is given, not just the top ones as the text tables do, with each object
// on a line of its own.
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

namespace {

// Floating-point lists are rounded to whole numbers, and a negative entry means "no value":
// {1500.6, -1} becomes [1501,null]. Integer lists are written unchanged.
template <class T>
void listJSON(std::string& out, const char* key, const std::vector<T>& v) {
  out += ",\"";
  out += key;
  out += "\":[";
  for (size_t i = 0; i < v.size(); i++) {
    if (i) out += ',';
    if constexpr (std::is_floating_point_v<T>) {
      if (v[i] < 0) out += "null";
      else out += std::to_string(int64_t(std::llround(v[i])));
    } else {
      out += std::to_string(v[i]);
    }
  }
  out += ']';
}

// Per bucket: the work's requests and errors; for the top digests, one list
// each of counts, p95 (null: no timed request in the bucket, or the row's
// values went to buckets) and errors.
void timelineJSON(std::string& out, const Report& r) {
  out += ",\"timeline\":{";
  str(out, "start_ts", r.events ? isoTime(r.startNs) : "", true);
  num(out, "bucket_s", double(r.bucketNs) / 1e9);
  listJSON(out, "requests", r.timeline);
  listJSON(out, "errors", r.errorTimeline);
  out += ",\"digests\":[";
  // Limited by the report's top alone; the limit of three digests applies to the text timeline,
  // where line width matters.
  for (size_t i = 0; i < r.digests.size() && i < r.top; i++) {
    const Row& d = r.digests[i];
    if (i) out += ',';
    out += "\n{";
    str(out, "query_id", d.other ? "" : base::Sprintf("%016x", d.queryId), true);
    str(out, "action", d.action);
    listJSON(out, "count", d.timeline);
    listJSON(out, "p95_us", d.p95Timeline);
    listJSON(out, "errors", d.errorTimeline);
    out += '}';
  }
  out += "]}";
}

}  // namespace

std::string JSON(const Report& r) {
  std::string out = "{\"capture\":{";
  str(out, "file", r.capture.file, true);
  str(out, "first_ts", r.events ? isoTime(r.firstNs) : "");
  str(out, "last_ts", r.events ? isoTime(r.lastNs) : "");
  num(out, "connections", double(r.capture.connections));
  num(out, "requests", double(r.capture.requests));
  num(out, "events", double(r.events));
  num(out, "waits", double(r.waits));
  num(out, "no_reply", double(r.noReply));
  num(out, "decode_errors", double(r.capture.decodeErrors));
  num(out, "total_us", double(r.totalUs));
  num(out, "wait_us", double(r.waitUs));
  // Stated either way for the report as a whole, whereas a row carries the key only when its own
  // values are estimated.
  out += r.quantilesEstimated ? ",\"quantiles\":\"estimated\"" : ",\"quantiles\":\"exact\"";
  num(out, "folded_digests", double(r.foldedDigests));
  out += ",\"band_upper_us\":[";
  for (size_t i = 0; i < kBandUpperUs.size(); i++) {
    if (i) out += ',';
    out += std::to_string(kBandUpperUs[i]);
  }
  out += "]}";
  // the server's names of the error codes the report shows
  std::map<std::string, std::string_view> names;
  for (auto* rows : {&r.digests, &r.waitRows})
    for (const Row& row : *rows)
      for (const auto& [code, n] : row.errors)
        if (auto name = ErrorName(code); !name.empty()) names[code] = name;
  out += ",\"error_names\":{";
  bool first = true;
  for (const auto& [code, name] : names) {
    if (!first) out += ',';
    first = false;
    base::AppendJSONString(out, code);
    out += ':';
    base::AppendJSONString(out, std::string(name));
  }
  out += '}';
  rowsJSON(out, "digests", r.digests, true, r.totalUs);
  rowsJSON(out, "databases", r.databases, false, r.totalUs);
  rowsJSON(out, "collections", r.collections, false, r.totalUs);
  rowsJSON(out, "users", r.users, false, r.totalUs);
  rowsJSON(out, "apps", r.apps, false, r.totalUs);
  rowsJSON(out, "clients", r.clients, false, r.totalUs);
  rowsJSON(out, "verbs", r.verbs, false, r.totalUs);
  rowsJSON(out, "reads_writes", r.readsWrites, false, r.totalUs);
  rowsJSON(out, "waits", r.waitRows, true, r.waitUs);
  timelineJSON(out, r);
  out += "}\n";
  return out;
}

}  // namespace qm::report
