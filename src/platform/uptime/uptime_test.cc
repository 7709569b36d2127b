#include "uptime/uptime.h"

#include <gtest/gtest.h>

#include "base/time.h"

namespace qm::uptime {
namespace {

// The counter reads 1 until two seconds after start, then counts seconds.
TEST(Uptime, OneForTwoSecondsThenCountsSeconds) {
  const int64_t t0 = base::MonoNow();
  Start();
  Start();  // a second start adds no second counter
  EXPECT_EQ(Get(), 1u);
  base::Sleep(1500 * base::Millisecond);
  if (base::MonoNow() - t0 < 1900 * base::Millisecond.ns) {
    EXPECT_EQ(Get(), 1u);
  }
  base::Sleep(2 * base::Second);  // 3.5 s after start
  EXPECT_GE(Get(), 2u);
  EXPECT_LE(Get(), 3u);
  base::Sleep(3 * base::Second);  // 6.5 s after start: 5 or 6
  EXPECT_GE(Get(), 4u);
  EXPECT_LE(Get(), 6u);
}

}  // namespace
}  // namespace qm::uptime
