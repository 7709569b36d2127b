/*
 * Turns a parsed View into text that fits a terminal. UTF-8 is decoded one code point at a time,
 * and Clean, Width and Cut all build on that decoder, so the text that is measured is the text
 * that is shown. Screen passes each line it builds through Cut, which applies Clean first and then
 * limits the width. Table shares the peers line and the rates with Screen but has its own columns
 * and fixed length limits. The functions keep no state between calls, and sorting is done on
 * copies of the rows.
 */
#include "top/screen.h"

#include <algorithm>
#include <cmath>

#include "base/format.h"

namespace qm::top {

namespace {

// The next code point of s at i (advancing i); -1 for an invalid sequence
// (one byte consumed).
int32_t next(std::string_view s, size_t& i) {
  // The caller must make sure that i is inside s. The lead byte gives the length; 0 marks a byte
  // that cannot start a sequence.
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b & 0xe0) == 0xc0 ? 2 : (b & 0xf0) == 0xe0 ? 3 : (b & 0xf8) == 0xf0 ? 4 : 0;
  if (len == 0 || i + size_t(len) > s.size()) {
    i++;
    return -1;
  }
  // Keeps the payload bits of the lead byte, then adds six bits per following byte: e2 80 a6 gives
  // 2, 0x80, then 0x2026.
  int32_t cp = len == 1 ? b : len == 2 ? b & 0x1f : len == 3 ? b & 0x0f : b & 0x07;
  for (int k = 1; k < len; k++) {
    const auto c = static_cast<unsigned char>(s[i + size_t(k)]);
    // Skips just the lead byte, so a valid character that begins right after a broken sequence is
    // still decoded.
    if ((c & 0xc0) != 0x80) {
      i++;
      return -1;
    }
    cp = cp << 6 | (c & 0x3f);
  }
  // The smallest code point that needs each length. It rejects overlong forms: c0 af decodes to
  // 0x2f, which is below 0x80. Surrogates and values past 0x10ffff are rejected as well.
  static const int32_t minOf[5] = {0, 0, 0x80, 0x800, 0x10000};
  if (cp < minOf[len] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
    i++;
    return -1;
  }
  i += size_t(len);
  return cp;
}

// Ranges that terminals usually draw two columns wide, mainly East Asian text and emoji. A wrong
// width here would shift the columns or let a line run past the edge.
bool wide(int32_t cp) {
  return (cp >= 0x1100 && cp <= 0x115f) || (cp >= 0x2e80 && cp <= 0xa4cf && cp != 0x303f) ||
         (cp >= 0xac00 && cp <= 0xd7a3) || (cp >= 0xf900 && cp <= 0xfaff) || (cp >= 0xfe30 && cp <= 0xfe4f) ||
         (cp >= 0xff00 && cp <= 0xff60) || (cp >= 0xffe0 && cp <= 0xffe6) || (cp >= 0x1f300 && cp <= 0x1f64f) ||
         (cp >= 0x1f900 && cp <= 0x1f9ff) || (cp >= 0x20000 && cp <= 0x3fffd);
}

// Combining accents, the zero-width space and the zero-width joiner take no column of their own.
bool zeroWidth(int32_t cp) { return (cp >= 0x300 && cp <= 0x36f) || cp == 0x200b || cp == 0x200d; }

// Control characters, and the ones that reorder or break lines.
bool unsafe(int32_t cp) {
  return cp < 0x20 || cp == 0x7f || (cp >= 0x80 && cp < 0xa0) || cp == 0x2028 || cp == 0x2029 ||
         (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069) || cp == 0x200e || cp == 0x200f;
}

size_t widthOf(int32_t cp) { return zeroWidth(cp) ? 0 : wide(cp) ? 2 : 1; }

std::string dur(double us, bool utf8) {
  std::string s = report::Dur(us);
  // Without UTF-8 Clean would turn the micro sign into '?', so it is written as "u" beforehand.
  if (!utf8) {
    size_t p = s.find("µ");
    if (p != std::string::npos) s.replace(p, std::string("µ").size(), "u");
  }
  return s;
}

// One decimal only for fractions below 100: 7 gives "7", 12.34 gives "12.3" and 250.6 gives "251".
std::string rate(double v) { return v >= 100 || v == std::floor(v) ? base::Sprintf("%d", int64_t(std::llround(v))) : base::Sprintf("%.1f", v); }

const char* sortName(report::SortBy s) {
  switch (s) {
    case report::SortBy::Count: return "count";
    case report::SortBy::P99: return "p99";
    case report::SortBy::Errors: return "errors";
    case report::SortBy::Total: break;
  }
  return "total";
}

// The check-in tasks that stand for the agent's peers, by their short name.
struct PeerName {
  const char* task;
  const char* label;
};
constexpr PeerName kPeers[] = {{"Pcap", "capture"},
                               {"aggregator.SendToAggregator", "aggregator"},
                               {"connectToMetrics", "metrics-agent"}};

std::string peersLine(const View& v) {
  std::string out;
  for (const PeerName& p : kPeers)
    for (const Peer& q : v.peers)
      if (q.name == p.task) out += base::Sprintf("%s %s  ", p.label, q.status.empty() ? "-" : q.status);
  out += "check-in " + (v.checkinOutcome.empty() ? std::string("none yet") : v.checkinOutcome);
  // Takes the time of day from a stamp laid out as YYYY-MM-DDTHH:MM:SS: eight characters from
  // offset 11. The length test keeps substr within the text.
  if (v.checkinTs.size() >= 19) out += " " + v.checkinTs.substr(11, 8);
  // Tasks in kPeers already show their own status above, so only the remaining ones are counted
  // here.
  size_t failing = 0;
  for (const Peer& q : v.peers) {
    bool peer = false;
    for (const PeerName& p : kPeers) peer = peer || q.name == p.task;
    if (!peer && (q.status == "Error" || q.status == "Timeout")) failing++;
  }
  if (failing) out += base::Sprintf("  other tasks failing: %d", int64_t(failing));
  return out;
}

// The digest column of a row: "(other digests)" or "db verb digest".
std::string digestText(const Row& r) {
  if (r.other) return "(other digests)";
  std::string d = r.digest.empty() ? r.name : r.digest;
  // A plain query is the common case and goes without its verb; any other action is put in front
  // of the digest.
  return r.action == "query" || r.action.empty() ? d : r.action + " " + d;
}

// Narrow terminals give the space to the digest text. At 0 Screen leaves out both the heading and
// the cells of this column.
size_t sparkWidth(size_t cols) {
  if (cols >= 160) return 60;
  if (cols >= 120) return 30;
  if (cols >= 100) return 20;
  if (cols >= 70) return 12;
  return 0;
}

}  // namespace

