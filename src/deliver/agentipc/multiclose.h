// A named signal that any task may raise any number of times; its queue Ch is
// closed exactly once, by the first raise.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

#include "base/chan.h"

namespace qm::agentipc {

class MulticloseChanType {
 public:
  explicit MulticloseChanType(std::string name) : Name(std::move(name)) {}

  void Raise() {
    if (exiting_.fetch_add(1) == 0) Ch.CloseOnce();
  }
  bool Raised() const { return exiting_.load() != 0; }

  const base::Chan<base::Unit> Ch{0};  // closed by the first raise
  const std::string Name;

 private:
  std::atomic<uint32_t> exiting_{0};
};

using MultiClosePtr = std::shared_ptr<MulticloseChanType>;

inline MultiClosePtr NewMultiClose(std::string name) { return std::make_shared<MulticloseChanType>(std::move(name)); }

}  // namespace qm::agentipc
