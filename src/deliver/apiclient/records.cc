/*
 * Turns API records into JSON text by appending straight to the caller's string, with no document
 * tree in between. The object encoders that use the key helper share a flag with it that starts
 * true, so commas fall only between members actually written and a left-out member leaves no gap.
 * Records nest through overloads: the status encoder passes its task list to the vector template
 * in the header, and the configuration encoder calls the element encoder for each entry. The
 * output string is never cleared, so text already in it stays in front.
 */
#include "apiclient/records.h"

#include <cmath>

#include "base/format.h"
#include "base/json.h"

namespace qm::apiclient {

namespace {

void str(std::string& out, std::string_view s) { base::AppendJSONString(out, s); }

// A JSON number the way the API's other clients write it: plain decimals for
// 1e-6 <= |v| < 1e21, exponent form otherwise ("1e-07" written "1e-7").
void num(std::string& out, double v) {
  if (std::isnan(v) || std::isinf(v)) {
    out += "0";  // JSON has no such numbers
    return;
  }
  double a = std::fabs(v);
  // Zero needs its own test: it lies below 1e-6 and would otherwise take the exponent form.
  if (a == 0 || (a >= 1e-6 && a < 1e21)) {
    out += base::FormatFloat(v, 'f', -1, 64);
    return;
  }
  std::string s = base::FormatFloat(v, 'e', -1, 64);
  auto e = s.find('e');
  // After the e come a sign and at least two digits, so e + 2 is the first digit. For "1e-07" e is
  // 1, s[3] is '0' and is erased, giving "1e-7"; in "1e+21" s[3] is '2' and stays. The size tests
  // keep at least one exponent digit.
  if (e != std::string::npos && e + 3 < s.size() + 1 && s.size() >= e + 4 && s[e + 2] == '0') s.erase(e + 2, 1);
  out += s;
}

// The name is written without escaping, so k must be a plain literal. Map keys are data and go
// through str instead.
void key(std::string& out, const char* k, bool& first) {
  if (!first) out += ',';
  first = false;
  out += '"';
  out += k;
  out += "\":";
}

void u64(std::string& out, uint64_t v) { out += std::to_string(v); }

}  // namespace

void AppendJSON(std::string& out, const AgentTaskStatus& v) {
  bool f = true;
  out += '{';
  key(out, "name", f), str(out, v.Name);
  key(out, "status", f), str(out, v.Status);
  key(out, "event", f), str(out, v.Event);
  key(out, "ts", f), u64(out, v.Ts);
  out += '}';
}

void AppendJSON(std::string& out, const AgentStatus& v) {
  bool f = true;
  out += '{';
  key(out, "pid", f), out += std::to_string(v.Pid);
  key(out, "version", f), str(out, v.Version);
  key(out, "started", f), u64(out, v.Started);
  key(out, "sha", f), str(out, v.Sha);
  key(out, "ts", f), u64(out, v.Ts);
  key(out, "tasks", f), AppendJSON(out, v.Tasks);
  out += '}';
}

void AppendJSON(std::string& out, const AgentFeature& v) {
  bool f = true;
  out += '{';
  key(out, "name", f), str(out, v.Name);
  key(out, "description", f), str(out, v.Description);
  key(out, "state", f), str(out, v.State);
  key(out, "severity", f), str(out, v.Severity);
  key(out, "extra", f), str(out, v.StateExtra);
  if (!v.Attributes.empty()) {
    key(out, "attributes", f);
    out += '{';
    // The nested object needs a comma flag of its own, because f still tracks the members of the
    // outer object.
    bool g = true;
    for (const auto& [k, val] : v.Attributes) {
      if (!g) out += ',';
      g = false;
      str(out, k);
      out += ':';
      str(out, val);
    }
    out += '}';
  }
  key(out, "ts", f), u64(out, v.Ts);
  out += '}';
}

// Attributes come out in key order, so equal records give equal text. Ts is printed in
// hexadecimal: 9 becomes 0x9.
std::string AgentFeature::GoString() const {
  std::string attrs;
  if (Attributes.empty()) {
    attrs = "map[string]string(nil)";
  } else {
    attrs = "map[string]string{";
    bool first = true;
    for (const auto& [k, v] : Attributes) {
      if (!first) attrs += ", ";
      first = false;
      attrs += base::Sprintf("%q:%q", k, v);
    }
    attrs += "}";
  }
  return base::Sprintf(
      "apiclient.AgentFeature{Name:%q, Description:%q, State:%q, Severity:%q, StateExtra:%q, Attributes:%s, Ts:0x%x}",
      Name, Description, State, Severity, StateExtra, attrs, Ts);
}

void AppendJSON(std::string& out, const Event& v) {
  bool f = true;
  out += '{';
  key(out, "start", f), u64(out, v.Start);
  key(out, "uuid", f), str(out, v.UUID);
  key(out, "host", f), u64(out, v.Host);
  key(out, "type", f), str(out, v.Type);
  // The comma operator writes the key before the value and joins both into one statement, so the
  // if guards the pair. Split in two, the value would be written even when the key is not.
  if (!v.Category.empty()) key(out, "category", f), str(out, v.Category);
  key(out, "group", f), str(out, v.Group.empty() ? std::string_view("system") : std::string_view(v.Group));
  key(out, "metric", f), str(out, v.Metric);
  key(out, "duration", f), num(out, v.Duration);
  key(out, "level", f), str(out, v.Level);
  key(out, "score", f), num(out, v.Score);
  // In quotes because a reader that holds JSON numbers as doubles would round values above 2^53;
  // 18446744073709551615 stays exact as text.
  key(out, "digest", f), out += '"' + std::to_string(v.Digest) + '"';
  key(out, "message", f), str(out, v.Message);
  key(out, "meta", f), str(out, v.Meta);
  if (!v.Action.empty()) key(out, "action", f), str(out, v.Action);
  if (v.Alert != 0) key(out, "alert", f), u64(out, v.Alert);
  if (v.Internal) key(out, "internal", f), out += "true";
  if (v.Resolved) key(out, "resolved", f), out += "true";
  out += '}';
}

void AppendJSON(std::string& out, const Query& v) {
  bool f = true;
  out += '{';
  key(out, "id", f), out += '"' + std::to_string(v.Id) + '"';
  key(out, "created", f), u64(out, v.Created);
  key(out, "type", f), str(out, v.Type);
  key(out, "digest", f), str(out, v.Digest);
  key(out, "tags", f);
  out += '{';
  bool g = true;
  for (const auto& [k, vals] : v.Tags) {
    if (!g) out += ',';
    g = false;
    str(out, k);
    out += ":[";
    for (size_t i = 0; i < vals.size(); ++i) {
      if (i) out += ',';
      str(out, vals[i]);
    }
    out += ']';
  }
  out += "}}";
}

void AppendJSON(std::string& out, const ConfigElem& v) {
  bool f = true;
  out += '{';
  // The value member is written in either case, so a reader can tell an absent value (null) from
  // an empty one ("").
  key(out, "value", f);
  if (v.Value) {
    str(out, *v.Value);
  } else {
    out += "null";
  }
  if (!v.Source.empty()) key(out, "source", f), str(out, v.Source);
  if (v.Sensitive) key(out, "sensitive", f), out += "true";
  out += '}';
}

void AppendJSON(std::string& out, const ConfigData& v) {
  out += "{\"Elems\":{";
  bool g = true;
  for (const auto& [k, e] : v.Elems) {
    if (!g) out += ',';
    g = false;
    str(out, k);
    out += ':';
    AppendJSON(out, e);
  }
  out += "}}";
}

}  // namespace qm::apiclient
