// The HTML form of the report: one self-contained page (inline style and SVG,
// no script, no external resource) that reads on a laptop and prints.
#include <algorithm>
#include <cmath>
#include <functional>

#include "base/format.h"
#include "base/time.h"
#include "report/report.h"

namespace qm::report {

namespace {

// Escapes text for both element content and quoted attributes. It works in one pass over the
// input, so the ampersands it writes are not escaped again. Apply it once, as the last step on a
// piece of text.
std::string esc(const std::string& s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&quot;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
  return out;
}

// Shortens by bytes, not characters; the ellipsis comes on top of maxBytes. Callers cut first and
// escape afterwards, since cutting escaped text could split an entity such as &amp;.
std::string cut(const std::string& s, size_t maxBytes) {
  if (s.size() <= maxBytes) return s;
  // s[n] is the first byte to be dropped. While it is a UTF-8 continuation byte the cut moves
  // back, so a character is dropped whole: "aé" is three bytes, and cutting it at 2 moves back to
  // 1 and gives "a…".
  size_t n = maxBytes;
  while (n > 0 && (static_cast<unsigned char>(s[n]) & 0xc0) == 0x80) n--;  // not inside a UTF-8 sequence
  return s.substr(0, n) + "…";
}

std::string isoTime(int64_t ns) { return base::Time::Unix(0, ns).Format(base::RFC3339Nano, true); }

// Eight colours that stay apart in print; the ninth series is "others".
const char* kColours[] = {"#4e79a7", "#f28e2b", "#e15759", "#76b7b2", "#59a14f",
                          "#edc948", "#b07aa1", "#ff9da7", "#bab0ac"};
// Must stay one less than the number of colours, because index kSeries is itself used as a colour:
// for the remainder in qpsChart and for later rows in totalChart.
constexpr size_t kSeries = 8;

// A digest's name in charts: its rank and the head of its query id keep two
// rows of the same verb and namespace apart.
std::string label(const Row& d, size_t rank) {
  // The row that gathers the remaining digests has no query id or namespace of its own to show.
  if (d.other) return "other digests";
  std::string ns = d.db + (d.collection.empty() ? "" : "." + d.collection);
  // rank counts from 0 but is shown from 1. The shift keeps the upper 32 bits of the id, which are
  // the first eight digits of the full id printed by digestTable, so a chart label can be matched
  // to its table row.
  return base::Sprintf("#%d %s %s %s %08x", int64_t(rank + 1), d.verb, ns, d.action, d.queryId >> 32);
}

std::string clock(int64_t ns) { return base::Time::Unix(0, ns).Format("15:04:05", true); }

// The time axis of a timeline chart: clock times (UTC) under five ticks.
std::string timeAxis(const Report& r, int W, int H, int L, int R, size_t n) {
  std::string svg;
  // Each bucket gets an equal width. n must not be 0; the charts return before calling this when
  // the timeline is empty.
  const double bw = double(W - L - R) / double(n);
  // With fewer than four buckets there is one step per bucket, so no tick is repeated.
  const size_t steps = std::min<size_t>(4, n);
  for (size_t i = 0; i <= steps; i++) {
    // Integer division puts ticks on bucket edges: n = 10 gives 0, 2, 5, 7 and 10. The last one is
    // n itself, the end of the final bucket rather than its start.
    size_t b = steps ? (n * i) / steps : 0;
    double x = L + bw * double(b);
    // The outer labels grow inwards, so they don't run past the edges of the plot.
    const char* anchor = i == 0 ? "start" : i == steps ? "end" : "middle";
    svg += base::Sprintf("<text x=\"%.1f\" y=\"%d\" class=\"ax\" text-anchor=\"%s\">%s</text>", x, H - 10, anchor,
                         clock(r.startNs + int64_t(b) * r.bucketNs));
  }
  return svg;
}

// A chart's opening and its value grid in 4 steps up to peak (sy: pixels per unit).
std::string chartStart(const char* aria, int W, int H, int L, int R, int B, double peak, double sy,
                       const std::function<std::string(double)>& labelOf) {
  // The svg element is left open here; the caller adds its marks and the time axis and then closes
  // it.
  std::string svg =
      base::Sprintf("<svg class=\"chart\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"%s\">", W, H, aria);
  for (int i = 0; i <= 4; i++) {
    double v = peak * i / 4;
    // SVG's y grows downwards, so values are subtracted from the baseline H - B. With qpsChart's
    // sizes the line for 0 lies at y = 230 and the line for peak at y = 10.
    double y = H - B - v * sy;
    svg += base::Sprintf("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\" class=\"grid\"/>", L, y, W - R, y);
    svg += base::Sprintf("<text x=\"%d\" y=\"%.1f\" class=\"ax\" text-anchor=\"end\">%s</text>", L - 4, y + 4,
                         labelOf(v));
  }
  return svg;
}

// Colours go by position in r.digests, as in the charts. The "others" entry takes the colour right
// after the last digest, the same index qpsChart uses for its remainder; pass others as false when
// the chart draws no remainder.
std::string legend(const Report& r, size_t series, bool others) {
  std::string out = "<div class=\"legend\">";
  for (size_t s = 0; s < series + (others ? 1 : 0); s++) {
    std::string name = s < series ? label(r.digests[s], s) : "others";
    out += base::Sprintf("<span><i style=\"background:%s\"></i>%s</span>", kColours[s], esc(cut(name, 70)));
  }
  return out + "</div>";
}

// Queries per second over the capture, stacked for the top digests.
std::string qpsChart(const Report& r) {
  const size_t n = r.timeline.size();
  if (n == 0) return "<p>No queries.</p>";
  const double secs = double(r.bucketNs) / 1e9;
  const size_t series = std::min(kSeries, r.digests.size());
  double peak = 0;
  // The scale comes from the overall timeline, not from single digests, because the stacked bar of
  // a bucket reaches that bucket's total.
  for (uint64_t v : r.timeline) peak = std::max(peak, double(v) / secs);
  // Keeps the division for sy defined when all buckets are zero.
  if (peak <= 0) peak = 1;
  const int W = 900, H = 260, L = 60, B = 30, T = 10, R = 10;
  const double bw = double(W - L - R) / double(n);
  const double sy = double(H - B - T) / peak;
  std::string svg = chartStart("queries per second", W, H, L, R, B, peak, sy, [](double v) {
    // Values from 100 up lose their decimals, which keeps the labels short enough for the left
    // margin.
    return v >= 100 ? base::Sprintf("%d", int64_t(v)) : base::Sprintf("%.1f", v);
  });
  for (size_t b = 0; b < n; b++) {
    double x = L + bw * double(b);
    double y = H - B;
    uint64_t shown = 0;
    // Runs one step past the digests on purpose: the step s == series draws what is left of the
    // bucket.
    for (size_t s = 0; s <= series; s++) {
      uint64_t v;
      if (s < series) {
        // A digest's timeline may be shorter than the report's; buckets beyond its end count as 0.
        v = b < r.digests[s].timeline.size() ? r.digests[s].timeline[b] : 0;
        shown += v;
      } else {
        // The remainder of the bucket: a total of 10 with 7 shown leaves 3. The comparison matters
        // because the values are unsigned, and a digest sum above the total would otherwise wrap
        // to a huge bar.
        v = r.timeline[b] > shown ? r.timeline[b] - shown : 0;
      }
      if (v == 0) continue;
      double h = double(v) / secs * sy;
      // A rect is placed by its top edge, so y moves up by the height before drawing; the next
      // digest then starts where this one ends.
      y -= h;
      // Bars leave a gap of half a unit, but never get narrower than half a unit. With 1000
      // buckets bw is 0.83, and 0.33 is raised to 0.5.
      svg += base::Sprintf("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"/>", x, y,
                           std::max(bw - 0.5, 0.5), h, kColours[s]);
    }
  }
  svg += timeAxis(r, W, H, L, R, n);
  svg += "</svg>" + legend(r, series, true);
  return svg;
}

// p95 per bucket of the top digests (a line each) and their errors per
// bucket (bars), over the same clock as the queries per second.
std::string p95Chart(const Report& r) {
  const size_t n = r.timeline.size();
  const size_t series = std::min(kSeries, r.digests.size());
  if (n == 0 || series == 0) return "";
  double peak = 0;
  uint64_t errPeak = 0;
  // One peak is taken over all the drawn digests, so that their lines share a scale and can be
  // compared.
  for (size_t s = 0; s < series; s++) {
    for (double v : r.digests[s].p95Timeline) peak = std::max(peak, v);
    for (uint32_t v : r.digests[s].errorTimeline) errPeak = std::max<uint64_t>(errPeak, v);
  }
  if (peak <= 0) peak = 1;
  const int W = 900, H = 220, L = 60, B = 30, T = 10, R = 10;
  const double bw = double(W - L - R) / double(n);
  const double sy = double(H - B - T) / peak;
  std::string svg = chartStart("p95 response time per interval", W, H, L, R, B, peak, sy, Dur);
  for (size_t s = 0; s < series; s++) {
    const Row& d = r.digests[s];
    std::string pts;
    for (size_t b = 0; b < n && b < d.p95Timeline.size(); b++) {
      // A negative value means the bucket has no p95 to draw. It is skipped rather than drawn as
      // 0, and the line then runs straight between the points on either side.
      if (d.p95Timeline[b] < 0) continue;
      // Points sit in the middle of their bucket, while the bars below start at its left edge.
      double x = L + bw * (double(b) + 0.5), y = H - B - d.p95Timeline[b] * sy;
      pts += base::Sprintf("%.1f,%.1f ", x, y);
      // The dots carry the tooltips, and they also show a digest with a single point, for which a
      // polyline would draw nothing.
      svg += base::Sprintf("<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\" fill=\"%s\"><title>%s %s p95 %s</title></circle>", x,
                           y, kColours[s], esc(cut(label(d, s), 60)), clock(r.startNs + int64_t(b) * r.bucketNs),
                           Dur(d.p95Timeline[b]));
    }
    if (!pts.empty())
      svg += base::Sprintf("<polyline points=\"%s\" fill=\"none\" stroke=\"%s\" stroke-width=\"1.5\"/>", pts, kColours[s]);
  }
  svg += timeAxis(r, W, H, L, R, n) + "</svg>";
  // Returning here also keeps errPeak from being 0 in the division for the error scale.
  if (errPeak == 0) return svg + legend(r, series, false) + "<p class=\"meta\">No errors in the top digests.</p>";
  const int EH = 120;
  // The error bars have a drawing and a scale of their own. Left and right margins are those of
  // the chart above, so the same bucket lies at the same x in both.
  const double ey = double(EH - B - T) / double(errPeak);
  svg += base::Sprintf("<svg class=\"chart\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"errors per interval\">", W, EH);
  svg += base::Sprintf("<text x=\"%d\" y=\"%d\" class=\"ax\" text-anchor=\"end\">%d</text>", L - 4, T + 4, errPeak);
  for (size_t b = 0; b < n; b++) {
    double y = EH - B;
    for (size_t s = 0; s < series; s++) {
      const auto& et = r.digests[s].errorTimeline;
      uint32_t v = b < et.size() ? et[b] : 0;
      if (v == 0) continue;
      double h = double(v) * ey;
      y -= h;
      svg += base::Sprintf("<rect x=\"%.2f\" y=\"%.2f\" width=\"%.2f\" height=\"%.2f\" fill=\"%s\"><title>%d errors</title></rect>",
                           L + bw * double(b), y, std::max(bw - 0.5, 0.5), h, kColours[s], int64_t(v));
    }
  }
  svg += timeAxis(r, W, EH, L, R, n) + "</svg>";
  return svg + legend(r, series, false);
}

// Horizontal bars of total time by digest.
std::string totalChart(const Report& r) {
  // Limited by r.top rather than kSeries, so there can be more rows here than coloured series in
  // the timeline charts.
  const size_t n = std::min(r.top, r.digests.size());
  if (n == 0) return "";
  // Starting from 1 avoids dividing by zero when no digest has any time.
  int64_t peak = 1;
  for (size_t i = 0; i < n; i++) peak = std::max(peak, r.digests[i].totalUs);
  const int W = 900, rowH = 18, L = 330, R = 90;
  // The height follows the number of rows: 10 rows give 186 units.
  const int H = int(n) * rowH + 6;
  std::string svg = base::Sprintf(
      "<svg class=\"hbars\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"total time by digest\">", W, H);
  for (size_t i = 0; i < n; i++) {
    const Row& d = r.digests[i];
    // The digest with the most time fills the 480 units between the margins; one with half as much
    // gets 240.
    double w = double(W - L - R) * double(d.totalUs) / double(peak);
    int y = int(i) * rowH + 3;
    svg += base::Sprintf("<text x=\"%d\" y=\"%d\" class=\"ax\" text-anchor=\"end\">%s</text>", L - 6, y + 12,
                         esc(cut(label(d, i), 48)));
    // The first eight rows have the colours of the same digests in the timeline charts; from the
    // ninth on they share the last colour. The minimum width keeps a tiny total visible.
    svg += base::Sprintf("<rect x=\"%d\" y=\"%d\" width=\"%.1f\" height=\"%d\" fill=\"%s\"/>", L, y,
                         std::max(w, 0.5), rowH - 4, kColours[std::min(i, kSeries)]);
    svg += base::Sprintf("<text x=\"%.1f\" y=\"%d\" class=\"ax\">%s</text>", L + w + 4, y + 12,
                         Dur(double(d.totalUs)));
  }
  return svg + "</svg>";
}

// The latency bands of one digest as a small bar chart.
std::string bandChart(const Row& d) {
  // Each digest is scaled to its own largest band, so bar heights can't be compared between two
  // digests; the counts printed above the bars can. Starting from 1 covers a digest whose bands
  // are all 0.
  uint64_t peak = 1;
  for (uint64_t v : d.bands) peak = std::max(peak, v);
  const int W = 420, H = 120, B = 34, T = 6, L = 6;
  const double bw = double(W - 2 * L) / double(kBands);
  std::string svg = base::Sprintf(
      "<svg class=\"bands\" viewBox=\"0 0 %d %d\" role=\"img\" aria-label=\"latency bands\">", W, H);
  for (size_t i = 0; i < kBands; i++) {
    double h = double(H - B - T) * double(d.bands[i]) / double(peak);
    double x = L + bw * double(i);
    svg += base::Sprintf("<rect x=\"%.1f\" y=\"%.1f\" width=\"%.1f\" height=\"%.1f\" fill=\"#4e79a7\">"
                         "<title>%s: %d</title></rect>",
                         x + 1, double(H - B) - h, bw - 2, h, kBandLabels[i], d.bands[i]);
    // Empty bands keep their label on the axis but get no number.
    if (d.bands[i] > 0)
      svg += base::Sprintf("<text x=\"%.1f\" y=\"%.1f\" class=\"ax\" text-anchor=\"middle\">%d</text>",
                           x + bw / 2, double(H - B) - h - 2, d.bands[i]);
    // The rotation centre repeats the text's own anchor point, so the label turns in place;
    // without it SVG would rotate around the origin of the drawing.
    svg += base::Sprintf(
        "<text x=\"%.1f\" y=\"%d\" class=\"ax small\" text-anchor=\"end\" transform=\"rotate(-45 %.1f %d)\">%s</text>",
        x + bw / 2 + 4, H - B + 12, x + bw / 2 + 4, H - B + 12, kBandLabels[i]);
  }
  return svg + "</svg>";
}

// Gives, for example, "11000 DuplicateKey ×3, 50 MaxTimeMSExpired ×1". The label is escaped
// because an unknown code is passed through as it was recorded.
std::string errorsCell(const Row& r) {
  if (r.errors.empty()) return "";
  std::string out;
  for (const auto& [code, n] : r.errors) {
    if (!out.empty()) out += ", ";
    out += esc(ErrorLabel(code)) + " ×" + std::to_string(n);
  }
  return out;
}

// Writes the twelve cells that follow a row's naming columns. total is what the share is measured
// against, so pass the total of the same kind of time as the rows: work for work, waits for waits.
std::string figureCells(const Row& r, int64_t total) {
  // a percentile, marked when it is estimated
  auto pct = [&](double us) { return (r.quantilesEstimated ? "≈" : "") + Dur(us); };
  // Without any total time the share is shown as 0 instead of dividing by zero.
  double share = total > 0 ? 100.0 * double(r.totalUs) / double(total) : 0;
  return base::Sprintf(
      "<td class=\"n\">%d</td><td class=\"n\">%.1f%%</td><td class=\"n\">%s</td><td class=\"n\">%s</td>"
      "<td class=\"n\">%s</td><td class=\"n\">%s</td><td class=\"n\">%s</td><td class=\"n\">%s</td>"
      "<td>%s</td><td class=\"n\">%d</td><td class=\"n\">%s%d</td><td class=\"n\">%d</td>",
      r.count, share, Dur(double(r.totalUs)), Dur(r.meanUs()), pct(r.p50Us), pct(r.p95Us), pct(r.p99Us),
      Dur(double(r.maxUs)), errorsCell(r), r.warnings, r.clientsCapped ? "&gt;" : "", r.clients, r.noReply);
}

// Must keep the same number and order of columns as figureCells, which fills the cells under these
// heads.
const char* kFigureHeads =
    "<th>count</th><th>share</th><th>total</th><th>mean</th><th>p50</th><th>p95</th><th>p99</th><th>max</th>"
    "<th>errors</th><th>warnings</th><th>clients</th><th>no reply</th>";

// title and key go into the page unescaped, so they must be plain literals as in HTML; row names
// are escaped. Rows are shown in the order given, up to top.
std::string smallTable(const char* title, const char* key, const std::vector<Row>& rows, size_t top,
                       int64_t total) {
  std::string out = base::Sprintf("<h2>%s</h2><table><thead><tr><th>%s</th>%s</tr></thead><tbody>", title, key,
                                  kFigureHeads);
  for (size_t i = 0; i < rows.size() && i < top; i++)
    out += "<tr><td>" + esc(rows[i].name.empty() ? "(none)" : rows[i].name) + "</td>" +
           figureCells(rows[i], total) + "</tr>";
  return out + "</tbody></table>";
}

std::string digestTable(const char* title, const std::vector<Row>& rows, size_t top, int64_t total) {
  // The heading tells how much was left out, such as "(20 of 135)".
  std::string out = base::Sprintf("<h2>%s (%d of %d)</h2>", title, int64_t(std::min(top, rows.size())),
                                  int64_t(rows.size()));
  // The explicit std::string is needed because two character pointers can't be added with +.
  out += std::string("<table><thead><tr><th>#</th><th>query id</th><th>action</th><th>verb</th><th>namespace</th>") +
         kFigureHeads + "</tr></thead><tbody>";
  for (size_t i = 0; i < rows.size() && i < top; i++) {
    const Row& d = rows[i];
    std::string ns = d.db + (d.collection.empty() ? "" : "." + d.collection);
    out += base::Sprintf("<tr><td class=\"n\">%d</td><td><code class=\"id\">%s</code></td><td>%s</td><td>%s</td><td>%s</td>",
                         int64_t(i + 1), d.other ? "" : base::Sprintf("%016x", d.queryId), esc(d.action),
                         esc(d.verb), esc(ns));
    out += figureCells(d, total) + "</tr>";
    // The table has 17 columns, five here and twelve from figureCells, so one empty cell and a
    // span of 16 fill the row. A column added to either part changes this number here and in the
    // example row.
    out += "<tr><td></td><td colspan=\"16\"><code>" + esc(cut(d.digest, 2000)) + "</code></td></tr>";
    if (!d.example.empty())
      out += "<tr><td></td><td colspan=\"16\" class=\"ex\">e.g. <code>" + esc(cut(d.example, 600)) + "</code></td></tr>";
  }
  return out + "</tbody></table>\n";
}

// The class names are those written by the functions above and have to change together with them.
// The print rules keep table rows and band charts from being split across pages.
const char* kStyle = R"(
body{font:14px/1.4 system-ui,-apple-system,"Segoe UI",Roboto,sans-serif;margin:24px auto;max-width:1200px;padding:0 16px;color:#222}
h1{font-size:22px;margin:0 0 4px}h2{font-size:17px;margin:28px 0 8px;border-bottom:1px solid #ddd;padding-bottom:4px}
.meta{color:#555;margin:2px 0}table{border-collapse:collapse;width:100%;font-size:12.5px}
th,td{padding:3px 6px;border-bottom:1px solid #eee;text-align:left;vertical-align:top}th{background:#f5f5f5}
td.n{text-align:right;font-variant-numeric:tabular-nums;white-space:nowrap}
code{font:12px ui-monospace,Menlo,Consolas,monospace;word-break:break-all}code.id{white-space:nowrap;word-break:normal}
.chart{width:100%;height:auto;max-height:320px}.hbars{width:100%;height:auto}.bands{width:420px;max-width:100%;height:auto}
.grid{stroke:#e5e5e5}.ax{font-size:11px;fill:#555}.small{font-size:9px}
.legend span{display:inline-block;margin:2px 12px 2px 0;font-size:12px}.legend i{display:inline-block;width:10px;height:10px;margin-right:4px}
.hist{display:grid;grid-template-columns:repeat(auto-fill,minmax(420px,1fr));gap:12px}.hist div{border:1px solid #eee;padding:6px}
.hist p{margin:0 0 4px;font-size:12px}.ex{color:#555}
@media print{body{margin:0;max-width:none}h2{break-after:avoid}tr,.hist div{break-inside:avoid}}
)";

}  // namespace

// Builds the page from top to bottom as one string. It doesn't sort: the order of r.digests gives
// the rank and colour that link the charts, the digest table and the band charts.
std::string HTML(const Report& r) {
  double span = double(r.lastNs - r.firstNs) / 1e9;
  // The content policy blocks scripts and outside resources even if some slipped into the page.
  // Inline style has to stay allowed, for the style element and for the colour attributes in the
  // legend.
  std::string out =
      "<!DOCTYPE html>\n<html lang=\"en\"><head><meta charset=\"utf-8\">"
      "<meta name=\"viewport\" content=\"width=device-width,initial-scale=1\">"
      "<meta http-equiv=\"Content-Security-Policy\" content=\"default-src 'none'; style-src 'unsafe-inline'; img-src data:\">";
  out += "<title>Query report: " + esc(r.capture.file) + "</title><style>" + kStyle + "</style></head><body>\n";
  out += "<h1>Query report</h1>";
  out += "<p class=\"meta\">File <code>" + esc(r.capture.file) + "</code></p>";
  out += base::Sprintf("<p class=\"meta\">%s — %s (%.1f s)</p>", r.events ? isoTime(r.firstNs) : "-",
                       r.events ? isoTime(r.lastNs) : "-", span);
  // Waits are part of r.events, so they are subtracted to get the work requests. If the first and
  // last event have the same time, the rate is the plain event count, which avoids a division by
  // zero.
  out += base::Sprintf(
      "<p class=\"meta\">%d connections, %d requests, %d events (%.1f queries/s), %d decode errors</p>"
      "<p class=\"meta\">Work: %d requests, total response time %s; %d without a reply (counted, not timed). "
      "Waits: %d requests, %s (apart, see the Waits table).</p>",
      r.capture.connections, r.capture.requests, r.events, span > 0 ? double(r.events) / span : double(r.events),
      r.capture.decodeErrors, r.events - r.waits, Dur(double(r.totalUs)), r.noReply, r.waits, Dur(double(r.waitUs)));
  out += "<p class=\"meta\">Percentiles: " + esc(PercentileNote(r)) + ".</p>\n";

  out += "<h2>Queries per second (UTC)</h2>" + qpsChart(r) + "\n";
  out += "<h2>p95 response time and errors per interval, top digests (UTC)</h2>" + p95Chart(r) + "\n";
  out += "<h2>Total time by digest</h2>" + totalChart(r) + "\n";

  out += digestTable("Top digests", r.digests, r.top, r.totalUs);
  out += "<h2>Latency bands of the top digests</h2><div class=\"hist\">";
  // Uses the same limit and index as the digest table, so the ranks in these labels match its
  // rows.
  for (size_t i = 0; i < r.digests.size() && i < r.top; i++) {
    const Row& d = r.digests[i];
    out += base::Sprintf("<div><p>%s</p>%s</div>", esc(cut(label(d, i), 80)), bandChart(d));
  }
  out += "</div>\n";
  out += smallTable("Databases", "database", r.databases, r.top, r.totalUs);
  out += smallTable("Collections", "namespace", r.collections, r.top, r.totalUs);
  out += smallTable("Users", "user", r.users, r.top, r.totalUs);
  out += smallTable("Applications", "application (handshake)", r.apps, r.top, r.totalUs);
  out += smallTable("Clients", "client", r.clients, r.top, r.totalUs);
  out += smallTable("Verbs", "verb", r.verbs, r.top, r.totalUs);
  out += smallTable("Reads and writes", "kind", r.readsWrites, r.top, r.totalUs);
  out += "<p class=\"meta\">Waits: requests the server holds by design until something happens or a time passes "
         "(awaitable hello, getMore on await-data cursors and change streams). They are not latency, and stay out "
         "of every table above; their share is of the waits' time.</p>";
  // Passes the waits' own time as the total; against r.totalUs the shares would mix two kinds of
  // time.
  out += digestTable("Waits", r.waitRows, r.top, r.waitUs);
  out += "\n</body></html>\n";
  return out;
}

}  // namespace qm::report
