// Go-compatible text formatting: Sprintf, Sprint, Sprintln.
//
// Verbs: %v %+v %#v %T %s %q %d %b %o %x %X %c %U %t %e %E %f %F %g %G %%,
// with flags "+-# 0", width and precision (also "*"). Operands may be integers,
// reals, bool, texts, Duration, Time, Error, vectors/arrays/maps/optionals of
// those, nullptr, and any type with `std::string String() const` (a Stringer).
// A type may also offer `std::string GoString() const` for %#v and
// `static const char* goTypeName()` for %T.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qm::base {

// The parsed directive of one verb.
struct FmtSpec {
  char verb = 'v';
  int width = -1;
  int prec = -1;
  bool minus = false, plus = false, sharp = false, zero = false, space = false;
  bool plusV = false, sharpV = false;
};

// Low-level writers, usable by custom formatters.
namespace fmtimpl {
void Pad(std::string& out, std::string_view s, const FmtSpec& sp);
void Int(std::string& out, uint64_t magnitude, bool negative, const FmtSpec& sp, const char* type);
void Float(std::string& out, double v, int bits, const FmtSpec& sp, const char* type);
void Str(std::string& out, std::string_view s, const FmtSpec& sp, const char* type);
void Bool(std::string& out, bool b, const FmtSpec& sp);
void BadVerb(std::string& out, const FmtSpec& sp, const char* type, std::string_view valueText);
void Nil(std::string& out, const FmtSpec& sp);
}  // namespace fmtimpl

// Go's strconv: FormatFloat(v, 'g', -1, 64) etc., Quote, QuoteToASCII, Itoa.
std::string FormatFloat(double v, char fmt, int prec, int bitSize);
std::string Quote(std::string_view s);
std::string QuoteToASCII(std::string_view s);
std::string Itoa(int64_t v);

// Appends s to out safe for a terminal: every character a terminal would act
// upon (control bytes such as ESC and CR, DEL, C1 controls, format characters)
// as \xHH per byte when ASCII or not UTF-8, else as \u{H...}. Line feeds and
// tabs are kept, or with lineBreaksAsBlanks shown as blanks (CR too).
void AppendTerminalSafe(std::string& out, std::string_view s, bool lineBreaksAsBlanks = false);

template <class T, class = void>
struct Formatter;  // specialised below; a missing specialisation is a compile error

namespace fmtimpl {
template <class T, class = void>
struct HasString : std::false_type {};
template <class T>
struct HasString<T, std::void_t<decltype(std::declval<const T&>().String())>> : std::true_type {};
template <class T, class = void>
struct HasGoString : std::false_type {};
template <class T>
struct HasGoString<T, std::void_t<decltype(std::declval<const T&>().GoString())>> : std::true_type {};
template <class T, class = void>
struct HasTypeName : std::false_type {};
template <class T>
struct HasTypeName<T, std::void_t<decltype(T::goTypeName())>> : std::true_type {};
template <class T>
struct IsStringLike
    : std::bool_constant<std::is_convertible_v<const T&, std::string_view> && !std::is_same_v<T, std::nullptr_t>> {};
}  // namespace fmtimpl

// Go type names for %T and bad-verb reports.
template <class T>
std::string GoTypeName() {
  using U = std::remove_cvref_t<T>;
  if constexpr (std::is_same_v<U, bool>) return "bool";
  else if constexpr (std::is_same_v<U, char>) return "int32";
  else if constexpr (std::is_same_v<U, signed char>) return "int8";
  else if constexpr (std::is_same_v<U, unsigned char>) return "uint8";
  else if constexpr (std::is_integral_v<U> && std::is_signed_v<U>) return sizeof(U) == 8 ? "int64" : sizeof(U) == 4 ? "int32" : "int16";
  else if constexpr (std::is_integral_v<U>) return sizeof(U) == 8 ? "uint64" : sizeof(U) == 4 ? "uint32" : "uint16";
  else if constexpr (std::is_same_v<U, double>) return "float64";
  else if constexpr (std::is_same_v<U, float>) return "float32";
  else if constexpr (std::is_same_v<U, std::nullptr_t>) return "<nil>";
  else if constexpr (fmtimpl::HasTypeName<U>::value) return U::goTypeName();
  else if constexpr (fmtimpl::IsStringLike<U>::value) return "string";
  else return Formatter<U>::typeName();
}

