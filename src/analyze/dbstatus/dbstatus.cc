#include "dbstatus/dbstatus.h"

#include <mutex>

namespace qm::dbstatus {
namespace {
std::mutex mu;
base::Time lastCheckPoint;  // the zero time until the first checkpoint
}  // namespace

namespace internal {
void setCheckPointAt(base::Time t) {
  std::lock_guard<std::mutex> g(mu);
  lastCheckPoint = t;
}
bool isAliveAt(base::Time now) {
  std::lock_guard<std::mutex> g(mu);
  return double(now.UnixNano() - lastCheckPoint.UnixNano()) / 1e9 < 15.0;
}
}  // namespace internal

void SetCheckPoint() { internal::setCheckPointAt(base::Now()); }
bool IsAlive() { return internal::isAliveAt(base::Now()); }

}  // namespace qm::dbstatus
