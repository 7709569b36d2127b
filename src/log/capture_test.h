// A log output that keeps every line, for tests that look for log lines.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "log/log.h"

namespace qm::log::testing {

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
};

}  // namespace qm::log::testing
