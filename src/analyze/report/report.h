// The query report of a capture: one row per digest and action with its count,
// response-time figures, errors and clients, then the same per database,
// collection, user, application, client, verb and read/write kind. Requests
// the server holds by design (awaitable hello, getMore on await-data cursors)
// are waits: they have a table of their own and stay out of every other table
// and total. Built in one pass; memory is bounded by the number of rows kept.
#pragma once

#include <array>
#include <functional>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace qm::report {

// What the report needs of one query event.
struct Event {
  uint64_t queryId = 0;
  std::string action;  // "query", "fetch", ...
  std::string verb;
  std::string db;
  std::string collection;
  std::string digest;
  std::string origin;  // client address, with or without a port
  std::string user;
  std::string app;     // the connection's application name (handshake), "" unknown
  std::string error;   // error code text; empty on success
  int64_t durationUs = 0;
  bool replied = true;  // false: no reply answered it (durationUs means nothing)
  uint32_t warnings = 0;
  int64_t tsNs = 0;  // capture time, Unix nanoseconds
  // The request's text as it could be typed into mongosh (secrets masked),
  // asked for only for the first request of a digest row; may be null.
  const std::function<std::string()>* example = nullptr;
};

// About the capture itself (from the replay's summary).
struct CaptureInfo {
  std::string file;
  uint64_t connections = 0;
  uint64_t requests = 0;
  uint64_t events = 0;
  uint64_t decodeErrors = 0;
};

// Values kept for exact percentiles by default: 8 Mi values, 64 MiB.
inline constexpr size_t kExactValues = size_t(1) << 23;
// Relative error of percentiles that come from log-spaced buckets.
inline constexpr double kBucketRelativeError = 0.01;

enum class SortBy { Total, Count, P99, Errors };
// "total", "count", "p99" or "errors"; false for anything else.
bool ParseSortBy(const std::string& s, SortBy& out);

// Number of latency bands (the metrics' bands: up to 100us, 500us, 1ms, 5ms,
// 10ms, 20ms, 40ms, 80ms, 160ms, 320ms, 640ms, 1s, and above).
inline constexpr size_t kBands = 13;
// Inclusive upper bound of each band in microseconds (the last is unbounded).
extern const std::array<int64_t, kBands - 1> kBandUpperUs;
extern const std::array<const char*, kBands> kBandLabels;

// Queries per time bucket over the capture's span; buckets widen (by doubling)
// so that at most kTimelineBuckets are kept whatever the span.
inline constexpr size_t kTimelineBuckets = 120;

// Whether a request is one the server holds by design until something
// happens or a time passes: an awaitable hello/isMaster (maxAwaitTimeMS), a
// getMore with maxTimeMS (only await-data cursors take one), or a getMore on a
// namespace where the same client opened a change stream or a tailable
// await-data cursor. verb is lower case, as in events.
class WaitRule {
 public:
  bool IsWait(const Event& e);

 private:
  std::unordered_set<std::string> awaitNamespaces_;  // client address + namespace
};

// "read", "write" or "command": what kind of work a request is.
const char* ReadOrWrite(const std::string& verb, const std::string& digest);

// The server's name of an error code ("11000" -> "DuplicateKey"); "" unknown.
std::string_view ErrorName(std::string_view code);

struct Row {
  // Key fields. For the databases/clients/verbs tables only `name` is set.
  std::string name;
  uint64_t queryId = 0;
  std::string action, verb, db, collection, digest;
  bool other = false;  // the row that folds every digest beyond the cap

  uint64_t count = 0;
  uint64_t noReply = 0;  // requests without a reply: counted, not timed
  int64_t totalUs = 0;
  int64_t maxUs = 0;
  double p50Us = 0, p95Us = 0, p99Us = 0;
  // p50/p95/p99 from log-spaced buckets (within kBucketRelativeError of the
  // exact value) instead of the exact values.
  bool quantilesEstimated = false;
  std::map<std::string, uint64_t> errors;  // code -> count
  uint64_t errorCount = 0;
  uint64_t warnings = 0;
  int64_t firstNs = 0, lastNs = 0;
  uint64_t clients = 0;
  bool clientsCapped = false;  // more distinct clients than were counted
  std::array<uint64_t, kBands> bands{};
  std::vector<uint32_t> timeline;  // per bucket of the report's timeline
  // Digest rows only: errors and p95 (µs, -1 when no timed request or the
  // row's values went to buckets) per bucket of the timeline.
  std::vector<uint32_t> errorTimeline;
  std::vector<double> p95Timeline;
  std::string example;  // digest rows: the first request, for mongosh

