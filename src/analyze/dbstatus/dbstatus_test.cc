/*
 * Checks the 15-second liveness window by passing fixed times to the internal functions, then the
 * public pair on the real clock.
 */
#include "dbstatus/dbstatus.h"

#include <gtest/gtest.h>

namespace qm::dbstatus {
namespace {

TEST(DbStatus, AliveForFifteenSecondsAfterACheckpoint) {
  base::Time t0 = base::Time::Unix(1700000000, 0);
  // Must come first: the checkpoint is process-wide and cannot return to unset here.
  EXPECT_FALSE(internal::isAliveAt(t0)) << "never checkpointed";
  internal::setCheckPointAt(t0);
  struct {
    int64_t afterNs;
    bool alive;
  } cases[] = {{0, true}, {14'999'999'999, true}, {15'000'000'000, false}, {60'000'000'000, false}};
  for (auto c : cases) EXPECT_EQ(internal::isAliveAt(base::Time(t0.UnixNano() + c.afterNs)), c.alive) << c.afterNs;
  SetCheckPoint();
  EXPECT_TRUE(IsAlive());
}

}  // namespace
}  // namespace qm::dbstatus
