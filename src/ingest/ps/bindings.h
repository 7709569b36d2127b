// Binding texts: the server addresses to watch, optionally qualified by the
// container whose network namespace they live in.
//
//   10.0.0.5:27017,127.0.0.1:27017
//   HN=0123456789ab@(0.0.0.0:27017)
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::ps {

struct Bindings {
  std::vector<std::string> bind;  // normal bind forms
  std::string namespace_;         // container name; empty for the host's own namespace

  // The binds joined by ","; with a namespace: namespace "@(" binds ")".
  std::string String() const;
  bool Equal(const Bindings& other) const { return String() == other.String(); }
  // True when other's binds (in the same namespace) are all among these.
  bool Contains(const Bindings& other) const;
  static const char* goTypeName() { return "*ps.Bindings"; }
};

// Contains for possibly absent bindings: both absent → true, one absent → false.
bool Contains(const std::optional<Bindings>& a, const std::optional<Bindings>& b);

// Parses a binding text. Each bind is normalised; with resolve, host names are
// looked up and the resulting list is sorted. Any invalid bind, a malformed
// namespace part or an empty list gives none.
std::optional<Bindings> ParseBindings(std::string_view text, bool resolve);

// Normalises a list of binds (resolving host names when asked); none when any
// bind is invalid.
std::optional<std::vector<std::string>> normalizeBinds(const std::vector<std::string_view>& binds, bool resolve);

}  // namespace qm::ps
