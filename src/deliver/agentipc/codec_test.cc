// The record stream against bytes Go's encoding/gob produced (committed
// fixtures), and the inbound decoder against malformed streams.
#include <gtest/gtest.h>

#include <fstream>
#include <initializer_list>
#include <iterator>
#include <sstream>

#include "agentipc/decoder.h"
#include "agentipc/encoder.h"
#include "agentipc/testwire.h"
#include "agentipc/wire.h"

namespace qm::agentipc {
namespace {

using namespace testwire;

// EXPECT rather than ASSERT, which cannot be used in a function that returns a value. A missing
// fixture is reported by name, and the empty string returned then fails the caller's comparison
// too.
std::string testdata(const std::string& name) {
  std::ifstream f(std::string(QM_AGENTIPC_TESTDATA) + "/" + name, std::ios::binary);
  EXPECT_TRUE(f.good()) << name;
  return std::string(std::istreambuf_iterator<char>(f), {});
}

// Hands out as many bytes as asked for while they last, then 0 bytes without an error. ReadMessage
// turns that 0 into "EOF" between messages and into "unexpected EOF" inside one.
class MemSource : public Source {
 public:
  explicit MemSource(std::string b) : b_(std::move(b)) {}
  std::pair<size_t, base::Error> Read(char* p, size_t n) override {
    n = std::min(n, b_.size() - pos_);
    std::copy_n(b_.data() + pos_, n, p);
    pos_ += n;
    return {n, {}};
  }

