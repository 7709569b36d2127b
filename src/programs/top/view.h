// What qm-top shows: the live window's JSON document read into plain rows.
// The document comes from a socket: anything may arrive, and Parse accepts
// only a JSON object of the expected shape, with bounded lists.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "report/report.h"

namespace qm::top {

struct Row {
  std::string queryId, action, verb, db, digest, name;
  bool other = false;
  uint64_t count = 0;
  double totalUs = 0, meanUs = 0, p99Us = 0, maxUs = 0;
  uint64_t errors = 0;
  std::vector<uint32_t> timeline;  // per second, oldest first
};

struct Peer {
  std::string name, status;
};

struct View {
  int64_t windowS = 0;
  int64_t seconds = 0;  // seconds with results in the window
  std::string firstTs, lastTs;
  Row totals;
  std::vector<Row> digests, databases, verbs, clients;
  uint64_t received = 0, dropped = 0, ifDropped = 0;
  std::vector<Peer> peers;
  std::string checkinTs, checkinOutcome;
};

// Rows per list, texts and timelines are cut to these bounds.
inline constexpr size_t kMaxRows = 2000;
inline constexpr size_t kMaxText = 16384;
inline constexpr size_t kMaxTimeline = 600;

// Reads the document; an error names what was wrong.
base::Error Parse(const std::string& document, View& out);

// Orders rows by the key, larger first; the "other" row stays last.
void Sort(std::vector<Row>& rows, report::SortBy by);

}  // namespace qm::top
