/*
 * Checks the capture-file and helper-process sniffers from the outside, through the handlers,
 * events, log lines and error texts they produce. The replay tests derive the expected connections
 * and byte counts from tshark's view of a capture, then run the same file through
 * NewTcpDumpSniffer and compare. SetUpTestSuite must have filled the shared output map before they
 * run; without tshark or the capture they skip. The helper tests put small shell scripts in place
 * of the capture program. They change process-wide state (the interrupt action, the start wait,
 * environment variables) and put it back, so they must not run at the same time in one process.
 */
#include "capture/dump.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "capture/testhelpers.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::capture {
namespace {

using namespace qm::capture::testing;
namespace fs = std::filesystem;

// The fallback is relative to the working directory, so without QM_SHARED_DIR the public captures
// are found only when the tests run beside the shared directory.
std::string sharedDir() {
  const char* d = std::getenv("QM_SHARED_DIR");
  return d ? d : "../shared";
}

// "drivers/x.pcap" is a fixture of the repository; "public/x.pcap" lives
// beside the repository (../shared/pcaps), when it is there.
std::string capturePath(const std::string& file) {
  // The subdirectory stays part of the path: "public/x.pcap" becomes <shared>/pcaps/public/x.pcap.
  if (file.starts_with("drivers/")) return std::string(QM_TEST_DATA_DIR) + "/" + file;
  return sharedDir() + "/pcaps/" + file;
}

// Returns what the shell command writes to standard output. A failed popen and a silent command
// both give an empty string and the exit status is dropped, so callers have to judge success by
// the text.
std::string run(const std::string& cmd) {
  std::string out;
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  pclose(f);
  return out;
}

// What tshark (an independent dissector) says about the client connections of
// a capture, with the sniffer's rules for when a connection is opened.
struct Expected {
  // Handed to NewTcpDumpSniffer as its binding list, so the sniffer watches just the server
  // endpoints that tshark saw.
  std::string bindings;  // server endpoints, comma-separated
  int withSyn = 0;       // connections opened by a client SYN
  int withoutSyn = 0;    // mid-stream pick-ups (or a server SYN-ACK first)
  int conversations = 0;
  // Keys must have the form of Recorder::BytesByClient keys, because the replay test looks them up
  // there. Retransmitted segments are not counted.
  std::map<std::string, size_t> requestBytes;  // per client endpoint
  size_t responseBytes = 0;                    // all connections
};

// One tshark run per capture: the segment fields, then the conversation list.
std::string tsharkOutput(const std::string& file) {
  // The order of the -e options fixes the column numbers 0 to 12 that fromTshark reads, so change
  // both together. The conversation table follows the segment lines, and its heading shows that
  // tshark got to the end.
  return run("tshark -r '" + file +
             "' -T fields -E separator=/t -e tcp.stream -e ip.src -e ipv6.src -e tcp.srcport -e ip.dst "
             "-e ipv6.dst -e tcp.dstport -e tcp.flags.syn -e tcp.flags.ack -e tcp.flags.fin "
             "-e tcp.flags.reset -e tcp.len -e tcp.analysis.retransmission -z conv,tcp 2>/dev/null");
}

// tshark is slow to start: its answers are kept in the build directory (the
// captures are read-only fixtures).
std::string cachedTsharkOutput(const std::string& path) {
  const char* b = std::getenv("QM_BUILD_DIR");
  fs::path dir = fs::path(b ? b : ::testing::TempDir()) / "capture-tshark-cache";
  std::error_code ec;
  fs::create_directories(dir, ec);
  // The key is the file name without its directory, so captures in different directories need
  // different names.
  fs::path cache = dir / (fs::path(path).filename().string() + ".txt");
  // An entry older than its capture is ignored, so replacing a fixture makes tshark run again.
  if (fs::exists(cache) && fs::last_write_time(cache, ec) >= fs::last_write_time(path, ec)) {
    std::ifstream in(cache);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find("TCP Conversations") != std::string::npos) return ss.str();
  }
  std::string out = tsharkOutput(path);
  // Output without the table heading comes from a failed or broken-off run. It is returned but not
  // stored, so the next run tries again.
  if (out.find("TCP Conversations") != std::string::npos) {
    // The temporary stream is closed at the end of this statement, so the text is flushed before
    // the rename gives it its final name. A run that breaks off in between leaves only the .tmp
    // file.
    std::ofstream(cache.string() + ".tmp") << out;
    fs::rename(cache.string() + ".tmp", cache, ec);
  }
  return out;
}

