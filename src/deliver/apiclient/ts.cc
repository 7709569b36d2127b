/*
 * Reads the clock as 32-bit seconds, derives a repeatable offset within a span from an MD5 hash,
 * and makes random hex identifiers.
 */
#include "apiclient/ts.h"

#include <openssl/evp.h>
#include <sys/random.h>

#include <cerrno>

#include "base/error.h"

namespace qm::apiclient {

Ts Ts::Now() { return Ts{uint32_t(base::Now().Unix())}; }

// The same start and salt give the same result. For start 1700000000 and span 60 the remainder is
// 27, so the result is 1700000027. Sums wrap at 32 bits.
uint32_t RandomlyWithinNext(uint32_t start, uint32_t span, std::optional<uint32_t> salt) {
  if (span == 0) throw base::Panic("RandomlyWithinNext: span must not be 0");
  uint32_t v = start + salt.value_or(0);
  unsigned char in[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  unsigned char d[16];
  EVP_Digest(in, 4, d, nullptr, EVP_md5(), nullptr);
  uint32_t r = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | uint32_t(d[3]);
  return start + r % span;
}

std::string RandomID(int n) {
  if (n <= 0) return "";
  std::string raw(size_t(n), '\0');
  // The kernel's random source: the same quality as a user-space generator
  // seeded from it, without setting one up for a few bytes.
  for (size_t got = 0; got < raw.size();) {
    // getrandom may deliver fewer bytes than asked for or be interrupted by a signal, so the loop
    // goes on from got until raw is full.
    const ssize_t r = getrandom(raw.data() + got, raw.size() - got, 0);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) throw base::Panic("RandomID: the system's random source failed");
    got += size_t(r);
  }
  static const char* hex = "0123456789abcdef";
  std::string out;
  out.reserve(size_t(n) * 2);
  for (unsigned char c : raw) {
    // High half first: the byte 0xaf becomes "af".
    out += hex[c >> 4];
    out += hex[c & 15];
  }
  return out;
}

}  // namespace qm::apiclient
