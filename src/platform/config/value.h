// Option value holders: each parses text into a program variable (Set) and
// prints the variable back as text (String).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qm::config {

// Errors of the numeric holders.
inline constexpr std::string_view kParseError = "parse error";
inline constexpr std::string_view kRangeError = "value out of range";

class Value {
 public:
  virtual ~Value() = default;
  virtual base::Error Set(std::string_view s) = 0;
  virtual std::string String() const = 0;
  // A boolean option needs no value on the command line.
  virtual bool IsBoolFlag() const { return false; }
};

// Number parsing with the base prefixes 0x, 0b, 0o and a leading 0 (octal),
// underscores between digits, optional sign for the signed form. The error is
// "parse error" or "value out of range".
base::Error ParseInt(std::string_view s, int bits, int64_t* out);
base::Error ParseUint(std::string_view s, int bits, uint64_t* out);
// Decimal or exponent notation (also hexadecimal mantissas, inf, nan).
base::Error ParseFloat(std::string_view s, double* out);
// "1", "0", "t", "f", "T", "F", "true", "false", "TRUE", "FALSE", "True", "False".
base::Error ParseBool(std::string_view s, bool* out);
// The shortest text that reads back to v; exponent form from 1e+06 up and below 1e-04.
std::string FormatReal(double v);

class BoolValue final : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  base::Error Set(std::string_view s) override { return ParseBool(s, p_); }
  std::string String() const override { return *p_ ? "true" : "false"; }
  bool IsBoolFlag() const override { return true; }

 private:
  bool* p_;
};

template <class T>
class IntValue final : public Value {
  static_assert(std::is_integral_v<T> && std::is_signed_v<T>);

 public:
  explicit IntValue(T* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    int64_t v = 0;
    base::Error err = ParseInt(s, int(sizeof(T) * 8), &v);
    if (!err) *p_ = T(v);
    return err;
  }
  std::string String() const override { return std::to_string(int64_t(*p_)); }

 private:
  T* p_;
};

template <class T>
class UintValue final : public Value {
  static_assert(std::is_integral_v<T> && std::is_unsigned_v<T> && !std::is_same_v<T, bool>);

 public:
  explicit UintValue(T* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    uint64_t v = 0;
    base::Error err = ParseUint(s, int(sizeof(T) * 8), &v);
    if (!err) *p_ = T(v);
    return err;
  }
  std::string String() const override { return std::to_string(uint64_t(*p_)); }

 private:
  T* p_;
};

class FloatValue final : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  base::Error Set(std::string_view s) override { return ParseFloat(s, p_); }
  std::string String() const override { return FormatReal(*p_); }

 private:
  double* p_;
};

class DurationValue final : public Value {
 public:
  explicit DurationValue(base::Duration* p) : p_(p) {}
  base::Error Set(std::string_view s) override;
  std::string String() const override { return p_->String(); }

 private:
  base::Duration* p_;
};

class StringValue final : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  base::Error Set(std::string_view s) override {
    p_->assign(s);
    return {};
  }
  std::string String() const override { return *p_; }

 private:
  std::string* p_;
};

// A comma-separated list of texts; empty fields are dropped, a list without
// any field is rejected with "empty list".
class StringSlice final : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> v) : values(v) {}
  base::Error Set(std::string_view s) override;
  std::string String() const override;

  std::vector<std::string> values;
};

// One choice out of a fixed set of texts, each with an integer.
class StringChoose final : public Value {
 public:
  StringChoose() = default;
  // A default outside the allowed texts is a programming error: the program
  // stops with "Invalid StringChoose map default option [<default>]".
  StringChoose(std::map<std::string, int> options, std::string choice);

  base::Error Set(std::string_view s) override;
  std::string String() const override { return choice_; }
  int Int() const;
  bool Is(std::string_view s) const { return choice_ == s; }

 private:
  std::map<std::string, int> options_;
  std::string choice_;
};

// The program version.
struct Version {
  std::string text;
  std::string String() const { return text; }
};

}  // namespace qm::config
