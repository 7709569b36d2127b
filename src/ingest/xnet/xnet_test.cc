/*
 * Checks which address and host:port texts are accepted and the single form each is normalised to.
 * Most tests walk a table of inputs, and each loop check prints the input so that a failure names
 * its row. Rejection shows up as length 0, an empty text, an empty list or no value. The tests
 * share no state and can run in any order, but the last one also depends on the machine's name
 * resolution.
 */
#include "xnet/xnet.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace qm::xnet {
namespace {

TEST(GetIP, ParsesAndClassifies) {
  struct Case {
    const char* in;
    size_t len;
    const char* text;
  };
  const Case cases[] = {
      {"10.0.0.5", 4, "10.0.0.5"},
      {"[10.0.0.5]", 4, "10.0.0.5"},
      {"::ffff:10.0.0.5", 4, "10.0.0.5"},
      {"[::ffff:10.0.0.5]", 4, "10.0.0.5"},
      {"::1", 16, "::1"},
      {"[::]", 16, "::"},
      {"FE80::0001", 16, "fe80::1"},
      {"2001:db8:0:0:1:0:0:1", 16, "2001:db8::1:0:0:1"},  // first of two equal runs
      {"2001:db8:0:1:1:1:1:1", 16, "2001:db8:0:1:1:1:1:1"},  // one zero group stays
      {"::1.2.3.4", 16, "::102:304"},                         // IPv4-compatible is plain IPv6
      {"[::1", 0, ""},                                        // no closing bracket
      {"1", 0, ""},                                           // too short
      {"", 0, ""},
      {"256.1.1.1", 0, ""},
      {"010.0.0.5", 0, ""},  // leading zeros are ambiguous
      {"fe80::1%eth0", 0, ""},
      {"host", 0, ""},
  };
  for (const auto& c : cases) {
    IP ip = GetIP(c.in);
    EXPECT_EQ(ip.Len(), c.len) << c.in;
    EXPECT_EQ(GetIPStr(c.in), c.text) << c.in;
  }
}

TEST(IP, Classes) {
  EXPECT_TRUE(GetIP("0.0.0.0").IsUnspecified());
  EXPECT_TRUE(GetIP("::").IsUnspecified());
  // ParseIP keeps the 16-byte mapped form, which GetIP would cut to 4 bytes, so this reaches the
  // mapped case of IsUnspecified.
  EXPECT_TRUE(ParseIP("::ffff:0.0.0.0").IsUnspecified());
  EXPECT_TRUE(GetIP("127.1.2.3").IsLoopback());
  EXPECT_TRUE(GetIP("::1").IsLoopback());
  for (const char* s : {"10.0.0.5", "2001:db8::5", "::ffff:192.168.1.1"})
    EXPECT_TRUE(ParseIP(s).IsGlobalUnicast()) << s;
  for (const char* s : {"127.0.0.1", "0.0.0.0", "::", "::1", "fe80::1", "169.254.3.4", "224.0.0.1",
                        "ff02::1", "255.255.255.255"})
    EXPECT_FALSE(ParseIP(s).IsGlobalUnicast()) << s;
  EXPECT_TRUE(ParseIP("::ffff:10.0.0.5").Equal(ParseIP("10.0.0.5")));
  EXPECT_FALSE(ParseIP("::a00:5").Equal(ParseIP("10.0.0.5")));
  EXPECT_EQ(IP().String(), "<nil>");
}

TEST(GetBindStr, NormalForms) {
  struct Case {
    const char* in;
    const char* out;
  };
  // The last colon starts the port, so ::1:27017 reads as host ::1 with port 27017, and a port
  // written 027017 loses its zero. Host 0 stands for the unspecified IPv6 address.
  const Case cases[] = {
      {"10.0.0.5:27017", "10.0.0.5:27017"},
      {"127.0.0.1:0", "127.0.0.1:0"},
      {"10.0.0.5:027017", "10.0.0.5:27017"},
      {"0:27017", "[::]:27017"},
      {"::1:27017", "[::1]:27017"},
      {"[::1]:27017", "[::1]:27017"},
      {"[::ffff:10.0.0.5]:27017", "10.0.0.5:27017"},
      {"::ffff:10.0.0.5:27017", "10.0.0.5:27017"},
      {"[10.0.0.5]:27017", "10.0.0.5:27017"},
      {"[2001:DB8::5]:65535", "[2001:db8::5]:65535"},
      {"0.0.0.0:27017", "0.0.0.0:27017"},
      {"10.0.0.5:99999", ""},
      {"10.0.0.5:65536", ""},
      {"10.0.0.5:", ""},
      {"10.0.0.5:-1", ""},
      {"10.0.0.5:+1", ""},
      {"10.0.0.5", ""},
      {"[::1]27017", ""},
      {"[::1:27017", ""},
      {"localhost:27017", ""},  // needs name resolution
      {"0:99999", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetBindStr(c.in), c.out) << c.in;
}

TEST(SplitHostAndPort, Table) {
  struct Case {
    const char* in;
    bool ok;
    const char* host;
    int port;
  };
  const Case cases[] = {
      {"db.example:27017", true, "db.example", 27017},
      {"[::1]:5", true, "::1", 5},
      {"::1:5", true, "::1", 5},
      {"db:0", true, "db", 0},
      {":27017", false, "", 0},
      {"[]:27017", false, "", 0},
      {"[db:27017", false, "", 0},
      {"a b:1", false, "", 0},
      {"a,b:1", false, "", 0},
      {"ns@db:1", false, "", 0},
      {"db!:1", false, "", 0},
      {"db:70000", false, "", 0},
      {"db", false, "", 0},
  };
  for (const auto& c : cases) {
    auto hp = SplitHostAndPort(c.in);
    ASSERT_EQ(hp.has_value(), c.ok) << c.in;
    // A rejected row has no value to dereference, so its host and port columns are mere fillers.
    if (c.ok) {
      EXPECT_EQ(hp->host, c.host) << c.in;
      EXPECT_EQ(hp->port, c.port) << c.in;
    }
  }
}

TEST(GetOrResolveBindStr, LiteralsAndNames) {
  EXPECT_THAT(GetOrResolveBindStr("0:27017"), testing::ElementsAre("[::]:27017"));
  // localhost comes from the hosts file; whatever it maps to is loopback.
  auto binds = GetOrResolveBindStr("localhost:27017");
  // An empty list would let the loop below pass without checking anything.
  ASSERT_FALSE(binds.empty());
  for (const auto& b : binds) EXPECT_THAT(b, testing::AnyOf("127.0.0.1:27017", "[::1]:27017"));
  // The .invalid top-level domain is reserved and has no hosts, so this lookup has to fail.
  EXPECT_TRUE(GetOrResolveBindStr("no-such-host.invalid:27017").empty());
  // The host does resolve here, so the empty list must come from the port being out of range.
  EXPECT_TRUE(GetOrResolveBindStr("localhost:99999").empty());
  EXPECT_TRUE(GetOrResolveBindStr("a b:1").empty());
}

}  // namespace
}  // namespace qm::xnet
