// Primitives of the typed record stream exchanged with the metrics agent (the
// byte format of Go's encoding/gob): unsigned, signed, real and text values,
// and a bounds-checked cursor for reading them back.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::agentipc::wire {

// Predefined type numbers.
inline constexpr int64_t TypeBool = 1;
inline constexpr int64_t TypeInt = 2;
inline constexpr int64_t TypeUint = 3;
inline constexpr int64_t TypeFloat = 4;
inline constexpr int64_t TypeBytes = 5;
inline constexpr int64_t TypeString = 6;
inline constexpr int64_t TypeComplex = 7;
inline constexpr int64_t TypeInterface = 8;
// The first number a stream may give its own types.
inline constexpr int64_t FirstUserType = 65;

// Unsigned: below 128 one byte; otherwise the negated byte count, then the
// value big-endian without leading zero bytes.
void AppendUint(std::string& out, uint64_t x);
// Signed: zig-zag-like, the sign in the lowest bit.
void AppendInt(std::string& out, int64_t i);
// Real: the IEEE 754 pattern byte-reversed, as an unsigned.
void AppendFloat(std::string& out, double f);
// Text or byte sequence: length, then the bytes.
void AppendBytes(std::string& out, std::string_view s);
// Frames a finished message: its length, then the bytes.
void AppendMessage(std::string& out, std::string_view msg);

// Reads values from a byte span; every read checks the bytes left. After the
// first failure ok() is false and every later read returns zero values.
class Reader {
 public:
  explicit Reader(std::string_view b) : b_(b) {}

  uint64_t Uint();
  int64_t Int();
  // A length that must not exceed the bytes left.
  size_t Length();
  // A count of elements that each take at least minBytes bytes.
  size_t Count(size_t minBytes);
  std::string_view Bytes();  // length-prefixed
  void Skip(size_t n);

  bool ok() const { return err_ == nullptr; }
  const char* err() const { return err_; }
  void Fail(const char* why) {
    if (!err_) err_ = why;
    b_ = {};
  }
  size_t Left() const { return b_.size(); }

 private:
  std::string_view b_;
  const char* err_ = nullptr;
};

}  // namespace qm::agentipc::wire
