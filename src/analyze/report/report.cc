/*
 * Gathers query events into capped tables of rows, one table per kind of key, and turns them into
 * a sorted report. Builder::Add first places the event in a timeline bucket, which may widen the
 * timelines of every table, then hands it to one row of the waits table or to one row in each of
 * the eight work tables. All rows draw on one shared budget of exact durations; when it runs out,
 * a row moves its durations to log-spaced counts with a bounded relative error. Finish moves the
 * rows out of the tables, so it is to be called once, after the last Add.
 */
#include "report/report.h"

#include <algorithm>
#include <cmath>
#include <optional>

#include "base/format.h"
#include "quantile/histogram.h"

namespace qm::report {

namespace {

// Distinct clients counted exactly per row up to this many; beyond it the row
// says "at least".
constexpr size_t kMaxClientsPerRow = 1000;
// Distinct keys folded into "other" that are counted (beyond, the count is a floor).
constexpr size_t kMaxFolded = 100000;
// Relative error of the percentiles of a row whose values did not fit in the
// exact budget.
constexpr double kBucketError = kBucketRelativeError;

std::array<int64_t, kBands - 1> bandBounds() {
  std::array<int64_t, kBands - 1> out{};
  const quantile::Histogram h = quantile::NewLatencyHistogram();
  const auto& bands = h.Bands();
  for (size_t i = 0; i + 1 < kBands && i < bands.size(); i++) out[i] = int64_t(bands[i].max * 1e6 + 0.5);
  return out;
}

// Counts of values in log-spaced buckets: bucket i holds the values in
// (g^(i-1), g^i] with g = (1+a)/(1-a), and answers with 2*g^i/(g+1), which is
// within a relative error a of every value in the bucket. Values below 1 (0 µs)
// have a bucket of their own and answer 0.
class LogBuckets {
 public:
  // Values below 1 are counted apart because the logarithm of 0 is not finite and could give no
  // index.
  void add(int64_t v) {
    n_++;
    if (v < 1) {
      zeros_++;
      return;
    }
    size_t i = index(double(v));
    if (i >= counts_.size()) counts_.resize(i + 1);
    counts_[i]++;
  }
  // The value at rank ceil(q*n) (nearest rank), within the relative error.
  double quantile(double q) const {
    if (n_ == 0) return 0;
    uint64_t want = uint64_t(std::ceil(q * double(n_)));
    if (want < 1) want = 1;
    // The zeros are the smallest values, so the walk up the ranks starts with them.
    uint64_t seen = zeros_;
    if (seen >= want) return 0;
    for (size_t i = 0; i < counts_.size(); i++) {
      seen += counts_[i];
      // With a = 0.01 the factor 2/(g+1) is 0.99. A duration of 100 has ln(100)/ln(g) = 230.25, so
      // it sits in bucket 231, whose upper end is about 101.51; the answer is about 100.49, within
      // 1% of 100.
      if (seen >= want) return 2 * std::pow(kGamma, double(i)) / (kGamma + 1);
    }
    return 2 * std::pow(kGamma, double(counts_.size() - 1)) / (kGamma + 1);
  }

 private:
  static constexpr double kGamma = (1 + kBucketError) / (1 - kBucketError);
  static size_t index(double v) {
    static const double logGamma = std::log(kGamma);
    double i = std::ceil(std::log(v) / logGamma);
    // log() may land a power of g just above its own bucket.
    if (i > 0 && std::pow(kGamma, i - 1) >= v) i -= 1;
    return size_t(std::max(i, 0.0));
  }
  uint64_t n_ = 0, zeros_ = 0;
  std::vector<uint64_t> counts_;
};

}  // namespace

const std::array<int64_t, kBands - 1> kBandUpperUs = bandBounds();
const std::array<const char*, kBands> kBandLabels = {"≤100µs", "≤500µs", "≤1ms",   "≤5ms",   "≤10ms",
                                                     "≤20ms",  "≤40ms",  "≤80ms",  "≤160ms", "≤320ms",
                                                     "≤640ms", "≤1s",    ">1s"};

// Matches whole lower-case words; when it returns false, out keeps the value it had.
bool ParseSortBy(const std::string& s, SortBy& out) {
  if (s == "total") out = SortBy::Total;
  else if (s == "count") out = SortBy::Count;
  else if (s == "p99") out = SortBy::P99;
  else if (s == "errors") out = SortBy::Errors;
  else return false;
  return true;
}

// A single colon marks a port. With two or more, as in "fe80::1", the text is a bare IPv6 address
// and cutting at the last colon would damage it. An opening bracket with no closing one leaves the
// origin whole.
std::string ClientAddress(const std::string& origin) {
  if (!origin.empty() && origin[0] == '[') {
    size_t end = origin.find(']');
    if (end != std::string::npos) return origin.substr(1, end - 1);
    return origin;
  }
  size_t colon = origin.rfind(':');
  if (colon != std::string::npos && origin.find(':') == colon) return origin.substr(0, colon);
  return origin;
}

// One row being accumulated.
struct Builder::Acc {
  Row row;
  // Every value, while the builder's budget of exact values lasts; then the
  // row's values move to log-spaced buckets.
  std::vector<int64_t> exact;
  // Null while the row is exact. Once set it stays set and exact stays empty, so a row's values
  // are never split between the two forms.
  std::unique_ptr<LogBuckets> buckets;
  std::unordered_set<std::string> clients;