  uint64_t timed() const { return count - noReply; }
  double meanUs() const { return timed() ? double(totalUs) / double(timed()) : 0; }
};

struct Report {
  CaptureInfo capture;
  int64_t firstNs = 0, lastNs = 0;
  uint64_t events = 0;   // every request decoded, waits included
  uint64_t waits = 0;    // of them, waits
  uint64_t noReply = 0;  // of the others, without a reply
  int64_t totalUs = 0;   // response time of the work (waits apart)
  int64_t waitUs = 0;    // response time of the waits
  bool quantilesEstimated = false;  // some row's percentiles come from buckets
  uint64_t estimatedRows = 0;       // how many rows' (over all tables)
  SortBy sort = SortBy::Total;
  size_t top = 20;
  uint64_t foldedDigests = 0;  // distinct digests folded into the "other" row
  int64_t bucketNs = 0;        // width of one timeline bucket
  int64_t startNs = 0;         // start of the first bucket (a whole second)
  std::vector<uint64_t> timeline;        // work requests per bucket
  std::vector<uint64_t> errorTimeline;   // of them, with an error
  // Sorted; each list holds every row (the text and HTML forms show `top`).
  // Work only: digests, databases, collections, users, apps, clients, verbs,
  // readsWrites. Waits: one row per digest and action.
  std::vector<Row> digests, databases, collections, users, apps, clients, verbs, readsWrites, waitRows;
};

class Builder {
 public:
  // maxRows caps the rows of each table; further keys fold into one "other" row.
  // exactValues caps the values kept for exact percentiles over all rows (each
  // timed request gives one value to each of the eight tables of work, or to
  // the waits table); a row that finds no room left counts its values in
  // log-spaced buckets from then on.
  explicit Builder(size_t maxRows = 20000, size_t exactValues = kExactValues);
  ~Builder();
  Builder(const Builder&) = delete;
  Builder& operator=(const Builder&) = delete;

  void Add(const Event& e);
  Report Finish(const CaptureInfo& info, SortBy sort, size_t top);

 private:
  struct Acc;
  struct Table;
  void widenTimeline();
  size_t bucketOf(int64_t tsNs);

  size_t maxRows_;
  // Room left for exact values, and the row holding the most of them.
  struct Budget {
    size_t left;
    Acc* largest;
  };
  Budget budget_;
  std::unique_ptr<Table> digests_, databases_, collections_, users_, apps_, clients_, verbs_, readsWrites_, waits_;
  WaitRule waitRule_;
  std::vector<uint64_t> errorTimeline_;
  uint64_t waitCount_ = 0;
  int64_t firstNs_ = 0, lastNs_ = 0;
  int64_t startNs_ = 0;
  int64_t bucketNs_ = 1000000000;
  bool any_ = false;
  uint64_t events_ = 0;
  std::vector<uint64_t> timeline_;
};

// The three forms. Times print in UTC.
std::string Text(const Report& r);   // fits 120 columns
std::string JSON(const Report& r);   // one document, numbers as numbers
std::string HTML(const Report& r);   // one self-contained page with inline SVG
// How the percentiles were computed, for the forms above: "exact", or which
// rows are estimated and within what error.
std::string PercentileNote(const Report& r);

// One row of the JSON form. Report: every key of the report's rows. Live: the
// keys a window of per-second results knows (no collection, p50, p95,
// clients or bands), plus "timeline", the row's count per bucket.
enum class RowKeys { Report, Live };
void AppendRowJSON(std::string& out, const Row& r, bool digest, int64_t grandTotal, RowKeys keys);

// Text helpers of the plain forms.
// s on one line in exactly width display columns (UTF-8 aware; width >= 1):
// padded with blanks, or cut and ended with "…".
std::string Fit(const std::string& s, size_t width);
// A duration in microseconds in a short readable unit: 950µs, 12.3ms, 4.56s.
std::string Dur(double us);
// s right-aligned in w display columns (never cut).
std::string PadLeft(const std::string& s, size_t w);

// An error code with its server name: "11000 DuplicateKey", or the code alone.
std::string ErrorLabel(const std::string& code);

// The database and collection an event names: a legacy write names its
// namespace ("db.collection") in place of the database.
std::pair<std::string_view, std::string_view> DatabaseAndCollection(const Event& e);

// The client address of an origin: "10.0.0.1:5000" -> "10.0.0.1",
// "[::1]:5000" -> "::1"; anything else unchanged.
std::string ClientAddress(const std::string& origin);

}  // namespace qm::report
