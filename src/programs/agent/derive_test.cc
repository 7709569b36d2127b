/*
 * Checks the derived settings mostly through tables and short lists of inputs with their expected
 * results, printing the input when one fails. The path, binding and option tests are pure calls
 * and can run in any order. The processor test is different: it changes the CPU mask of the test
 * process itself, and so saves the mask first and puts it back at the end.
 */
#include "agent/derive.h"

#include <sched.h>

#include <gtest/gtest.h>

namespace qm::agent {
namespace {

// The rows cover a part that is absent, empty, repeated or the whole path. In the "/../../etc" row
// the replacement is joined first, so the two ".." remove "run" and "x" and leave "/etc".
TEST(Derive, ReplacePathPart) {
  struct Case {
    std::string path, part, repl, want;
  };
  const Case cases[] = {
      {"{RUNDIR}/quillmarrow/qm-aggregator/ipc.gob", "{RUNDIR}", "/var/run/quillmarrow",
       "/var/run/quillmarrow/quillmarrow/qm-aggregator/ipc.gob"},
      {"{RUNDIR}/quillmarrow/qm-aggregator/ipc.gob", "{RUNDIR}", "/run/x", "/run/x/quillmarrow/qm-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/run/x", "127.0.0.1:8034"},
      {"{RUNDIR}//a/./b/../c/", "{RUNDIR}", "/run/x/", "/run/x/a/c"},
      {"{RUNDIR}/a", "", "/run/x", "{RUNDIR}/a"},
      {"{RUNDIR}/a/{RUNDIR}", "{RUNDIR}", "/r", "/r/a/{RUNDIR}"},  // the first occurrence only
      {"{RUNDIR}/../../etc", "{RUNDIR}", "/run/x", "/etc"},
      {"{RUNDIR}", "{RUNDIR}", "rel", "rel"},
  };
  for (const auto& c : cases) EXPECT_EQ(ReplacePathPart(c.path, c.part, c.repl), c.want) << c.path;
  // The result keeps the order and number of the inputs; an element without the part, here a host
  // and port, passes through unchanged.
  EXPECT_EQ(ReplacePathPartSlice({"{RUNDIR}/quillmarrow/qm-aggregator/ipc.gob", "127.0.0.1:8034"}, "{RUNDIR}", "/run/x"),
            (std::vector<std::string>{"/run/x/quillmarrow/qm-aggregator/ipc.gob", "127.0.0.1:8034"}));
  EXPECT_TRUE(ReplacePathPartSlice({}, "{RUNDIR}", "/run/x").empty());
}

TEST(Derive, LimitsAndCodes) {
  EXPECT_EQ(digestLengthLimit(-1), 65000);
  EXPECT_EQ(digestLengthLimit(0), 65000);
  EXPECT_EQ(digestLengthLimit(65001), 65000);
  EXPECT_EQ(digestLengthLimit(2048), 2048);
  EXPECT_EQ(captureModeCode("auto"), 2);
  EXPECT_EQ(captureModeCode("sync"), 0);
  EXPECT_EQ(captureModeCode("async"), 1);
  EXPECT_EQ(captureModeCode("fast"), -1);
  EXPECT_EQ(captureModeCode("ASYNC"), -1);  // callers lower-case first
  EXPECT_EQ(subsamplingScale(true, 3), 8u);
  EXPECT_EQ(subsamplingScale(false, 3), 1u);
  EXPECT_EQ(subsamplingScale(true, 0), 1u);
  // 63 is the largest shift that fits in 64 bits; the next line shows the switch to 0.
  EXPECT_EQ(subsamplingScale(true, 63), uint64_t(1) << 63);
  EXPECT_EQ(subsamplingScale(true, 64), 0u);
}

// One IPv6 literal among several binds is enough for "auto", while "true" and "false" win over
// whatever the binds say.
TEST(Derive, Ipv6Decision) {
  EXPECT_TRUE(ipv6Decision("auto", {"[::1]:27017"}));
  EXPECT_TRUE(ipv6Decision("auto", {"10.0.0.1:27017", "[fe80::1]:27017"}));
  EXPECT_FALSE(ipv6Decision("auto", {"127.0.0.1:27017"}));
  EXPECT_FALSE(ipv6Decision("false", {"[::1]:27017"}));
  EXPECT_TRUE(ipv6Decision("true", {"127.0.0.1:27017"}));
}

// A row with err set expects a failure with exactly that text, and its want is not looked at. The
// "h:65000,h:64000" row shows that the order in the list does not matter: 65000 is dropped because
// 64000 is listed after it.
TEST(Derive, CleanBindings) {
  struct Case {
    std::string in, want, err;
  };
  const Case cases[] = {
      {"10.0.0.5:27017,10.0.0.5:28017", "10.0.0.5:27017", ""},
      {"10.0.0.5:27017,10.0.0.6:28017", "10.0.0.5:27017,10.0.0.6:28017", ""},
      {"10.0.0.5:27017", "10.0.0.5:27017", ""},
      {"garbage", "garbage", ""},  // a single element is never examined
      {"10.0.0.5:27017,10.0.0.5:27017", "10.0.0.5:27017", ""},  // duplicates collapse
      {"10.0.0.5:27017,nocolon", "", "invalid binding (nocolon)"},
      {"10.0.0.5:27017,:27017", "", "invalid binding (:27017)"},
      {"10.0.0.5:27017,10.0.0.5:0", "", "invalid binding port (10.0.0.5:0)"},
      {"10.0.0.5:27017,10.0.0.5:65536", "", "invalid binding port (10.0.0.5:65536)"},
      {"10.0.0.5:27017,10.0.0.5:x", "", "invalid binding port (10.0.0.5:x)"},
      {"[::1]:1000,[::1]:2000", "[::1]:1000", ""},
      {"h:65000,h:64000", "h:64000", ""},
      {"h:500,h:65036", "h:65036", ""},  // 500 - 1000 modulo 65536 is 65036, which is listed
  };
  for (const auto& c : cases) {
    auto [got, err] = cleanBindings(c.in);
    if (c.err.empty()) {
      EXPECT_FALSE(err) << c.in << ": " << err.Text();
      EXPECT_EQ(got, c.want) << c.in;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.in;
    }
  }
}

TEST(Derive, ParseIfaceBinding) {
  // Stands in for the interface search by comparing the pattern literally, so a pattern that
  // arrives with its blanks untrimmed finds nothing. "eth.*" returns one address twice to exercise
  // the removal of duplicates.
  auto lookup = [](const std::string& pattern) -> std::vector<std::string> {
    if (pattern == "eth.*") return {"10.0.0.5", "fe80::1", "10.0.0.5"};
    if (pattern == "lo") return {"127.0.0.1"};
    return {};
  };
  bool invalid = false;
  // A rejected entry raises the flag but does not discard the addresses found for the valid one.
  EXPECT_EQ(parseIfaceBinding("eth.*:27017,bad", lookup, &invalid),
            (std::vector<std::string>{"10.0.0.5:27017", "[fe80::1]:27017"}));
  EXPECT_TRUE(invalid);
  // The flag is still true from the call above, so the check after this one also proves that each
  // call clears it. The second "lo" entry yields an address already in the list and adds nothing.
  EXPECT_EQ(parseIfaceBinding(" lo : 27017 ,eth.*:27017,lo:27017", lookup, &invalid),
            (std::vector<std::string>{"127.0.0.1:27017", "10.0.0.5:27017", "[fe80::1]:27017"}));
  EXPECT_FALSE(invalid);
  // Each text fails for a reason of its own, such as port 0, a port above 65534, a missing pattern
  // or port, a pattern of blanks only, or a port that is not a number.
  for (const char* bad : {"lo:0", "lo:65535", ":27017", "lo:", "lo", " :27017", "lo:x"}) {
    EXPECT_TRUE(parseIfaceBinding(bad, lookup, &invalid).empty()) << bad;
    EXPECT_TRUE(invalid) << bad;
  }
  // The highest port that is accepted, next to the refused 65535 above.
  EXPECT_EQ(parseIfaceBinding("lo:65534", lookup, &invalid), (std::vector<std::string>{"127.0.0.1:65534"}));
}

TEST(Derive, OptionsTheApiMayNotSet) {
  for (const char* n : {"pcap-helper", "dump-file", "query-log", "log-dir", "lock-dir", "run-dir", "config-file",
                        "parameter-store-prefix", "api-uri", "api-token", "proxy-uri", "override-os-certs",
                        "skip-certs", "help", "help-json", "help-secret", "version", "license"})
    EXPECT_TRUE(refusedFromApi(n)) << n;
  // Ordinary options stay open to the API, which guards against a refusal that covers too much.
  for (const char* n : {"max-conn", "dyn-sample-text", "binding", "log-level"}) EXPECT_FALSE(refusedFromApi(n)) << n;
}

TEST(Derive, LimitProcessorsRestrictsEveryThreadToTheFirstCpusOfTheMask) {
  cpu_set_t before;
  ASSERT_EQ(sched_getaffinity(0, sizeof before, &before), 0);
  // With a single CPU a limit of 1 changes nothing, so the checks below would prove nothing.
  if (CPU_COUNT(&before) < 2) GTEST_SKIP() << "needs at least 2 CPUs";
  // Must leave the masks alone, since the rest of the test starts from the full one.
  auto [n, err] = limitProcessors(0);
  EXPECT_FALSE(err);
  EXPECT_EQ(n, CPU_COUNT(&before));  // below 1: no limit
  // Has to be running before the limit is set and still be alive when its mask is read. The 50 ms
  // pause below lets it start, and its 300 ms sleep keeps it there.
  std::thread earlier([] { std::this_thread::sleep_for(std::chrono::milliseconds(300)); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  auto [one, err1] = limitProcessors(1);
  EXPECT_FALSE(err1) << err1.Text();
  EXPECT_EQ(one, 1);
  cpu_set_t after;
  ASSERT_EQ(sched_getaffinity(0, sizeof after, &after), 0);
  EXPECT_EQ(CPU_COUNT(&after), 1);
  cpu_set_t other;
  ASSERT_EQ(pthread_getaffinity_np(earlier.native_handle(), sizeof other, &other), 0);
  EXPECT_EQ(CPU_COUNT(&other), 1) << "a thread started before the limit";
  earlier.join();
  int later = 0;
  // Started after the limit, this thread gets its mask by inheritance from the test's thread. The
  // join makes it safe to read later afterwards.
  std::thread([&] {
    cpu_set_t s;
    sched_getaffinity(0, sizeof s, &s);
    later = CPU_COUNT(&s);
  }).join();
  EXPECT_EQ(later, 1);
  // Gives the test's thread its old mask back; threads that it starts from here on inherit that
  // one.
  sched_setaffinity(0, sizeof before, &before);
}

}  // namespace
}  // namespace qm::agent
