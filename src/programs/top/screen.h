// qm-top's forms of a View: the terminal screen (exact lines that fit the
// terminal) and the plain table of --once. Every text from the document is
// cleaned of control characters before it reaches the terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "report/report.h"
#include "top/view.h"

namespace qm::top {

struct ScreenOptions {
  size_t cols = 80, rows = 24;
  report::SortBy sort = report::SortBy::Total;
  bool paused = false;
  bool utf8 = true;         // the terminal shows UTF-8 (else ASCII only)
  std::string status;       // a line of news ("agent not answering: ...")
  std::string clock;        // the time of the view, shown in the header
};

// Exactly rows lines, none wider than cols display columns.
std::vector<std::string> Screen(const View& v, const ScreenOptions& o);

// The plain table of --once (digests, then databases, verbs and clients).
std::string Table(const View& v, report::SortBy sort);

// s with control characters (C0, DEL, C1) and, without utf8, every non-ASCII
// character replaced by '?'; invalid UTF-8 bytes too.
std::string Clean(std::string_view s, bool utf8);
// Display columns of cleaned text (wide characters count 2).
size_t Width(std::string_view s);
// Cleaned text cut to at most cols columns (ending with "…", or "~"
// without utf8, when cut), padded with blanks to cols when pad is set.
std::string Cut(std::string_view s, size_t cols, bool utf8, bool pad = false);

// Counts drawn as cols characters, each the largest count of its share of
// the timeline, scaled to the largest of all; blank for no activity.
std::string Sparkline(const std::vector<uint32_t>& timeline, size_t cols, bool utf8);

}  // namespace qm::top
