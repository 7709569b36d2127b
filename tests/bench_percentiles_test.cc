// The latency percentiles a DBA reads, over the benchmark capture, against the
// exact values of the same events: every per-second p99 point of the metrics
// engine for a family with at least 1,000 values in its second, and every
// p50/p95/p99 of the report's rows with at least 1,000 values.
//
// The capture is ../shared/pcaps/bench/node-bench.pcap.zst, decompressed once
// into the build folder (as scripts/bench does); without the shared folder, a
// capture of the same scale that scripts/gen-bench-capture.py re-sequences
// from the crafted sample capture.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/format.h"
#include "log/log.h"
#include "queryagent/metrics.h"
#include "replay/replay.h"
#include "replay_file_test.h"
#include "report/report.h"

namespace qm {
namespace {

std::string env(const char* name, const std::string& fallback) {
  const char* v = std::getenv(name);
  return v && *v ? v : fallback;
}

bool newerThan(const std::string& out, const std::string& in) {
  struct stat so{}, si{};
  return ::stat(out.c_str(), &so) == 0 && ::stat(in.c_str(), &si) == 0 && so.st_mtime >= si.st_mtime;
}

bool exists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0;
}

struct Capture {
  std::string path, binding, error;
  bool generated = false;
};

Capture benchCapture() {
  const std::string shared = env("QM_SHARED_DIR", QM_TEST_DATA_DIR "/../../../shared");
  const std::string build = env("QM_BUILD_DIR", ".");
  const std::string source = env("QM_SOURCE_DIR", QM_TEST_DATA_DIR "/../..");
  const std::string zst = shared + "/pcaps/bench/node-bench.pcap.zst";
  std::string cmd;
  Capture c;
  if (exists(zst)) {
    c = {build + "/bench/node-bench.pcap", "127.0.0.1:27026", ""};
    if (!newerThan(c.path, zst))
      cmd = base::Sprintf("zstd -q -d -f -o '%s.tmp' '%s' && mv '%s.tmp' '%s'", c.path, zst, c.path, c.path);
  } else {
    const std::string sample = build + "/sample.pcap";
    c = {build + "/bench/generated-bench.pcap", "10.1.0.1:27017", "", true};
    if (!newerThan(c.path, sample))
      cmd = base::Sprintf("python3 '%s/scripts/gen-bench-capture.py' '%s' 27017 300000 '%s.tmp' && mv '%s.tmp' '%s'",
                          source, sample, c.path, c.path, c.path);
  }
  if (!cmd.empty()) {
    cmd = "mkdir -p '" + build + "/bench' && " + cmd;
    if (std::system(cmd.c_str()) != 0) c.error = "could not write " + c.path + ": " + cmd;
  }
  return c;
}

// What decides an event's families, and its duration.
struct Rec {
  int64_t durNs;
  int64_t tsSec;
  uint64_t id;
  char action;
  std::string verb, db;
};

// The durations (ns) of the events of the interval that the family named by
// a point prefix counts, for the families whose members the events show
// directly (totals, verbs, databases, digests); none for the others.
std::optional<std::vector<double>> familyValues(const std::string& prefix, const std::vector<Rec>& recs) {
  std::function<bool(const Rec&)> in;
  auto rest = [&](const char* head) -> std::optional<std::string> {
    if (prefix.rfind(head, 0) != 0) return std::nullopt;
    return prefix.substr(std::string(head).size());
  };
  if (prefix == "host.totals.queries") {
    in = [](const Rec&) { return true; };
  } else if (auto verb = rest("host.verbs.")) {
    in = [v = *verb](const Rec& r) { return r.verb == v; };
  } else if (auto db = rest("host.dbs.")) {
    in = [d = *db](const Rec& r) { return r.db == d || (r.db.empty() && d == "unknown_database"); };
  } else if (auto q = rest("host.queries."); q && q->size() == 18 && (*q)[1] == '.') {
    const char action = (*q)[0];
    const uint64_t id = std::strtoull(q->c_str() + 2, nullptr, 16);
    in = [=](const Rec& r) { return r.action == action && r.id == id; };
  } else {
    return std::nullopt;
  }
  std::vector<double> v;
  for (const Rec& r : recs)
    if (r.action && std::string_view("qfepc").find(r.action) != std::string_view::npos && in(r))
      v.push_back(double(r.durNs));
  return v;
}

int64_t gateClock() {
  // Every event passes the quantile gate: the streams hold every value.
  static int64_t now = 0;
  return now += 1'000'000;
}

// Checks the p99 points of one tick against the events of its interval; keeps
// the lowest and highest rank (as a fraction of the values) of the answers per
// family.
struct P99Check {
  std::map<std::string, std::pair<double, double>> ranks;  // family -> answers' ranks / n, lowest and highest
  std::map<std::string, size_t> values;                    // family -> most values in one interval
  int checked = 0;

