#include "quantile/stream.h"

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace qm::quantile {

Stream::Stream(std::vector<double> targets) : targets_(std::move(targets)) {}

double Stream::invariant(double r) const {
  double m = DBL_MAX;
  for (double q : targets_) {
    double v = (r >= q * n_) ? 2 * epsilon_ * r / q : 2 * epsilon_ * (n_ - r) / (1 - q);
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
  // The buffer's room is taken on first use, so an idle family costs nothing.
  if (b_.capacity() < BufferSize) b_.reserve(BufferSize);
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

// Merges a sorted batch into the summary. r is the rank of the position
// reached, counting the entries merged so far as well: a new entry's allowed
// uncertainty is the invariant at its own rank, not at the rank among the old
// entries only (which made the uncertainty of late entries far too large).
void Stream::merge(const Samples& in) {
  double r = 0;
  size_t i = 0;
  for (const Sample& s : in) {
    while (i < l_.size() && l_[i].Value <= s.Value) {
      r += l_[i].Width;
      ++i;
    }
    if (i < l_.size()) {
      const double delta = std::max(s.Delta, std::floor(invariant(r)) - 1);
      l_.insert(l_.begin() + static_cast<ptrdiff_t>(i), Sample{s.Value, s.Width, delta});
    } else {
      l_.push_back(Sample{s.Value, s.Width, 0});
    }
    ++i;
    n_ += s.Width;
    r += s.Width;
  }
}

void Stream::compress() {
  if (l_.size() < 2) return;
  // Walk down from the top, folding entries into x while the invariant allows;
  // the survivors are compacted towards the top of the list in place.
  size_t xi = l_.size() - 1;
  Sample x = l_[xi];
  double r = n_ - 1 - x.Width;
  for (size_t k = l_.size() - 1; k-- > 0;) {
    const Sample c = l_[k];
    if (c.Width + x.Width + x.Delta <= invariant(r)) {
      x.Width += c.Width;
      l_[xi] = x;
      l_[k].Width = -1;  // removed
    } else {
      x = c;
      xi = k;
    }
    r -= c.Width;
  }
  std::erase_if(l_, [](const Sample& s) { return s.Width < 0; });
}

double Stream::Query(double q) {
  if (!l_.empty()) {
    // Entries merged at query time are compressed too: uncompressed fresh
    // entries carry uncertainties that would end the scan below far too early.
    if (!b_.empty()) {
      flush();
      compress();
    }
    double t = std::ceil(q * n_);
    t += std::ceil(invariant(t) / 2);
    const Sample* p = &l_[0];
    double r = 0;
    for (size_t k = 1; k < l_.size(); ++k) {
      const Sample& c = l_[k];
      // r is the rank up to and including p.
      r += p->Width;
      if (r + c.Width + c.Delta > t) return p->Value;
      p = &c;
    }
    return p->Value;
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
