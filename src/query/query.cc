/*
 * Holds the one empty string NoText refers to, and the event destructors.
 */
#include "query/query.h"

namespace qm::query {

const std::string& NoText() {
  static const std::string empty;
  return empty;
}

QueryEvent::~QueryEvent() = default;
QueryEventInternal::~QueryEventInternal() = default;

}  // namespace qm::query
