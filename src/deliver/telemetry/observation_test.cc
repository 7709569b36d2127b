#include "telemetry/observation.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <random>

namespace qm::telemetry {
namespace {

Observation obs(std::string_view name, double v, uint8_t type = 'c', uint64_t host = 7, uint32_t ts = 1700000000) {
  return Observation{host, name, v, type, ts, 0};
}

std::string line(const Observation& o) {
  std::string s;
  encodeObservation(o, s);
  return s;
}

TEST(Plain, Lines) {
  const struct {
    Observation o;
    const char* want;
  } cases[] = {
      {obs("x", 1.5), "7 x 1.5 c"},
      {obs("x", 1.5, 'c', 0), "x 1.5 c"},
      {obs("a.b", 2, 'g'), "7 a.b 2 g"},
      {obs("big", 1e21, 'd'), "7 big 1000000000000000000000 d"},
      {obs("small", 1e-7), "7 small 0.0000001 c"},
      {obs("tenth", 0.1), "7 tenth 0.1 c"},
      {obs("neg", -42.25), "7 neg -42.25 c"},
      {obs("zero", 0), "7 zero 0 c"},
      {obs("third", 1.0 / 3), "7 third 0.3333333333333333 c"},
      {obs("max64", 18446744073709551615.0), "7 max64 18446744073709551616 c"},
      {obs("t", 1500, 't'), "7 t 1.5us t"},
      {obs("t", 2e9, 't'), "7 t 2000000us t"},
      {obs("h", 1, 'c', 18446744073709551615ull), "18446744073709551615 h 1 c"},
  };
  for (const auto& c : cases) EXPECT_EQ(line(c.o), c.want);
}

// Any finite double prints without an exponent and reads back as itself.
TEST(Plain, ShortestExactDecimalForRandomDoubles) {
  std::mt19937_64 rng(11);
  std::vector<double> vals = {5e-324, 2.2250738585072014e-308, 1.7976931348623157e308, 123456789.125, 1e22, 1e23};
  for (int i = 0; i < 20000; ++i) {
    uint64_t bits = rng();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    if (!std::isfinite(v)) continue;
    vals.push_back(v);
    vals.push_back(double(rng() % 100000000) / 1000);
  }
  for (double v : vals) {
    std::string s;
    AppendPlainNumber(v, s);
    ASSERT_EQ(s.find_first_of("eE"), std::string::npos) << s;
    ASSERT_EQ(std::strtod(s.c_str(), nullptr), v) << s;
  }
  // Shortest: 0.1 is not 0.1000000000000000055511151231257827.
  std::string s;
  AppendPlainNumber(0.3, s);
  EXPECT_EQ(s, "0.3");
}

// A strict reader of one batch, for the tests.
struct Batch {
  uint16_t len = 0, count = 0;
  uint64_t host = 0;
  uint32_t ts = 0;
  std::vector<std::tuple<double, uint8_t, std::string>> recs;
};
uint64_t be(const uint8_t* p, int n) {
  uint64_t v = 0;
  for (int i = 0; i < n; ++i) v = v << 8 | p[i];
  return v;
}
bool decode(const std::vector<uint8_t>& b, Batch& out) {
  if (b.size() < 16) return false;
  out.len = uint16_t(be(b.data(), 2));
  out.count = uint16_t(be(b.data() + 2, 2));
  out.host = be(b.data() + 4, 8);
  out.ts = uint32_t(be(b.data() + 12, 4));
  if (out.len != b.size()) return false;
  size_t p = 16;
  for (int i = 0; i < out.count; ++i) {
    if (p + 10 > b.size()) return false;
    uint64_t bits = be(b.data() + p, 8);
    double v;
    std::memcpy(&v, &bits, 8);
    uint8_t type = b[p + 8], l = b[p + 9];
    if (p + 10 + l > b.size()) return false;
    out.recs.emplace_back(v, type, std::string(reinterpret_cast<const char*>(b.data() + p + 10), l));
    p += 10 + l;
  }
  return p == b.size();
}

TEST(Binary, KnownBatch) {
  Observation o = obs("x", 1.5);
  std::vector<uint8_t> buf;
  ASSERT_EQ(encodeObservationsBinbuf({&o, 1}, buf, MaxBinDatagram), 1u);
  const std::vector<uint8_t> want = {0x00, 0x1B, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0x65, 0x53, 0xF1, 0x00,
                                     0x3F, 0xF8, 0, 0, 0, 0, 0, 0, 0x63, 0x01, 0x78};
  EXPECT_EQ(buf, want);
}

TEST(Binary, LongestPrefixThatFits) {
  std::vector<std::string> names;
  for (int i = 0; i < 100; ++i) names.push_back("host.queries.q.00000000000000" + std::to_string(10 + i) + ".time_us");
  std::vector<Observation> all;
  for (size_t i = 0; i < names.size(); ++i) all.push_back(obs(names[i], double(i) * 1.25));
  const size_t rec = 10 + names[0].size();  // every name has the same length
  for (size_t cap : {size_t(16), 16 + rec - 1, 16 + rec, 16 + 3 * rec, 16 + 3 * rec + rec - 1, size_t(508), size_t(7735)}) {
    std::vector<uint8_t> buf = {1, 2, 3};
    size_t k = encodeObservationsBinbuf(all, buf, cap);
    EXPECT_EQ(k, std::min((cap - 16) / rec, all.size())) << cap;
    if (k == 0) {
      EXPECT_TRUE(buf.empty());
      continue;
    }
    EXPECT_LE(buf.size(), cap);
    Batch b;
    ASSERT_TRUE(decode(buf, b)) << cap;
    ASSERT_EQ(b.count, k);
    EXPECT_EQ(b.host, 7u);
    EXPECT_EQ(b.ts, 1700000000u);
    for (size_t i = 0; i < k; ++i) {
      EXPECT_EQ(std::get<2>(b.recs[i]), names[i]);
      EXPECT_EQ(std::get<0>(b.recs[i]), double(i) * 1.25);
      EXPECT_EQ(std::get<1>(b.recs[i]), 'c');
    }
  }
}

TEST(Binary, NamesOver255BytesNeverFit) {
  std::string n255(255, 'a'), n256(256, 'b');
  std::vector<Observation> v = {obs("ok", 1), obs(n255, 2), obs(n256, 3), obs("after", 4)};
  std::vector<uint8_t> buf;
  EXPECT_EQ(encodeObservationsBinbuf(v, buf, MaxBinStreamBatch), 2u) << "stops before the 256-byte name";
  Batch b;
  ASSERT_TRUE(decode(buf, b));
  EXPECT_EQ(std::get<2>(b.recs[1]), n255);
  EXPECT_EQ(encodeObservationsBinbuf(std::span(v).subspan(2), buf, MaxBinStreamBatch), 0u);
  EXPECT_TRUE(buf.empty());
  // 255 bytes fit a datagram batch exactly: 16 + 10 + 255 = 281.
  EXPECT_EQ(encodeObservationsBinbuf(std::span(v).subspan(1, 1), buf, 281), 1u);
  EXPECT_EQ(encodeObservationsBinbuf(std::span(v).subspan(1, 1), buf, 280), 0u);
}

TEST(Observations, FromSampleAndJSON) {
  Sample s;
  s.Host = 9;
  s.Timestamp = 123;
  s.Set("a", 1, 'c');
  s.Set("b\"q", 2.5, 'g');
  auto v = Observations(s);
  ASSERT_EQ(v.size(), 2u);
  for (const auto& o : v) {
    EXPECT_EQ(o.Host, 9u);
    EXPECT_EQ(o.Timestamp, 123u);
    EXPECT_EQ(o.Value, s.Points.at(std::string(o.Name)).Value);
    EXPECT_EQ(o.Type, s.Points.at(std::string(o.Name)).Type);
  }
  EXPECT_EQ(ObservationJSON(obs("b\"q", 2.5, 'g', 9, 123)), R"({"host":9,"name":"b\"q","value":2.5,"ts":123})");
}

}  // namespace
}  // namespace qm::telemetry
