// A bounded-memory summary of a stream of values that estimates chosen
// quantiles with a targeted rank error (the targeted variant of the biased
// quantiles summary of Cormode, Korn, Muthukrishnan and Srivastava).
//
//   quantile::Stream s = quantile::NewTargeted({0.99});
//   s.Insert(latencyNs);
//   double p99 = s.Query(0.99);
//
// Up to 499 values after a reset are kept exactly in a buffer and answered
// exactly; from the 500th value on the buffer is merged into a compressed
// summary every 500 insertions. From the summary, the answer for a target q
// out of n values has a rank within epsilon*n + 1 of q*n, whatever the order of
// the values. Not safe for concurrent use.
#pragma once

#include <cstddef>
#include <vector>

namespace qm::quantile {

// One summary entry: an observed value, the number of observations it stands
// for (Width) and the allowed rank uncertainty of the entry (Delta).
struct Sample {
  double Value = 0;
  double Width = 0;
  double Delta = 0;
};
using Samples = std::vector<Sample>;

// Number of entries of the insertion buffer.
inline constexpr size_t BufferSize = 500;

class Stream {
 public:
  // A stream whose error guarantee is concentrated at the targets (each
  // strictly between 0 and 1); epsilon starts at 0.01.
  explicit Stream(std::vector<double> targets);

  // Replaces the error parameter (0.001 for the host totals).
  void SetEpsilon(double e) { epsilon_ = e; }
  double Epsilon() const { return epsilon_; }

  // Adds one observation.
  void Insert(double v);
  // Estimate of the q-quantile (0 <= q <= 1); 0 for an empty stream.
  // Merges the buffer into the summary when the summary is not empty.
  double Query(double q);
  // Forgets every observation; targets and epsilon are kept.
  void Reset();

  // Total weight merged into the summary so far (0 in the exact state).
  double Count() const { return n_; }
  // Observations currently buffered.
  size_t Buffered() const { return b_.size(); }
  // The summary list (sorted by Value), for inspection.
  const Samples& Summary() const { return l_; }
  // The invariant f(r) for the current n and epsilon.
  double invariant(double r) const;

 private:
  void insert(const Sample& s);
  void flush();
  void merge(const Samples& in);
  // The invariant at rank r for a total weight n.
  double invariantAt(double r, double n) const;
  void compress();

  std::vector<double> targets_;
  double epsilon_ = 0.01;
  double n_ = 0;
  Samples l_;
  Samples b_;
  bool sorted_ = true;
};

// NewTargeted(targets): the constructor above under the summary's own name.
inline Stream NewTargeted(std::vector<double> targets) { return Stream(std::move(targets)); }

}  // namespace qm::quantile
