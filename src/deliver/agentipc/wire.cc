/*
 * Encodes values by appending to a caller's string and decodes them through a cursor that shrinks
 * its view as it reads. Signed, real and length-prefixed values all pass through the unsigned
 * form, so its size checks cover every decoder built on it.
 */
#include "agentipc/wire.h"

#include <bit>
#include <cstring>

namespace qm::agentipc::wire {

void AppendUint(std::string& out, uint64_t x) {
  if (x < 0x80) {
    out.push_back(char(x));
    return;
  }
  unsigned char buf[8];
  int n = 0;
  for (uint64_t v = x; v != 0; v >>= 8) buf[7 - n++] = (unsigned char)(v & 0xff);
  // For 300 the loop leaves 01 2c at the end of buf, n is 2, and the output is fe 01 2c.
  out.push_back(char(-n));
  out.append(reinterpret_cast<const char*>(buf + 8 - n), size_t(n));
}

void AppendInt(std::string& out, int64_t i) {
  // Complementing first keeps the smallest int64 from overflowing: -3 becomes 2, then 5, while 3
  // becomes 6.
  uint64_t x = i < 0 ? (uint64_t(~i) << 1) | 1 : uint64_t(i) << 1;
  AppendUint(out, x);
}

void AppendFloat(std::string& out, double f) {
  uint64_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  // Reversal moves the usually zero low mantissa bytes to the top, where they are dropped: 1.0
  // takes three bytes, fe f0 3f.
  AppendUint(out, __builtin_bswap64(bits));
}

void AppendBytes(std::string& out, std::string_view s) {
  AppendUint(out, s.size());
  out.append(s);
}

void AppendMessage(std::string& out, std::string_view msg) {
  AppendUint(out, msg.size());
  out.append(msg);
}

uint64_t Reader::Uint() {
  if (b_.empty()) {
    Fail("unexpected end of message");
    return 0;
  }
  unsigned char c = (unsigned char)b_[0];
  b_.remove_prefix(1);
  if (c < 0x80) return c;
  // Here c is at least 0x80, so n runs from 1 to 128 and is never zero.
  int n = -int(int8_t(c));
  if (n > 8) {
    Fail("integer longer than 8 bytes");
    return 0;
  }
  if (size_t(n) > b_.size()) {
    Fail("integer longer than its message");
    return 0;
  }
  uint64_t x = 0;
  for (int k = 0; k < n; ++k) x = (x << 8) | (unsigned char)b_[size_t(k)];
  b_.remove_prefix(size_t(n));
  return x;
}

int64_t Reader::Int() {
  uint64_t x = Uint();
  if (x & 1) return ~int64_t(x >> 1);
  return int64_t(x >> 1);
}

size_t Reader::Length() {
  uint64_t n = Uint();
  if (!ok()) return 0;
  if (n > b_.size()) {
    Fail("length exceeds the bytes left in the message");
    return 0;
  }
  return size_t(n);
}

size_t Reader::Count(size_t minBytes) {
  uint64_t n = Uint();
  if (!ok()) return 0;
  if (minBytes == 0) minBytes = 1;
  // Dividing avoids the overflow that n * minBytes could hit; with 10 bytes left and minBytes 3,
  // at most 3 elements pass.
  if (n > b_.size() / minBytes) {
    Fail("count exceeds the bytes left in the message");
    return 0;
  }
  return size_t(n);
}

std::string_view Reader::Bytes() {
  size_t n = Length();
  if (!ok()) return {};
  // The result points into the message, so that buffer must outlive it.
  std::string_view s = b_.substr(0, n);
  b_.remove_prefix(n);
  return s;
}

void Reader::Skip(size_t n) {
  if (n > b_.size()) {
    Fail("length exceeds the bytes left in the message");
    return;
  }
  b_.remove_prefix(n);
}

}  // namespace qm::agentipc::wire