  // Digest rows keep, beside each exact value, its timeline bucket (for the
  // per-bucket p95) and count errors per bucket.
  bool perBucket = false;
  // Runs parallel to exact when perBucket is true, so exact must not be reordered before bucketP95
  // has run. One byte is enough because bucket numbers stay below kTimelineBuckets (120).
  std::vector<uint8_t> exactBucket;

  void add(const Event& e, const std::string& client, size_t bucket, Budget& budget) {
    Row& r = row;
    // A count of 0 marks the first event, which must seed both times; the two tests therefore come
    // before the increment.
    if (r.count == 0 || e.tsNs < r.firstNs) r.firstNs = e.tsNs;
    if (r.count == 0 || e.tsNs > r.lastNs) r.lastNs = e.tsNs;
    r.count++;
    if (!e.error.empty()) {
      r.errors[e.error]++;
      r.errorCount++;
    }
    r.warnings += e.warnings;
    // Once the set is full, a client already in it changes nothing and the first unseen one turns
    // the count into a floor. Exactly 1000 distinct clients leave the mark unset.
    if (clients.size() < kMaxClientsPerRow) clients.insert(client);
    else if (!clients.count(client)) r.clientsCapped = true;
    if (r.timeline.size() <= bucket) r.timeline.resize(bucket + 1);
    r.timeline[bucket]++;
    if (perBucket && !e.error.empty()) {
      if (r.errorTimeline.size() <= bucket) r.errorTimeline.resize(bucket + 1);
      r.errorTimeline[bucket]++;
    }
    if (!e.replied) {
      // no reply: nothing to time
      r.noReply++;
      return;
    }
    int64_t d = std::max<int64_t>(e.durationUs, 0);
    r.totalUs += d;
    r.maxUs = std::max(r.maxUs, d);
    // Bounds are inclusive: with bounds 100, 500, 1000 and 5000, a duration of 100 stays in band 0
    // and one of 2000 stops at band 3.
    size_t band = 0;
    while (band < kBands - 1 && d > kBandUpperUs[band]) band++;
    r.bands[band]++;
    if (!buckets && budget.left == 0) {
      // Out of room: the row holding the most values (this one, failing a
      // larger one) moves them to buckets.
      Acc* victim = budget.largest && budget.largest->exact.size() > exact.size() ? budget.largest : this;
      // If another row is converted, the room it gives back lets this row stay exact; if this row
      // is, the test below sends d to its new buckets. Either way left is above 0 whenever the
      // push below is reached.
      victim->toBuckets(budget);
    }
    if (buckets) {
      buckets->add(d);
    } else {
      exact.push_back(d);
      if (perBucket) exactBucket.push_back(uint8_t(bucket));
      budget.left--;
      if (!budget.largest || exact.size() > budget.largest->exact.size()) budget.largest = this;
    }
  }

  void toBuckets(Budget& budget) {
    buckets = std::make_unique<LogBuckets>();
    for (int64_t v : exact) buckets->add(v);
    // The room must be handed back before exact is emptied, as its size is the amount.
    budget.left += exact.size();
    exact = {};
    exactBucket = {};
    // A converted row has nothing more to give back, so it must not stay the candidate; the next
    // exact value added to some row sets the pointer again.
    if (budget.largest == this) budget.largest = nullptr;
  }