// A type-erased operand.
struct FmtArg {
  const void* p;
  void (*fn)(std::string& out, const void* p, const FmtSpec& sp);
  bool isString;
  // integer value for '*' width/precision; set only for integers
  bool isInt;
  int64_t intValue;
  std::string (*type)();
};

template <class T>
void FormatValue(std::string& out, const T& v, const FmtSpec& sp) {
  Formatter<std::remove_cvref_t<T>>::format(out, v, sp);
}

template <class T>
FmtArg MakeArg(const T& v) {
  using U = std::remove_cvref_t<T>;
  FmtArg a{};
  a.p = &v;
  a.fn = [](std::string& out, const void* p, const FmtSpec& sp) { FormatValue(out, *static_cast<const U*>(p), sp); };
  a.isString = fmtimpl::IsStringLike<U>::value;
  if constexpr (std::is_integral_v<U> && !std::is_same_v<U, bool>) {
    a.isInt = true;
    a.intValue = static_cast<int64_t>(v);
  }
  a.type = &GoTypeName<U>;
  return a;
}

std::string VSprintf(std::string_view fmt, std::span<const FmtArg> args);
void VAppendf(std::string& out, std::string_view fmt, std::span<const FmtArg> args);
std::string VSprint(std::span<const FmtArg> args);
std::string VSprintln(std::span<const FmtArg> args);

template <class... A>
std::string Sprintf(std::string_view fmt, const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeArg(a)...};
  return VSprintf(fmt, args);
}
template <class... A>
void Appendf(std::string& out, std::string_view fmt, const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeArg(a)...};
  VAppendf(out, fmt, args);
}
// Blanks between operands when neither is a text.
template <class... A>
std::string Sprint(const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeArg(a)...};
  return VSprint(args);
}
// Blanks between all operands, and a newline.
template <class... A>
std::string Sprintln(const A&... a) {
  const std::array<FmtArg, sizeof...(A)> args{MakeArg(a)...};
  return VSprintln(args);
}

template <class... A>
Error Errorf(std::string_view fmt, const A&... a) {
  return Error(Sprintf(fmt, a...));
}

// ---- Formatter specialisations ----

template <class T>
struct Formatter<T, std::enable_if_t<std::is_integral_v<T> && !std::is_same_v<T, bool>>> {
  static void format(std::string& out, T v, const FmtSpec& sp) {
    if constexpr (std::is_signed_v<T>) {
      const bool neg = v < 0;
      const uint64_t mag = neg ? uint64_t(0) - uint64_t(int64_t(v)) : uint64_t(v);
      fmtimpl::Int(out, mag, neg, sp, GoTypeName<T>().c_str());
    } else {
      fmtimpl::Int(out, uint64_t(v), false, sp, GoTypeName<T>().c_str());
    }
  }
};
template <>
struct Formatter<bool> {
  static void format(std::string& out, bool v, const FmtSpec& sp) { fmtimpl::Bool(out, v, sp); }
};
template <class T>
struct Formatter<T, std::enable_if_t<std::is_floating_point_v<T>>> {
  static void format(std::string& out, T v, const FmtSpec& sp) {
    fmtimpl::Float(out, double(v), sizeof(T) == 4 ? 32 : 64, sp, sizeof(T) == 4 ? "float32" : "float64");
  }
};
template <class T>
struct Formatter<T, std::enable_if_t<fmtimpl::IsStringLike<T>::value && !fmtimpl::HasString<T>::value>> {
  static void format(std::string& out, const T& v, const FmtSpec& sp) {
    fmtimpl::Str(out, std::string_view(v), sp, "string");
  }
};
template <>
struct Formatter<std::nullptr_t> {
  static void format(std::string& out, std::nullptr_t, const FmtSpec& sp) { fmtimpl::Nil(out, sp); }
};
template <>
struct Formatter<Error> {
  static void format(std::string& out, const Error& e, const FmtSpec& sp) {
    if (!e) {
      fmtimpl::Nil(out, sp);
      return;
    }
    fmtimpl::Str(out, e.Text(), sp, "error");
  }
};
template <>
struct Formatter<Duration> {
  static void format(std::string& out, const Duration& d, const FmtSpec& sp) {
    if (sp.verb == 'd' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'o' || sp.verb == 'b')
      Formatter<int64_t>::format(out, d.ns, sp);
    else
      fmtimpl::Str(out, d.String(), sp, "time.Duration");
  }
};
// Any other Stringer (a type with String()); %#v uses GoString() when present.
template <class T>
struct Formatter<T, std::enable_if_t<fmtimpl::HasString<T>::value && !std::is_same_v<T, Duration> &&
                                     !std::is_same_v<T, Error>>> {
  static void format(std::string& out, const T& v, const FmtSpec& sp) {
    if constexpr (fmtimpl::HasGoString<T>::value) {
      if (sp.sharpV) {
        out += v.GoString();
        return;
      }
    }
    fmtimpl::Str(out, v.String(), sp, GoTypeName<T>().c_str());
  }
  static std::string typeName() { return "?"; }
};