 private:
  std::string b_;
  size_t pos_ = 0;
};

// Decodes every record of a stream; returns them and the error that ended it.
std::pair<std::vector<MetricAgentData>, std::string> decodeAll(const std::string& stream) {
  MemSource src(stream);
  // One decoder serves the whole stream, because the type definitions it has read stay in it. A
  // new one per record would not know type 65 when the second value arrived.
  RecordDecoder d;
  std::vector<MetricAgentData> got;
  for (;;) {
    MetricAgentData m;
    base::Error e = d.Next(src, m);
    if (e) return {got, e.Text()};
    got.push_back(m);
  }
}

// The values must agree with the sample encoded in querysample.gob. They are not zero, since gob
// leaves zero fields out and such a field would not show in the bytes.
apiclient::QuerySample fixtureSample() {
  apiclient::QuerySample s;
  s.Query = 0xfedcba9876543210ULL;
  s.Database = "shop";
  s.User = "app";
  s.Origin = "10.0.0.7";
  s.ApplicationName = "orders";
  s.Host = 42;
  s.Ts = 1700000000;
  s.Latency = 0.25;
  s.Text = "{\"find\":\"orders\"}";
  s.Truncated = true;
  s.SampleError = "E11000";
  s.SampleWarnings = 3;
  s.Plan = "COLLSCAN";
  s.FailedRules = {{"r1", "no index"}, {"r2", ""}};
  s.ExplainError = apiclient::ExplainError{-2, "BadValue", "bad"};
  s.ConnectionId = "c-1";
  // The explicit length keeps all three bytes; building the string from the literal alone would
  // stop at the NUL after the first.
  s.Internal = {{"cmd", std::string("\x05\x00\xff", 3)}};
  return s;
}

TEST(Encoder, WritesExactlyWhatGoWritesForTheSameSample) {
  const std::string golden = testdata("querysample.gob");
  SampleEncoder enc;
  std::string out;
  enc.Encode(fixtureSample(), out);
  EXPECT_EQ(hex(out), hex(golden));
}

TEST(Encoder, SendsTheTypeDefinitionsOncePerStream) {
  SampleEncoder enc;
  std::string first, second;
  apiclient::QuerySample s;
  s.Query = 7;
  enc.Encode(s, first);
  enc.Encode(s, second);
  // The second message is the value alone: length, type 65, field 0 = 7, end.
  EXPECT_EQ(hex(second), "05ff82010700");
  EXPECT_EQ(first.substr(first.size() - second.size()), second);
  EXPECT_GT(first.size(), 300u);
  // A fresh encoder (a new connection) sends the definitions again.
  SampleEncoder again;
  std::string third;
  again.Encode(s, third);
  EXPECT_EQ(third, first);
}

TEST(Encoder, EncodesEdgeValues) {
  struct Case {
    const char* what;
    apiclient::QuerySample s;
    const char* valueHex;  // the value message after the definitions
  };
  apiclient::QuerySample emptyPlan;
  emptyPlan.Plan = "";
  apiclient::QuerySample zeroExplain;
  zeroExplain.ExplainError = apiclient::ExplainError{};
  apiclient::QuerySample big;
  big.Query = 128;
  big.Host = UINT64_MAX;
  // A real is sent with its eight bytes reversed, so the zero end of the mantissa drops away: -1.5
  // is bff8000000000000, which becomes f8bf and takes three bytes, fef8bf.
  big.Latency = -1.5;
  // Field numbers are sent as steps from the last one sent, beginning at -1. In the last case 01
  // reaches field 0 (Query), 05 field 5 (Host) and 02 field 7 (Latency). The empty plan is 0d for
  // field 12, the name "string", 0c for type 6, a length of 2, a zero byte and the empty string's
  // own length 0.
  std::vector<Case> cases = {
      {"all zero: only the end of the record", apiclient::QuerySample{}, "03ff8200"},
      {"an empty plan is still a value", emptyPlan, "0fff820d06737472696e670c02000000"},
      {"an empty explain error is still sent", zeroExplain, "05ff820f0000"},
      {"multi-byte unsigned and a negative real", big, "14ff8201ff8005f8ffffffffffffffff02fef8bf00"},
  };
  for (const auto& c : cases) {
    SampleEncoder enc;
    std::string warm, out;
    // The first Encode carries the type definitions; spending it on a throwaway sample leaves only
    // the value message in out.
    enc.Encode(apiclient::QuerySample{}, warm);
    enc.Encode(c.s, out);
    EXPECT_EQ(hex(out), c.valueHex) << c.what;
  }
}

TEST(Decoder, DecodesWhatGoWrote) {
  const std::string golden = testdata("metricagentdata.gob");
  // The definition message and the value, exactly as Go's encoder sent them.
  EXPECT_EQ(hex(golden),
            "39ff810301010f4d65747269634167656e744461746101ff8200010301045479706501060001044e616d65010c0001055661"
            "6c7565010c0000001dff8201010111736c6f774f705468726573686f6c644d73010332353000");
  // The test's own builders reproduce them, so the malformed cases below are
  // real streams changed only where each case says.
  EXPECT_EQ(hex(kMadDef + madValue(1, "slowOpThresholdMs", "250")), hex(golden));

  auto [got, err] = decodeAll(golden);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, MetricAgentDataVariable);
  EXPECT_EQ(got[0].Name, "slowOpThresholdMs");
  EXPECT_EQ(got[0].Value, "250");
  // Plain "EOF" means that the stream ended on a message boundary.
  EXPECT_EQ(err, "EOF");
}

TEST(Decoder, MatchesFieldsByNameAndSkipsUnknownOnes) {
  // Fields in another order, with unknown fields of every kind between them.
  const std::string stream = cat({
      defineStruct(70, "Extra", {{"A", 2}, {"B", 6}}),
      defineSlice(71, 70),
      defineMap(72, 6, 5),
      defineArray(73, 4, 2),
      defineStruct(65, "MetricAgentData",
                   {{"Value", 6}, {"Rules", 71}, {"Type", 3}, {"Meta", 72}, {"Plan", 8}, {"Pair", 73}, {"Ok", 1},
                    {"C", 7}, {"Name", 6}, {"Later", 74}}),
      defineStruct(74, "Later", {{"X", 3}}),
      frame(cat({I(65), "\x01", S("42"),                                                      // Value
                 "\x01", U(2), "\x01", I(-5), "\x01", S("b"), std::string(1, '\0'), std::string(1, '\0'),  // Rules
                 "\x01", U(1),                                                              // Type
                 "\x01", U(1), S("k"), S(std::string("\0\1", 2)),                           // Meta
                 "\x01", S("string"), I(6), frame(cat({std::string(1, '\0'), S("plan")})),  // Plan
                 "\x01", U(2), U(1), U(2),                                                  // Pair
                 "\x01", U(1),                                                              // Ok
                 "\x01", U(3), U(4),                                                        // C
                 "\x01", S("profile"),                                                      // Name
                 "\x01", "\x01", U(9), std::string(1, '\0'),                                // Later
                 std::string(1, '\0')})),
      madValue(0, "", ""),
  });
  auto [got, err] = decodeAll(stream);
  EXPECT_EQ(err, "EOF");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].Type, MetricAgentDataVariable);
  EXPECT_EQ(got[0].Name, "profile");
  EXPECT_EQ(got[0].Value, "42");
  // The second value reuses the plan cached for type 65 but is decoded into a fresh record, so
  // nothing of the first one shows here.
  EXPECT_EQ(got[1].Type, MetricAgentDataNone);
  // A value whose type is another record: matched by field names as well.
  auto [got2, err2] = decodeAll(cat({defineStruct(66, "Other", {{"Name", 6}}), frame(cat({I(66), "\x01", S("n"), std::string(1, '\0')}))}));
  // One matching field is enough to accept a type, whatever its own name or id.
  ASSERT_EQ(got2.size(), 1u);
  EXPECT_EQ(got2[0].Name, "n");
}

