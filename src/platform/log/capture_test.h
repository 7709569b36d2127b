// Log outputs that keep every line, for tests that look for log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "log/log.h"

namespace qm::log::testing {

// Keeps the lines written to it; install it with log::SetOutput.
struct CapturedLines : Output {
  std::mutex mu;
  std::vector<std::string> lines;

  void WriteLine(std::string_view l) override {
    std::lock_guard g(mu);
    lines.emplace_back(l);
  }
  // The number of lines that contain needle.
  int count(std::string_view needle) {
    std::lock_guard g(mu);
    int n = 0;
    for (const auto& l : lines)
      if (l.find(needle) != std::string::npos) n++;
    return n;
  }
  bool has(std::string_view needle) { return count(needle) > 0; }
  std::vector<std::string> snapshot() {
    std::lock_guard g(mu);
    return lines;
  }
  size_t size() {
    std::lock_guard g(mu);
    return lines.size();
  }
  // Every line, one after the other (for failure messages).
  std::string all() {
    std::lock_guard g(mu);
    std::string s;
    for (const auto& l : lines) s += l;
    return s;
  }
  // Waits up to d for a line containing needle at index from or later;
  // returns its index, or -1.
  int waitFor(std::string_view needle, size_t from = 0, base::Duration d = 10 * base::Second) {
    const int64_t end = base::MonoNow() + d.ns;
    for (;;) {
      {
        std::lock_guard g(mu);
        for (size_t i = from; i < lines.size(); ++i)
          if (lines[i].find(needle) != std::string::npos) return int(i);
      }
      if (base::MonoNow() >= end) return -1;
      base::Sleep(5 * base::Millisecond);
    }
  }
};

// CapturedLines that is the log output for as long as it lives.
struct ScopedCapture : CapturedLines {
  ScopedCapture() { SetOutput(this); }
  ~ScopedCapture() override { SetOutput(nullptr); }
};

}  // namespace qm::log::testing
