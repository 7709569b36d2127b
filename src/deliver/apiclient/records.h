// The JSON records sent to and read from the API, with their JSON encoders.
// Texts are written as JSON strings through base::AppendJSONString, so bytes
// that are not valid UTF-8 become U+FFFD and never fail a request.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace qm::apiclient {

struct AgentTaskStatus {
  std::string Name;
  std::string Status;
  std::string Event;
  uint32_t Ts = 0;
};

// The check-in body.
struct AgentStatus {
  int64_t Pid = 0;
  std::string Version;
  uint32_t Started = 0;
  std::string Sha;
  uint32_t Ts = 0;
  std::vector<AgentTaskStatus> Tasks;
};

struct AgentFeature {
  std::string Name;
  std::string Description;
  std::string State;
  std::string Severity;
  std::string StateExtra;                     // JSON "extra"
  std::map<std::string, std::string> Attributes;  // omitted when empty
  uint32_t Ts = 0;
  // The literal form with field names and quoted texts (for %#v).
  std::string GoString() const;
  static const char* goTypeName() { return "apiclient.AgentFeature"; }
};

struct Event {
  uint32_t Start = 0;
  std::string UUID;
  uint64_t Host = 0;
  std::string Type;
  std::string Category;  // omitted when empty
  std::string Group;     // "system" when empty
  std::string Metric;
  double Duration = 0;
  std::string Level;
  double Score = 0;
  uint64_t Digest = 0;  // a JSON string of decimal digits
  std::string Message;
  std::string Meta;
  std::string Action;  // omitted when empty
  uint32_t Alert = 0;  // omitted when 0
  bool Internal = false;  // omitted when false
  bool Resolved = false;  // omitted when false
};

// A newly seen digest.
struct Query {
  uint64_t Id = 0;  // a JSON string of decimal digits
  uint32_t Created = 0;
  std::string Type;
  std::string Digest;
  std::map<std::string, std::vector<std::string>> Tags;
};

struct ConfigElem {
  std::optional<std::string> Value;  // null when absent
  std::string Source;                // omitted when empty
  bool Sensitive = false;            // omitted when false
};

// The configuration report body: {"Elems": {name: ConfigElem}}.
struct ConfigData {
  std::map<std::string, ConfigElem> Elems;
};

// JSON encoders (object member order as listed above; map keys sorted).
void AppendJSON(std::string& out, const AgentTaskStatus& v);
void AppendJSON(std::string& out, const AgentStatus& v);
void AppendJSON(std::string& out, const AgentFeature& v);
void AppendJSON(std::string& out, const Event& v);
void AppendJSON(std::string& out, const Query& v);
void AppendJSON(std::string& out, const ConfigElem& v);
void AppendJSON(std::string& out, const ConfigData& v);
template <class T>
void AppendJSON(std::string& out, const std::vector<T>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i) out += ',';
    AppendJSON(out, list[i]);
  }
  out += ']';
}
template <class T>
std::string ToJSON(const T& v) {
  std::string s;
  AppendJSON(s, v);
  return s;
}

}  // namespace qm::apiclient