// Applies the sniffer's open and close rules to tshark's segment lines, then counts the table
// rows. For example, a client SYN makes withSyn 1, the SYN-ACK finds the stream open and changes
// nothing, 100 bytes of client data add 100 to requestBytes, and a FIN closes the stream. Client
// data after that would count as a new connection without SYN, so one tshark stream can count more
// than once.
Expected fromTshark(const std::string& out, const std::set<int>& ports) {
  Expected e;
  std::set<std::string> servers;
  // Keyed by tcp.stream; a stream not seen before reads as closed.
  std::map<int, bool> open;
  std::istringstream in(out);
  std::string line;
  bool inConversations = false;
  while (std::getline(in, line)) {
    if (line.find("TCP Conversations") != std::string::npos) inConversations = true;
    // Once the heading has been seen, no line is read as a segment any more. Only rows with "<->"
    // name a conversation; the heading and column titles fall through.
    if (inConversations) {
      if (line.find("<->") == std::string::npos) continue;
      for (int p : ports) {
        // The colon and the space enclose the whole port number, so 2701 does not match ":27017 ".
        // The break counts a row once even if both its ports are listed.
        if (line.find(":" + std::to_string(p) + " ") != std::string::npos) {
          e.conversations++;
          break;
        }
      }
      continue;
    }
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) f.push_back(col);
    if (f.size() < 7) continue;
    // getline yields no last column when a line ends in a tab, as it does for a segment that is
    // not a retransmission. The resize puts the empty column back, so that f[12] can be read.
    f.resize(13);
    int stream = std::atoi(f[0].c_str());
    // The IPv4 column is empty for IPv6 packets; their address goes in brackets, so that the port
    // can be told apart in the binding list.
    std::string src = f[1].empty() ? "[" + f[2] + "]" : f[1];
    std::string dst = f[4].empty() ? "[" + f[5] + "]" : f[4];
    int sport = std::atoi(f[3].c_str()), dport = std::atoi(f[6].c_str());
    // Flags are accepted both as "1" and as "True", so either way of printing booleans works.
    bool syn = f[7] == "1" || f[7] == "True", ack = f[8] == "1" || f[8] == "True";
    bool finRst = f[9] == "1" || f[9] == "True" || f[10] == "1" || f[10] == "True";
    int len = std::atoi(f[11].c_str());
    bool retrans = !f[12].empty();
    // The destination port alone decides the direction: a segment whose two ports are both listed
    // counts as a request.
    bool isReq = ports.count(dport) > 0;
    if (!isReq && ports.count(sport) == 0) continue;
    std::string server = isReq ? dst + ":" + std::to_string(dport) : src + ":" + std::to_string(sport);
    std::string client = isReq ? src + ":" + std::to_string(sport) : dst + ":" + std::to_string(dport);
    servers.insert(server);
    // FIN or RST from either side closes the stream, and the segment is skipped whole, so payload
    // it carries is not counted. The bare ACK that follows does not open the stream again.
    if (finRst) {
      open[stream] = false;
      continue;
    }
    // A closed stream opens on client payload or on a SYN from either side. Server payload and
    // bare ACKs do not open it, and their bytes are not counted while it is closed.
    if (!open[stream] && ((isReq && len > 0) || syn)) {
      open[stream] = true;
      // Only a plain client SYN counts as withSyn. A SYN-ACK seen first, or a SYN that carries
      // data, goes to withoutSyn.
      if (isReq && syn && !ack && len == 0) {
        e.withSyn++;
      } else {
        e.withoutSyn++;
      }
    }
    // This comes after the opening step, so the segment that picks up a connection mid-stream has
    // its own bytes counted.
    if (open[stream] && isReq && !retrans) e.requestBytes[client] += size_t(len);
    if (open[stream] && !isReq && !retrans) e.responseBytes += size_t(len);
  }
  // The set has removed duplicates and sorted the endpoints, so the list is the same on each run.
  for (const auto& s : servers) e.bindings += (e.bindings.empty() ? "" : ",") + s;
  return e;
}

