/*
 * Tests Stream in its two states. While values wait in the buffer, Query answers exactly from the
 * sorted buffer; once a batch is merged, it answers from a compressed summary within an error
 * bound. Both are compared with answers worked out from the full sorted list of values. The random
 * engines have fixed seeds.
 */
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
  // For 10 values and q = 0.99 the product 9.9 is cut to 9, and the step down gives index 8, the
  // ninth value.
  size_t i = static_cast<size_t>(double(v.size()) * q);
  if (i > 0) --i;
  return v[std::min(i, v.size() - 1)];
}

TEST(Stream, ExactPathSmallCases) {
  Stream s = NewTargeted({0.99});
  EXPECT_EQ(s.Query(0.99), 0) << "empty stream";
  // Inserted in descending order, so the right answers depend on Query sorting the buffer.
  for (int v = 10; v >= 1; --v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 9);
  EXPECT_EQ(s.Query(0.5), 5);
  EXPECT_EQ(s.Query(0), 1);
  EXPECT_EQ(s.Query(1), 10);
  EXPECT_EQ(s.Count(), 0) << "nothing merged before 500 values";
}

TEST(Stream, ExactPathMatchesSortedReferenceBelow500) {
  std::mt19937_64 rng(7);
  // 499 is the largest size that stays in the buffer; one more value would trigger a merge.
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
    // Query may sort the buffer, but with an empty summary it must not merge it.
    EXPECT_EQ(s.Buffered(), size_t(n));
  }
}

// The generator gets the random engine and the index of the value; the ascending and descending
// ones use the index alone.
struct Dist {
  const char* name;
  std::function<double(std::mt19937_64&, int)> gen;
};

// Rank bounds of value v among the sorted values: [count < v, count <= v].
std::pair<double, double> rankOf(const std::vector<double>& sorted, double v) {
  // A repeated value covers a range of ranks: in 1, 5, 5, 9 the value 5 gives [1, 3].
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
  // One engine serves all cases in turn, so changing a case shifts the random values of those
  // after it.
  std::mt19937_64 rng(42);
  for (double eps : {0.01, 0.001}) {
    for (const Dist& d : dists) {
      // The sizes sit around the buffer's edge: 500 and 1000 end on a merge, while 501 and 999
      // leave values that Query has to merge first.
      for (int n : {500, 501, 999, 1000, 4321, 20000, 100000}) {
        Stream s = NewTargeted({0.99});
        // Set before the first value, because merging and compressing both use epsilon.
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
        // Folding entries adds up their widths but keeps an observed value, so the answer must be
        // in the list.
        ASSERT_TRUE(std::binary_search(vals.begin(), vals.end(), got)) << d.name << " answered an unseen value";
        auto [lo, hi] = rankOf(vals, got);
        const double want = 0.99 * n;
        // For n = 1000 and eps = 0.01 the wanted rank is 990 and the allowance 21, so ranks 969 to
        // 1011 pass.
        const double allowed = 2 * eps * n + 1;
        // It is enough that the value's rank range touches the allowed band, since repeated values
        // span many ranks.
        EXPECT_TRUE(hi >= want - allowed && lo <= want + allowed)
            << d.name << " eps=" << eps << " n=" << n << " answer rank [" << lo << "," << hi << "] want " << want
            << " +- " << allowed;
        EXPECT_EQ(s.Count(), double(n)) << "every value merged after a query";
        EXPECT_EQ(s.Buffered(), 0u);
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
    // A smaller epsilon lets fewer entries be folded together, hence the higher limit. 200000
    // values are 400 full buffers, so nothing is left waiting and no query is needed first.
    EXPECT_LT(s.Summary().size(), eps == 0.01 ? 1000u : 5000u) << "eps=" << eps;
    // Merging walks the summary in order of value and relies on this.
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
  // Two batches of 500 are merged and 234 values still wait, so Reset has both the summary and the
  // buffer to clear.
  for (int i = 0; i < 1234; ++i) s.Insert(1e6 + i);
  ASSERT_GT(s.Count(), 0);
  s.Reset();
  EXPECT_EQ(s.Query(0.99), 0);
  EXPECT_EQ(s.Count(), 0);
  // Reset drops the values but keeps the settings.
  EXPECT_EQ(s.Epsilon(), 0.001);
  for (int v = 1; v <= 10; ++v) s.Insert(v);
  EXPECT_EQ(s.Query(0.99), 9);
}

TEST(Stream, NaNIsIgnored) {
  Stream s = NewTargeted({0.99});
  s.Insert(std::nan(""));
  EXPECT_EQ(s.Query(0.5), 0);
  // Every third value is 5.0, 334 in all. The NaNs are dropped before the buffer, so these stay
  // below 500 and the exact path answers.
  for (int i = 0; i < 1000; ++i) s.Insert(i % 3 ? std::nan("") : 5.0);
  EXPECT_EQ(s.Query(0.99), 5.0);
}

}  // namespace
}  // namespace qm::quantile
