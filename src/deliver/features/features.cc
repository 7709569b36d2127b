/*
 * Keeps named features in a process-wide registry and publishes their records when something
 * changed. Setters, called directly or through a check-in subscription, lock the registry, update
 * the feature and raise a shared changed flag if the update matters. The tick-driven loop takes
 * that flag and copies the records under the same lock, compares them with the last successful
 * publication, and publishes with the lock released. A failed publication raises the flag again so
 * that a later tick retries.
 */
#include "features/features.h"

#include <map>
#include <mutex>

#include "apiclient/ts.h"
#include "base/error.h"
#include "base/format.h"
#include "log/log.h"

namespace qm::features {

std::string StateString(uint8_t s) {
  switch (s) {
    case Uninitialized: return "Uninitialized";
    case Unsupported: return "Unsupported";
    case Disabled: return "Disabled";
    case Initializing: return "Initializing";
    case Cancelled: return "Cancelled";
    case Ok: return "Ok";
    case SetupRequired: return "SetupRequired";
    case TemporaryFailure: return "TemporaryFailure";
    case Failed: return "Failed";
    default: return "?";
  }
}

std::string SeverityString(uint8_t s) {
  switch (s) {
    case SeverityInfo: return "info";
    case SeverityWarn: return "warn";
    case SeverityError: return "error";
    default: return "?";
  }
}

ServiceStateSeverity DefaultSeverity(uint8_t state) {
  if (state == SetupRequired || state == TemporaryFailure) return SeverityWarn;
  if (state == Failed) return SeverityError;
  return SeverityInfo;
}

namespace {

// Serves both as the current state and as the replacement for Ok; in the second role Uninitialized
// means that no replacement is set.
struct featureState {
  uint8_t state = Uninitialized;
  uint8_t stateSeverity = SeverityInfo;
  std::string stateExtra;
};

class feature;

// One mutex guards the map, the flag and the changing fields of the features, so a copy taken
// under it is consistent across features.
struct Registry {
  std::mutex mu;
  std::map<std::string, std::shared_ptr<feature>> features;
  bool changed = false;
};
Registry& registry() {
  // Allocated once and not deleted, so threads still running during static destruction can use it.
  static auto* r = new Registry;
  return *r;
}

uint32_t nowTs() { return apiclient::Ts::Now(); }

class feature final : public Feature {
 public:
  std::string name, description;
  featureState cur, okState;
  std::map<std::string, std::string> attributes;
  // stateLastTs moves with each accepted report, stateStartingTs only when state or severity
  // changes. Of the three, only stateLastTs is published.
  uint32_t stateStartingTs = 0, stateLastTs = 0, totalReports = 0;

  void MirrorCheckin(const checkin::StatePtr& st) override {
    // The callback holds a weak reference, so a subscription does not keep a replaced or dropped
    // feature alive; once it is gone, the callback does nothing.
    std::weak_ptr<feature> self = std::static_pointer_cast<feature>(shared());
    st->Subscribe([self](const std::string& status) {
      auto f = self.lock();
      if (!f) return;
      uint8_t s = 0;
      std::string extra;
      if (status == "Started") {
        s = Initializing;
      } else if (status == "OK") {
        s = Ok;
      } else if (status == "Warn" || status == "Error") {
        s = TemporaryFailure;
      } else if (status == "Timeout") {
        s = TemporaryFailure, extra = "timeout";
      } else if (status == "Unfinished") {
        s = TemporaryFailure, extra = "incorrect or missing db credentials";
      } else if (status == "ExitedOK") {
        s = Cancelled;
      } else if (status == "ExitedWarn" || status == "Exited") {
        // A task that exits after a warning counts as failed: "Warn" then Exit arrives as
        // "ExitedWarn" and gives Failed with severity error.
        s = Failed;
      } else {
        log::Warnln("MirrorCheckin: unknown checkin state", status);
        return;
      }
      // Severity 0 asks for the state's default. This call takes the non-recursive registry mutex,
      // so a check-in state must not be changed while holding it.
      f->SetStateExtra(s, 0, extra);
    });
  }
  void OverrideOkState(uint8_t state, uint8_t severity, const std::string& extra) override {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Only stored here: the current state stays as it is until the next report of Ok. Severity 0
    // is resolved now, so TemporaryFailure with 0 is kept as warn.
    okState = featureState{state, severity == 0 ? uint8_t(DefaultSeverity(state)) : severity, extra};
  }
  void SetAttribute(const std::string& n, const std::string& v) override {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    auto it = attributes.find(n);
    // Setting the same value again must not raise the flag.
    if (it == attributes.end() || it->second != v) {
      attributes[n] = v;
      r.changed = true;
    }
  }
  void SetState(uint8_t state) override { SetStateExtra(state, 0, ""); }
  void SetStateExtra(uint8_t state, uint8_t severity, const std::string& extra) override {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    setLocked(r, state, severity, extra);
  }
  void SetStateIf(uint8_t ifState, uint8_t state, uint8_t severity, const std::string& extra) override {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    // Test and change share one lock, so no other report can slip in between.
    if (cur.state == ifState) setLocked(r, state, severity, extra);
  }
  void SetStateIfNot(uint8_t ifNotState, uint8_t state, uint8_t severity, const std::string& extra) override {
    Registry& r = registry();
    std::lock_guard<std::mutex> g(r.mu);
    if (cur.state != ifNotState) setLocked(r, state, severity, extra);
  }

  // The caller must hold the registry mutex.
  apiclient::AgentFeature record() const {
    return apiclient::AgentFeature{name,           description,          StateString(cur.state),
                                   SeverityString(cur.stateSeverity), cur.stateExtra, attributes, stateLastTs};
  }