namespace fmtimpl {
template <class It>
void List(std::string& out, It b, It e, const FmtSpec& sp) {
  out += '[';
  bool first = true;
  for (; b != e; ++b) {
    if (!first) out += ' ';
    first = false;
    FormatValue(out, *b, sp);
  }
  out += ']';
}
void Bytes(std::string& out, const uint8_t* p, size_t n, const FmtSpec& sp);
}  // namespace fmtimpl

template <class T, class Alloc>
struct Formatter<std::vector<T, Alloc>> {
  static void format(std::string& out, const std::vector<T, Alloc>& v, const FmtSpec& sp) {
    if constexpr (std::is_same_v<T, uint8_t>) {
      if (sp.verb == 's' || sp.verb == 'x' || sp.verb == 'X' || sp.verb == 'q') {
        fmtimpl::Bytes(out, v.data(), v.size(), sp);
        return;
      }
    }
    fmtimpl::List(out, v.begin(), v.end(), sp);
  }
  static std::string typeName() { return "[]" + GoTypeName<T>(); }
};
template <class T, size_t N>
struct Formatter<std::array<T, N>> {
  static void format(std::string& out, const std::array<T, N>& v, const FmtSpec& sp) {
    fmtimpl::List(out, v.begin(), v.end(), sp);
  }
  static std::string typeName() { return "[" + std::to_string(N) + "]" + GoTypeName<T>(); }
};
template <class T, class C>
struct Formatter<std::set<T, C>> {
  static void format(std::string& out, const std::set<T, C>& v, const FmtSpec& sp) {
    fmtimpl::List(out, v.begin(), v.end(), sp);
  }
  static std::string typeName() { return "[]" + GoTypeName<T>(); }
};
template <class K, class V, class C>
struct Formatter<std::map<K, V, C>> {
  static void format(std::string& out, const std::map<K, V, C>& m, const FmtSpec& sp) {
    out += "map[";
    bool first = true;
    for (const auto& [k, v] : m) {
      if (!first) out += ' ';
      first = false;
      FormatValue(out, k, sp);
      out += ':';
      FormatValue(out, v, sp);
    }
    out += ']';
  }
  static std::string typeName() { return "map[" + GoTypeName<K>() + "]" + GoTypeName<V>(); }
};
template <class K, class V, class H, class E>
struct Formatter<std::unordered_map<K, V, H, E>> {
  static void format(std::string& out, const std::unordered_map<K, V, H, E>& m, const FmtSpec& sp) {
    Formatter<std::map<K, V>>::format(out, std::map<K, V>(m.begin(), m.end()), sp);  // Go prints maps sorted
  }
  static std::string typeName() { return "map[" + GoTypeName<K>() + "]" + GoTypeName<V>(); }
};
template <class T>
struct Formatter<std::optional<T>> {
  static void format(std::string& out, const std::optional<T>& v, const FmtSpec& sp) {
    if (!v) {
      fmtimpl::Nil(out, sp);
      return;
    }
    FormatValue(out, *v, sp);
  }
  static std::string typeName() { return "*" + GoTypeName<T>(); }
};

}  // namespace qm::base
