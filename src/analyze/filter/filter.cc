/*
 * Folds an event through the filters, handing each the previous verdict, and renders verdicts as
 * text.
 */
#include "filter/filter.h"

namespace qm::filter {

std::string Result::String() const {
  if (bits == 0) return "[PASSTHROUGH]";
  std::string out = "[";
  auto add = [&](bool on, const char* name) {
    if (!on) return;
    if (out.size() > 1) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  out += ']';
  return out;
}

Result FilterChain::Check(base::Time now, Event& e) const {
  Result v;
  for (const auto& f : filters_) {
    v = f->Check(now, e, v);
    // Returns the dropping filter's verdict whole, so 0x03 carries both the drop and sample bits.
    if (v.Drop()) break;
  }
  return v;
}

}  // namespace qm::filter