  // Per-bucket p95 (nearest rank) from the exact values, before they are sorted.
  void bucketP95(size_t n) {
    // The -1 stands for a bucket with no figure, which a p95 of 0 could not express.
    row.p95Timeline.assign(n, -1);
    if (!perBucket || buckets) return;
    std::vector<std::vector<int64_t>> by(n);
    for (size_t i = 0; i < exact.size(); i++)
      if (exactBucket[i] < n) by[exactBucket[i]].push_back(exact[i]);
    for (size_t b = 0; b < n; b++) {
      auto& v = by[b];
      if (v.empty()) continue;
      size_t k = size_t(std::ceil(0.95 * double(v.size())));
      // Turns the rank into an index: for 10 values ceil(9.5) is 10, so index 9, the largest
      // value.
      k = std::min(k > 0 ? k - 1 : 0, v.size() - 1);
      // Only the element at k is needed, so a partial ordering does the work of a full sort.
      std::nth_element(v.begin(), v.begin() + ptrdiff_t(k), v.end());
      row.p95Timeline[b] = double(v[k]);
    }
  }

  // The per-bucket work writes into row and reads exact in arrival order, so it runs before row is
  // moved out and before exact is sorted. The Acc must take no events afterwards.
  Row finish(size_t buckets_) {
    if (perBucket) {
      bucketP95(buckets_);
      row.errorTimeline.resize(buckets_);
    }
    Row r = std::move(row);
    if (buckets) {
      r.quantilesEstimated = true;
      // A bucket's answer can lie above every value it holds, so it is capped by the true maximum:
      // a row whose only value is 100 would otherwise report about 100.49.
      r.p50Us = std::min(buckets->quantile(0.5), double(r.maxUs));
      r.p95Us = std::min(buckets->quantile(0.95), double(r.maxUs));
      r.p99Us = std::min(buckets->quantile(0.99), double(r.maxUs));
    } else if (!exact.empty()) {
      // nearest rank: the value at rank ceil(q*n)
      std::sort(exact.begin(), exact.end());
      // With 4 values, q = 0.5 gives rank 2, index 1: the second smallest, with no interpolation.
      auto rank = [&](double q) {
        size_t i = size_t(std::ceil(q * double(exact.size())));
        return double(exact[std::min(i > 0 ? i - 1 : 0, exact.size() - 1)]);
      };
      r.p50Us = rank(0.5);
      r.p95Us = rank(0.95);
      r.p99Us = rank(0.99);
    }
    r.clients = clients.size();
    return r;
  }
};

// Rows by key, with a cap beyond which keys fold into one "other" row.
struct Builder::Table {
  size_t cap;
  // Budget::largest points at an Acc in here, and unordered_map keeps the addresses of its
  // elements when it rehashes. A container that moves its elements would leave that pointer
  // dangling.
  std::unordered_map<std::string, Acc> rows;
  std::unordered_set<std::string> foldedKeys;  // counted exactly up to kMaxFolded
  uint64_t folded = 0;
  std::unique_ptr<Acc> other;
  bool perBucket = false;

  explicit Table(size_t c, bool perBucket_ = false) : cap(c), perBucket(perBucket_) {}

  // Sets fresh only when key gets a row of its own, which tells the caller to fill in the key
  // fields. The "other" row never counts as fresh, as its name and digest are set here and must
  // not be overwritten.
  Acc& find(const std::string& key, bool& fresh) {
    fresh = false;
    auto it = rows.find(key);
    if (it != rows.end()) return it->second;
    if (rows.size() >= cap) {
      // The size test comes first, so a full set neither grows nor raises folded; a key seen
      // before does not raise it either.
      if (foldedKeys.size() < kMaxFolded && foldedKeys.insert(key).second) folded++;
      if (!other) {
        other = std::make_unique<Acc>();
        other->row.other = true;
        other->row.name = "other";
        other->row.digest = "(other digests)";
        other->perBucket = perBucket;
      }
      return *other;
    }
    fresh = true;
    Acc& a = rows[key];
    a.perBucket = perBucket;
    return a;
  }

  // Rows come out in hash order, with "other" at the end; Builder::Finish sorts them.
  std::vector<Row> finish(size_t buckets) {
    std::vector<Row> out;
    out.reserve(rows.size() + 1);
    for (auto& [k, acc] : rows) out.push_back(acc.finish(buckets));
    if (other) out.push_back(other->finish(buckets));
    return out;
  }

