#include "quantile/stream.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace qm::quantile {

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

// The rank uncertainty (Width + Delta) an entry whose rank (the weight below
// it) is r may carry, for a total weight n: 2*epsilon*n at each target,
// growing with the distance from it. Above a target it grows as
// 2*epsilon*r/q. Below it, it stays 2*epsilon*n within epsilon*n of the
// target and then grows by s per rank, s at most 1: an entry below rank
// (q - epsilon)*n then never spans past (q + epsilon)*n, so the answer (see
// Query) stays within epsilon*n of the target rank. (Growing as
// 2*epsilon*(n - r)/(1 - q), 2 per rank for a p99 with epsilon 0.01, let one
// entry span the target from far below it.) s is also at most
// 2*epsilon/(1 - q + epsilon): an entry's allowance then never shrinks as
// values arrive below or above it, so the summary keeps its invariant.
double Stream::invariant(double r) const { return invariantAt(r, n_); }

double Stream::invariantAt(double r, double n) const {
  double m = DBL_MAX;
  for (double q : targets_) {
    double v;
    if (r >= q * n) {
      v = 2 * epsilon_ * r / q;
    } else {
      const double slope = std::min(1.0, 2 * epsilon_ / (1 - q + epsilon_));
      v = 2 * epsilon_ * n + slope * std::max(0.0, (q - epsilon_) * n - r);
    }
    if (v < m) m = v;
  }
  return m;
}

void Stream::Insert(double v) {
  // A NaN has no place in an ordered summary.
  if (std::isnan(v)) return;
  insert(Sample{v, 1, 0});
}

void Stream::insert(const Sample& s) {
  // The buffer grows with use up to BufferSize: an idle family costs nothing,
  // and the many families that see a value or two a second (one per client,
  // say) do not each hold room for a full buffer.
  if (b_.capacity() == 0) b_.reserve(8);
  b_.push_back(s);
  sorted_ = false;
  if (b_.size() == BufferSize) {
    flush();
    compress();
  }
}

namespace {
void sortByValue(Samples& b) {
  std::sort(b.begin(), b.end(), [](const Sample& a, const Sample& c) { return a.Value < c.Value; });
}
}  // namespace

void Stream::flush() {
  if (!sorted_) {
    sortByValue(b_);
    sorted_ = true;
  }
  merge(b_);
  b_.clear();
}

// Merges a sorted batch into the summary, in place from the top down (each
// entry moves once). A new entry's rank r counts the old entries not above it
// and the new ones before it, and its allowed uncertainty is the invariant at
// r, with n counting the new entries before it. It is also never more than
// the rank span (Width + Delta) of the entry just above it, less one: the new
// value comes before that one's; and an entry below every old one is a new
// minimum, one above every old one a new maximum, whose ranks are exact. Without these bounds, a batch of
// values below the old ones (falling latencies) carried the full allowance
// each, entries that compression can never fold, and the summary grew with
// the number of values.
void Stream::merge(const Samples& in) {
  if (in.empty()) return;
  const size_t oldLen = l_.size(), m = in.size();
  const double oldN = n_;
  double newWeight = 0;
  for (const Sample& s : in) newWeight += s.Width;
  l_.resize(oldLen + m);
  size_t i = oldLen;      // old entries not yet placed: [0, i)
  size_t out = oldLen + m;  // next slot to fill, from the top: out - 1
  double oldAbove = 0;      // weight of the old entries placed
  double newBefore = newWeight;
  for (size_t k = m; k-- > 0;) {
    const Sample& s = in[k];
    while (i > 0 && l_[i - 1].Value > s.Value) {
      oldAbove += l_[i - 1].Width;
      l_[--out] = l_[--i];
    }
    newBefore -= s.Width;
    Sample e{s.Value, s.Width, 0};
    if (i == 0) {
      // below every old entry: a new minimum, its rank exact
      e.Delta = s.Delta;
    } else if (oldAbove > 0) {
      const Sample& next = l_[out];  // the entry just above, old or new
      const double r = (oldN - oldAbove) + newBefore;
      const double allowed = std::floor(invariantAt(r, oldN + newBefore)) - 1;
      e.Delta = std::max(s.Delta, std::max(0.0, std::min(allowed, next.Width + next.Delta - 1)));
    }
    l_[--out] = e;
  }
  n_ += newWeight;
}

void Stream::compress() {
  if (l_.size() < 2) return;
  // Walk down from the top, folding entries into x while the invariant allows;
  // the survivors are compacted towards the top of the list in place. The
  // allowance is the one at the rank below c, where the folded entry starts.
  size_t xi = l_.size() - 1;
  Sample x = l_[xi];
  double r = n_ - x.Width;  // weight up to and including c
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    r -= c.Width;
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_[k].Width = -1;  // removed
    } else {
      x = c;
      xi = k;
    }
  }
  std::erase_if(l_, [](const Sample& s) { return s.Width < 0; });
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    // Entries merged at query time are compressed too, so that the summary
    // stays as small between queries as it is between flushes.
    if (!b_.empty()) {
      flush();
      compress();
    }
    // The value of an entry has a rank of at least the weight up to and
    // including the entry, and at most Delta more. The answer is the
    // entry whose rank interval reaches least far from q*n on either side:
    // the invariant keeps that within epsilon*n of it at every target (a
    // scan stopping at the first entry past q*n + epsilon*n would answer
    // the largest value within that band instead, the maximum for a p99
    // with epsilon 0.01).
    const double want = q * n_;
    double r = 0, best = l_[0].Value, bestReach = DBL_MAX;
    for (const Sample& c : l_) {
      r += c.Width;
      const double reach = std::max(want - r, r + c.Delta - want);
      if (reach < bestReach) {
        bestReach = reach;
        best = c.Value;
      }
    }
    return best;
  }
  if (b_.empty()) return 0;
  double f = double(b_.size()) * q;
  size_t i = 0;
  if (f > 0) i = f >= double(b_.size()) ? b_.size() : static_cast<size_t>(f);  // truncating
  if (i > 0) --i;
  if (!sorted_) {
    sortByValue(b_);
    sorted_ = true;
  }
  return b_[std::min(i, b_.size() - 1)].Value;
}

void Stream::Reset() {
  n_ = 0;
  l_.clear();
  b_.clear();
  sorted_ = true;
}

}  // namespace qm::quantile
