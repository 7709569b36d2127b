// What kind of request an event is: a wait the server holds by design, a
// read (of documents), a write (of documents) or another command (catalog,
// handshake, login, administration, cursor clean-up).
#include "report/report.h"

namespace qm::report {

namespace {

bool has(const std::string& s, std::string_view part) { return s.find(part) != std::string::npos; }

}  // namespace

bool WaitRule::IsWait(const Event& e) {
  const std::string& v = e.verb;
  // Digests keep field names, lower case: "hello(maxawaittimems:?, ...)".
  if (v == "hello" || v == "ismaster") return has(e.digest, "maxawaittimems:");
  if (v == "aggregate" || v == "find") {
    const bool awaits = v == "aggregate" ? has(e.digest, "$changestream")
                                         : has(e.digest, "tailable:") && has(e.digest, "awaitdata:");
    if (awaits) {
      std::string key = ClientAddress(e.origin);
      key += '\0';
      key += e.db;
      key += '.';
      key += e.collection;
      if (awaitNamespaces_.size() < 100000) awaitNamespaces_.insert(std::move(key));
    }
    return false;
  }
  if (v != "getmore") return false;
  // The server takes maxTimeMS on a getMore only for an await-data cursor.
  if (has(e.digest, "maxtimems:")) return true;
  if (awaitNamespaces_.empty()) return false;
  std::string key = ClientAddress(e.origin);
  key += '\0';
  key += e.db;
  key += '.';
  key += e.collection;
  return awaitNamespaces_.count(key) > 0;
}

const char* ReadOrWrite(const std::string& verb, const std::string& digest) {
  static const std::unordered_set<std::string> reads = {
      "find", "getmore", "count", "distinct", "geonear", "geosearch", "mapreduce", "group"};
  static const std::unordered_set<std::string> writes = {
      "insert", "update", "delete", "findandmodify", "bulkwrite", "remove"};
  if (verb == "aggregate") return has(digest, "$out") || has(digest, "$merge") ? "write" : "read";
  if (reads.count(verb)) return "read";
  if (writes.count(verb)) return "write";
  return "command";
}

}  // namespace qm::report
