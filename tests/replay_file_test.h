// Replays a capture file with the default digest settings, handing every
// query event to sink; for the tests that check what the events become.
#pragma once

#include <functional>
#include <string>

#include "replay/replay.h"

namespace qm::testing {

inline base::Error ReplayFile(const std::string& path, const std::string& binding,
                              const std::function<void(query::QueryEvent&)>& sink) {
  replay::Options o;
  o.file = path;
  o.binding = binding;
  if (base::Error err = replay::ApplySettings(o)) return err;
  return replay::Run(o, sink).second;
}

}  // namespace qm::testing
