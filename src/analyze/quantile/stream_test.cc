#include "quantile/stream.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <functional>
#include <random>
#include <string>
#include <vector>

namespace qm::quantile {
namespace {

// The exact answer of the buffer-only path: the value at index
// floor(len*q) - 1 (not below 0) of the sorted values.
double exactPath(std::vector<double> v, double q) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t i = static_cast<size_t>(double(v.size()) * q);
  if (i > 0) --i;
  return v[std::min(i, v.size() - 1)];
}

TEST(Stream, ExactPathSmallCases) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0) << "empty stream";
  for (int v = 10; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 9);
  EXPECT_EQ(s.Query(0.5), 5);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(1), 10);
  EXPECT_EQ(s.Count(), 0) << "nothing merged before 500 values";
}

TEST(Stream, ExactPathMatchesSortedReferenceBelow500) {
  std::mt19937_64 rng(7);
  for (int n : {1, 2, 3, 17, 250, 499}) {
    Stream s = NewTargeted({0.99});
    std::vector<double> vals;
    std::uniform_int_distribution<int> d(0, 1000);
    for (int i = 0; i < n; ++i) {
      double v = d(rng);
      vals.push_back(v);
      s.Insert(v);
    }
    for (double q : {0.0, 0.01, 0.5, 0.9, 0.99, 1.0}) {
      EXPECT_EQ(s.Query(q), exactPath(vals, q)) << "n=" << n << " q=" << q;
      // Querying twice gives the same answer and keeps the exact state.
      EXPECT_EQ(s.Query(q), exactPath(vals, q));
    }
    EXPECT_EQ(s.Buffered(), size_t(n));
  }
}

struct Dist {
  const char* name;
  std::function<double(std::mt19937_64&, int)> gen;
};

// Rank bounds of value v among the sorted values: [count < v, count <= v].
std::pair<double, double> rankOf(const std::vector<double>& sorted, double v) {
  auto lo = std::lower_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  auto hi = std::upper_bound(sorted.begin(), sorted.end(), v) - sorted.begin();
  return {double(lo), double(hi)};
}

// Every value the summary answers with was observed, and its rank lies within
// the uncertainty the invariant allows at the target, f(q*n) = 2*epsilon*n, of
// q*n. (Merging batches by the ranks of the old entries alone, and answering
// from uncompressed entries, gave ranks near 0 here.)
TEST(Stream, TargetedErrorBoundHoldsOnRandomData) {
  const std::vector<Dist> dists = {
      {"uniform", [](std::mt19937_64& r, int) { return double(std::uniform_int_distribution<int64_t>(0, 1000000000)(r)); }},
      {"exponential", [](std::mt19937_64& r, int) { return std::floor(std::exponential_distribution<double>(1e-6)(r)); }},
      {"lognormal", [](std::mt19937_64& r, int) { return std::floor(std::lognormal_distribution<double>(12, 2)(r)); }},
      {"ascending", [](std::mt19937_64&, int i) { return double(i); }},
      {"descending", [](std::mt19937_64&, int i) { return double(1000000 - i); }},
      {"few distinct", [](std::mt19937_64& r, int) { return double(std::uniform_int_distribution<int>(1, 5)(r) * 1000); }},
      {"spiky tail", [](std::mt19937_64& r, int) {
         return std::uniform_int_distribution<int>(0, 99)(r) == 0 ? 5e8 + std::uniform_int_distribution<int>(0, 1000)(r)
                                                                  : 2e5 + std::uniform_int_distribution<int>(0, 1000)(r);
       }},
  };
  std::mt19937_64 rng(42);
  for (double eps : {0.01, 0.001}) {
    for (const Dist& d : dists) {
      for (int n : {500, 501, 999, 1000, 4321, 20000, 100000}) {
        Stream s = NewTargeted({0.99});
        s.SetEpsilon(eps);
        std::vector<double> vals;
        vals.reserve(n);
        for (int i = 0; i < n; ++i) {
          double v = d.gen(rng, i);
          vals.push_back(v);
          s.Insert(v);
        }
        std::sort(vals.begin(), vals.end());
        const double got = s.Query(0.99);
        ASSERT_TRUE(std::binary_search(vals.begin(), vals.end(), got)) << d.name << " answered an unseen value";
        auto [lo, hi] = rankOf(vals, got);
        const double want = 0.99 * n;
        const double allowed = 2 * eps * n + 1;
        EXPECT_TRUE(hi >= want - allowed && lo <= want + allowed)
            << d.name << " eps=" << eps << " n=" << n << " answer rank [" << lo << "," << hi << "] want " << want
            << " +- " << allowed;
        EXPECT_EQ(s.Count(), double(n)) << "every value merged after a query";
        EXPECT_EQ(s.Buffered(), 0u);
      }
    }
  }
}

