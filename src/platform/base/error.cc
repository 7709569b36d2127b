/*
 * Turns failures into text: messages, errno strings and call stacks. A Panic captures its stack
 * while it is constructed, so DescribeCurrentException can later report where it was raised; for
 * other exceptions it has only the stack of the handler that calls it.
 */
#include "base/error.h"

#include <cxxabi.h>
#include <execinfo.h>

#include <cstdlib>
#include <cstring>
#include <exception>
#include <typeinfo>

namespace qm::base {

const std::string& Error::Text() const {
  // Static because the returned reference must outlive the call.
  static const std::string empty;
  return impl_ ? impl_->msg : empty;
}

Panic::Panic(const std::string& what) : std::runtime_error(what), stack_(StackTrace(1)) {}

std::string ErrnoText(int err) {
  std::string s = std::strerror(err);
  auto upper = [](char c) { return c >= 'A' && c <= 'Z'; };
  if (!s.empty() && upper(s[0]) && !(s.size() > 1 && upper(s[1]))) s[0] = char(s[0] - 'A' + 'a');
  return s;
}

std::string StackTrace(int skip) {
  void* frames[64];
  int n = backtrace(frames, 64);
  char** syms = backtrace_symbols(frames, n);
  std::string out;
  // Frame 0 is StackTrace itself, so skip = 1 also drops its caller, such as the Panic
  // constructor.
  for (int i = skip + 1; i < n; ++i) {
    std::string line = syms ? syms[i] : "?";
    // demangle "binary(mangled+0x12) [0x...]"
    auto lp = line.find('(');
    auto plus = line.find('+', lp == std::string::npos ? 0 : lp);
    // An empty name, as in "binary(+0x12)", is left alone. For "binary(_Z1fv+0x12)" lp is 6 and
    // plus is 12, giving "binary(f()+0x12)".
    if (lp != std::string::npos && plus != std::string::npos && plus > lp + 1) {
      std::string mangled = line.substr(lp + 1, plus - lp - 1);
      int status = 0;
      char* dem = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
      if (status == 0 && dem) line = line.substr(0, lp + 1) + dem + line.substr(plus);
      std::free(dem);
    }
    out += "\t";
    out += line;
    out += "\n";
  }
  std::free(syms);
  return out;
}

CaughtError DescribeCurrentException() {
  CaughtError c;
  try {
    // Rethrows to recover the type; call only while an exception is being handled, otherwise this
    // ends in std::terminate.
    throw;
  } catch (const Panic& p) {
    c.value = p.what();
    c.stack = p.Stack();
  } catch (const std::exception& e) {
    int status = 0;
    char* dem = abi::__cxa_demangle(typeid(e).name(), nullptr, nullptr, &status);
    c.value = std::string(status == 0 && dem ? dem : typeid(e).name()) + ": " + e.what();
    std::free(dem);
    c.stack = StackTrace(1);
  } catch (...) {
    c.value = "unknown exception";
    c.stack = StackTrace(1);
  }
  return c;
}

}  // namespace qm::base
