// Fuzzes the inbound record stream: any bytes from the metrics agent, read as
// messages and decoded until the first error.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>

#include "agentipc/decoder.h"

namespace {

class BytesSource : public qm::agentipc::Source {
 public:
  BytesSource(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  std::pair<size_t, qm::base::Error> Read(char* p, size_t n) override {
    // Short reads, like a socket's.
    n = std::min({n, n_ - pos_, size_t(7)});
    for (size_t i = 0; i < n; ++i) p[i] = char(d_[pos_ + i]);
    pos_ += n;
    return {n, {}};
  }

 private:
  const uint8_t* d_;
  size_t n_, pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  BytesSource src(data, size);
  qm::agentipc::RecordDecoder dec;
  qm::agentipc::MetricAgentData m;
  for (int i = 0; i < 10000; ++i) {
    if (dec.Next(src, m)) break;
  }
  return 0;
}
