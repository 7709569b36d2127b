/*
 * Holds a ring of the last 60 per-second results and renders it as JSON on request. Push trims
 * each table of a second outside the lock, then stores the second as a shared immutable object;
 * Capture turns cumulative counters into per-second differences. Document copies the ring and the
 * devices under the mutex, then works without it: it sums rows by key across the seconds, sorts
 * and caps them in finish, and appends capture and peer data. Both rings are indexed by time
 * modulo 60, so readers check the stored time of a slot before using it.
 */
#include "livewindow/window.h"

#include <algorithm>
#include <unordered_map>

#include "base/format.h"
#include "base/json.h"
#include "base/time.h"
#include "report/report.h"

namespace qm::livewindow {

namespace {

std::string isoSecond(int64_t unix) { return base::Time::Unix(unix, 0).Format(base::RFC3339, true); }

// The second modulo brings negative times into range: -1 % 60 is -1 in C++, and (-1 + 60) % 60
// gives 59.
size_t slotOf(int64_t unix) { return size_t(((unix % kSeconds) + kSeconds) % kSeconds); }

int64_t totalOf(const DigestRow& r) { return r.figures.totalNs; }
int64_t totalOf(const NamedRow& r) { return r.figures.totalNs; }
// Reads info only when the ids are equal, to order rows that differ just in their action.
bool keyLess(const DigestRow& a, const DigestRow& b) {
  return a.queryId != b.queryId ? a.queryId < b.queryId : a.info->action < b.info->action;
}
bool keyLess(const NamedRow& a, const NamedRow& b) { return a.name < b.name; }

template <class R>
uint64_t bound(std::vector<R>& rows, Figures& other, size_t max) {
  // This early return also keeps rows.begin() + max a valid position for nth_element below.
  if (rows.size() <= max) return 0;
  auto larger = [](const R& a, const R& b) {
    if (totalOf(a) != totalOf(b)) return totalOf(a) > totalOf(b);
    return keyLess(a, b);
  };
  // A partition is enough here: the first max rows are the largest but in no set order, since
  // finish sorts the sums later. The key as tie-break makes the choice among equal totals
  // repeatable.
  std::nth_element(rows.begin(), rows.begin() + ptrdiff_t(max), rows.end(), larger);
  for (size_t i = max; i < rows.size(); i++) other.Fold(rows[i].figures);
  uint64_t folded = rows.size() - max;
  rows.resize(max);
  return folded;
}

// A row of the document being summed over the window's seconds.
struct Acc {
  // Null for named rows, the totals and the "other" rows; row() then leaves the digest fields
  // unset.
  std::shared_ptr<const DigestInfo> info;
  uint64_t queryId = 0;
  std::string name;
  Figures f;
  std::vector<uint32_t> timeline = std::vector<uint32_t>(kSeconds);
  int64_t first = 0, last = 0;

  void add(const Figures& g, int64_t unix, size_t slot) {
    // A count of 0 stands for "nothing added yet", so both tests must come before Fold raises the
    // count. Without them the initial 0 would stay the earliest time.
    if (f.count == 0 || unix < first) first = unix;
    if (f.count == 0 || unix > last) last = unix;
    f.Fold(g);
    // Adds in 64 bits and caps at UINT32_MAX, so that a huge count stays at the ceiling instead of
    // wrapping to a small one.
    uint64_t n = uint64_t(timeline[slot]) + g.count;
    timeline[slot] = uint32_t(std::min<uint64_t>(n, UINT32_MAX));
  }

