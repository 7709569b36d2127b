// JSON form of the API records, Ts and RandomlyWithinNext.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "apiclient/records.h"
#include "apiclient/ts.h"

namespace qm::apiclient {
namespace {

using nlohmann::json;

// Compares whole texts, so a change in member order, a missing default or an extra member fails
// the test as well as a wrong value.
TEST(Records, JSONForms) {
  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "u";
  ev.Host = 7;
  ev.Type = "t";
  // The largest 64-bit value: it comes out right only when written as unsigned decimal digits.
  ev.Digest = 18446744073709551615ull;
  ev.Duration = 0.5;
  Event full = ev;
  full.Group = "g";
  full.Category = "c";
  full.Action = "a";
  full.Alert = 3;
  full.Internal = true;
  full.Resolved = true;

  Query q;
  q.Id = 18446744073709551615ull;
  q.Created = 5;
  q.Type = "mongo";
  q.Digest = "find x";
  q.Tags = {{"app", {"a", "b"}}};

  ConfigData cd;
  // Element a has nothing set, so it shows null with source and sensitive left out; b shows all
  // three members.
  cd.Elems["a"] = ConfigElem{std::nullopt, "", false};
  cd.Elems["b"] = ConfigElem{"v", "cmdline", true};

  AgentFeature f{"Query Metrics", "d", "Ok", "info", "", {}, 9};
  AgentFeature fa = f;
  fa.Attributes = {{"k", "v"}};

  struct Case {
    const char* name;
    std::string got;
    const char* want;
  } cases[] = {
      {"event defaults", ToJSON(ev),
       R"({"start":1700000000,"uuid":"u","host":7,"type":"t","group":"system","metric":"","duration":0.5,)"
       R"("level":"","score":0,"digest":"18446744073709551615","message":"","meta":""})"},
      {"event all members", ToJSON(full),
       R"({"start":1700000000,"uuid":"u","host":7,"type":"t","category":"c","group":"g","metric":"",)"
       R"("duration":0.5,"level":"","score":0,"digest":"18446744073709551615","message":"","meta":"",)"
       R"("action":"a","alert":3,"internal":true,"resolved":true})"},
      {"query", ToJSON(std::vector<Query>{q}),
       R"([{"id":"18446744073709551615","created":5,"type":"mongo","digest":"find x","tags":{"app":["a","b"]}}])"},
      {"config", ToJSON(cd), R"({"Elems":{"a":{"value":null},"b":{"value":"v","source":"cmdline","sensitive":true}}})"},
      {"feature without attributes", ToJSON(f),
       R"({"name":"Query Metrics","description":"d","state":"Ok","severity":"info","extra":"","ts":9})"},
      {"feature with attributes", ToJSON(fa),
       R"({"name":"Query Metrics","description":"d","state":"Ok","severity":"info","extra":"","attributes":{"k":"v"},"ts":9})"},
      {"status", ToJSON(AgentStatus{12, "1.0", 3, "abc", 4, {{"n", "OK", "", 4}}}),
       R"({"pid":12,"version":"1.0","started":3,"sha":"abc","ts":4,"tasks":[{"name":"n","status":"OK","event":"","ts":4}]})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.got, c.want) << c.name;
    // A second check by an independent parser, which would also catch an expected text that is
    // itself not valid JSON.
    EXPECT_TRUE(json::accept(c.got)) << c.name;
  }
}

// Each of the two bad bytes must become its own U+FFFD (ef bf bd), so the result holds two of
// them, not one for the pair.
TEST(Records, InvalidUTF8BecomesReplacementCharacter) {
  Query q;
  // The length counts bytes: five for "find ", two invalid ones and two for " x".
  q.Digest = std::string("find \xff\xfe x", 9);
  std::string s = ToJSON(q);
  auto j = json::parse(s);  // must be valid JSON
  EXPECT_EQ(j["digest"].get<std::string>(), "find \xef\xbf\xbd\xef\xbf\xbd x");
}

TEST(Records, NumbersAsOtherClientsWriteThem) {
  // The cases lie on both sides of the switch to exponent form: 1e-7 is below the lower limit, and
  // 1e21 is the first value past the upper one. 1e-7 loses the padding zero of its exponent while
  // 1e+21 keeps both digits.
  struct {
    double v;
    const char* want;
  } cases[] = {{1e6, "1000000"}, {0.25, "0.25"}, {1e-7, "1e-7"}, {1e21, "1e+21"}, {-2.5, "-2.5"}};
  for (const auto& c : cases) {
    Event e;
    e.Score = c.v;
    auto j = ToJSON(e);
    // The comma that follows score is part of the search, so 1000000 would not match the start of
    // a longer number.
    EXPECT_NE(j.find(std::string("\"score\":") + c.want + ","), std::string::npos) << j;
  }
}

// Repeats the calculation apart from the library code, with salt 0 standing for no salt. The
// shifts fix the byte order, so the result is the same on every host.
uint32_t independentRandomlyWithinNext(uint32_t start, uint32_t span, uint32_t salt) {
  uint32_t v = start + salt;
  unsigned char in[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  unsigned char d[16];
  EVP_Digest(in, 4, d, nullptr, EVP_md5(), nullptr);
  uint32_t r = uint32_t(d[0]) << 24 | uint32_t(d[1]) << 16 | uint32_t(d[2]) << 8 | d[3];
  return start + r % span;
}

TEST(Ts, RandomlyWithinNext) {
  // Golden value from python3: 1700000000 + int.from_bytes(md5(pack(">I", 1700000000))[:4], "big") % 60
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60), independentRandomlyWithinNext(1700000000, 60, 0));
  // The sum wraps before hashing: 0xffffffff + 2 is 1 in 32 bits.
  EXPECT_EQ(RandomlyWithinNext(0xffffffff, 7, 2), independentRandomlyWithinNext(0xffffffff, 7, 2));
  // A fixed result, 27 seconds after the start, catches a mistake that both calculations might
  // share.
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60), 1700000027u);
  for (uint32_t s = 0; s < 100; ++s) {
    uint32_t r = RandomlyWithinNext(1000, 10, s);
    EXPECT_GE(r, 1000u);
    EXPECT_LT(r, 1010u);
  }
  EXPECT_THROW(RandomlyWithinNext(1, 0), std::exception);
}

TEST(Ts, NowAndTime) {
  Ts t = Ts::Now();
  // The two clock readings happen at different moments, so a second may turn over between them.
  EXPECT_NEAR(double(t.value), double(base::Now().Unix()), 2);
  EXPECT_EQ(Ts{86400}.Time().Unix(), 86400);
}

TEST(RandomID, HexOfRequestedLength) {
  std::string a = RandomID(), b = RandomID(), c = RandomID(4);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(c.size(), 8u);
  EXPECT_NE(a, b);
  EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
}

}  // namespace
}  // namespace qm::apiclient
