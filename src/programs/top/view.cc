/*
 * Reads the JSON text of a live window into a View and orders lists of rows. Parse checks the
 * outer shape and hands the parts to small helpers, which look up one key at a time and fall back
 * to an empty text or 0 when it is missing or of the wrong type. A wrong outer shape is an error,
 * a wrong field is not. Parse keeps the order of the document; Sort is a separate step.
 */
#include "top/view.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

#include "base/format.h"

namespace qm::top {

namespace {

using nlohmann::json;

std::string text(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_string()) return "";
  const std::string& s = it->get_ref<const std::string&>();
  // The bound counts bytes, not characters.
  return s.size() > kMaxText ? s.substr(0, kMaxText) : s;
}

// A finite number >= 0 (anything else reads as 0).
double number(const json& o, const char* key) {
  auto it = o.find(key);
  if (it == o.end() || !it->is_number()) return 0;
  double v = it->get<double>();
  return std::isfinite(v) && v > 0 ? v : 0;
}

// A double of 2^64 (about 1.845e19) or more has no defined conversion to uint64_t, so values from
// 1.8e19 up become UINT64_MAX. Fractions are dropped: 3.7 gives 3.
uint64_t count(const json& o, const char* key) {
  double v = number(o, key);
  return v >= 1.8e19 ? UINT64_MAX : uint64_t(v);
}

Row row(const json& o) {
  Row r;
  // Parse hands over "totals" unchecked, so a value that is no object has to give an empty row
  // here.
  if (!o.is_object()) return r;
  // One Row type serves the digest lists and the named lists alike; keys a row lacks stay empty.
  for (auto [key, field] : {std::pair{"query_id", &Row::queryId}, std::pair{"action", &Row::action},
                            std::pair{"verb", &Row::verb}, std::pair{"db", &Row::db}, std::pair{"digest", &Row::digest},
                            std::pair{"name", &Row::name}})
    r.*field = text(o, key);
  for (auto [key, field] : {std::pair{"total_us", &Row::totalUs}, std::pair{"mean_us", &Row::meanUs},
                            std::pair{"p99_us", &Row::p99Us}, std::pair{"max_us", &Row::maxUs}})
    r.*field = number(o, key);
  auto other = o.find("other");
  r.other = other != o.end() && other->is_boolean() && other->get<bool>();
  r.count = count(o, "count");
  auto errs = o.find("errors");
  // Adds up the counts of the separate codes: {"59":3,"91":2} gives 5. Negative or fractional
  // counts are skipped.
  if (errs != o.end() && errs->is_object())
    for (const auto& [code, n] : errs->items())
      if (n.is_number_unsigned()) r.errors += n.get<uint64_t>();
  auto tl = o.find("timeline");
  if (tl != o.end() && tl->is_array()) {
    for (const auto& v : *tl) {
      if (r.timeline.size() >= kMaxTimeline) break;
      // An odd entry becomes 0 rather than being skipped, so later entries keep their second;
      // larger numbers stop at UINT32_MAX.
      r.timeline.push_back(v.is_number_unsigned() ? uint32_t(std::min<uint64_t>(v.get<uint64_t>(), UINT32_MAX)) : 0);
    }
  }
  return r;
}

base::Error rows(const json& doc, const char* key, std::vector<Row>& out) {
  auto it = doc.find(key);
  if (it == doc.end()) return base::Errorf("the document has no %q", key);
  if (!it->is_array()) return base::Errorf("%q is not a list", key);
  for (const auto& o : *it) {
    // Reaching the bound ends the reading without an error, so entries past it are not checked
    // either.
    if (out.size() >= kMaxRows) break;
    if (!o.is_object()) return base::Errorf("%q holds something other than rows", key);
    out.push_back(row(o));
  }
  return {};
}

double metric(const Row& r, report::SortBy by) {
  switch (by) {
    case report::SortBy::Count: return double(r.count);
    case report::SortBy::P99: return r.p99Us;
    case report::SortBy::Errors: return double(r.errors);
    case report::SortBy::Total: break;
  }
  return r.totalUs;
}

}  // namespace

// The view is emptied first and then filled step by step, so after an error it may hold part of
// the document.
base::Error Parse(const std::string& document, View& out) {
  out = View{};
  // With exceptions off, a syntax error yields a discarded value, which the next line tests.
  json doc = json::parse(document, nullptr, /*allow_exceptions=*/false);
  if (doc.is_discarded()) return base::Error("the agent's answer is not JSON");
  if (!doc.is_object()) return base::Error("the agent's answer is not a JSON object");
  auto ws = doc.find("window_s");
  if (ws == doc.end() || !ws->is_number_unsigned()) return base::Error("the document has no \"window_s\"");
  // Both spans are limited to 1048576 seconds.
  out.windowS = int64_t(std::min<uint64_t>(ws->get<uint64_t>(), 1u << 20));
  out.seconds = int64_t(std::min<uint64_t>(count(doc, "seconds"), 1u << 20));
  out.firstTs = text(doc, "first_ts");
  out.lastTs = text(doc, "last_ts");
  auto totals = doc.find("totals");
  if (totals != doc.end()) out.totals = row(*totals);
  // These four lists are required, and the first bad one ends the parse. Totals, capture, peers
  // and checkin may be missing.
  for (auto [key, list] : {std::pair{"digests", &out.digests}, std::pair{"databases", &out.databases},
                           std::pair{"verbs", &out.verbs}, std::pair{"clients", &out.clients}})
    if (base::Error err = rows(doc, key, *list)) return err;
  auto cap = doc.find("capture");
  if (cap != doc.end() && cap->is_object()) {
    out.received = count(*cap, "received");
    out.dropped = count(*cap, "dropped");
    out.ifDropped = count(*cap, "ifdropped");
  }
  auto peers = doc.find("peers");
  if (peers != doc.end() && peers->is_array()) {
    for (const auto& p : *peers) {
      if (out.peers.size() >= kMaxRows) break;
      if (p.is_object()) out.peers.push_back(Peer{text(p, "name"), text(p, "status")});
    }
  }
  auto ci = doc.find("checkin");
  if (ci != doc.end() && ci->is_object()) {
    out.checkinTs = text(*ci, "last_ts");
    out.checkinOutcome = text(*ci, "outcome");
  }
  return {};
}

void Sort(std::vector<Row>& rows, report::SortBy by) {
  // Ties on the key go to the larger total time, then keep their earlier order. The comparison
  // needs figures that are not NaN, which number() ensures for parsed rows.
  std::stable_sort(rows.begin(), rows.end(), [by](const Row& a, const Row& b) {
    // When only b is the "other" row, a comes first, whatever the key.
    if (a.other != b.other) return b.other;
    double ma = metric(a, by), mb = metric(b, by);
    if (ma != mb) return ma > mb;
    return a.totalUs > b.totalUs;
  });
}

}  // namespace qm::top
