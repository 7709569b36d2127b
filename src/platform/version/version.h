// Three-part numeric versions ("a.b.c") and the kernel release.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::version {

// A text of three decimal numbers separated by dots (a.b.c).
class Version {
 public:
  Version() = default;
  explicit Version(std::string text) : text_(std::move(text)) {}

  const std::string& String() const { return text_; }
  // The three numbers of a strict a.b.c text (each at most 9999), each
  // zero-padded to width (4 when width < 1), joined by "."; on a malformed text
  // the numbers read so far followed by zeros.
  std::string Padded(int width = 4) const;
  static const char* goTypeName() { return "version.Version"; }

 private:
  std::string text_;
};

// Reads a version from a free-form release text such as "5.15.0-91-generic":
// the text is cut at the first character that is neither a digit nor ".", and
// up to three dot-separated numbers (at most 9999, missing ones 0) are taken.
std::pair<Version, base::Error> NewGeneric(std::string_view text);

// 1, -1 or 0 as a is newer, older or the same as b.
int Compare(const Version& a, const Version& b);

// The kernel release: <procRoot>/sys/kernel/osrelease up to the first line break.
std::pair<std::string, base::Error> GetOsRelease(const std::string& procRoot = "/proc");

}  // namespace qm::version
