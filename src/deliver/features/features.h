// User-visible features ("Query Metrics", "Query Samples") with a service state
// and severity each, published to the API when they change.
//
//   auto f = features::Register("Query Metrics", "On-host query metrics");
//   f->SetState(features::Initializing);
//   f->MirrorCheckin(pcapState);   // the check-in state drives the feature
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "base/chan.h"
#include "base/time.h"
#include "checkin/state.h"

namespace qm::features {

enum ServiceState : uint8_t {
  Uninitialized = 1,
  Unsupported = 2,
  Disabled = 3,
  Initializing = 4,
  Cancelled = 5,
  Ok = 6,
  SetupRequired = 7,
  TemporaryFailure = 8,
  Failed = 9,
};
// "Uninitialized" ... "Failed"; "?" for other values.
std::string StateString(uint8_t state);

enum ServiceStateSeverity : uint8_t {
  SeverityDefault = 0,
  SeverityInfo = 1,
  SeverityWarn = 2,
  SeverityError = 3,
};
// "info", "warn", "error"; "?" for other values (0 included).
std::string SeverityString(uint8_t severity);
// info for states 1..6, warn for 7 and 8, error for 9.
ServiceStateSeverity DefaultSeverity(uint8_t state);

class Feature {
 public:
  virtual ~Feature() = default;
  // Subscribes on the check-in state: its status drives this feature's state.
  virtual void MirrorCheckin(const checkin::StatePtr& st) = 0;
  // Used in place of Ok when its state is not Uninitialized.
  virtual void OverrideOkState(uint8_t state, uint8_t severity, const std::string& extra) = 0;
  virtual void SetAttribute(const std::string& name, const std::string& value) = 0;
  virtual void SetState(uint8_t state) = 0;
  // A state outside 2..9 or a severity above 3 is a broken invariant ("invalid state").
  virtual void SetStateExtra(uint8_t state, uint8_t severity, const std::string& extra) = 0;
  // SetStateExtra only when the current state is (is not) ifState.
  virtual void SetStateIf(uint8_t ifState, uint8_t state, uint8_t severity, const std::string& extra) = 0;
  virtual void SetStateIfNot(uint8_t ifNotState, uint8_t state, uint8_t severity, const std::string& extra) = 0;
};
using FeaturePtr = std::shared_ptr<Feature>;

// Creates the feature (Uninitialized), replacing one of the same name.
FeaturePtr Register(const std::string& name, const std::string& description);

// The published form of every feature, in name order.
std::vector<apiclient::AgentFeature> Records();

// The publisher: first publication no earlier than 15 s after start, then at
// most every 15 s when something changed (37 s after a failure; changes after a
// quiet period wait 3 s for companions). Ends when ticks is closed. client may
// be null (nothing is sent).
void SendLoop(const std::string& agentName, uint64_t hostId, std::shared_ptr<apiclient::Client> client,
              base::Chan<base::Time> ticks);

namespace internal {
// SendLoop with its start time and publication taken from the caller (tests);
// afterTick, when given, is called once each tick has been handled.
void SendLoopWith(base::Time start, base::Chan<base::Time> ticks,
                  const std::function<base::Error(const std::vector<apiclient::AgentFeature>&)>& publish,
                  const std::function<void(base::Time)>& afterTick = nullptr);
void Reset();
}  // namespace internal

}  // namespace qm::features