  void widen() {
    // Adds neighbouring pairs in place: {1, 2, 3} becomes {3, 3}. Clearing t[i] before the
    // addition matters at i = 0, where source and target are the same element.
    auto halve = [](std::vector<uint32_t>& t) {
      for (size_t i = 0; i < t.size(); i++) {
        uint32_t v = t[i];
        t[i] = 0;
        t[i / 2] += v;
      }
      t.resize((t.size() + 1) / 2);
    };
    auto widenAcc = [&](Acc& a) {
      halve(a.row.timeline);
      halve(a.row.errorTimeline);
      for (uint8_t& b : a.exactBucket) b = uint8_t(b / 2);
    };
    for (auto& [k, acc] : rows) widenAcc(acc);
    if (other) widenAcc(*other);
  }
};

// Only the digests table gets per-bucket errors and p95; the others, waits included, are built
// without them.
Builder::Builder(size_t maxRows, size_t exactValues)
    : maxRows_(maxRows),
      budget_{exactValues, nullptr},
      digests_(std::make_unique<Table>(maxRows, true)),
      databases_(std::make_unique<Table>(maxRows)),
      collections_(std::make_unique<Table>(maxRows)),
      users_(std::make_unique<Table>(maxRows)),
      apps_(std::make_unique<Table>(maxRows)),
      clients_(std::make_unique<Table>(maxRows)),
      verbs_(std::make_unique<Table>(maxRows)),
      readsWrites_(std::make_unique<Table>(maxRows)),
      waits_(std::make_unique<Table>(maxRows)) {}

// Defined here because unique_ptr needs the complete Table type to destroy it, and the header only
// declares it.
Builder::~Builder() = default;

// Every stored bucket number depends on bucketNs_, so the report's timelines, all nine tables and
// the width must change together. A table left out would keep counts under the old, narrower
// buckets.
void Builder::widenTimeline() {
  for (auto* t : {&timeline_, &errorTimeline_}) {
    for (size_t i = 0; i < t->size(); i++) {
      uint64_t v = (*t)[i];
      (*t)[i] = 0;
      (*t)[i / 2] += v;
    }
    t->resize((t->size() + 1) / 2);
  }
  for (Table* t : {digests_.get(), databases_.get(), collections_.get(), users_.get(), apps_.get(), clients_.get(),
                   verbs_.get(), readsWrites_.get(), waits_.get()})
    t->widen();
  bucketNs_ *= 2;
}

// Returns the event's bucket, always below kTimelineBuckets. The width doubles until the offset
// fits: at 300 seconds, one-second buckets give 300, two-second ones 150 and four-second ones 75,
// which is accepted.
size_t Builder::bucketOf(int64_t tsNs) {
  if (!any_) {
    any_ = true;
    startNs_ = tsNs - tsNs % 1000000000;
    firstNs_ = lastNs_ = tsNs;
  }
  firstNs_ = std::min(firstNs_, tsNs);
  lastNs_ = std::max(lastNs_, tsNs);
  // events earlier than the first one seen (reordered connections) go to bucket 0
  int64_t off = std::max<int64_t>(tsNs - startNs_, 0);
  while (off / bucketNs_ >= int64_t(kTimelineBuckets)) widenTimeline();
  size_t b = size_t(off / bucketNs_);
  // Waits pass through here too, so timeline_ is long enough for their rows as well, and Finish
  // can use its size as the common length.
  if (timeline_.size() <= b) {
    timeline_.resize(b + 1);
    errorTimeline_.resize(b + 1);
  }
  return b;
}

// The views point into e and are valid only as long as it is. The split is at the first dot, so
// "shop.orders.items" gives "shop" and "orders.items".
std::pair<std::string_view, std::string_view> DatabaseAndCollection(const Event& e) {
  std::string_view db = e.db, coll = e.collection;
  if (coll.empty()) {
    if (size_t dot = db.find('.'); dot != std::string_view::npos) {
      coll = db.substr(dot + 1);
      db = db.substr(0, dot);
    }
  }
  return {db, coll};
}

void Builder::Add(const Event& e) {
  events_++;
  // Must come before any row is touched: it may renumber the buckets of every table, and the
  // number it returns holds for the new width.
  size_t bucket = bucketOf(e.tsNs);
  const std::string client = ClientAddress(e.origin);
  const bool wait = waitRule_.IsWait(e);
  auto [db, coll] = DatabaseAndCollection(e);
  bool fresh = false;

  // The zero byte keeps the action and the id apart, so that no two pairs run together into the
  // same key.
  std::string key = e.action;
  key += '\0';
  key += std::to_string(e.queryId);
  Acc& d = (wait ? waits_ : digests_)->find(key, fresh);
  if (fresh) {
    d.row.queryId = e.queryId;
    d.row.action = e.action;
    d.row.verb = e.verb;
    d.row.db = db;
    d.row.collection = coll;
    d.row.digest = e.digest;
    d.row.name = e.digest;
    // Both the pointer and the function behind it may be empty. Building the text only for a fresh
    // row spares the cost for every later request of the same digest.
    if (e.example && *e.example) d.row.example = (*e.example)();
  }
  d.add(e, client, bucket, budget_);
  // The row in waits_ is already updated; returning here keeps the wait out of the work timelines
  // and the remaining tables.
  if (wait) {
    waitCount_++;
    return;
  }
  timeline_[bucket]++;
  if (!e.error.empty()) errorTimeline_[bucket]++;

  auto addTo = [&](Table& t, std::string_view name) {
    key.assign(name);
    Acc& a = t.find(key, fresh);
    if (fresh) a.row.name = key;
    a.add(e, client, bucket, budget_);
  };
  addTo(*databases_, db);
  std::string ns(db);
  ns += coll.empty() ? std::string_view(" (no collection)") : std::string_view(".");
  ns += coll;
  addTo(*collections_, ns);
  addTo(*users_, e.user);
  addTo(*apps_, e.app);
  addTo(*clients_, client);
  addTo(*verbs_, e.verb);
  addTo(*readsWrites_, ReadOrWrite(e.verb, e.digest));
}

namespace {

// Rows arrive in hash order, so ties are broken down to action and queryId, the pair that
// identifies a digest row. The result then does not depend on the hashing.
void sortRows(std::vector<Row>& rows, SortBy by) {
  auto metric = [by](const Row& r) -> double {
    switch (by) {
      case SortBy::Count: return double(r.count);
      case SortBy::P99: return r.p99Us;
      case SortBy::Errors: return double(r.errorCount);
      case SortBy::Total: break;
    }
    return double(r.totalUs);
  };
  std::stable_sort(rows.begin(), rows.end(), [&](const Row& a, const Row& b) {
    if (a.other != b.other) return b.other;  // "other" always last
    double ma = metric(a), mb = metric(b);
    if (ma != mb) return ma > mb;
    if (a.totalUs != b.totalUs) return a.totalUs > b.totalUs;
    if (a.name != b.name) return a.name < b.name;
    if (a.action != b.action) return a.action < b.action;
    return a.queryId < b.queryId;
  });
}

}  // namespace

Report Builder::Finish(const CaptureInfo& info, SortBy sort, size_t top) {
  Report r;
  r.capture = info;
  r.firstNs = firstNs_;
  r.lastNs = lastNs_;
  r.events = events_;
  r.sort = sort;
  r.top = top;
  r.bucketNs = bucketNs_;
  r.startNs = startNs_;
  r.timeline = timeline_;
  r.errorTimeline = errorTimeline_;
  r.foldedDigests = digests_->folded;
  r.waits = waitCount_;
  const size_t n = timeline_.size();
  r.digests = digests_->finish(n);
  r.databases = databases_->finish(n);
  r.collections = collections_->finish(n);
  r.users = users_->finish(n);
  r.apps = apps_->finish(n);
  r.clients = clients_->finish(n);
  r.verbs = verbs_->finish(n);
  r.readsWrites = readsWrites_->finish(n);
  r.waitRows = waits_->finish(n);
  // Each work event is in exactly one digest row, "other" included, so this table alone gives the
  // totals; adding the other tables would count the event again.
  for (const Row& d : r.digests) {
    r.totalUs += d.totalUs;
    r.noReply += d.noReply;
  }
  for (const Row& w : r.waitRows) r.waitUs += w.totalUs;
  auto all = {&r.digests, &r.databases, &r.collections, &r.users, &r.apps, &r.clients, &r.verbs, &r.readsWrites,
              &r.waitRows};
  for (auto* rows : all)
    for (const Row& row : *rows) r.estimatedRows += row.quantilesEstimated;
  r.quantilesEstimated = r.estimatedRows > 0;
  // A row's own timeline ends at its last active bucket; padding with zeros lines all of them up
  // with the report's.
  for (auto* rows : all) {
    sortRows(*rows, sort);
    for (Row& row : *rows) row.timeline.resize(n);
  }
  return r;
}

// The number of rows is taken over all tables, so one busy digest can add to it through its
// database, user and verb rows too.
std::string PercentileNote(const Report& r) {
  if (!r.quantilesEstimated) return "exact";
  // the values of those rows did not fit in memory
  return base::Sprintf("exact, except in %d rows marked ≈: from log-spaced buckets, within %d%%", r.estimatedRows,
                       int64_t(std::lround(kBucketRelativeError * 100)));
}

}  // namespace qm::report
