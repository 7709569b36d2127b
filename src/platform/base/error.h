// Error values and fatal errors.
//
// Operations that can fail return an Error next to their result; an empty
// Error means success. A broken invariant throws Panic, which is caught at the
// boundary of the task that raised it.
#pragma once

#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace qm::base {

class Error {
 public:
  Error() = default;  // no error
  explicit Error(std::string msg, int kind = 0)
      : impl_(std::make_shared<const Impl>(Impl{std::move(msg), kind})) {}

  explicit operator bool() const { return impl_ != nullptr; }
  bool ok() const { return impl_ == nullptr; }
  // The message text; empty for no error.
  const std::string& Text() const;
  std::string String() const { return impl_ ? impl_->msg : std::string("<nil>"); }
  // The kind a caller may test for (0 when none was given).
  int Kind() const { return impl_ ? impl_->kind : 0; }
  bool Is(const Error& o) const { return impl_ == o.impl_; }
  static const char* goTypeName() { return "error"; }

 private:
  struct Impl {
    std::string msg;
    int kind;
  };
  std::shared_ptr<const Impl> impl_;
};

// Builds an error from a Go-style format (defined in format.h).
template <class... A>
Error Errorf(std::string_view fmt, const A&... a);

// A fatal error: a broken invariant or a decoder that cannot go on. Carries the
// stack of the place that raised it.
class Panic : public std::runtime_error {
 public:
  explicit Panic(const std::string& what);
  const std::string& Stack() const { return stack_; }

 private:
  std::string stack_;
};

// The current call stack as text, one frame per line.
std::string StackTrace(int skip = 0);

// strerror(err) with its first letter in lower case unless the first word is
// an acronym ("no such file or directory", "EOF"), as error texts are written.
std::string ErrnoText(int err);

// Text and stack of any caught exception (for "[robustly]" and "PANIC:" lines).
struct CaughtError {
  std::string value;
  std::string stack;
};
CaughtError DescribeCurrentException();

}  // namespace qm::base