std::string Clean(std::string_view s, bool utf8) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t start = i;
    int32_t cp = next(s, i);
    // An invalid byte gives one '?' each, while a valid but unwanted character gives one '?' for
    // its whole sequence. The result is therefore never longer than the input.
    if (cp < 0 || unsafe(cp) || (!utf8 && cp >= 0x80))
      out += '?';
    else
      out.append(s.substr(start, i - start));
  }
  return out;
}

size_t Width(std::string_view s) {
  size_t w = 0, i = 0;
  while (i < s.size()) {
    int32_t cp = next(s, i);
    w += cp < 0 ? 1 : widthOf(cp);
  }
  return w;
}

// Cleaning comes before measuring, because a replaced character can have a different width from
// the original.
std::string Cut(std::string_view s, size_t cols, bool utf8, bool pad) {
  const std::string clean = Clean(s, utf8);
  std::string out;
  if (Width(clean) <= cols) {
    out = clean;
  } else if (cols > 0) {
    size_t w = 0, i = 0;
    while (i < clean.size()) {
      size_t start = i;
      int32_t cp = next(clean, i);
      size_t cw = cp < 0 ? 1 : widthOf(cp);
      // Keeps one column free for the mark. A wide character that does not fit is left out whole,
      // so the result can be a column short: three wide characters cut to 4 columns give one of
      // them and the mark, 3 columns, and pad adds a blank.
      if (w + cw > cols - 1) break;
      out.append(clean, start, i - start);
      w += cw;
    }
    out += utf8 ? "…" : "~";
  }
  if (pad) {
    size_t w = Width(out);
    if (w < cols) out.append(cols - w, ' ');
  }
  return out;
}

std::string Sparkline(const std::vector<uint32_t>& timeline, size_t cols, bool utf8) {
  static const char* const kBlocks[] = {"▁", "▂", "▃", "▄", "▅", "▆", "▇", "█"};
  static const char kAscii[] = "._-=+*#@";
  if (cols == 0) return "";
  std::vector<uint32_t> cells(cols, 0);
  const size_t n = timeline.size();
  for (size_t i = 0; i < n; i++) {
    // A short timeline is aligned to the right: 3 entries in 5 cells fill cells 2 to 4. A longer
    // one is shared out: with 60 entries in 12 cells, entries 0 to 4 fall into cell 0. Taking the
    // maximum keeps a short peak visible.
    size_t c = n <= cols ? cols - n + i : i * cols / n;
    cells[c] = std::max(cells[c], timeline[i]);
  }
  uint32_t top = *std::max_element(cells.begin(), cells.end());
  std::string out;
  for (uint32_t v : cells) {
    if (v == 0 || top == 0) {
      out += ' ';
      continue;
    }
    // Rounding up gives even the smallest non-zero count the lowest mark. With a top of 20, a
    // count of 1 gives level 0, 5 gives ceil(2) - 1 = 1, and 20 gives 7.
    size_t level = std::min<size_t>(7, size_t(std::ceil(double(v) * 8 / double(top))) - 1);
    if (utf8)
      out += kBlocks[level];
    else
      out += kAscii[level];
  }
  return out;
}

