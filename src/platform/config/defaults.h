// The default of each setting that several packages hold (the agent's
// options, the settings of the run sequence, the metrics engine, the sampler
// and the sample filters): each value is written once, here.
#pragma once

#include <cstdint>

namespace qm::config {

inline constexpr double DefaultMaxAvgDigestRate = 10;
inline constexpr bool DefaultAutolimitDigestRate = true;
inline constexpr int64_t DefaultMaxSampleSlots = 7500;
inline constexpr int64_t DefaultMaxQuerySlots = 20000;
inline constexpr int64_t DefaultDigestQueueSize = 500;
inline constexpr int64_t DefaultMaxSampleLength = 4096;
inline constexpr int64_t DefaultMaxImportantSampleLength = 16384;
inline constexpr int64_t DefaultMaxTagSlots = 1000000;

}  // namespace qm::config