TEST(Decoder, RefusesMalformedStreams) {
  std::string deep = cat({I(65), "\x02"});  // field "X", a slice of itself nested 40 deep
  // Each U(1) is the element count of one slice, so every byte goes one level deeper. X starts at
  // depth 1 and the closing U(0) would be read at depth 41, so the case trips only while
  // MaxNesting is at most 40.
  for (int k = 0; k < 40; ++k) deep += U(1);
  deep += U(0);
  deep += std::string(1, '\0');
  std::string manyDefs;
  // The ids 65 to 134 are all different, so the duplicate check stays quiet and the limit refuses
  // the stream. MaxTypeDefinitions must be below 70 for that.
  for (int k = 0; k < 70; ++k) manyDefs += defineStruct(65 + k, "T", {{"Name", 6}});
  struct Case {
    const char* what;
    std::string stream;
    const char* err;
  };
  // An early check can hide a later one, so a case has to be sound up to its fault. In the first,
  // fc announces four length bytes giving 2147483647; in the second, f7 announces nine. Field step
  // 04 lands on field 3 where the last is 2. kMadDef.substr(1) drops the one-byte length so that
  // frame can write one that covers the extra x.
  const std::vector<Case> cases = {
      {"huge message length", unhex("fc7fffffff") + std::string(16, 'x'), "exceeds the limit of 1048576"},
      {"message length longer than 8 bytes", unhex("f7ffffffffffffffffff"), "longer than 8 bytes"},
      {"empty message", unhex("00"), "empty message"},
      {"stream ends inside a message", kMadDef.substr(0, 20), "unexpected EOF"},
      {"string longer than its message", kMadDef + frame(cat({I(65), "\x02", U(50), "abc", std::string(1, '\0')})),
       "length exceeds the bytes left"},
      {"wrong field type", defineStruct(65, "MetricAgentData", {{"Type", 3}, {"Name", 2}}) + madValue(1, "n", "v"),
       "wrong type (2) for received field MetricAgentData.Name"},
      {"undefined type id", madValue(1, "n", "v"), "undefined type id 65"},
      {"undefined field type", defineStruct(65, "M", {{"X", 90}, {"Name", 6}}) + frame(cat({I(65), "\x01", U(1), std::string(1, '\0')})),
       "undefined type id 90"},
      {"deep nesting", defineStruct(65, "M", {{"Name", 6}, {"X", 66}}) + defineSlice(66, 66) + frame(deep),
       "nesting too deep"},
      {"definition id below 65", defineStruct(64, "M", {{"Name", 6}}), "type definition id 64 below 65"},
      {"duplicate definition", kMadDef + kMadDef, "duplicate type definition 65"},
      {"too many definitions", manyDefs, "too many type definitions"},
      {"integer longer than 8 bytes", kMadDef + frame(cat({I(65), "\x01", unhex("f7010203040506070809"), std::string(1, '\0')})),
       "integer longer than 8 bytes"},
      {"count beyond the message", defineStruct(65, "M", {{"Name", 6}, {"X", 66}}) + defineSlice(66, 3) +
                                       frame(cat({I(65), "\x02", U(1000), U(1), std::string(1, '\0')})),
       "count exceeds the bytes left"},
      {"Type out of range", kMadDef + madValue(256, "n", "v"), "value out of range"},
      {"extra data after the record", kMadDef + frame(cat({I(65), "\x02", S("n"), std::string(1, '\0'), "x"})),
       "extra data after a record"},
      {"extra data after a definition", frame(kMadDef.substr(1) + "x"), "extra data after a type definition"},
      {"field number out of range", kMadDef + frame(cat({I(65), "\x04", U(1), std::string(1, '\0')})), "field number out of range"},
      {"a record without its end", kMadDef + frame(cat({I(65), "\x02", S("n")})), "unexpected end of message"},
      {"a plain value instead of a record", frame(cat({I(6), std::string(1, '\0'), S("x")})), "type mismatch"},
      {"no field matches", defineStruct(65, "M", {{"A", 6}}) + frame(cat({I(65), "\x01", S("x"), std::string(1, '\0')})),
       "no fields matched"},
      {"a definition of two kinds",
       frame(cat({I(-65), "\x02", common("[]x", 65), "\x01", I(6), std::string(1, '\0'), "\x02", common("m", 65), "\x01", I(6),
                  "\x01", I(6), std::string(2, '\0')})),
       "describes 2 kinds"},
      {"an interface holding a new type definition",
       defineStruct(65, "M", {{"Name", 6}, {"P", 8}}) + frame(cat({I(65), "\x02", S("x"), I(-70), std::string(1, '\0')})),
       "type definition inside an interface value"},
  };
  for (const auto& c : cases) {
    auto [got, err] = decodeAll(c.stream);
    EXPECT_NE(err.find(c.err), std::string::npos) << c.what << ": got error " << err;
    // Plain "EOF" would mean that the decoder accepted the whole stream.
    EXPECT_NE(err, "EOF") << c.what;
  }
}

}  // namespace
}  // namespace qm::agentipc