struct ReplayCase {
  std::string file;
  // Server ports in the capture; fromTshark tells requests from responses by them and ignores
  // segments that touch none of them.
  std::set<int> ports;
  int vlanLevel = 0;
};

// Declared ahead because SetUpTestSuite needs the list before its definition below.
std::vector<ReplayCase> replayCases();

// tshark output of every capture, computed in parallel once.
class ReplayTest : public ::testing::TestWithParam<ReplayCase> {
 public:
  static void SetUpTestSuite() {
    // Without tshark the map stays empty, and the tests take the missing entry as their reason to
    // skip.
    if (run("command -v tshark").empty()) return;
    std::vector<std::thread> ts;
    std::mutex mu;
    for (const auto& c : replayCases()) {
      std::string path = capturePath(c.file);
      if (!fs::exists(path)) continue;
      // The path is copied because the loop variable is gone before the thread ends. The mutex can
      // be taken by reference, since the threads are joined before this function returns. tshark
      // runs outside the lock; only the store into the map is serialized.
      ts.emplace_back([path, &mu] {
        std::string out = cachedTsharkOutput(path);
        std::lock_guard<std::mutex> g(mu);
        outputs()[path] = out;
      });
    }
    for (auto& t : ts) t.join();
  }
  static std::map<std::string, std::string>& outputs() {
    static std::map<std::string, std::string> m;
    return m;
  }
};

// Every client connection of a real capture reaches a handler: the opening
// events match the SYNs and mid-stream pick-ups tshark sees, and every
// request byte arrives, in order of connection.
TEST_P(ReplayTest, DeliversEveryClientConnection) {
  const ReplayCase& c = GetParam();
  std::string path = capturePath(c.file);
  if (!fs::exists(path)) GTEST_SKIP() << "no capture " << path << " (the public captures are not beside the repository)";
  // An entry exists as soon as tshark was started for the capture. Output that names no server
  // endpoint therefore fails the assertion below instead of skipping.
  if (!ReplayTest::outputs().count(path)) GTEST_SKIP() << "tshark missing";
  Expected want = fromTshark(ReplayTest::outputs()[path], c.ports);
  ASSERT_FALSE(want.bindings.empty());

  Recorder rec;
  auto [s, err] = NewTcpDumpSniffer(path, want.bindings, true, c.vlanLevel, 0, true, 0, {}, rec.Factory());
  ASSERT_FALSE(err) << err.Text();
  // Events are read only after Run has returned, so the buffer has to hold all events of a
  // capture.
  base::Chan<sniffer::ConnectionState> events(100000);
  s->ConnectionEvent = events;
  s->ReportIncompletePayload = true;
  s->Run(1000);
  std::vector<int> ev = Drain(events);

  // Events are compared as numbers: 1 is an opening by SYN, 2 a mid-stream pick-up, 4 a close by
  // FIN and 5 a close by RST.
  EXPECT_EQ(Count(ev, 1), want.withSyn) << c.file;
  EXPECT_EQ(Count(ev, 2), want.withoutSyn) << c.file;
  EXPECT_EQ(int(rec.Records().size()), want.withSyn + want.withoutSyn);
  // Keeps the comparisons from passing on nothing: if tshark lists a conversation, at least one
  // connection must have been expected.
  EXPECT_GE(want.withSyn + want.withoutSyn, want.conversations > 0 ? 1 : 0);
  // Every tshark conversation carrying a SYN or client payload became a connection.
  EXPECT_LE(want.conversations, want.withSyn + want.withoutSyn + Count(ev, 4) + Count(ev, 5)) << c.file;

  auto got = rec.BytesByClient();
  size_t responses = 0;
  // Each pair holds request bytes first and response bytes second. Responses are compared as one
  // total, because Expected does not split them by client.
  for (const auto& [client, bytes] : got) responses += bytes.second;
  EXPECT_EQ(responses, want.responseBytes) << c.file;
  for (const auto& [client, bytes] : want.requestBytes) {
    // Indexing gives a client the sniffer missed a count of zero, so lost bytes show up as a
    // mismatch.
    EXPECT_EQ(got[client].first, bytes) << c.file << " client " << client;
  }
}

