// One task's handle in the check-in table.
#pragma once

#include <functional>
#include <memory>
#include <string>

namespace qm::checkin {

class State {
 public:
  virtual ~State() = default;
  // Ok when flag is set, otherwise Warn with no text.
  virtual void CondOk(bool flag) = 0;
  virtual void Error(const std::string& text) = 0;
  virtual void Exit() = 0;
  virtual std::string Get() = 0;  // the stored status text
  virtual std::string Name() = 0;
  virtual void Ok() = 0;
  // At most one callback; it receives the stored status text on every change.
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& text) = 0;
  virtual void Warn(const std::string& text) = 0;
};

using StatePtr = std::shared_ptr<State>;

}  // namespace qm::checkin
