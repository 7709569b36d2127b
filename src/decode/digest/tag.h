// Query tags: name/value pairs attached to a query (from its comment).
#pragma once

#include <string>

namespace qm::digest {

struct Tag {
  std::string Name;
  std::string Value;

  bool operator==(const Tag&) const = default;
  std::string String() const;  // "{name value}"
};

}  // namespace qm::digest