// File stems must differ, because the test names and the tshark cache entries are built from them.
// A case that leaves out the VLAN level gets 0.
std::vector<ReplayCase> replayCases() {
  return {ReplayCase{"drivers/node-basic.pcap", {27017}}, ReplayCase{"drivers/node-zlib.pcap", {27019}},
                      ReplayCase{"drivers/pymongo-legacy.pcap", {27022}},
                      ReplayCase{"public/deepflow_opmsg_checksum_scram.pcap", {27017}},
                      ReplayCase{"public/deepflow_opmsg_find_port3717.pcap", {3717}},
                      ReplayCase{"public/deeptrace_mixed_opquery_midstream.pcap", {27017}},
                      ReplayCase{"public/deeptrace_opmsg_find_5conns.pcap", {27017}},
                      ReplayCase{"public/jtr_opquery_mongodbcr_auth.pcap", {27017}},
                      ReplayCase{"public/mongotools_opcommand_port20000.pcap", {20000}},
                      ReplayCase{"public/mongotools_opcompressed_snappy.pcap", {27017}},
                      ReplayCase{"public/ndpi_opquery_vlan_client_only.pcap", {27017, 30000}, 1},
                      ReplayCase{"public/pb_invalid_opcode_2269.pcap", {27017}},
                      ReplayCase{"public/pb_opmsg_heartbeat_port9991.pcap", {9991}},
                      ReplayCase{"public/pb_opquery_create_collection.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_find.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_find_one.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_insert_dupkey_sll.pcap", {27017, 27018}},
                      ReplayCase{"public/pb_opquery_inserts.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_large_reply.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_session_mongo30.pcap", {27017}},
                      ReplayCase{"public/pb_opquery_use_db.pcap", {27017}},
                      ReplayCase{"public/pb_orphan_reply_first.pcap", {27017}}};
}

INSTANTIATE_TEST_SUITE_P(
    Captures, ReplayTest, ::testing::ValuesIn(replayCases()),
    [](const ::testing::TestParamInfo<ReplayCase>& i) {
      // gtest takes only letters, digits and underscores in a parameter name, so
      // "drivers/node-basic.pcap" becomes "node_basic".
      std::string n = fs::path(i.param.file).stem().string();
      for (auto& ch : n) {
        // The cast matters because isalnum is undefined for negative char values.
        if (!std::isalnum(static_cast<unsigned char>(ch))) ch = '_';
      }
      return n;
    });

// Without vlan-level the tagged frames of the VLAN capture do not pass the filter.
TEST(DumpSniffer, VlanCaptureNeedsVlanLevel) {
  std::string path = sharedDir() + "/pcaps/public/ndpi_opquery_vlan_client_only.pcap";
  if (!fs::exists(path)) GTEST_SKIP() << "no capture " << path << " (the public captures are not beside the repository)";
  Recorder rec;
  // The replay list runs this same capture with VLAN level 1; here the level is 0. Opening still
  // succeeds, and only the packets are missing.
  auto [s, err] = NewTcpDumpSniffer(path, "10.10.10.11:27017", false, 0, 0, true, 0, {}, rec.Factory());
  ASSERT_FALSE(err);
  s->Run(10);
  EXPECT_TRUE(rec.Records().empty());
}

TEST(DumpSniffer, OpenAndFilterErrors) {
  Recorder rec;
  auto [s, err] = NewTcpDumpSniffer("/nonexistent/x.pcap", "0.0.0.0:27017", false, 0, 0, true, 0, {}, rec.Factory());
  EXPECT_EQ(s, nullptr);
  // rfind with position 0 is a prefix check; the reason after the colon is left open because it
  // comes from below this code.
  EXPECT_EQ(err.Text().rfind("OpenOffline(/nonexistent/x.pcap,nil) failed: ", 0), 0u) << err.Text();

  // A bind that resolves to nothing on the capture-file device: composition error.
  std::string file = ::testing::TempDir() + "/empty.pcap";
  { pcap::testutil::PcapWriter w(file, 1); }
  // The only bind is an IPv6 address while IPv6 support is off. The empty parentheses in the
  // expected text are the device's empty bind list.
  auto [s2, err2] = NewTcpDumpSniffer(file, "[2001:db8::5]:27017", false, 0, 0, true, 0, {}, rec.Factory());
  EXPECT_EQ(s2, nullptr);
  EXPECT_EQ(err2.Text(), "composeBPF error: QMtestDEV()");
}

