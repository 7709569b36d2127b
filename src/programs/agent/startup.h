// The start-up configuration procedure: registers and reads every option,
// checks them in a fixed order, derives the settings the run sequence reads,
// creates the API client and sets up logging. Each refusal ends the process
// with the status that names its cause (see docs/usage.md):
//
//   configuration sources, host-id             1
//   capture privileges                        9
//   api-token                                 3
//   proxy                                     4
//   configuration from the API                7
//   (logging set up here: earlier refusals leave no log file behind)
//   binding, bindings and namespace, capture mode, sample filters   1
#pragma once

#include <cstdint>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "apiclient/client.h"

namespace qm::agent {

// What the procedure derived, beside the options it rewrote in place
// (binding, capture-mode, sample lengths, disable-* switches, pcap-helper).
struct Startup {
  std::shared_ptr<apiclient::Client> api;
  std::string bindingConfigured;  // binding before namespace parts were removed
  bool ipv6 = false;              // the IPv6 decision
  int captureModeCode = 0;        // 0 sync, 1 async, 2 auto
  uint64_t subsamplingScale = 1;
  int64_t streamLengthLimit = 400;
  int64_t digestLengthLimit = 2048;
  std::vector<std::string> aggrUris;  // after "{RUNDIR}" replacement
  std::set<std::string> tagDeny, tagAllow;
};

// The whole procedure; returns only when the agent can run.
Startup configInit(int argc, char** argv);

// cleanBindings for main: the cleaned text, with the "Removed HTTP endpoint"
// line when it changed; a bad element is FATAL (status 1).
std::string cleanBindingsOrExit(const std::string& binding);

}  // namespace qm::agent
