// The live window: the per-second results of the metrics engine for the last
// 60 seconds, kept in memory and read as one JSON document (qm-top's input).
//
//   auto w = std::make_shared<livewindow::Window>();
//   w->Push(std::move(second));               // the engine, once a second
//   w->Capture("eth0", counters, unixSecond); // the packet statistics task
//   std::string doc = w->Document();          // a reader, any thread
//
// Bounded: each second keeps its kMaxRows rows of largest total time per
// table; the rest fold into one "other" row. Rows carry digests, names and
// figures only, never sample text.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

namespace qm::livewindow {

inline constexpr int kSeconds = 60;
inline constexpr size_t kMaxRows = 500;

// What names a digest row; shared by every second the digest counts in.
struct DigestInfo {
  std::string action, verb, db, digest;
};

// The figures of one row in one second (or summed over several).
struct Figures {
  uint64_t count = 0;
  int64_t totalNs = 0;
  int64_t maxNs = 0;
  double p99Ns = 0;
  uint64_t warnings = 0;
  std::vector<std::pair<std::string, uint64_t>> errors;  // code -> count

  uint64_t errorCount() const;
  // Adds o: sums, and the larger maximum and p99 (the p99 of a union of sets
  // is at most the largest of their p99s).
  void Fold(const Figures& o);
};

struct DigestRow {
  uint64_t queryId = 0;
  std::shared_ptr<const DigestInfo> info;  // never null in a pushed second
  Figures figures;
};

struct NamedRow {
  std::string name;
  Figures figures;
};

// One second of the metrics engine.
struct Second {
  int64_t unix = 0;
  Figures totals;
  std::vector<DigestRow> digests;
  std::vector<NamedRow> databases, verbs, clients;
  // Rows beyond kMaxRows, folded by Push.
  Figures otherDigests, otherDatabases, otherVerbs, otherClients;
  uint64_t foldedDigests = 0;
};

// Cumulative counters of one capture device.
struct CaptureCounters {
  uint64_t received = 0, captured = 0, dropped = 0, ifDropped = 0;
  uint64_t connectionsTracked = 0;  // a gauge
};

// A task of the check-in table.
struct PeerState {
  std::string name, status;
  int64_t since = 0;  // Unix second of the last change
};
struct Peers {
  std::vector<PeerState> tasks;
  int64_t lastCheckin = 0;      // Unix second of the last check-in sent, 0: none yet
  std::string checkinOutcome;   // "OK", "HTTP 503", "failed"
};

class Window {
 public:
  // Called by Document for the current peer states (may be empty).
  explicit Window(std::function<Peers()> peers = nullptr);

  // Keeps the second, bounded to kMaxRows rows per table (the rest folded);
  // a second older than the window's newest is dropped.
  void Push(Second s);
  // Records the cumulative counters of a device read at second unix; the
  // window holds per-second differences (libpcap's 32-bit counters wrap).
  void Capture(const std::string& device, const CaptureCounters& c, int64_t unix);
  // The window as one JSON document (see docs/usage.md).
  std::string Document() const;

 private:
  struct Device {
    CaptureCounters last;
    bool primed = false;
    int64_t lastUnix = 0;
    // per second (slot unix % kSeconds): unix, received, dropped, ifDropped, captured
    std::array<std::array<uint64_t, 5>, kSeconds> seconds{};
  };

  std::function<Peers()> peers_;
  mutable std::mutex mu_;
  std::array<std::shared_ptr<const Second>, kSeconds> ring_;  // slot unix % kSeconds
  int64_t newest_ = 0;
  std::map<std::string, Device> devices_;
};

// Keeps the max rows of largest total time of rows (then the smaller key)
// and folds the others into other; returns how many were folded.
uint64_t Bound(std::vector<DigestRow>& rows, Figures& other, size_t max);
uint64_t Bound(std::vector<NamedRow>& rows, Figures& other, size_t max);

}  // namespace qm::livewindow