  void tick(const telemetry::Sample& sample, const std::vector<Rec>& recs, const std::string& interval) {
    for (const auto& [name, pt] : sample.Points) {
      const std::string suffix = ".p99_latency_us";
      if (name.size() <= suffix.size() || name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0)
        continue;
      const std::string prefix = name.substr(0, name.size() - suffix.size());
      auto vals = familyValues(prefix, recs);
      if (!vals) continue;
      auto tput = sample.Points.find(prefix + ".tput");
      ASSERT_NE(tput, sample.Points.end()) << name;
      // A family whose name was scrubbed does not match the events' raw names.
      if (double(vals->size()) != tput->second.Value || vals->size() < 1000) continue;
      std::sort(vals->begin(), vals->end());
      const double got = std::round(pt.Value * 1000);
      const double n = double(vals->size());
      const double lo = double(std::lower_bound(vals->begin(), vals->end(), got) - vals->begin());
      const double hi = double(std::upper_bound(vals->begin(), vals->end(), got) - vals->begin());
      const double eps = prefix == "host.totals.queries" ? 0.001 : 0.01;
      const double want = 0.99 * n, allowed = eps * n + 1;
      EXPECT_TRUE(std::binary_search(vals->begin(), vals->end(), got)) << interval << " " << name << " " << got;
      EXPECT_TRUE(hi >= want - allowed && lo <= want + allowed)
          << interval << " " << name << ": " << got << " ns has ranks [" << lo << "," << hi << "] of " << n
          << ", want " << want << " +- " << allowed;
      auto [it, fresh] = ranks.try_emplace(prefix, lo / n, hi / n);
      it->second.first = std::min(it->second.first, lo / n);
      it->second.second = std::max(it->second.second, hi / n);
      values[prefix] = std::max(values[prefix], vals->size());
      checked++;
    }
  }