// Latencies as the agent sees them: heavy-tailed, whole microseconds (many
// ties), nearly sorted per connection, ramps and falls of load. From 1,000 to
// 1,000,000 values, across many buffer flushes and compressions, the answer's
// rank lies within epsilon*n of q*n (the rank interval of the answered value
// meets [q*n - epsilon*n, q*n + epsilon*n]), whether the stream is queried
// once at the end or along the way, and the summary stays small. (The
// allowance below the target grew faster than the rank fell, so entries far
// below it could end the answer scan; descending input then answered outside
// the bound.)
TEST(Stream, AnswersWithinEpsilonOnLatencyShapedInput) {
  using Gen = std::function<double(std::mt19937_64&, int64_t, int64_t)>;
  auto lognormalUs = [](std::mt19937_64& r, double mu, double sigma) {
    return 1000 * std::floor(std::lognormal_distribution<double>(mu, sigma)(r));
  };
  const std::vector<std::pair<const char*, Gen>> gens = {
      {"lognormal us", [&](std::mt19937_64& r, int64_t, int64_t) { return lognormalUs(r, 6, 1.5); }},
      {"pareto us",
       [](std::mt19937_64& r, int64_t, int64_t) {
         return 1000 * std::floor(100 / std::pow(std::uniform_real_distribution<double>(1e-9, 1)(r), 1 / 1.1));
       }},
      {"ascending", [](std::mt19937_64&, int64_t i, int64_t) { return double(i); }},
      {"descending", [](std::mt19937_64&, int64_t i, int64_t n) { return double(n - i); }},
      {"ascending ties", [](std::mt19937_64&, int64_t i, int64_t) { return double(i / 50); }},
      {"descending ties", [](std::mt19937_64&, int64_t i, int64_t n) { return double((n - i) / 50); }},
      {"rising per connection",
       [&](std::mt19937_64& r, int64_t i, int64_t) {
         // 64 connections taking turns, each slower than its last query,
         // and now and then one far slower
         return 1000 * double(i / 64) + (r() % 100 == 0 ? 1e9 : lognormalUs(r, 3, 1));
       }},
      {"load falling", [&](std::mt19937_64& r, int64_t i, int64_t n) { return (11 - 10.0 * i / n) * lognormalUs(r, 6, 1); }},
      {"two levels", [](std::mt19937_64& r, int64_t, int64_t) { return r() % 100 == 0 ? 20000.0 : 100.0; }},
  };
  const int64_t checkpoints[] = {1000, 4321, 25000, 150000, 1000000};
  auto check = [](std::vector<double> vals, double got, double eps, const std::string& what) {
    std::sort(vals.begin(), vals.end());
    ASSERT_TRUE(std::binary_search(vals.begin(), vals.end(), got)) << what << ": answered an unseen value";
    auto [lo, hi] = rankOf(vals, got);
    const double n = double(vals.size()), want = 0.99 * n, allowed = eps * n + 1;
    EXPECT_TRUE(hi >= want - allowed && lo <= want + allowed)
        << what << ": rank [" << lo << "," << hi << "] of " << n << ", want " << want << " +- " << allowed;
  };
  for (double eps : {0.01, 0.001}) {
    for (const auto& [name, gen] : gens) {
      const int64_t n = checkpoints[std::size(checkpoints) - 1];
      std::mt19937_64 rng(11);
      std::vector<double> vals;
      vals.reserve(size_t(n));
      for (int64_t i = 0; i < n; ++i) vals.push_back(gen(rng, i, n));
      const std::string what = std::string(name) + " eps=" + std::to_string(eps);
      // Queried along the way.
      Stream along = NewTargeted({0.99});
      along.SetEpsilon(eps);
      int64_t done = 0;
      for (int64_t c : checkpoints) {
        for (; done < c; ++done) along.Insert(vals[size_t(done)]);
        check({vals.begin(), vals.begin() + c}, along.Query(0.99), eps, what + " n=" + std::to_string(c) + " along");
      }
      EXPECT_LT(along.Summary().size(), eps == 0.01 ? 200u : 2000u) << what;
      // Queried once, at the end (as each interval's stream is).
      for (int64_t c : {int64_t(1000), int64_t(25000), n}) {
        Stream once = NewTargeted({0.99});
        once.SetEpsilon(eps);
        // the values of a window of the stream that does not start at 0
        const int64_t from = (n - c) / 2;
        for (int64_t i = from; i < from + c; ++i) once.Insert(vals[size_t(i)]);
        check({vals.begin() + from, vals.begin() + from + c}, once.Query(0.99), eps,
              what + " n=" + std::to_string(c) + " once");
      }
    }
  }
}

// The summary stays small: compression keeps far fewer entries than values.
TEST(Stream, SummaryIsCompressed) {
  std::mt19937_64 rng(3);
  for (double eps : {0.01, 0.001}) {
    Stream s = NewTargeted({0.99});
    s.SetEpsilon(eps);
    std::uniform_real_distribution<double> d(0, 1e9);
    for (int i = 0; i < 200000; ++i) s.Insert(std::floor(d(rng)));
    EXPECT_LT(s.Summary().size(), eps == 0.01 ? 1000u : 5000u) << "eps=" << eps;
    EXPECT_TRUE(std::is_sorted(s.Summary().begin(), s.Summary().end(),
                               [](const Sample& a, const Sample& b) { return a.Value < b.Value; }));
    double w = 0;
    for (const Sample& x : s.Summary()) w += x.Width;
    EXPECT_EQ(w, s.Count()) << "compression keeps the total weight";
  }
}

TEST(Stream, ResetReturnsToExactState) {
  Stream s = NewTargeted({0.99});
  s.SetEpsilon(0.001);
  for (int i = 0; i < 1234; ++i) s.Insert(1e6 + i);
  ASSERT_GT(s.Count(), 0);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  EXPECT_EQ(s.Epsilon(), 0.001);
  for (int v = 1; v <= 10; ++v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 9);
}

TEST(Stream, NaNIsIgnored) {
  Stream s = NewTargeted({0.99});
  s.Insert(std::nan(""));
  EXPECT_EQ(s.Query(0.5), 0);
  for (int i = 0; i < 1000; ++i) s.Insert(i % 3 ? std::nan("") : 5.0);
  EXPECT_EQ(s.Query(0.99), 5.0);
}

}  // namespace
}  // namespace qm::quantile
