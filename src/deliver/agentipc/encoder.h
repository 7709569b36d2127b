// Writes query samples as the typed record stream the metrics agent reads
// (Go's encoding/gob): the type definitions once per stream, then one value
// message per sample.
#pragma once

#include <string>

#include "apiclient/querysample.h"

namespace qm::agentipc {

class SampleEncoder {
 public:
  // Appends the messages for one sample to out: the type definitions first
  // when this encoder has not sent them yet, then the value.
  void Encode(const apiclient::QuerySample& s, std::string& out);

 private:
  bool sentTypes_ = false;
};

// The type numbers this encoder gives its types (the order Go's encoder
// assigns them in a fresh process).
inline constexpr int64_t QuerySampleTypeId = 65;
inline constexpr int64_t RuleResultTypeId = 66;
inline constexpr int64_t RuleResultSliceTypeId = 67;
inline constexpr int64_t ExplainErrorTypeId = 68;
inline constexpr int64_t InternalMapTypeId = 69;

}  // namespace qm::agentipc
