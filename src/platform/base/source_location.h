// The caller's source position, as std::source_location where the standard
// library provides it, else from the compiler's built-ins (clang 14 with
// libstdc++ 12 has no usable std::source_location).
#pragma once

#include <cstdint>
#include <version>
#if defined(__cpp_lib_source_location)
#include <source_location>
#endif

namespace qm::base {

#if defined(__cpp_lib_source_location)
using SourceLocation = std::source_location;
#else
struct SourceLocation {
  static constexpr SourceLocation current(const char* f = __builtin_FILE(), const char* fn = __builtin_FUNCTION(),
                                          uint_least32_t l = __builtin_LINE()) noexcept {
    SourceLocation s;
    s.file_ = f;
    s.func_ = fn;
    s.line_ = l;
    return s;
  }
  constexpr uint_least32_t line() const noexcept { return line_; }
  constexpr uint_least32_t column() const noexcept { return 0; }
  constexpr const char* file_name() const noexcept { return file_; }
  constexpr const char* function_name() const noexcept { return func_; }

 private:
  const char* file_ = "";
  const char* func_ = "";
  uint_least32_t line_ = 0;
};
#endif

}  // namespace qm::base
