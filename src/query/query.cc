#include "query/query.h"

namespace qm::query {

QueryEvent::~QueryEvent() = default;
QueryEventInternal::~QueryEventInternal() = default;

}  // namespace qm::query
