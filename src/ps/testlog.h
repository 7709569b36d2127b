// Collects log lines written during a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "log/log.h"

namespace qm::ps::testing {

// Is the log output for as long as it lives. The destructor sets the output to null, not to an
// earlier one, so captures must not be nested.
class LogCapture : public log::Output {
 public:
  LogCapture() { log::SetOutput(this); }
  ~LogCapture() override { log::SetOutput(nullptr); }
  void WriteLine(std::string_view line) override {
    std::lock_guard<std::mutex> g(mu_);
    lines_.emplace_back(line);
  }
  // Returns a copy, so Has can search without holding the lock.
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> g(mu_);
    return lines_;
  }
  // Whether some line contains text.
  bool Has(const std::string& text) {
    for (const auto& l : Lines())
      if (l.find(text) != std::string::npos) return true;
    return false;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
};

}  // namespace qm::ps::testing
