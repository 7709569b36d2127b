// libFuzzer target: the capture scan over hostile frames. The first input byte
// picks the link type; the rest is cut into frames by a one-byte length before
// each, written as a classic pcap file and scanned.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>

#include <unistd.h>

#include "capdiag/capdiag.h"

namespace {

void le32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; i++) s += char(v >> (8 * i));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const uint32_t links[] = {1, 113, 276, 0, 108, 101, 228, 229};
  std::string file;
  le32(file, 0xa1b2c3d4);
  file += std::string("\x02\x00\x04\x00", 4);
  le32(file, 0);
  le32(file, 0);
  le32(file, 65535);
  le32(file, links[data[0] % 8]);
  for (size_t i = 1; i < size;) {
    const size_t n = std::min<size_t>(data[i], size - i - 1);
    le32(file, 1700000000);
    le32(file, 0);
    le32(file, uint32_t(n));
    le32(file, uint32_t(n));
    file.append(reinterpret_cast<const char*>(data + i + 1), n);
    i += 1 + n;
  }
  static const std::string path = "/tmp/capdiag-fuzz-" + std::to_string(::getpid()) + ".pcap";
  FILE* f = std::fopen(path.c_str(), "wb");
  if (!f) return 0;
  std::fwrite(file.data(), 1, file.size(), f);
  std::fclose(f);
  for (const char* binding : {"0.0.0.0:27017", "HN=0123456789ab@(10.0.0.1:1,[::1]:80)"}) {
    auto findings = qm::capdiag::Scan(path, binding);
    (void)qm::capdiag::Explain(findings, binding, 0);
  }
  (void)qm::capdiag::NotACapture(path);
  return 0;
}