  report::Row row() const {
    report::Row r;
    if (info) {
      r.queryId = queryId;
      r.action = info->action;
      r.verb = info->verb;
      r.db = info->db;
      r.digest = info->digest;
    }
    r.name = name;
    r.count = f.count;
    // Integer division drops the part below a microsecond: 1999 ns becomes 1.
    r.totalUs = f.totalNs / 1000;
    r.maxUs = f.maxNs / 1000;
    r.p99Us = f.p99Ns / 1000;
    for (const auto& [code, n] : f.errors) r.errors[code] += n;
    r.errorCount = f.errorCount();
    r.warnings = f.warnings;
    r.firstNs = first * 1000000000;
    r.lastNs = last * 1000000000;
    r.timeline = timeline;
    return r;
  }
};

// The rows of one table by total time (then key), at most kMaxRows, then
// the "other" row when anything was folded; adds the rows folded here to
// *folded.
std::vector<report::Row> finish(std::vector<Acc>& accs, Acc& other, bool otherUsed, uint64_t* folded = nullptr) {
  // Ties run on to the name, then the id and action. Those are the keys rows were grouped by, so
  // the order does not depend on where the seconds lie in the ring.
  std::sort(accs.begin(), accs.end(), [](const Acc& a, const Acc& b) {
    if (a.f.totalNs != b.f.totalNs) return a.f.totalNs > b.f.totalNs;
    if (a.f.count != b.f.count) return a.f.count > b.f.count;
    if (a.name != b.name) return a.name < b.name;
    if (a.queryId != b.queryId) return a.queryId < b.queryId;
    return a.info && b.info && a.info->action < b.info->action;
  });
  std::vector<report::Row> rows;
  rows.reserve(std::min(accs.size(), kMaxRows) + 1);
  for (size_t i = 0; i < accs.size(); i++) {
    if (i < kMaxRows) {
      rows.push_back(accs[i].row());
      continue;
    }
    const Acc& a = accs[i];
    for (size_t s = 0; s < size_t(kSeconds); s++)
      other.timeline[s] = uint32_t(std::min<uint64_t>(uint64_t(other.timeline[s]) + a.timeline[s], UINT32_MAX));
    // While other is unused its first is still 0, which would beat a real time; the flag makes the
    // first folded row set it.
    if (!otherUsed || a.first < other.first) other.first = a.first;
    other.last = std::max(other.last, a.last);
    other.f.Fold(a.f);
    otherUsed = true;
    // Counts rows folded here on top of those Push folded. With 3 seconds of 550 distinct digests,
    // Push folds 3 * 50 and finish folds 1500 - 500, so the result is 1150.
    if (folded) ++*folded;
  }
  if (otherUsed) {
    report::Row r = other.row();
    r.other = true;
    r.name = "other";
    r.digest = "(other digests)";
    rows.push_back(std::move(r));
  }
  return rows;
}

// Starts with a comma, so the object must already hold a member.
void num(std::string& out, const char* key, int64_t v) { out += base::Sprintf(",\"%s\":%d", key, v); }

void rows(std::string& out, const char* key, const std::vector<report::Row>& rs, bool digest, int64_t total) {
  out += base::Sprintf(",\"%s\":[", key);
  for (size_t i = 0; i < rs.size(); i++) {
    if (i) out += ',';
    out += '\n';
    report::AppendRowJSON(out, rs[i], digest, total, report::RowKeys::Live);
  }
  out += ']';
}

}  // namespace

uint64_t Figures::errorCount() const {
  uint64_t n = 0;
  for (const auto& e : errors) n += e.second;
  return n;
}

void Figures::Fold(const Figures& o) {
  count += o.count;
  // The builtin stores the wrapped sum even when it reports overflow, so the total is then
  // overwritten with the largest value.
  if (__builtin_add_overflow(totalNs, o.totalNs, &totalNs)) totalNs = INT64_MAX;
  maxNs = std::max(maxNs, o.maxNs);
  p99Ns = std::max(p99Ns, o.p99Ns);
  warnings += o.warnings;
  for (const auto& [code, n] : o.errors) {
    // A linear search keeps one entry per code; a new code goes at the end, so codes stay in the
    // order first met.
    auto it = std::find_if(errors.begin(), errors.end(), [&, c = code](const auto& e) { return e.first == c; });
    if (it == errors.end())
      errors.emplace_back(code, n);
    else
      it->second += n;
  }
}

uint64_t Bound(std::vector<DigestRow>& rows, Figures& other, size_t max) { return bound(rows, other, max); }
uint64_t Bound(std::vector<NamedRow>& rows, Figures& other, size_t max) { return bound(rows, other, max); }

Window::Window(std::function<Peers()> peers) : peers_(std::move(peers)) {}

void Window::Push(Second s) {
  // Adds to the count instead of setting it, so folds the caller already made are kept. Bounding
  // runs before the lock, on this call's own copy, and does not hold up readers.
  s.foldedDigests += Bound(s.digests, s.otherDigests, kMaxRows);
  Bound(s.databases, s.otherDatabases, kMaxRows);
  Bound(s.verbs, s.otherVerbs, kMaxRows);
  Bound(s.clients, s.otherClients, kMaxRows);
  auto p = std::make_shared<const Second>(std::move(s));
  std::lock_guard<std::mutex> g(mu_);
  // Late seconds are accepted while they are inside the window: with newest_ at 1000, 941 is
  // stored and 940 is not. 940 and 1000 share slot 40, so storing it would erase the newest
  // second. Pushing the same second again replaces the earlier one.
  if (p->unix < newest_ - kSeconds + 1) return;
  newest_ = std::max(newest_, p->unix);
  ring_[slotOf(p->unix)] = std::move(p);
}

void Window::Capture(const std::string& device, const CaptureCounters& c, int64_t unix) {
  std::lock_guard<std::mutex> g(mu_);
  Device& d = devices_[device];
  // The first reading of a device is just a baseline. A reading at the same or an earlier second
  // changes nothing, neither the differences nor the baseline.
  if (d.primed && unix > d.lastUnix) {
    // libpcap's counters are 32-bit: a smaller value wrapped once.
    auto diff = [](uint64_t now, uint64_t before) {
      return now >= before ? now - before : (now + (uint64_t(1) << 32) - before) & 0xffffffffu;
    };
    auto& slot = d.seconds[slotOf(unix)];
    // The whole difference since the last reading goes to this second, even if several passed in
    // between. The time stored first lets Document tell a current slot from one left from an
    // earlier round.
    slot = {uint64_t(unix), diff(c.received, d.last.received), diff(c.dropped, d.last.dropped),
            diff(c.ifDropped, d.last.ifDropped), diff(c.captured, d.last.captured)};
  }
  if (!d.primed || unix > d.lastUnix) {
    d.last = c;
    d.lastUnix = unix;
    d.primed = true;
  }
}

std::string Window::Document() const {
  std::array<std::shared_ptr<const Second>, kSeconds> ring;
  std::map<std::string, Device> devices;
  int64_t newest;
  {
    // Copying the ring copies pointers, not rows; a second that Push replaces meanwhile lives on
    // until this call ends. Taking newest_ under the same lock keeps it consistent with the ring.
    std::lock_guard<std::mutex> g(mu_);
    ring = ring_;
    devices = devices_;
    newest = newest_;
  }
  const int64_t start = newest - kSeconds + 1;

  Acc totals, otherDigests, otherDatabases, otherVerbs, otherClients;
  totals.name = "total";
  std::unordered_map<std::string, size_t> digestIndex, databaseIndex, verbIndex, clientIndex;
  std::vector<Acc> digests, databases, verbs, clients;
  bool anyOtherDigests = false, anyOtherDatabases = false, anyOtherVerbs = false, anyOtherClients = false;
  uint64_t folded = 0;
  int seconds = 0;
  auto named = [](std::vector<Acc>& accs, std::unordered_map<std::string, size_t>& index, const NamedRow& r,
                  int64_t unix, size_t slot) {
    // The map holds positions, not pointers, because accs may reallocate as it grows. accs.size()
    // is the place a fresh row is about to take.
    auto [it, fresh] = index.try_emplace(r.name, accs.size());
    if (fresh) {
      accs.emplace_back();
      accs.back().name = r.name;
    }
    accs[it->second].add(r.figures, unix, slot);
  };
  auto addOther = [](Acc& acc, bool& used, const Figures& f, int64_t unix, size_t slot) {
    // Empty figures must not set used, or each table would end in an "other" row of zeros.
    if (f.count == 0 && f.errors.empty() && f.totalNs == 0) return;
    used = true;
    acc.add(f, unix, slot);
  };
  for (const auto& s : ring) {
    // After a gap in the pushes, slots still hold old seconds: if newest goes from 1000 straight
    // to 1100, those before 1041 are skipped here.
    if (!s || s->unix < start || s->unix > newest) continue;
    seconds++;
    // The timeline runs from oldest to newest, unlike the ring: the newest second is at 59, one
    // two seconds older at 57.
    const size_t slot = size_t(s->unix - start);
    totals.add(s->totals, s->unix, slot);
    for (const DigestRow& r : s->digests) {
      // The NUL keeps action and id apart; without it, action "a1" with id 2 and action "a" with
      // id 12 would both give "a12".
      std::string key = r.info->action + '\0' + std::to_string(r.queryId);
      auto [it, fresh] = digestIndex.try_emplace(std::move(key), digests.size());
      if (fresh) {
        digests.emplace_back();
        digests.back().info = r.info;
        digests.back().queryId = r.queryId;
      }
      digests[it->second].add(r.figures, s->unix, slot);
    }
    for (const NamedRow& r : s->databases) named(databases, databaseIndex, r, s->unix, slot);
    for (const NamedRow& r : s->verbs) named(verbs, verbIndex, r, s->unix, slot);
    for (const NamedRow& r : s->clients) named(clients, clientIndex, r, s->unix, slot);
    addOther(otherDigests, anyOtherDigests, s->otherDigests, s->unix, slot);
    addOther(otherDatabases, anyOtherDatabases, s->otherDatabases, s->unix, slot);
    addOther(otherVerbs, anyOtherVerbs, s->otherVerbs, s->unix, slot);
    addOther(otherClients, anyOtherClients, s->otherClients, s->unix, slot);
    folded += s->foldedDigests;
  }
  const report::Row total = totals.row();
  // Has to run before folded_digests is written, since it adds to folded.
  const std::vector<report::Row> digestRows = finish(digests, otherDigests, anyOtherDigests, &folded);

  std::string out = base::Sprintf("{\"window_s\":%d", kSeconds);
  num(out, "seconds", seconds);
  out += ",\"first_ts\":";
  base::AppendJSONString(out, newest ? isoSecond(start) : "");
  out += ",\"last_ts\":";
  base::AppendJSONString(out, newest ? isoSecond(newest) : "");
  num(out, "folded_digests", int64_t(folded));
  out += ",\"totals\":";
  report::AppendRowJSON(out, total, false, total.totalUs, report::RowKeys::Live);
  rows(out, "digests", digestRows, true, total.totalUs);
  rows(out, "databases", finish(databases, otherDatabases, anyOtherDatabases), false, total.totalUs);
  rows(out, "verbs", finish(verbs, otherVerbs, anyOtherVerbs), false, total.totalUs);
  rows(out, "clients", finish(clients, otherClients, anyOtherClients), false, total.totalUs);

  // Capture statistics over the window, per device and in all.
  uint64_t sum[4] = {0, 0, 0, 0};
  std::string devs;
  for (const auto& [name, d] : devices) {
    uint64_t dev[4] = {0, 0, 0, 0};  // received, dropped, ifdropped, captured
    // A time of 0 marks a slot never written. Readings later than the newest pushed second are
    // left out until Push catches up.
    for (const auto& sec : d.seconds)
      if (sec[0] != 0 && int64_t(sec[0]) >= start && int64_t(sec[0]) <= newest)
        for (int i = 0; i < 4; i++) dev[i] += sec[i + 1];
    for (int i = 0; i < 4; i++) sum[i] += dev[i];
    if (!devs.empty()) devs += ',';
    devs += "{\"name\":";
    base::AppendJSONString(devs, name);
    devs += base::Sprintf(",\"received\":%d,\"captured\":%d,\"dropped\":%d,\"ifdropped\":%d,\"connections_tracked\":%d}",
                          dev[0], dev[3], dev[1], dev[2], d.last.connectionsTracked);
  }
  out += base::Sprintf(",\n\"capture\":{\"received\":%d,\"captured\":%d,\"dropped\":%d,\"ifdropped\":%d,\"devices\":[",
                       sum[0], sum[3], sum[1], sum[2]);
  out += devs + "]}";

  Peers peers;
  // Called without mu_ held, so a slow callback does not block Push or Capture.
  if (peers_) peers = peers_();
  out += ",\n\"peers\":[";
  for (size_t i = 0; i < peers.tasks.size(); i++) {
    const PeerState& p = peers.tasks[i];
    if (i) out += ',';
    out += "{\"name\":";
    base::AppendJSONString(out, p.name);
    out += ",\"status\":";
    base::AppendJSONString(out, p.status);
    out += ",\"since\":";
    base::AppendJSONString(out, p.since ? isoSecond(p.since) : "");
    out += '}';
  }
  out += "],\"checkin\":{\"last_ts\":";
  base::AppendJSONString(out, peers.lastCheckin ? isoSecond(peers.lastCheckin) : "");
  out += ",\"outcome\":";
  base::AppendJSONString(out, peers.checkinOutcome);
  out += "}}\n";
  return out;
}

}  // namespace qm::livewindow