// A wildcard binding becomes the loopback bind on a capture file, and the
// filter is composed with the file's link type.
TEST(DumpSniffer, WildcardBecomesLoopback) {
  std::string file = ::testing::TempDir() + "/eth.pcap";
  { pcap::testutil::PcapWriter w(file, 1); }
  // The collector has to exist before the sniffer is created, because the filter is logged during
  // creation.
  LogCollector logs;
  Recorder rec;
  // The file has no packets and Run is not called: device, bindings and filter are settled once
  // the sniffer exists.
  auto [s, err] = NewTcpDumpSniffer(file, "0.0.0.0:27017", false, 0, 0, true, 0, {}, rec.Factory());
  ASSERT_FALSE(err);
  EXPECT_EQ(s->Device(), "QMtestDEV");
  ASSERT_EQ(s->Bindings().size(), 1u);
  EXPECT_EQ(s->Bindings()[0].String(), "127.0.0.1:27017");
  EXPECT_TRUE(logs.Has("[QMtestDEV] Applying filter ["));
  EXPECT_TRUE(logs.Has(
      "]: ip proto \\tcp and ((dst host 127.0.0.1 and dst port 27017) or (src host 127.0.0.1 and src port 27017))"));
}

TEST(CheckExePermissions, Modes) {
  std::string file = ::testing::TempDir() + "/helper-perm";
  { std::ofstream(file) << "#!/bin/sh\n"; }
  struct Case {
    mode_t mode;
    bool exact;
    std::string err;  // empty: passes
  };
  const std::string q = base::Quote(file);
  // With exact set, the mode must be 0500 itself. Otherwise only bits outside 0754 count: 0755
  // adds execute for others (0001), 0756 adds write for others (0002), and 0775 adds group write
  // and execute for others (0021). A stricter mode such as 0500 passes.
  std::vector<Case> cases = {
      {0500, true, ""},
      {0550, true, "File permissions for " + q + " are \"r-xr-x---\" and expected \"r-x------\""},
      {0754, false, ""},
      {0500, false, ""},
      {0775, false, "File permissions for " + q + " are \"rwxrwxr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0755, false, "File permissions for " + q + " are \"rwxr-xr-x\" and that's more permissive than \"rwxr-xr--\""},
      {0756, false, "File permissions for " + q + " are \"rwxr-xrw-\" and that's more permissive than \"rwxr-xr--\""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    base::Error err = CheckExePermissions(file, c.exact);
    EXPECT_EQ(err ? err.Text() : "", c.err) << std::oct << c.mode;
  }
  base::Error err = CheckExePermissions("/nonexistent/qm-dump", false);
  EXPECT_EQ(err.Text(), "Could not stat() file \"/nonexistent/qm-dump\": No such file or directory");
}

TEST(DumpHelper, Arguments) {
  // The buffer size is given in bytes and passed on in whole MiB: 8388608 / 1048576 = 8.
  EXPECT_EQ(helperArguments(8388608, 65535, "tcp and (x)"),
            (std::vector<std::string>{"-i", "any", "-B", "8", "-s", "65535", "-q", "-p", "-n", "-w", "-", "-f",
                                      "tcp and (x)"}));
  // Index 3 is the value after -B. One byte less than a MiB rounds down to 0.
  EXPECT_EQ(helperArguments(1048575, 100, "f")[3], "0");
}

// Restores the default interrupt action and the start wait.
struct helperEnv {
  base::Signal interrupted;
  helperEnv() {
    // The lambda holds its own copy of the signal, so it does not depend on this object's
    // lifetime. A Raise through the copy still wakes a test waiting on interrupted.
    base::Signal s = interrupted;
    SetSelfInterrupt([s] { s.Raise(); });
    // Some of the scripts never write a savefile header, so the full wait would only slow the
    // tests down.
    helperStartWait = 200 * base::Millisecond;
  }
  // The tests declare env before the sniffer, so this runs after the sniffer is destroyed.
  ~helperEnv() {
    SetSelfInterrupt(nullptr);
    helperStartWait = 2 * base::Second;
  }
};

// The stream is closed before the chmod, so the script is complete and not open for writing when
// it is started; Linux refuses to execute a file that is still open for writing.
std::string writeScript(const std::string& name, const std::string& body) {
  std::string path = ::testing::TempDir() + "/" + name;
  { std::ofstream(path) << "#!/bin/sh\n" << body << "\n"; }
  chmod(path.c_str(), 0700);
  return path;
}

TEST(DumpHelper, ExecFailure) {
  helperEnv env;
  Recorder rec;
  auto [s, err] = NewTcpDumpHelper("/nonexistent/qm-dump", "127.0.0.1:27017", 1 << 20, 65535, false, 0, 0, 0, true,
                                   {}, rec.Factory());
  EXPECT_EQ(s, nullptr);
  // The text carries the reason exec itself failed, not a later failure to read an empty stream.
  EXPECT_EQ(err.Text(), "Pcap Helper exec \"/nonexistent/qm-dump\" failed: No such file or directory");
}

// A helper that exits at once with status 1: the agent is interrupted, the
// exit status is logged, and the stream cannot be opened.
TEST(DumpHelper, HelperExitingAtOnce) {
  helperEnv env;
  LogCollector logs;
  std::string helper = writeScript("helper-exit1", "exit 1");
  Recorder rec;
  auto [s, err] = NewTcpDumpHelper(helper, "127.0.0.1:27017", 1 << 20, 65535, false, 0, 0, 0, true, {}, rec.Factory());
  EXPECT_EQ(s, nullptr);
  EXPECT_EQ(err.Text().rfind("OpenOffline<" + base::Quote(helper) + "> failed: ", 0), 0u) << err.Text();
  EXPECT_TRUE(env.interrupted.WaitFor(5 * base::Second));
  // The exit may be logged after NewTcpDumpHelper has returned, so the test polls for up to a
  // second (100 times 10 ms).
  for (int i = 0; i < 100 && !logs.Has("qm-dump finished with exit code: exit status 1"); i++) base::Sleep(10 * base::Millisecond);
  EXPECT_TRUE(logs.Has("qm-dump finished with exit code: exit status 1"));
}

// The helper receives exactly the documented command line, the filter as one argument.
TEST(DumpHelper, HelperCommandLine) {
  helperEnv env;
  std::string argsFile = ::testing::TempDir() + "/helper-args";
  // Removes the result of an earlier run, which could otherwise pass for this one.
  std::remove(argsFile.c_str());
  // Prints one argument per line, so a filter split at its spaces would show up as extra lines.
  std::string helper = writeScript("helper-args.sh", "for a in \"$@\"; do printf '%s\\n' \"$a\"; done > '" + argsFile +
                                                         "'\nexit 0");
  Recorder rec;
  LogCollector logs;
  // VLAN level 1 is requested on purpose: on "any" it is refused with a log line, and the expected
  // filter has no VLAN part.
  auto [s, err] = NewTcpDumpHelper(helper, "127.0.0.1:27017", 8388608, 65535, false, 1, 0, 0, true, {}, rec.Factory());
  EXPECT_EQ(s, nullptr);
  std::ifstream in(argsFile);
  std::vector<std::string> got;
  for (std::string l; std::getline(in, l);) got.push_back(l);
  EXPECT_EQ(got, helperArguments(8388608, 65535,
                                 "ip proto \\tcp and ((dst host 127.0.0.1 and dst port 27017) or (src host 127.0.0.1 "
                                 "and src port 27017))"));
  EXPECT_TRUE(logs.Has("Cannot support VLAN in any due to DLT: 113 != DLT_EN10MB"));
  EXPECT_TRUE(env.interrupted.WaitFor(5 * base::Second));
  // Exit status 0 is logged as "<nil>". The agent is interrupted after a clean exit too.
  for (int i = 0; i < 100 && !logs.Has("qm-dump finished with exit code: <nil>"); i++) base::Sleep(10 * base::Millisecond);
  EXPECT_TRUE(logs.Has("qm-dump finished with exit code: <nil>"));
}

// The helper runs with only the environment a capture program needs: the
// agent's token and cloud credentials stay behind.
TEST(DumpHelper, HelperGetsNoSecretsFromTheEnvironment) {
  helperEnv env;
  std::string envFile = ::testing::TempDir() + "/helper-env";
  std::remove(envFile.c_str());
  std::string helper = writeScript("helper-env.sh", "env > '" + envFile + "'\nexit 0");
  setenv("QM_API_TOKEN", "tok3n-secret", 1);
  setenv("AWS_SECRET_ACCESS_KEY", "aws-secret", 1);
  // An allowed variable has to arrive, so handing over an empty environment would not pass.
  setenv("LC_ALL", "C", 1);
  Recorder rec;
  LogCollector logs;
  auto [s, err] = NewTcpDumpHelper(helper, "127.0.0.1:27017", 8388608, 65535, false, 0, 0, 0, true, {}, rec.Factory());
  unsetenv("QM_API_TOKEN");
  unsetenv("AWS_SECRET_ACCESS_KEY");
  unsetenv("LC_ALL");
  EXPECT_EQ(s, nullptr);
  EXPECT_TRUE(env.interrupted.WaitFor(5 * base::Second));
  std::ifstream in(envFile);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // Both made-up credentials contain this word, so one search covers them.
  EXPECT_EQ(all.find("secret"), std::string::npos) << all;
  EXPECT_NE(all.find("LC_ALL=C\n"), std::string::npos) << all;

  // PATHX shows that a name must match whole and not just begin with PATH, while LC_CTYPE passes
  // by its LC_ prefix. An entry without "=" is dropped, and the kept ones stay in order. The null
  // pointer ends the list, as in environ.
  char a[] = "PATH=/bin", b[] = "QM_API_TOKEN=t", c[] = "TZ=UTC", d[] = "LC_CTYPE=C.UTF-8", e[] = "PATHX=1",
       f[] = "AWS_ACCESS_KEY_ID=k", g[] = "noequals";
  char* vars[] = {a, b, c, d, e, f, g, nullptr};
  EXPECT_EQ(helperEnvironment(vars), (std::vector<std::string>{"PATH=/bin", "TZ=UTC", "LC_CTYPE=C.UTF-8"}));
}

// The helper on "any" writes Linux cooked v2 frames (as tcpdump does): its
// stream delivers the same connections and bytes as the Ethernet capture of
// the same traffic read from a file.
TEST(DumpHelper, CookedV2StreamDeliversLikeEthernetFile) {
  const std::string eth = std::string(QM_TEST_DATA_DIR) + "/drivers/node-basic.pcap";
  const std::string sll2 = ::testing::TempDir() + "/helper-node-basic-sll2.pcap";
  // The converter returns an error text; empty means success.
  ASSERT_EQ(pcap::testutil::EthernetFileToSLL2(eth, sll2), "");
  Recorder want;
  {
    auto [s, err] = NewTcpDumpSniffer(eth, "127.0.0.1:27017", false, 0, 0, true, 0, {}, want.Factory());
    ASSERT_FALSE(err) << err.Text();
    s->ReportIncompletePayload = true;
    s->Run(100);
  }
  // Pins the reference run to three connections, so that the comparison below cannot succeed on
  // two empty results.
  ASSERT_EQ(want.Records().size(), 3u);

  helperEnv env;
  // The script ignores its arguments and writes the converted capture to standard output, which is
  // the pipe the sniffer reads.
  std::string helper = writeScript("helper-cat-sll2.sh", "cat '" + sll2 + "'\nexit 0");
  Recorder got;
  auto [s, err] = NewTcpDumpHelper(helper, "127.0.0.1:27017", 1 << 20, 65535, false, 0, 0, 0, true, {}, got.Factory());
  ASSERT_FALSE(err) << err.Text();
  s->ReportIncompletePayload = true;
  // Returns when the script has ended and the stream is used up.
  s->Run(100);
  EXPECT_EQ(got.BytesByClient(), want.BytesByClient());
  EXPECT_EQ(got.Records().size(), want.Records().size());
  EXPECT_TRUE(env.interrupted.WaitFor(5 * base::Second));
}

}  // namespace
}  // namespace qm::capture
