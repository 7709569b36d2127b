/*
 * Turns a query sample into length-prefixed messages of Go's gob stream. Encode is the entry: for
 * an encoder's first sample it writes the type definitions, whose numbers the value messages refer
 * to, then assembles the record in a string of its own and appends it to the caller's buffer.
 * Struct values at each level go through StructWriter, which tracks field numbers while nested
 * writers share one string. The field numbers used for a value must match the positions in its
 * type definition, so the two have to change together.
 */
#include "agentipc/encoder.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "agentipc/wire.h"

namespace qm::agentipc {
namespace {

using namespace wire;

// Writes the fields of one struct value: each as the increase of its field
// number, then its value; ended by 0.
class StructWriter {
 public:
  explicit StructWriter(std::string& out) : out_(out) {}
  // n must grow from call to call, since the increase is written unsigned. With last_ starting at
  // -1, writing fields 0 and 5 emits 1 and then 5. The returned string is where the caller must
  // append the value next.
  std::string& Field(int n) {
    AppendUint(out_, uint64_t(n - last_));
    last_ = n;
    return out_;
  }
  void End() { out_.push_back('\0'); }

 private:
  std::string& out_;
  // Starting below the first field number makes field 0 an increase of 1, so an increase of 0
  // stays free to mark the end.
  int last_ = -1;
};

// CommonType{Name, Id} as field 0 of a type description.
void commonType(StructWriter& w, std::string_view name, int64_t id) {
  StructWriter c(w.Field(0));
  AppendBytes(c.Field(0), name);
  AppendInt(c.Field(1), id);
  c.End();
}

// A type definition message: -id, then the wireType value.
void defineStruct(std::string& out, std::string_view name, int64_t id,
                  const std::vector<std::pair<std::string_view, int64_t>>& fields) {
  std::string m;
  AppendInt(m, -id);
  StructWriter wt(m);
  StructWriter st(wt.Field(2));  // wireType.StructT
  commonType(st, name, id);
  AppendUint(st.Field(1), fields.size());
  for (const auto& [fname, fid] : fields) {
    // Each list element is a struct with its own numbering, so it gets a new writer on the same
    // string; st still stands at field 1 afterwards.
    StructWriter f(m);
    AppendBytes(f.Field(0), fname);
    AppendInt(f.Field(1), fid);
    f.End();
  }
  st.End();
  wt.End();
  AppendMessage(out, m);
}

void defineSlice(std::string& out, std::string_view name, int64_t id, int64_t elem) {
  std::string m;
  AppendInt(m, -id);
  StructWriter wt(m);
  StructWriter st(wt.Field(1));  // wireType.SliceT
  commonType(st, name, id);
  AppendInt(st.Field(1), elem);
  st.End();
  wt.End();
  AppendMessage(out, m);
}

void defineMap(std::string& out, std::string_view name, int64_t id, int64_t key, int64_t elem) {
  std::string m;
  AppendInt(m, -id);
  StructWriter wt(m);
  StructWriter mt(wt.Field(3));  // wireType.MapT
  commonType(mt, name, id);
  AppendInt(mt.Field(1), key);
  AppendInt(mt.Field(2), elem);
  mt.End();
  wt.End();
  AppendMessage(out, m);
}

void defineTypes(std::string& out) {
  // In the order Go's encoder sends them: the record, then the types its
  // fields use, depth first.
  defineStruct(out, "QuerySample", QuerySampleTypeId,
               {{"Query", TypeUint},
                {"Database", TypeString},
                {"User", TypeString},
                {"Origin", TypeString},
                {"ApplicationName", TypeString},
                {"Host", TypeUint},
                {"Ts", TypeUint},
                {"Latency", TypeFloat},
                {"Text", TypeBytes},
                {"Truncated", TypeBool},
                {"SampleError", TypeString},
                {"SampleWarnings", TypeUint},
                {"Plan", TypeInterface},
                {"FailedRules", RuleResultSliceTypeId},
                {"ExplainError", ExplainErrorTypeId},
                {"ConnectionId", TypeString},
                {"Internal", InternalMapTypeId},
                {"TextEmptyReason", TypeString}});
  defineSlice(out, "[]apiclient.RuleResult", RuleResultSliceTypeId, RuleResultTypeId);
  defineStruct(out, "RuleResult", RuleResultTypeId, {{"Id", TypeString}, {"Message", TypeString}});
  defineStruct(out, "ExplainError", ExplainErrorTypeId,
               {{"Code", TypeInt}, {"CodeStr", TypeString}, {"Message", TypeString}});
  defineMap(out, "map[string][]uint8", InternalMapTypeId, TypeString, TypeBytes);
}

void text(StructWriter& w, int n, const std::string& s) {
  // An empty string is left out and its number skipped; the larger increase before the next field
  // tells the reader, which then keeps the zero value.
  if (!s.empty()) AppendBytes(w.Field(n), s);
}
void uns(StructWriter& w, int n, uint64_t x) {
  if (x != 0) AppendUint(w.Field(n), x);
}

}  // namespace

void SampleEncoder::Encode(const apiclient::QuerySample& s, std::string& out) {
  if (!sentTypes_) {
    defineTypes(out);
    sentTypes_ = true;
  }
  std::string m;
  AppendInt(m, QuerySampleTypeId);
  StructWriter w(m);
  uns(w, 0, s.Query);
  text(w, 1, s.Database);
  text(w, 2, s.User);
  text(w, 3, s.Origin);
  text(w, 4, s.ApplicationName);
  uns(w, 5, s.Host);
  uns(w, 6, s.Ts);
  if (s.Latency != 0) AppendFloat(w.Field(7), s.Latency);
  text(w, 8, s.Text);
  if (s.Truncated) AppendUint(w.Field(9), 1);
  text(w, 10, s.SampleError);
  uns(w, 11, s.SampleWarnings);
  // Tests presence, not content: an empty plan is still written and so differs from no plan.
  if (s.Plan) {
    // An interface value: the concrete type's name, its type number, then the
    // value as a delimited single value (field delta 0, then the text).
    std::string& b = w.Field(12);
    AppendBytes(b, "string");
    AppendInt(b, TypeString);
    std::string v(1, '\0');
    AppendBytes(v, *s.Plan);
    AppendMessage(b, v);
  }
  if (!s.FailedRules.empty()) {
    std::string& b = w.Field(13);
    AppendUint(b, s.FailedRules.size());
    for (const auto& r : s.FailedRules) {
      // A rule with both strings empty still leaves its end marker, so the number of elements
      // matches the count written before them.
      StructWriter e(b);
      text(e, 0, r.Id);
      text(e, 1, r.Message);
      e.End();
    }
  }
  if (s.ExplainError) {
    StructWriter e(w.Field(14));
    if (s.ExplainError->Code != 0) AppendInt(e.Field(0), s.ExplainError->Code);
    text(e, 1, s.ExplainError->CodeStr);
    text(e, 2, s.ExplainError->Message);
    e.End();
  }
  text(w, 15, s.ConnectionId);
  if (!s.Internal.empty()) {
    std::string& b = w.Field(16);
    AppendUint(b, s.Internal.size());
    // Sorted keys keep the bytes of a sample reproducible.
    std::vector<const std::pair<const std::string, std::string>*> kv;
    kv.reserve(s.Internal.size());
    for (const auto& p : s.Internal) kv.push_back(&p);
    std::sort(kv.begin(), kv.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* p : kv) {
      // Map entries carry no field numbers, so empty keys and values are written too; leaving one
      // out would shift the entries after it.
      AppendBytes(b, p->first);
      AppendBytes(b, p->second);
    }
  }
  text(w, 17, s.TextEmptyReason);
  w.End();
  // The length goes ahead of the bytes, so the record is framed only once it is complete.
  AppendMessage(out, m);
}

}  // namespace qm::agentipc