std::vector<std::string> Screen(const View& v, const ScreenOptions& o) {
  std::vector<std::string> lines;
  const size_t cols = o.cols;
  // Each text line goes through here, which enforces the width and drops lines beyond the last
  // row.
  auto add = [&](const std::string& s) {
    if (lines.size() < o.rows) lines.push_back(Cut(s, cols, o.utf8));
  };
  // At least 1, so that a window without results does not divide by zero.
  const double secs = double(std::max<int64_t>(v.seconds, 1));
  const uint32_t last = v.totals.timeline.empty() ? 0 : v.totals.timeline.back();
  add(base::Sprintf("qm-top %s  window %ds  sorted by %s%s", o.clock, v.windowS, sortName(o.sort),
                    o.paused ? "  [paused]" : ""));
  add(base::Sprintf("queries/s %s (avg %s)  p99 %s  errors/s %s  dropped %d of %d packets", rate(double(last)),
                    rate(double(v.totals.count) / secs), dur(v.totals.p99Us, o.utf8),
                    rate(double(v.totals.errors) / secs), v.dropped + v.ifDropped, v.received));
  add(peersLine(v));
  // News takes the place of the key help, so the layout below does not move.
  add(o.status.empty() ? "keys: t c p e sort by total, count, p99, errors; space pause; q quit" : o.status);

  // count total p99 errors sparkline digest
  const size_t spark = sparkWidth(cols);
  // The headings are as wide as the cells below: 7, 9, 9 and 7 columns and a blank. Change them
  // together with the PadLeft widths.
  std::string head = "  COUNT    TOTAL      P99 ERRORS ";
  if (spark) head += Cut(base::Sprintf("LAST %dS", v.windowS), spark, o.utf8, true) + " ";
  head += "DIGEST";
  add(head);
  std::vector<Row> rows = v.digests;
  Sort(rows, o.sort);
  // The 6 is the width of "DIGEST", so fixed is what stands before that column. At 80 columns it
  // is 33 + 13 = 46, which leaves 34 for the digest.
  const size_t fixed = Width(head) - 6;
  const size_t digestCols = cols > fixed ? cols - fixed : 0;
  for (const Row& r : rows) {
    if (lines.size() >= o.rows) break;
    std::string line = report::PadLeft(std::to_string(r.count), 7) + report::PadLeft(dur(r.totalUs, o.utf8), 9) +
                       report::PadLeft(dur(r.p99Us, o.utf8), 9) + report::PadLeft(std::to_string(r.errors), 7) + " ";
    if (spark) line += Sparkline(r.timeline, spark, o.utf8) + " ";
    line += Cut(digestText(r), digestCols, o.utf8);
    add(line);
  }
  if (rows.empty()) add("  (no queries in the window)");
  while (lines.size() < o.rows) lines.emplace_back();
  return lines;
}

// Unlike Screen, this writes UTF-8 whatever the locale and ignores the terminal's width.
std::string Table(const View& v, report::SortBy sort) {
  std::string out = base::Sprintf("window %ds (%d s with results) %s .. %s, sorted by %s\n", v.windowS, v.seconds,
                                  v.firstTs.empty() ? "-" : v.firstTs, v.lastTs.empty() ? "-" : v.lastTs,
                                  sortName(sort));
  const double secs = double(std::max<int64_t>(v.seconds, 1));
  out += base::Sprintf("queries %d (%s/s), p99 %s, errors %d, packets %d, dropped %d\n", v.totals.count,
                       rate(double(v.totals.count) / secs), report::Dur(v.totals.p99Us), v.totals.errors, v.received,
                       v.dropped + v.ifDropped);
  out += "peers: " + peersLine(v) + "\n";
  const char* figuresHead = "   count    total     mean      p99      max errors";
  // The widths 8, 9, 9, 9, 9 and 7 match figuresHead and must change with it.
  auto figures = [](const Row& r) {
    return report::PadLeft(std::to_string(r.count), 8) + report::PadLeft(report::Dur(r.totalUs), 9) +
           report::PadLeft(report::Dur(r.meanUs), 9) + report::PadLeft(report::Dur(r.p99Us), 9) +
           report::PadLeft(report::Dur(r.maxUs), 9) + report::PadLeft(std::to_string(r.errors), 7);
  };
  std::vector<Row> rows = v.digests;
  Sort(rows, sort);
  out += base::Sprintf("\nDigests (%d)\n%s  query id         action db / digest\n", int64_t(rows.size()), figuresHead);
  for (const Row& r : rows)
    out += figures(r) + "  " +
           Cut(r.other ? "(other digests)" : r.queryId + " " + Cut(r.action, 6, true, true) + " " + r.db + " " + r.digest,
               200, true) +
           "\n";
  // The pairs hold pointers, so building this list does not copy the rows; the one copy is made
  // below, because Sort reorders its argument and v is const.
  for (auto [title, list] : {std::pair{"Databases", &v.databases}, std::pair{"Verbs", &v.verbs},
                             std::pair{"Clients", &v.clients}}) {
    std::vector<Row> named = *list;
    Sort(named, sort);
    out += base::Sprintf("\n%s (%d)\n%s  name\n", title, int64_t(named.size()), figuresHead);
    for (const Row& r : named) out += figures(r) + "  " + Cut(r.other ? "(other)" : r.name, 80, true) + "\n";
  }
  return out;
}

}  // namespace qm::top
