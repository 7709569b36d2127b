/*
 * Turns version texts into three numbers and compares them, and reads the kernel release that
 * NewGeneric can take as input. Both Padded and NewGeneric go through split and parsePart, but a
 * bad part is an error in NewGeneric and only ends the reading in Padded.
 */
#include "version/version.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <vector>

#include "base/format.h"

namespace qm::version {

namespace {

constexpr int kMaxPart = 9999;

// A decimal number 0..9999 with digits only.
bool parsePart(std::string_view s, int* out) {
  // Four digits at most keeps v from overflowing. The limit counts leading zeros too, so "00001"
  // is refused.
  if (s.empty() || s.size() > 4) return false;
  int v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v > kMaxPart) return false;
  *out = v;
  return true;
}

// Empty parts are kept: "5..1" gives "5", "" and "1", and an empty text gives one empty part,
// which parsePart then refuses.
std::vector<std::string_view> split(std::string_view s) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

}  // namespace

std::string Version::Padded(int width) const {
  if (width < 1) width = 4;
  int n[3] = {0, 0, 0};
  auto parts = split(text_);
  if (parts.size() <= 3) {
    for (size_t i = 0; i < parts.size(); i++)
      if (!parsePart(parts[i], &n[i])) break;
  } else {
    // Too many parts: the first three still count when well-formed.
    for (size_t i = 0; i < 3; i++)
      if (!parsePart(parts[i], &n[i])) break;
  }
  return base::Sprintf("%0*d.%0*d.%0*d", width, n[0], width, n[1], width, n[2]);
}

std::pair<Version, base::Error> NewGeneric(std::string_view text) {
  size_t cut = 0;
  while (cut < text.size() && ((text[cut] >= '0' && text[cut] <= '9') || text[cut] == '.')) cut++;
  std::string_view s = text.substr(0, cut);
  int n[3] = {0, 0, 0};
  auto parts = split(s);
  for (size_t i = 0; i < parts.size() && i < 3; i++) {
    if (!parsePart(parts[i], &n[i]))
      return {Version(), base::Error("invalid version string '" + std::string(s) + "'")};
  }
  return {Version(base::Sprintf("%d.%d.%d", n[0], n[1], n[2])), base::Error()};
}

int Compare(const Version& a, const Version& b) {
  // Equal widths make text order agree with numeric order: 3.10.0 against 3.2.0 compares
  // "0003.0010.0000" with "0003.0002.0000".
  int c = a.Padded(4).compare(b.Padded(4));
  return c > 0 ? 1 : (c < 0 ? -1 : 0);
}

std::pair<std::string, base::Error> GetOsRelease(const std::string& procRoot) {
  std::string path = procRoot + "/sys/kernel/osrelease";
  FILE* f = std::fopen(path.c_str(), "re");
  if (!f) return {"", base::Error("open " + path + ": " + std::strerror(errno))};
  char buf[256];
  size_t n = std::fread(buf, 1, sizeof buf, f);
  bool bad = std::ferror(f);
  std::fclose(f);
  if (bad) return {"", base::Error("read " + path + ": " + std::strerror(EIO))};
  // buf has no terminating zero, so the length comes from fread. A longer release is cut at 256
  // bytes.
  std::string_view s(buf, n);
  size_t nl = s.find('\n');
  if (nl != std::string_view::npos) s = s.substr(0, nl);
  return {std::string(s), base::Error()};
}

}  // namespace qm::version