  void print(const char* title) const {
    std::printf("%s: %d points checked\n", title, checked);
    for (const auto& [fam, r] : ranks)
      std::printf("  %-40s up to %7zu values: p99 ranks within %.4f .. %.4f\n", fam.c_str(), values.at(fam), r.first,
                  r.second);
  }
};

// Every row's p50/p95/p99 with at least 1,000 values: exact (nearest rank), or
// within 1% of it where the report says the row's are estimated.
void checkReport(const report::Report& r, const std::vector<report::Event>& evs, const char* title) {
  struct Table {
    const char* name;
    const std::vector<report::Row>* rows;
    std::function<std::string(const report::Event&)> key;
  } tables[] = {
      {"digests", &r.digests, [](const report::Event& e) { return e.action + "/" + std::to_string(e.queryId); }},
      {"databases", &r.databases,
       [](const report::Event& e) { return std::string(report::DatabaseAndCollection(e).first); }},
      {"clients", &r.clients, [](const report::Event& e) { return report::ClientAddress(e.origin); }},
      {"verbs", &r.verbs, [](const report::Event& e) { return e.verb; }},
  };
  int exact = 0, estimated = 0;
  for (const Table& t : tables) {
    std::map<std::string, std::vector<int64_t>> vals;
    for (const auto& e : evs) vals[t.key(e)].push_back(std::max<int64_t>(e.durationUs, 0));
    for (const report::Row& row : *t.rows) {
      if (row.other || row.count < 1000) continue;
      const std::string key = std::string(t.name) == "digests" ? row.action + "/" + std::to_string(row.queryId)
                                                                 : row.name;
      auto& v = vals[key];
      ASSERT_EQ(v.size(), row.count) << t.name << " " << key;
      std::sort(v.begin(), v.end());
      for (auto [q, got] : {std::pair{0.5, row.p50Us}, {0.95, row.p95Us}, {0.99, row.p99Us}}) {
        const double want = double(v[std::max<size_t>(size_t(std::ceil(q * double(v.size()))), 1) - 1]);
        if (row.quantilesEstimated)
          EXPECT_LE(std::abs(got - want), report::kBucketRelativeError * want)
              << title << " " << t.name << " " << key << " q=" << q << ": " << got << " vs " << want;
        else
          EXPECT_EQ(got, want) << title << " " << t.name << " " << key << " q=" << q;
      }
      (row.quantilesEstimated ? estimated : exact)++;
    }
  }
  std::printf("%s: %d rows with >= 1000 values exact, %d estimated\n", title, exact, estimated);
  EXPECT_GT(exact + estimated, 0);
}

TEST(BenchCapture, PercentilesAgainstTheExactValues) {
  log::SetLevel(log::DISABLED);
  const Capture cap = benchCapture();
  ASSERT_EQ(cap.error, "");
  std::printf("capture %s, binding %s\n", cap.path.c_str(), cap.binding.c_str());

  queryagent::SetTaggingDisabled(true);  // tags have no quantiles to check
  queryagent::Settings s;
  s.hostId = 7;
  const base::Time start = base::Time::Unix(0, 0);
  // One engine ticks at every second of capture time; the other once at the
  // end, as when the agent reads the whole file within one second.
  queryagent::Engine perSecond(s, {}, nullptr, nullptr, start), whole(s, {}, nullptr, nullptr, start);
  perSecond.SetMonoClock(&gateClock);
  whole.SetMonoClock(&gateClock);
  P99Check secondChecks, wholeChecks;
  std::vector<Rec> interval, all;
  std::vector<report::Event> reportEvents;
  int64_t second = INT64_MIN;

  auto tick = [&](queryagent::Engine& e, int64_t sec, const std::vector<Rec>& recs, P99Check& check) {
    auto sample = e.Tick(base::Time::Unix(sec + 1, 0));
    if (sample) check.tick(*sample, recs, "second " + std::to_string(sec));
  };
  report::Event rev;
  base::Error err = testing::ReplayFile(cap.path, cap.binding, [&](query::QueryEvent& ev) {
    Rec r{ev.Duration().Nanoseconds(), ev.Timestamp().Unix(), ev.QueryID(), ev.Action().empty() ? '\0' : ev.Action()[0],
          ev.Verb(), ev.Database()};
    if (second == INT64_MIN) second = r.tsSec;
    if (r.tsSec > second) {
      tick(perSecond, second, interval, secondChecks);
      interval.clear();
      second = r.tsSec;
    }
    perSecond.Add(ev);
    whole.Add(ev);
    interval.push_back(r);
    all.push_back(r);
    replay::ReportEvent(ev, rev);
    reportEvents.push_back(rev);
  });
  ASSERT_FALSE(err) << err.Text();
  ASSERT_GT(all.size(), 100000u) << "not a capture of the benchmark's scale";
  tick(perSecond, second, interval, secondChecks);
  tick(whole, second, all, wholeChecks);
  queryagent::SetTaggingDisabled(false);

  secondChecks.print("p99 per second of capture time");
  wholeChecks.print("p99 of the whole capture in one second");
  // The generated capture spreads its copies over more seconds than any of its
  // families fills with 1,000 values.
  if (cap.generated)
    std::printf("note: the generated capture has no second with 1,000 values in one family\n");
  else
    EXPECT_GT(secondChecks.checked, 0);
  EXPECT_GT(wholeChecks.checked, 0);

  // The report, exact; then with room for a tenth of the values, so that the
  // larger rows are estimated.
  for (bool small : {false, true}) {
    report::Builder b(20000, small ? all.size() / 10 : report::kExactValues);
    for (const auto& e : reportEvents) b.Add(e);
    const report::Report r = b.Finish({}, report::SortBy::Total, 20);
    EXPECT_EQ(r.quantilesEstimated, small);
    checkReport(r, reportEvents, small ? "report, room for a tenth of the values" : "report");
  }
}

}  // namespace
}  // namespace qm
