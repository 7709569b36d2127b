/*
 * Turns option values into a sample filter chain in two steps: BuildOptionalFilters creates the
 * configured extras and can fail on a bad pattern, then AssembleChain places them among the
 * standard filters and reports no error. Position matters, because a drop ends the chain and a
 * filter works on the verdict left by those before it.
 */
#include "filter/chain.h"

#include <charconv>

#include "base/format.h"
#include "base/strings.h"
#include "filter/filters.h"
#include "log/log.h"

namespace qm::filter {

namespace {

// strconv-style parse of an unsigned 64-bit number; the error names the text.
std::pair<uint64_t, base::Error> parseUint(std::string_view s, int base) {
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // Tested before the range, so an overflowing number with trailing junk counts as a syntax error.
  // from_chars accepts neither a sign nor a 0x prefix for unsigned values.
  if (s.empty() || ec == std::errc::invalid_argument || p != s.data() + s.size())
    return {0, base::Errorf("strconv.ParseUint: parsing %q: invalid syntax", std::string(s))};
  if (ec == std::errc::result_out_of_range)
    return {0, base::Errorf("strconv.ParseUint: parsing %q: value out of range", std::string(s))};
  return {v, base::Error()};
}

}  // namespace

std::unordered_set<uint64_t> ParseDebugQueries(const std::string& text) {
  std::unordered_set<uint64_t> ids;
  size_t start = 0;
  while (start <= text.size()) {
    size_t sp = text.find(' ', start);
    if (sp == std::string::npos) sp = text.size();
    std::string_view piece = base::TrimSpace(std::string_view(text).substr(start, sp - start));
    start = sp + 1;
    if (piece.empty()) continue;
    auto [id, err] = parseUint(piece, 10);
    // Decimal wins when it yields a nonzero id: fourteen zeros followed by 10 is id 10, not 16.
    // Hexadecimal is tried only after a failure or a 0.
    if (err || id == 0) {
      if (piece.size() == 16) {
        auto [hid, herr] = parseUint(piece, 16);
        id = hid;
        err = herr;
      }
      if (err) {
        log::Warnf("debugQueries(%s) parsing error for [%s]: %v", text, std::string(piece), err);
        continue;
      }
    }
    if (id != 0) ids.insert(id);
  }
  return ids;
}

std::pair<OptionalFilters, base::Error> BuildOptionalFilters(const Options& o) {
  OptionalFilters f;
  if (!o.queryAuditPattern.empty()) {
    // Clamped to 1..UINT32_MAX before narrowing, so zero or a negative setting still gives one
    // slot.
    uint32_t slots = o.maxQuerySlots > 0 ? uint32_t(std::min<int64_t>(o.maxQuerySlots, UINT32_MAX)) : 1;
    auto [a, err] = NewAudit(o.queryAuditPattern, slots);
    if (err) return {OptionalFilters{}, err};
    f.audit = a;
  }
  if (o.enableAuditFirstFilter) f.auditFirst = std::make_shared<AuditFirst>(o.maxSampleSlots);
  auto ids = ParseDebugQueries(o.debugQueries);
  if (!ids.empty()) f.debugQueries = std::make_shared<DebugQueriesFilter>(std::move(ids));
  if (!o.queryWhitelistPattern.empty() || !o.queryBlacklistPattern.empty()) {
    auto [p, err] = NewPattern(o.queryWhitelistPattern, o.queryBlacklistPattern);
    if (err) return {OptionalFilters{}, err};
    f.pattern = p;
  }
  return {f, base::Error()};
}

FilterChain AssembleChain(const Options& o, const OptionalFilters& optional, std::function<double()> uniform) {
  std::vector<std::shared_ptr<Filter>> fs;
  // Skips null pointers (optional filters not configured) and the dummy that stands for a disabled
  // limit.
  auto add = [&](std::shared_ptr<Filter> f) {
    if (f && !dynamic_cast<DummyFilter*>(f.get())) fs.push_back(std::move(f));
  };
  add(std::make_shared<EligibleFilter>());
  if (o.sampleMinFamilyTime > 0) add(std::make_shared<LongRunningFilter>(o.sampleMinFamilyTime));
  if (o.sampleInterval >= 1 && o.maxSampleSlots > 0)
    add(std::make_shared<ProbabilityFilter>(o.sampleInterval, o.maxSampleSlots, std::move(uniform)));
  add(std::make_shared<ErrorFilter>());
  add(NewLimit(o.sampleRateLimit));
  add(optional.audit);
  add(optional.auditFirst);
  add(optional.debugQueries);
  // Has to follow every filter that may set the sample bit; audit and debug samples, added after
  // the limit, would otherwise be lost.
  add(std::make_shared<DropUnsampledFilter>());
  add(std::make_shared<DropQuillmarrowQueriesFilter>());
  add(optional.pattern);
  return FilterChain(std::move(fs));
}

}  // namespace qm::filter