  // Set by Register; being weak, it lets the object hand out references to itself without an
  // ownership cycle.
  std::weak_ptr<feature> weakSelf;

 private:
  std::shared_ptr<feature> shared() { return weakSelf.lock(); }

  // The caller must hold r.mu. Bad arguments throw before any field is touched, and Uninitialized
  // is among them, so a feature cannot return to its initial state.
  void setLocked(Registry& r, uint8_t state, uint8_t severity, std::string extra) {
    if (state < Unsupported || state > Failed || severity > SeverityError) throw base::Panic("invalid state");
    if (state == Ok && okState.state != Uninitialized) {
      state = okState.state;
      severity = okState.stateSeverity;
      extra = okState.stateExtra;
    }
    if (severity == 0) severity = DefaultSeverity(state);
    // A new text alone is not a change: TemporaryFailure with "" followed by TemporaryFailure with
    // "timeout" keeps "".
    if (state != cur.state || severity != cur.stateSeverity) {
      r.changed = true;
      cur.state = state;
      cur.stateSeverity = severity;
      cur.stateExtra = state == Ok ? "" : extra;
      stateStartingTs = nowTs();
    }
    stateLastTs = nowTs();
    ++totalReports;
  }
};

// Leaves out the timestamp, which moves with each report; comparing it would make unchanged
// features look different.
bool sameRecord(const apiclient::AgentFeature& a, const apiclient::AgentFeature& b) {
  return a.State == b.State && a.Severity == b.Severity && a.StateExtra == b.StateExtra &&
         a.Attributes == b.Attributes;
}

std::string goList(const std::vector<apiclient::AgentFeature>& v) {
  std::string s = "[]apiclient.AgentFeature{";
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) s += ", ";
    s += v[i].GoString();
  }
  return s + "}";
}

}  // namespace

FeaturePtr Register(const std::string& name, const std::string& description) {
  auto f = std::make_shared<feature>();
  f->weakSelf = f;
  f->name = name;
  f->description = description;
  f->stateStartingTs = f->stateLastTs = nowTs();
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  // Replaces an earlier feature of this name; its old handle still works but no longer appears in
  // the records.
  r.features[name] = f;
  r.changed = true;
  return f;
}

std::vector<apiclient::AgentFeature> Records() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  std::vector<apiclient::AgentFeature> out;
  for (const auto& [n, f] : r.features) out.push_back(f->record());
  return out;
}

namespace internal {

void SendLoopWith(base::Time start, base::Chan<base::Time> ticks,
                  const std::function<base::Error(const std::vector<apiclient::AgentFeature>&)>& publish,
                  const std::function<void(base::Time)>& afterTick) {
  int64_t due = start.Unix() + 15;
  bool settle = false;
  std::map<std::string, apiclient::AgentFeature> lastSent;
  Registry& r = registry();
  auto handleTick = [&](int64_t t) {
    // Early ticks leave the flag alone, so changes made meanwhile are picked up once due is
    // reached.
    if (t < due) return;
    std::vector<apiclient::AgentFeature> all;
    {
      std::lock_guard<std::mutex> g(r.mu);
      if (!r.changed) {
        settle = true;
        return;
      }
      // The flag stays raised during the wait. After a quiet spell, a change seen at 1036 sets due
      // to 1039, and what changes by then goes out together.
      if (settle) {
        // Changes after a quiet period wait a little for their companions.
        due = t + 3;
        settle = false;
        return;
      }
      // Cleared under the same lock as the copy, so a later change raises it again for the next
      // round.
      r.changed = false;
      for (const auto& [n, f] : r.features) all.push_back(f->record());
    }
    std::vector<apiclient::AgentFeature> differ;
    for (const auto& rec : all) {
      auto it = lastSent.find(rec.Name);
      if (it == lastSent.end() || !sameRecord(it->second, rec)) differ.push_back(rec);
    }
    if (differ.empty() || !publish) {
      due = t + 15;
      return;
    }
    if (differ.size() == all.size()) {
      log::Printf("features.SendLoop: %s", goList(all));
    } else {
      log::Printf("features.SendLoop changed: %s", goList(differ));
    }
    // Sends the full list even if one record differs. The mutex is not held, so a slow call does
    // not block the setters.
    if (base::Error err = publish(all)) {
      log::Warnln("SendLoop error:", err);
      std::lock_guard<std::mutex> g(r.mu);
      // The flag was cleared above and must be raised again for a retry. lastSent is untouched, so
      // the records still differ at t + 37.
      r.changed = true;
      due = t + 37;
      return;
    }
    lastSent.clear();
    for (const auto& rec : all) lastSent[rec.Name] = rec;
    due = t + 15;
  };
  // A closed channel yields no tick, which ends the loop.
  while (auto tick = ticks.Recv()) {
    handleTick(tick->Unix());
    if (afterTick) afterTick(*tick);
  }
}

void Reset() {
  Registry& r = registry();
  std::lock_guard<std::mutex> g(r.mu);
  r.features.clear();
  r.changed = false;
}

}  // namespace internal

void SendLoop(const std::string& agentName, uint64_t hostId, std::shared_ptr<apiclient::Client> client,
              base::Chan<base::Time> ticks) {
  std::function<base::Error(const std::vector<apiclient::AgentFeature>&)> publish;
  // Without a client, publish stays empty; the loop still takes ticks but sends nothing.
  if (client) {
    publish = [client, agentName, hostId](const std::vector<apiclient::AgentFeature>& recs) {
      return client->Agents.PublishFeatures(hostId, agentName, recs).second;
    };
  }
  internal::SendLoopWith(base::Now(), ticks, publish);
}

}  // namespace qm::features
