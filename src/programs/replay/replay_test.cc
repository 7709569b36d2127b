// The replay pipeline (dump-file sniffer, decoder, handler factory) on the
// crafted sample capture and on the real driver captures.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>

#include "base/format.h"
#include "mongo/event.h"
#include "mongo/wiretest.h"
#include "mongodigest/mongodigest.h"
#include "pcap/testutil/pcapwriter.h"
#include "replay/replay.h"
#include "replay/sample_capture.h"

namespace qm::replay {
namespace {

struct Ev {
  std::string origin, user, db, collection, action, verb, digest, error;
  uint64_t queryId = 0;
  int64_t durationUs = 0;
  int64_t tsNs = 0;
  uint32_t warnings = 0;
  std::vector<digest::Tag> tags;
  std::string text;
};

std::pair<std::vector<Ev>, Summary> replay(const std::string& file, const std::string& binding,
                                           const std::string& mode = "sync", int vlanLevel = 0) {
  Options o;
  o.file = file;
  o.binding = binding;
  o.captureMode = mode;
  o.vlanLevel = vlanLevel;
  EXPECT_FALSE(ApplySettings(o));
  std::vector<Ev> out;
  auto [sum, err] = Run(o, [&](query::QueryEvent& e) {
    Ev v{e.Origin(), e.User(), e.Database(), "", e.Action(), e.Verb(), e.Digest(), e.Error(), e.QueryID(),
         e.Duration().Microseconds(), e.Timestamp().UnixNano(), e.Warnings(), e.Tags(), e.Text()};
    if (auto* m = dynamic_cast<mongo::QueryEvent*>(&e)) v.collection = m->collection;
    out.push_back(std::move(v));
  });
  EXPECT_FALSE(err) << err.Text();
  return {out, sum};
}

// The fixtures kept in the repository (tests/data).
std::string dataDir() { return QM_TEST_DATA_DIR; }

// The public captures live outside the repository; empty when absent.
std::string publicDir() {
  const char* shared = std::getenv("QM_SHARED_DIR");
  if (!shared) return "";
  const std::string d = std::string(shared) + "/pcaps/public";
  return std::filesystem::is_directory(d) ? d : "";
}

// Everything an event says, for comparing two replays of the same traffic.
std::string describe(const Ev& e) {
  std::string t;
  for (const auto& tag : e.tags) t += tag.Name + "=" + tag.Value + ";";
  return base::Sprintf("%d %s %s %s/%s %s %s %s %x %dus err=%s w=%d tags=%s", e.tsNs, e.origin, e.user, e.db,
                       e.collection, e.action, e.verb, e.digest, e.queryId, e.durationUs, e.error, e.warnings, t);
}
std::vector<std::string> describeAll(const std::vector<Ev>& ev) {
  std::vector<std::string> out;
  for (const auto& e : ev) out.push_back(describe(e));
  return out;
}

std::string samplePath() {
  static const std::string p = [] {
    std::string path = ::testing::TempDir() + "qm-replay-sample.pcap";
    EXPECT_TRUE(WriteSampleCapture(path));
    return path;
  }();
  return p;
}

TEST(Replay, SampleCaptureGivesOneEventPerRequest) {
  struct Want {
    std::string origin, db, action, verb, digest, error;
    int64_t durationUs;
    std::vector<digest::Tag> tags = {};
  };
  const std::vector<Want> want = {
      {"10.1.0.2:51000", "admin", "query", "hello", "hello(client:{driver:{name:?, version:?}}, compression:?)", "", 180},
      {"10.1.0.2:51000", "shop", "query", "insert", "orders.insert(_id:?, ordered:?, status:?)", "", 1250},
      {"10.1.0.2:51000", "shop", "query", "find", "orders.find(batchsize:?, comment:?, filter:{status:?})", "", 640,
       {{"app", "checkout"}}},
      {"10.1.0.2:51000", "shop", "query", "getmore", "orders.getmore()", "", 310},
      {"10.1.0.2:51000", "shop", "query", "insert", "orders.insert(_id:?, status:?)", "11000", 720},
      {"10.1.0.2:51000", "shop", "query", "frobnicate", "frobnicate()", "59", 95},
      {"10.1.0.2:51000", "admin", "query", "ping", "ping()", "", 60},
      {"10.1.0.3:51001", "shop", "query", "find", "orders.find(status:?) : [status]", "", 420},
      {"10.1.0.3:51001", "shop.orders", "fetch", "find", "orders.find(status:?) : [status]", "", 230},
      {"10.1.0.3:51001", "", "close", "kill", "kill cursors", "", 0},
      {"10.1.0.3:51001", "shop.orders", "query", "insert", "insert into shop.orders", "11000", 900},
  };
  for (const char* mode : {"sync", "async"}) {
    SCOPED_TRACE(mode);
    auto [ev, sum] = replay(samplePath(), SampleBinding, mode);
    // Connections decoded on their own workers interleave in any order.
    std::stable_sort(ev.begin(), ev.end(), [](const Ev& a, const Ev& b) { return a.origin < b.origin; });
    EXPECT_EQ(sum.connections, 2u);
    EXPECT_EQ(sum.requests, 12u);  // the getlasterror is folded into the insert
    EXPECT_EQ(sum.corrupted, 0u);
    EXPECT_EQ(sum.decodeErrors, 0u);
    EXPECT_EQ(sum.events, ev.size());
    ASSERT_EQ(ev.size(), want.size());
    for (size_t i = 0; i < want.size(); i++) {
      SCOPED_TRACE(want[i].digest);
      EXPECT_EQ(ev[i].origin, want[i].origin);
      EXPECT_EQ(ev[i].db, want[i].db);
      EXPECT_EQ(ev[i].action, want[i].action);
      EXPECT_EQ(ev[i].verb, want[i].verb);
      EXPECT_EQ(ev[i].digest, want[i].digest);
      EXPECT_EQ(ev[i].queryId, mongodigest::QueryID(want[i].digest));
      EXPECT_EQ(ev[i].error, want[i].error);
      EXPECT_EQ(ev[i].durationUs, want[i].durationUs);
      EXPECT_EQ(ev[i].tags, want[i].tags);
      EXPECT_EQ(ev[i].user, "unknown_user");
    }
    EXPECT_EQ(ev[7].queryId, ev[8].queryId);  // the legacy getMore reports its find
  }
}

TEST(Replay, EventJsonLine) {
  mongo::QueryEvent e;
  e.timestamp = base::Time(1765800000123456789);
  e.origin = "10.1.0.2:51000";
  e.user = "alice";
  e.database = "shop";
  e.collection = "orders";
  e.action = "query";
  e.verb = "find";
  e.digest = "orders.find(a:?)";
  e.query = 0x00ab;
  e.duration = 1500 * base::Microsecond;
  e.errors = "11000";
  e.warnings = 1;
  e.tags = {{"app", "x\"y"}};
  e.text = "orders.find({\"a\":1})";
  e.replied = true;
  EXPECT_EQ(EventJSON(e, false),
            "{\"ts\":\"2025-12-15T12:00:00.123456789Z\",\"origin\":\"10.1.0.2:51000\",\"user\":\"alice\",\"db\":\"shop\","
            "\"collection\":\"orders\",\"action\":\"query\",\"verb\":\"find\",\"digest\":\"orders.find(a:?)\","
            "\"query_id\":\"00000000000000ab\",\"duration_us\":1500,\"replied\":true,\"error\":\"11000\",\"warnings\":1,"
            "\"tags\":[[\"app\",\"x\\\"y\"]],\"truncated\":false}");
  EXPECT_TRUE(EventJSON(e, true).ends_with(",\"truncated\":false,\"text\":\"orders.find({\\\"a\\\":1})\"}"));
  e.replied = false;  // no reply: its duration means nothing
  EXPECT_NE(EventJSON(e, false).find(",\"replied\":false,"), std::string::npos);
  EXPECT_EQ(SummaryJSON(Summary{1, 2, 3, 4, 5, ""}),
            "{\"summary\":{\"connections\":1,\"requests\":2,\"events\":3,\"corrupted\":4,\"decode_errors\":5}}");
}

TEST(Replay, ParseArgs) {
  Options o;
  bool help = false;
  ASSERT_FALSE(ParseArgs({"--binding", "127.0.0.1:27017", "--text", "-digest-sort=none", "--max-digest-length=100",
                          "--capture-mode", "async", "f.pcap"},
                         o, help));
  EXPECT_EQ(o.binding, "127.0.0.1:27017");
  EXPECT_TRUE(o.text);
  EXPECT_EQ(o.digestSort, "none");
  EXPECT_EQ(o.maxDigestLength, 100);
  EXPECT_EQ(o.captureMode, "async");
  EXPECT_EQ(o.file, "f.pcap");
  // Without --binding: the default port on every address.
  ASSERT_FALSE(ParseArgs({"f.pcap"}, o = Options{}, help));
  EXPECT_EQ(o.binding, "0.0.0.0:27017,[::]:27017");
  EXPECT_EQ(ParseArgs({"--binding=", "f.pcap"}, o = Options{}, help).Text(), "empty binding (--binding HOST:PORT)");
  EXPECT_EQ(ParseArgs({"--binding", "x:1"}, o = Options{}, help).Text(), "no capture file given");
  EXPECT_EQ(ParseArgs({"--bogus", "f"}, o = Options{}, help).Text(), "unknown option \"--bogus\"");
  EXPECT_EQ(ParseArgs({"--max-digest-length", "x", "f"}, o = Options{}, help).Text(),
            "invalid value \"x\" for option max-digest-length: not an integer");
  o = Options{};
  o.captureMode = "fast";
  EXPECT_TRUE(ApplySettings(o).Text().starts_with("invalid value \"fast\" for option capture-mode"));
  EXPECT_TRUE(BindingHasIPv6("127.0.0.1:1,[::1]:27017"));
  EXPECT_FALSE(BindingHasIPv6("127.0.0.1:1,localhost:2"));
}

// Replays of real captures, against expectations worked out from each
// capture (its server log or README, and tshark): the driver captures kept in
// the repository (drivers/...), or the public ones beside it (public/...).
void replayCaptures(const std::string& group, const std::string& dir) {
  struct Count {
    std::string verb, digestPrefix, error;
    int n;
  };
  struct Case {
    std::string file, binding;
    uint64_t connections, events, corrupted;
    std::vector<Count> counts;
    // (index of an event, its duration in µs from the capture's timestamps)
    std::vector<std::pair<size_t, int64_t>> durations = {};
    int vlanLevel = 0;
  } cases[] = {
      // 50 requests (2 moreToCome without reply, handed over at close); the
      // streaming hello's second reply answers no request.
      {"drivers/node-basic.pcap", "127.0.0.1:27017", 3, 50, 1,
       {{"getmore", "people.getmore(batchsize:?)", "", 5},
        {"insert", "people.insert(", "11000", 2},
        {"frobnicate", "frobnicate(comment:?)", "59", 1},
        {"find", "people.find(", "2", 1},
        {"replsetgetstatus", "replsetgetstatus()", "76", 1},
        {"killcursors", "people.killcursors(cursors:?)", "", 1},
        {"endsessions", "endsessions(", "", 1}}},
      {"drivers/node-zlib.pcap", "127.0.0.1:27019", 3, 315, 1,
       {{"find", "samples.find(filter:{_id:?}, limit:?, singlebatch:?)", "", 180},
        {"update", "samples.update(ordered:?, updates:?)", "", 60},
        {"insert", "samples.insert(", "", 20},
        {"aggregate", "samples.aggregate(", "", 21},
        {"frobnicate", "frobnicate()", "59", 1}}},
      // 89 requests: 5 getlasterror are folded into their writes, an HTTP
      // request gives one event, the TLS connection none; the exhaust batches
      // answer no request.
      {"drivers/pymongo-legacy.pcap", "127.0.0.1:27022", 9, 85, 1,
       {{"insert", "insert into legacy.events", "", 3},
        // a duplicate key, told by the getlasterror after the insert
        {"insert", "insert into rawdb.things", "", 1},
        {"insert", "insert into rawdb.things", "11000", 1},
        // a duplicate key in the writeErrors of an insert command over OP_QUERY
        {"insert", "people.insert(documents:?, ordered:?)", "11000", 1},
        {"update", "update legacy.events where [", "", 2},
        {"delete", "delete from legacy.events where [_id] limit 1", "", 1},
        {"delete", "delete from rawdb.things where [_id] limit 1", "", 1},
        {"find", "people.find() : [name]", "", 9},
        {"kill", "kill cursors", "", 4},
        {"find", "things.find(x:{$foo:?})", "2", 1},
        {"frobnicate", "frobnicate()", "59", 3},
        {"ping", "ping()", "", 4},
        {"invalid", "http detected in native driver port", "HTTP_TO_NATIVE_PORT", 1},
        {"saslstart", "saslstart(", "", 1}}},
      {"public/deepflow_opmsg_checksum_scram.pcap", "10.50.1.133:27017", 1, 15, 0,
       {{"ismaster", "ismaster(", "", 4}, {"saslcontinue", "saslcontinue(", "", 2}, {"buildinfo", "buildinfo()", "", 3},
        {"replsetgetstatus", "replsetgetstatus(forshell:?)", "76", 1}}},
      {"public/deepflow_opmsg_find_port3717.pcap", "10.152.88.231:3717", 1, 1, 0,
       {{"find", "query.find(filter:{name:?})", "", 1}}, {{0, 1458}}},
      {"public/deeptrace_mixed_opquery_midstream.pcap",
       "100.64.1.15:27017,100.64.1.16:27017,100.64.1.17:27017,100.64.1.22:27017,100.64.1.23:27017,"
       "100.64.2.23:27017,100.64.2.25:27017,100.64.2.26:27017",
       13, 164, 0,
       {{"ismaster", "ismaster(", "", 94}, {"find", "", "", 59}, {"buildinfo", "buildinfo()", "", 5},
        {"getlasterror", "getlasterror()", "", 5}, {"update", "", "", 1}}},
      {"public/deeptrace_opmsg_find_5conns.pcap", "100.64.2.242:27017", 5, 44, 0,
       {{"find", "user.find(filter:{username:{$in:?}})", "", 42}, {"ismaster", "ismaster()", "", 2}}},
      {"public/jtr_opquery_mongodbcr_auth.pcap", "192.168.2.2:27017", 1, 4, 0,
       {{"authenticate", "authenticate(", "", 1}, {"getnonce", "getnonce()", "", 1}}},
      {"public/mongotools_opcommand_port20000.pcap", "127.0.0.1:20000", 1, 12, 0,
       {{"insert", "test.insert(documents:?, ordered:?)", "", 2}, {"getlasterror", "getlasterror(", "", 2},
        {"replsetgetstatus", "replsetgetstatus()", "76", 2}}},
      {"public/mongotools_opcompressed_snappy.pcap", "127.0.0.1:27017", 1, 6, 0,
       {{"insert", "test.insert(documents:?, ordered:?)", "", 1}, {"count", "test.count(", "", 1},
        {"update", "test.update(", "", 1}},
       {{1, 58}, {2, 185}, {3, 5236}}},
      // VLAN-tagged and client-to-server only: the requests are handed over
      // without replies when the connections end.
      {"public/ndpi_opquery_vlan_client_only.pcap",
       "10.10.10.11:27017,10.10.10.13:27017,10.10.10.15:27017,10.10.10.17:27017,10.10.10.19:30000", 5, 5, 0,
       {{"ismaster", "ismaster(", "", 3}, {"getnonce", "getnonce()", "", 2}}, {{0, 0}}, 1},
      {"public/pb_invalid_opcode_2269.pcap", "127.0.0.1:27017", 3, 0, 3, {}},
      {"public/pb_opmsg_heartbeat_port9991.pcap", "127.0.0.1:9991", 2, 101, 0,
       {{"replsetheartbeat", "replsetheartbeat(", "93", 78}, {"ismaster", "ismaster(", "", 23}}},
      {"public/pb_opquery_create_collection.pcap", "172.17.0.7:27017", 1, 4, 0,
       {{"find", "testdb.system.namespaces.find()", "", 2}, {"create", "testcollection.create()", "", 1}}},
      {"public/pb_opquery_find.pcap", "172.17.0.7:27017", 1, 2, 0,
       {{"find", "testcollection.find(testkey:?)", "", 1}}, {{0, 245}, {1, 87}}},
      {"public/pb_opquery_find_one.pcap", "127.0.0.1:27017", 1, 1, 0, {{"find", "restaurants.find()", "", 1}}},
      {"public/pb_opquery_insert_dupkey_sll.pcap", "127.0.0.1:27017,127.0.0.1:27018", 2, 3, 0,
       {{"insert", "restaurants.insert(", "11000", 2}, {"replsetgetstatus", "replsetgetstatus(", "", 1}}},
      {"public/pb_opquery_inserts.pcap", "172.17.0.7:27017", 1, 5, 0,
       {{"insert", "testcollection.insert(documents:?, ordered:?)", "", 2}}},
      // The reply's two segments come 288 and 319 µs after the request; the
      // second is handed over when the capture ends.
      {"public/pb_opquery_large_reply.pcap", "127.0.0.1:27017", 1, 1, 0, {{"find", "restaurants.find()", "", 1}},
       {{0, 319}}},
      {"public/pb_opquery_session_mongo30.pcap", "127.0.0.1:27017", 1, 24, 0,
       {{"ismaster", "ismaster(", "", 11}, {"listcollections", "listcollections()", "", 5},
        {"find", "restaurants.find(", "", 3}, {"findandmodify", "restaurants.findandmodify(", "", 1}}},
      {"public/pb_opquery_use_db.pcap", "172.17.0.7:27017", 1, 1, 0, {{"ismaster", "ismaster(forshell:?)", "", 1}}},
      // The leading reply's request is not in the capture: it is dropped.
      {"public/pb_orphan_reply_first.pcap", "10.0.111.21:27017", 1, 1, 0, {{"buildinfo", "buildinfo()", "", 1}}},
  };
  // Request messages per capture as tshark counts them (the summaries and
  // READMEs beside the captures); the invalid-opcode messages are not requests.
  const std::map<std::string, uint64_t> tsharkRequests = {
      {"drivers/node-basic.pcap", 50}, {"drivers/node-zlib.pcap", 315}, {"drivers/pymongo-legacy.pcap", 89},
      {"public/deepflow_opmsg_checksum_scram.pcap", 15}, {"public/deeptrace_mixed_opquery_midstream.pcap", 164},
      {"public/deeptrace_opmsg_find_5conns.pcap", 44}, {"public/mongotools_opcommand_port20000.pcap", 12},
      {"public/mongotools_opcompressed_snappy.pcap", 6}, {"public/pb_opmsg_heartbeat_port9991.pcap", 101},
      {"public/pb_opquery_session_mongo30.pcap", 24}, {"public/ndpi_opquery_vlan_client_only.pcap", 5},
      {"public/pb_invalid_opcode_2269.pcap", 0}};
  int replayed = 0;
  for (const auto& tc : cases) {
    if (!tc.file.starts_with(group + "/")) continue;
    SCOPED_TRACE(tc.file);
    const std::string path = dir + tc.file.substr(group.size());
    replayed++;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
      std::fclose(f);
    } else {
      ADD_FAILURE() << "missing capture " << path;
      continue;
    }
    auto [ev, sum] = replay(path, tc.binding, "sync", tc.vlanLevel);
    EXPECT_EQ(sum.connections, tc.connections);
    EXPECT_EQ(sum.events, tc.events);
    EXPECT_EQ(ev.size(), tc.events);
    EXPECT_EQ(sum.corrupted, tc.corrupted);
    if (auto it = tsharkRequests.find(tc.file); it != tsharkRequests.end()) {
      EXPECT_EQ(sum.requests, it->second);
    }
    for (const auto& c : tc.counts) {
      int n = 0;
      for (const auto& e : ev) n += e.verb == c.verb && e.digest.starts_with(c.digestPrefix) && e.error == c.error;
      EXPECT_EQ(n, c.n) << c.verb << " " << c.digestPrefix << " error=" << c.error;
    }
    for (const auto& e : ev) {
      EXPECT_GE(e.durationUs, 0);
      EXPECT_EQ(e.queryId, mongodigest::QueryID(e.digest));
    }
    for (auto [i, us] : tc.durations) {
      ASSERT_LT(i, ev.size());
      EXPECT_EQ(ev[i].durationUs, us) << ev[i].digest;
    }
  }
  EXPECT_GT(replayed, 0);
}

TEST(Replay, DriverCaptures) { replayCaptures("drivers", dataDir() + "/drivers"); }

TEST(Replay, PublicCaptures) {
  const std::string dir = publicDir();
  if (dir.empty()) GTEST_SKIP() << "the public captures (../shared/pcaps/public) are not beside the repository";
  replayCaptures("public", dir);
}

// The driver captures (recorded on loopback, Ethernet frames) and the
// ports their servers listen on.
const std::vector<std::pair<std::string, std::string>>& driverCaptures() {
  static const std::vector<std::pair<std::string, std::string>> c = {
      {"node-basic", "27017"}, {"node-zlib", "27019"}, {"pymongo-legacy", "27022"}};
  return c;
}

// "tcpdump -i any" records Linux cooked v2 frames: the same traffic replays
// to the same events, times and durations included.
TEST(Replay, CookedV2CaptureReplaysLikeEthernet) {
  for (const auto& [name, port] : driverCaptures()) {
    SCOPED_TRACE(name);
    const std::string eth = dataDir() + "/drivers/" + name + ".pcap";
    const std::string sll2 = ::testing::TempDir() + "qm-replay-" + name + "-sll2.pcap";
    ASSERT_EQ(pcap::testutil::EthernetFileToSLL2(eth, sll2), "");
    auto [want, wantSum] = replay(eth, "127.0.0.1:" + port);
    auto [got, gotSum] = replay(sll2, "127.0.0.1:" + port);
    ASSERT_GT(want.size(), 10u);
    EXPECT_EQ(describeAll(got), describeAll(want));
    EXPECT_EQ(SummaryJSON(gotSum), SummaryJSON(wantSum));
  }
}

// A pcapng file (tshark's default format; made from the pcap fixture with
// "editcap -F pcapng") replays like the pcap it came from.
TEST(Replay, PcapngReplaysLikeItsPcap) {
  auto [want, wantSum] = replay(dataDir() + "/drivers/pymongo-legacy.pcap", "127.0.0.1:27022");
  auto [got, gotSum] = replay(dataDir() + "/pcapng/pymongo-legacy.pcapng", "127.0.0.1:27022");
  ASSERT_EQ(want.size(), 85u);
  EXPECT_EQ(describeAll(got), describeAll(want));
  EXPECT_EQ(SummaryJSON(gotSum), SummaryJSON(wantSum));
}

// A capture usually comes from another host: without a binding, a server on
// 27017 is found whatever its address, and 0.0.0.0 / [::] match every
// address on their port.
TEST(Replay, UnspecifiedAddressesMatchEveryAddressOnTheirPort) {
  struct Case {
    std::string name, specific, wildcard;
  } cases[] = {
      {"node-basic", "127.0.0.1:27017", DefaultBinding},
      {"node-zlib", "127.0.0.1:27019", "0.0.0.0:27019"},
      {"node-zlib", "127.0.0.1:27019", "[::]:27019"},
      {"pymongo-legacy", "127.0.0.1:27022", "[::]:27017,0.0.0.0:27022"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name + " " + c.wildcard);
    const std::string file = dataDir() + "/drivers/" + c.name + ".pcap";
    auto [want, wantSum] = replay(file, c.specific);
    auto [got, gotSum] = replay(file, c.wildcard);
    ASSERT_GT(want.size(), 10u);
    EXPECT_EQ(describeAll(got), describeAll(want));
    EXPECT_EQ(SummaryJSON(gotSum), SummaryJSON(wantSum));
  }
  // The sample's server is 10.1.0.1: found on its port, not on another one.
  EXPECT_EQ(replay(samplePath(), "0.0.0.0:27017").first.size(), 11u);
  EXPECT_EQ(replay(samplePath(), "0.0.0.0:27018").first.size(), 0u);
}

// One connection: a find whose reply comes in two segments, 150 and 400 µs
// after the request, then (or not) the client's FIN.
std::string writeSplitReplyCapture(const std::string& name, bool fin) {
  using namespace mongo::test;
  namespace tu = pcap::testutil;
  const std::string path = ::testing::TempDir() + name;
  tu::PcapWriter w(path, 1);
  uint32_t cseq = 5000, sseq = 9000;
  int64_t us = 0;
  auto seg = [&](bool fromClient, uint16_t flags, const std::string& payload, int64_t atUs) {
    us = atUs;
    tu::TcpSpec t;
    t.src = fromClient ? tu::Bytes{10, 9, 0, 2} : tu::Bytes{10, 9, 0, 1};
    t.dst = fromClient ? tu::Bytes{10, 9, 0, 1} : tu::Bytes{10, 9, 0, 2};
    t.sport = fromClient ? 50123 : 27017;
    t.dport = fromClient ? 27017 : 50123;
    t.seq = fromClient ? cseq : sseq;
    t.ack = fromClient ? sseq : cseq;
    t.flags = flags;
    t.payload.assign(payload.begin(), payload.end());
    w.Write(tu::Ethernet(tu::IPPacket(t), 0x0800), 1765800000, us);
    (fromClient ? cseq : sseq) += uint32_t(payload.size()) + ((flags & 0x03) ? 1 : 0);
  };
  const std::string reply = OpMsg(
      77, 7,
      D().Doc("cursor", D().Arr("firstBatch", D().Doc("0", D().Int32("_id", 1).Str("pad", std::string(600, 'x'))))
                            .Int64("id", 0)
                            .Str("ns", "shop.orders"))
          .Double("ok", 1)
          .Bytes());
  seg(true, 0x02, "", 1000);
  seg(false, 0x12, "", 1040);
  seg(true, 0x10, "", 1070);
  seg(true, 0x18, OpMsg(7, 0, D().Str("find", "orders").Doc("filter", D()).Str("$db", "shop").Bytes()), 2000);
  seg(false, 0x10, reply.substr(0, 300), 2150);
  seg(false, 0x18, reply.substr(300), 2400);
  if (fin) seg(true, 0x11, "", 2900);
  return path;
}

// A reply completed only when its connection ends (the client's FIN, or the
// end of the capture file) keeps the time of its last segment.
TEST(Replay, ReplyFlushedAtTheEndOfItsConnectionKeepsItsTime) {
  for (bool fin : {true, false}) {
    for (const char* mode : {"sync", "async"}) {
      SCOPED_TRACE(std::string(fin ? "FIN" : "end of file") + " " + mode);
      auto [ev, sum] = replay(writeSplitReplyCapture(fin ? "split-fin.pcap" : "split-eof.pcap", fin), "10.9.0.1:27017",
                              mode);
      ASSERT_EQ(ev.size(), 1u);
      EXPECT_EQ(ev[0].verb, "find");
      EXPECT_EQ(ev[0].durationUs, 400);
      EXPECT_EQ(sum.corrupted, 0u);
    }
  }
}

// A file that ends in the middle of a packet: the events before the cut, and
// the reason.
TEST(Replay, TruncatedFileGivesTheEventsReadSoFar) {
  const std::string full = dataDir() + "/drivers/node-basic.pcap";
  auto [all, allSum] = replay(full, "127.0.0.1:27017");
  ASSERT_TRUE(allSum.readError.empty()) << allSum.readError;
  std::ifstream in(full, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::string cut = ::testing::TempDir() + "qm-replay-cut.pcap";
  {
    std::ofstream out(cut, std::ios::binary);
    out.write(bytes.data(), std::streamsize(bytes.size() * 2 / 3));
  }
  auto [ev, sum] = replay(cut, "127.0.0.1:27017");
  EXPECT_TRUE(sum.CutShort()) << sum.readError;
  EXPECT_GT(ev.size(), 10u);
  EXPECT_LT(ev.size(), all.size());
  // The events read are the first ones of the whole file; the last one's
  // request was read, its reply lies beyond the cut.
  ASSERT_LE(ev.size(), all.size());
  for (size_t i = 0; i + 1 < ev.size(); i++) EXPECT_EQ(describe(ev[i]), describe(all[i]));
  EXPECT_EQ(ev.back().tsNs, all[ev.size() - 1].tsNs);
  EXPECT_EQ(ev.back().digest, all[ev.size() - 1].digest);
  EXPECT_EQ(ev.back().durationUs, 0);

  // The program prints them with the summary, says why on stderr, exits 2.
  const std::string err = ::testing::TempDir() + "qm-replay-cut.err";
  const std::string cmd = "'" + std::string(QM_REPLAY_PROGRAM) + "' '" + cut + "' 2>'" + err + "'";
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string outText;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) outText.append(buf, n);
  const int status = pclose(p);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 2);
  size_t lines = 0;
  for (char c : outText) lines += c == '\n';
  EXPECT_EQ(lines, ev.size() + 1);
  EXPECT_NE(outText.find("{\"summary\":{\"connections\":"), std::string::npos);
  std::ifstream errIn(err);
  std::string errText((std::istreambuf_iterator<char>(errIn)), std::istreambuf_iterator<char>());
  EXPECT_NE(errText.find("qm-replay: " + cut + " is cut short in the middle of a packet"), std::string::npos)
      << errText;
}

TEST(Replay, UnreadableFileAndBadBindingFail) {
  Options o;
  o.file = "/nonexistent/capture.pcap";
  o.binding = "127.0.0.1:27017";
  auto [s1, e1] = replay::Run(o, [](query::QueryEvent&) {});
  EXPECT_TRUE(e1.Text().starts_with("cannot read capture file /nonexistent/capture.pcap")) << e1.Text();
  o.file = samplePath();
  o.binding = "127.0.0.1:notaport";
  auto [s2, e2] = replay::Run(o, [](query::QueryEvent&) {});
  EXPECT_EQ(e2.Text(), "invalid binding \"127.0.0.1:notaport\"");
}

}  // namespace
}  // namespace qm::replay
