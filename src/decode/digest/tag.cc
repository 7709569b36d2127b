/*
 * Renders a query tag as its name and value in braces.
 */
#include "digest/tag.h"

namespace qm::digest {

std::string Tag::String() const { return "{" + Name + " " + Value + "}"; }

}  // namespace qm::digest
