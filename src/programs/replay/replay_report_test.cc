// The query report of replayed captures: waits apart from the work, the
// rollups, requests without a reply, error names, the per-interval series and
// the mongosh example of each digest row, over a crafted capture and the
// driver fixtures; and the mongosh rendering of commands.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/wait.h>

#include <fstream>
#include <map>
#include <set>

#include "bson/bson.h"
#include "mongo/wiretest.h"
#include "pcap/testutil/pcapwriter.h"
#include "parsebson/parsebson.h"
#include "replay/mongosh.h"
#include "replay/replay.h"
#include "replay/sample_capture.h"

namespace qm::replay {
namespace {

using bson::test::D;

// Applies the settings, replays the file and feeds each event to one report builder, so the tests
// exercise the path from packets to finished report. Every option other than the file and the
// binding keeps its default. An error from the settings or from Run fails the calling test but
// does not stop it, since only EXPECT is used.
report::Report reportOf(const std::string& file, const std::string& binding) {
  Options o;
  o.file = file;
  o.binding = binding;
  EXPECT_FALSE(ApplySettings(o));
  report::Builder b;
  ReportFeed feed;
  report::Event ev;
  auto [sum, err] = Run(o, [&](query::QueryEvent& e) {
    // The order matters: ev refers to e only until the next Fill, so each event has to be added to
    // the builder before the sink returns. Feed, event and builder are captured by reference and
    // used on Run's consumer thread; this function touches the builder again only after Run is
    // back.
    feed.Fill(e, ev);
    b.Add(ev);
  });
  EXPECT_FALSE(err) << err.Text();
  // The 20 is the row limit that the series test counts on when it expects at most 20 digests in
  // the timeline.
  return b.Finish({file, sum.connections, sum.requests, sum.events, sum.decodeErrors}, report::SortBy::Total, 20);
}

// Gives the first row of that name, or nullptr, so callers assert on the pointer before using it.
// It points into the given vector and is good only as long as the report lives.
const report::Row* named(const std::vector<report::Row>& rows, const std::string& name) {
  for (const auto& r : rows)
    if (r.name == name) return &r;
  return nullptr;
}

// Both verb and collection must match exactly; an empty collection finds a command that has none,
// such as saslstart. Several digests can share the pair, and the first one wins, so a test that
// needs a particular one has to loop itself.
const report::Row* byVerb(const std::vector<report::Row>& rows, const std::string& verb, const std::string& coll) {
  for (const auto& r : rows)
    if (r.verb == verb && r.collection == coll) return &r;
  return nullptr;
}

uint64_t sum(const std::vector<report::Row>& rows) {
  uint64_t n = 0;
  for (const auto& r : rows) n += r.count;
  return n;
}

// Every table of work adds up to the events less the waits; the waits table
// to the waits.
void expectTablesAddUp(const report::Report& r) {
  // Unsigned subtraction: the waits are part of the events, as in the waits capture, where 13
  // events less 3 waits leave 10 of work.
  const uint64_t work = r.events - r.waits;
  // The first entry spells out std::pair because the element type is deduced from it; the plain
  // braces after it only convert to that type. Pointers keep the tables from being copied.
  for (auto [name, rows] : {std::pair{"digests", &r.digests}, {"databases", &r.databases},
                            {"collections", &r.collections}, {"users", &r.users}, {"apps", &r.apps},
                            {"clients", &r.clients}, {"verbs", &r.verbs}, {"reads_writes", &r.readsWrites}})
    EXPECT_EQ(sum(*rows), work) << name;
  EXPECT_EQ(sum(r.waitRows), r.waits);
  uint64_t timeline = 0;
  for (uint64_t v : r.timeline) timeline += v;
  // The timeline buckets hold work only, so a wait counted in one would show up here as a surplus.
  EXPECT_EQ(timeline, work);
}

// The capture puts waits next to look-alikes that are work: getMores on the same collection from
// two clients, and a getMore on an ordinary cursor. Its numbers hang together, so a change to the
// capture moves several of them at once.
TEST(ReplayReport, WaitsStayApartFromTheWork) {
  const std::string path = ::testing::TempDir() + "qm-replay-waits.pcap";
  ASSERT_TRUE(WriteWaitsCapture(path));
  const report::Report r = reportOf(path, SampleBinding);
  ASSERT_EQ(r.events, 13u);
  expectTablesAddUp(r);

  // the awaitable hello, the change stream's getMore and the await-data getMore
  ASSERT_EQ(r.waits, 3u);
  ASSERT_EQ(r.waitRows.size(), 3u);
  EXPECT_EQ(r.waitRows[0].verb, "hello") << "the longest wait first";
  // Times are in microseconds: this wait alone lasts at least 10 s, all three together at least 13
  // s, while the whole of the work stays under 100 ms.
  EXPECT_GE(r.waitRows[0].totalUs, 10000000);
  EXPECT_NE(byVerb(r.waitRows, "getmore", "orders"), nullptr) << "a getMore on the client's change stream";
  EXPECT_NE(byVerb(r.waitRows, "getmore", "log"), nullptr) << "a getMore with maxTimeMS";
  EXPECT_GE(r.waitUs, 13000000);
  EXPECT_LT(r.totalUs, 100000) << "the work's total holds no wait";
  // A plain hello may stay among the work; only one that carries the await time must not. The key
  // is searched in lower case, so the check relies on digests being written that way.
  for (const auto& d : r.digests) EXPECT_FALSE(d.verb == "hello" && d.digest.find("maxawaittimems") != std::string::npos);
  // the other client's getMore on the same collection opened no change stream: work
  const report::Row* otherGetMore = byVerb(r.digests, "getmore", "orders");
  // The same verb and collection also appear in the waits table, so what tells the two apart is
  // whose change stream it is, not the command's text.
  ASSERT_NE(otherGetMore, nullptr);
  EXPECT_EQ(otherGetMore->count, 1u);
  EXPECT_NE(byVerb(r.digests, "getmore", "items"), nullptr) << "an ordinary cursor's getMore is work";
  double shares = 0;
  for (const auto& d : r.digests) shares += double(d.totalUs) / double(r.totalUs);
  // The shares reach 1 only if the total they are divided by leaves out the waits as well; with 13
  // s of waits in it the sum would be close to 0. The tolerance covers floating-point rounding.
  EXPECT_NEAR(shares, 1.0, 1e-9);

  // the unacknowledged insert: counted, not timed
  EXPECT_EQ(r.noReply, 1u);
  const report::Row* insert = byVerb(r.digests, "insert", "items");
  ASSERT_NE(insert, nullptr);
  EXPECT_EQ(insert->count, 1u);
  EXPECT_EQ(insert->noReply, 1u);
  EXPECT_EQ(insert->totalUs, 0);
  // A missing reply must not pass for a response that took 0 µs, which would make the digest look
  // faster than it is.
  EXPECT_EQ(insert->bands[0], 0u) << "no latency band for a request without a reply";
  const report::Row* writes = named(r.readsWrites, "write");
  ASSERT_NE(writes, nullptr);
  EXPECT_EQ(writes->count, 1u);
  EXPECT_EQ(writes->noReply, 1u);

  // rollups
  const report::Row* app = named(r.apps, "inventory");
  ASSERT_NE(app, nullptr);
  EXPECT_EQ(app->count, 9u) << "both connections of 10.1.0.2 named the application; its 3 waits are apart";
  ASSERT_NE(named(r.apps, ""), nullptr) << "10.1.0.3 sent no handshake";
  const report::Row* alice = named(r.users, "alice");
  ASSERT_NE(alice, nullptr);
  EXPECT_EQ(alice->count, 6u) << "after the login: aggregate, the tailable find, find, getMore, insert, find";
  EXPECT_NE(named(r.collections, "shop.items"), nullptr);
  EXPECT_NE(named(r.collections, "admin (no collection)"), nullptr);
  const report::Row* reads = named(r.readsWrites, "read");
  ASSERT_NE(reads, nullptr);
  // With 6 reads and 1 write, 3 of the 10 events of work are neither; they have their own rows,
  // which is why the table still adds up to 10.
  EXPECT_EQ(reads->count, 6u) << "the change stream's aggregate, the tailable find, two finds, two getMores";

  // the failed find: its error code with the server's name
  const report::Row* failed = nullptr;
  for (const auto& d : r.digests)
    if (d.errors.count("50")) failed = &d;
  // Rows keep errors under the numeric code as text. The name is joined to it only in the output:
  // inline in the text form, in a separate map from code to name in the JSON form.
  ASSERT_NE(failed, nullptr);
  EXPECT_NE(report::Text(r).find("50 MaxTimeMSExpired ×1"), std::string::npos);
  auto j = nlohmann::json::parse(report::JSON(r));
  EXPECT_EQ(j["error_names"]["50"], "MaxTimeMSExpired");

  // the JSON form: the tables and their keys
  EXPECT_EQ(j["capture"]["waits"], 3);
  EXPECT_EQ(j["capture"]["no_reply"], 1);
  for (const char* t : {"waits", "collections", "users", "apps", "reads_writes"}) {
    ASSERT_TRUE(j[t].is_array()) << t;
    uint64_t n = 0;
    for (const auto& row : j[t]) {
      for (const char* k : {"count", "total_us", "p99_us", "errors"}) EXPECT_TRUE(row.contains(k)) << t << " " << k;
      n += row["count"].get<uint64_t>();
    }
    // Each table is summed over its rows, so a row cut from the output would be noticed: the waits
    // give 3, the other tables 13 - 3 = 10.
    EXPECT_EQ(n, std::string(t) == "waits" ? 3u : 10u) << t;
  }

  // examples: pasteable, secrets masked
  const report::Row* find = nullptr;
  // Digests with errors are passed over, so a failed find on this collection cannot be taken for
  // the one whose example is checked.
  for (const auto& d : r.digests)
    if (d.verb == "find" && d.collection == "items" && d.errors.empty()) find = &d;
  ASSERT_NE(find, nullptr);
  EXPECT_EQ(find->example, "db.getSiblingDB(\"shop\").items.find({sku: \"A-1\"}).sort({price: -1}).batchSize(1)");
  const report::Row* login = byVerb(r.digests, "saslstart", "");
  ASSERT_NE(login, nullptr);
  EXPECT_NE(login->example.find("payload: \"******\""), std::string::npos) << login->example;
  for (const std::string& form : {report::Text(r), report::JSON(r), report::HTML(r)}) {
    EXPECT_EQ(form.find("n=alice"), std::string::npos) << "the login's payload never shows";
    EXPECT_EQ(form.find("biwsbj1hbGljZ"), std::string::npos) << "nor its base64";
    // The searched text stops before the quote that opens the value, because the forms escape
    // quotes differently; JSON, for one, puts a backslash before them.
    EXPECT_NE(form.find("items.find({sku: "), std::string::npos) << "the example is in every form";
  }
}

// Checks that the per-digest lists line up with the overall timeline, and that text and HTML show
// the clock times which the JSON form gives as a start time.
TEST(ReplayReport, PerIntervalSeriesOfTheTopDigests) {
  const std::string path = ::testing::TempDir() + "qm-replay-waits.pcap";
  ASSERT_TRUE(WriteWaitsCapture(path));
  const report::Report r = reportOf(path, SampleBinding);
  auto j = nlohmann::json::parse(report::JSON(r));
  const auto& tl = j["timeline"];
  EXPECT_EQ(tl["start_ts"], "2025-12-15T12:00:00Z");
  EXPECT_EQ(tl["requests"].size(), r.timeline.size());
  uint64_t errors = 0;
  for (const auto& v : tl["errors"]) errors += v.get<uint64_t>();
  // The capture's one failed find, counted in exactly one interval.
  EXPECT_EQ(errors, 1u);
  // The series cover the top rows only, up to the limit passed in reportOf.
  ASSERT_EQ(tl["digests"].size(), std::min<size_t>(r.digests.size(), 20));
  for (const auto& d : tl["digests"]) {
    // one list per digest, each as long as the timeline
    for (const char* k : {"count", "p95_us", "errors"}) EXPECT_EQ(d[k].size(), r.timeline.size()) << k;
  }
  const std::string text = report::Text(r);
  EXPECT_NE(text.find("Timeline (UTC"), std::string::npos);
  // The leading newline pins the clock time to the start of a line, so a time elsewhere in the
  // text does not count.
  EXPECT_NE(text.find("\n12:00:00 "), std::string::npos) << "clock times per line";
  const std::string html = report::HTML(r);
  EXPECT_NE(html.find(">12:00:00<"), std::string::npos) << "the charts' axis reads clock times";
  EXPECT_NE(html.find("p95 response time"), std::string::npos);
  // legend labels are distinct even for rows of the same verb and namespace
  std::set<std::string> labels;
  size_t n = 0;
  for (size_t at = html.find("<div class=\"legend\">"); at != std::string::npos;
       at = html.find("<div class=\"legend\">", at + 1)) {
    // Bounds the search to this legend. When no further label exists, find gives npos, the largest
    // size, so the inner loop ends there too.
    const size_t end = html.find("</div>", at);
    std::set<std::string> one;
    for (size_t s = html.find("</i>", at); s < end; s = html.find("</i>", s + 1)) {
      // A label sits between the colour mark's closing tag, 4 characters long, and the closing
      // span. With the tag at 100 and the span's end at 130, the label is the 26 characters from
      // 104.
      std::string label = html.substr(s + 4, html.find("</span>", s) - s - 4);
      // Labels must differ within one chart's legend; the same label may come back in the next
      // chart, hence a new set for each.
      EXPECT_TRUE(one.insert(label).second) << "legend label twice: " << label;
    }
    n += one.size();
  }
  // Without this, the test would pass on a page in which no legend was found.
  EXPECT_GT(n, 2u);
}

// The driver fixtures: the drivers' streaming hello waits apart, every table
// adds up, each connection's application is its handshake's.
TEST(ReplayReport, DriverCaptures) {
  struct Case {
    const char* file;
    const char* binding;
    uint64_t waits;
    const char* app;
  } cases[] = {
      {"node-basic.pcap", "0.0.0.0:27017", 1, "node-basic"},
      {"node-zlib.pcap", "0.0.0.0:27019", 1, "node-zlib"},
      {"pymongo-legacy.pcap", "0.0.0.0:27022", 0, "legacy-wire3"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const report::Report r = reportOf(std::string(QM_TEST_DATA_DIR) + "/drivers/" + c.file, c.binding);
    expectTablesAddUp(r);
    EXPECT_EQ(r.waits, c.waits);
    for (const auto& w : r.waitRows) EXPECT_EQ(w.verb, "hello");
    EXPECT_NE(named(r.apps, c.app), nullptr);
    // The dot separates database and collection in a namespace, so a dot here would mean the whole
    // namespace was used as the name.
    for (const auto& d : r.databases) EXPECT_EQ(d.name.find('.'), std::string::npos) << "a database, not a namespace";
    if (c.waits) EXPECT_GT(r.waitUs, r.totalUs) << "the waits took longer than all the work: apart, they bury nothing";
    size_t examples = 0;
    for (const auto& d : r.digests) examples += !d.example.empty();
    // Not every digest needs an example, but more than half must have one: with 5 digests, 5 / 2
    // is 2, so at least 3.
    EXPECT_GT(examples, r.digests.size() / 2);
  }
}

// The program: standard output, standard error and exit status of a shell command line.
struct Ran {
  std::string out, err;
  // Stays -1 when the shell could not be started, and is -1 as well when it ended by a signal, so
  // it cannot be mistaken for an exit status.
  int status = -1;
};

Ran run(const std::string& args) {
  const std::string errFile = ::testing::TempDir() + "qm-replay-report-test.err";
  const std::string cmd = "'" + std::string(QM_REPLAY_PROGRAM) + "' " + args + " 2>'" + errFile + "'";
  Ran r;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return r;
  char buf[4096];
  // Reads until end of file before pclose; closing the pipe early could end the program in the
  // middle of its output.
  for (size_t n; (n = fread(buf, 1, sizeof buf, p)) > 0;) r.out.append(buf, n);
  const int st = pclose(p);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
  std::ifstream in(errFile);
  r.err.assign(std::istreambuf_iterator<char>(in), {});
  return r;
}

// Single quotes keep the shell from interpreting anything in a path; the path itself must not
// contain one.
std::string q(const std::string& s) { return "'" + s + "'"; }

// A run that decodes nothing says why on standard error; standard input is
// read as "-"; a file that is no capture is named for what it is.
TEST(ReplayProgram, SaysWhyNothingWasFoundAndWhatAFileIs) {
  const std::string zlib = std::string(QM_TEST_DATA_DIR) + "/drivers/node-zlib.pcap";
  Ran r = run(q(zlib));
  // The fixture's server listens on 27019, outside the default binding. Finding nothing is not a
  // failure: the status is 0 and the explanation goes to standard error, whereas a file that is no
  // capture gives 1.
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.err.find("qm-replay: no request was decoded from " + zlib), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("27019 (100.0%)"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("try --binding=0.0.0.0:27019"), std::string::npos) << r.err;
  r = run("--report " + q(zlib));
  EXPECT_NE(r.err.find("try --binding=0.0.0.0:27019"), std::string::npos) << "the report too:\n" << r.err;

  // standard input: the same events as the file
  const Ran file = run("--binding 0.0.0.0:27019 " + q(zlib));
  const Ran in = run("--binding 0.0.0.0:27019 - <" + q(zlib));
  EXPECT_EQ(in.status, 0) << in.err;
  EXPECT_EQ(in.out, file.out);
  // Guards the comparison above, which two empty outputs would also pass.
  EXPECT_GT(in.out.size(), 1000u);
  EXPECT_EQ(in.err, "");

  // VLAN-tagged frames without --vlan-level: named, with the option to give
  const std::string vlan = ::testing::TempDir() + "qm-replay-vlan.pcap";
  {
    namespace tu = pcap::testutil;
    tu::PcapWriter w(vlan, 1);
    tu::TcpSpec s;
    s.src = {10, 1, 0, 2};
    s.dst = {10, 1, 0, 1};
    const std::string ping = mongo::test::OpMsg(1, 0, D().Int32("ping", 1).Str("$db", "admin").Bytes());
    s.payload.assign(ping.begin(), ping.end());
    // An IPv4 frame (0x0800) behind a single 802.1Q tag (0x8100), which is why one level is the
    // option to suggest.
    w.Write(tu::Ethernet(tu::IPPacket(s), 0x0800, {0x8100}));
    // Closed before the program runs, so that it reads a complete file.
    w.Close();
  }
  r = run(q(vlan));
  EXPECT_NE(r.err.find("1 frames carry VLAN tags"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("--vlan-level=1"), std::string::npos) << r.err;
  r = run("--vlan-level=1 " + q(vlan));
  EXPECT_EQ(r.err, "") << "decoded: nothing to explain";

  // files that are no capture
  const std::string text = ::testing::TempDir() + "notpcap.txt";
  // The stream is a temporary, destroyed at the end of the statement, so the file is written and
  // closed before the program opens it.
  std::ofstream(text) << "not a capture\n";
  const std::string zst = ::testing::TempDir() + "capture.pcap.zst";
  std::ofstream(zst, std::ios::binary) << std::string("\x28\xb5\x2f\xfd\x04\x58", 6);
  struct Case {
    std::string args, want;
  } cases[] = {
      {q(text), text + " is not a capture file: expected a pcap or pcapng file"},
      {"- <" + q(text), "standard input is not a capture file: expected a pcap or pcapng file"},
      {q(zst), zst + " is compressed with zstd, not a capture file: decompress it first (zstd -d " + zst + ")"},
      {"--report " + q(zst), "decompress it first"},
  };
  for (const auto& c : cases) {
    r = run(c.args);
    EXPECT_EQ(r.status, 1) << c.args;
    EXPECT_NE(r.err.find(c.want), std::string::npos) << c.args << ": " << r.err;
    // The message has to speak of the file, not of the library call that failed.
    EXPECT_EQ(r.err.find("OpenOffline"), std::string::npos) << r.err;
  }
}

// The cases also fix what is left out or chosen: lsid, $db and an empty cursor are dropped, a
// collection name that is no identifier goes through getCollection, and an update without $
// operators becomes replaceOne. Commands without a shell helper here fall back to runCommand.
TEST(Mongosh, CommandsAsTheyWouldBeTyped) {
  struct Case {
    // A std::string, because BSON contains zero bytes that would end a C string.
    std::string doc;
    const char* db;
    const char* coll;
    // True only for a legacy query, whose document names no collection, so coll supplies it; in
    // the other cases coll is empty and any collection comes from the command.
    bool find;
    const char* want;
  } cases[] = {
      {D().Str("find", "orders").Doc("filter", D().Str("status", "A")).Doc("sort", D().Int32("ts", -1)).Int32("limit", 5)
           .Doc("lsid", D().Bin("id", 4, "0123456789abcdef")).Str("$db", "shop").Bytes(),
       "shop", "", false, "db.getSiblingDB(\"shop\").orders.find({status: \"A\"}).sort({ts: -1}).limit(5)"},
      {D().Str("find", "my-coll").Doc("projection", D().Int32("a", 1)).Bytes(), "x", "", false,
       "db.getSiblingDB(\"x\").getCollection(\"my-coll\").find({}, {a: 1})"},
      {D().Str("aggregate", "orders").Arr("pipeline", D().Doc("0", D().Doc("$match", D().Int64("n", 3))))
           .Doc("cursor", D()).Bool("allowDiskUse", true).Bytes(),
       "shop", "", false, "db.getSiblingDB(\"shop\").orders.aggregate([{$match: {n: Long(\"3\")}}], {allowDiskUse: true})"},
      {D().Str("insert", "o").Arr("documents", D().Doc("0", D().Double("x", 1.5))).Bytes(), "s", "", false,
       "db.getSiblingDB(\"s\").o.insertOne({x: 1.5})"},
      {D().Str("update", "o").Arr("updates", D().Doc("0", D().Doc("q", D().Int32("_id", 1))
                                                       .Doc("u", D().Doc("$set", D().Bool("vip", true)))
                                                       .Bool("multi", true).Bool("upsert", true))).Bytes(),
       "s", "", false, "db.getSiblingDB(\"s\").o.updateMany({_id: 1}, {$set: {vip: true}}, {upsert: true})"},
      {D().Str("update", "o").Arr("updates", D().Doc("0", D().Doc("q", D().Int32("_id", 1))
                                                       .Doc("u", D().Str("name", "x")))).Bytes(),
       "s", "", false, "db.getSiblingDB(\"s\").o.replaceOne({_id: 1}, {name: \"x\"})"},
      {D().Str("delete", "o").Arr("deletes", D().Doc("0", D().Doc("q", D().Str("a b", "y")).Int32("limit", 1))).Bytes(),
       "s", "", false, "db.getSiblingDB(\"s\").o.deleteOne({\"a b\": \"y\"})"},
      {D().Str("distinct", "o").Str("key", "city").Doc("query", D().Int32("age", 3)).Bytes(), "s", "", false,
       "db.getSiblingDB(\"s\").o.distinct(\"city\", {age: 3})"},
      {D().Int32("ping", 1).Str("$db", "admin").Bytes(), "admin", "", false,
       "db.getSiblingDB(\"admin\").runCommand({ping: 1})"},
      // a legacy OP_QUERY find: the document is the query, with $orderby beside it
      {D().Doc("$query", D().Doc("age", D().Int32("$gt", 30))).Doc("$orderby", D().Int32("age", 1)).Bytes(), "legacy",
       "people", true, "db.getSiblingDB(\"legacy\").people.find({age: {$gt: 30}}).sort({age: 1})"},
      // a legacy command wrapped in $query
      {D().Doc("$query", D().Str("count", "people")).Doc("$readPreference", D().Str("mode", "secondary")).Bytes(),
       "legacy", "", false, "db.getSiblingDB(\"legacy\").runCommand({count: \"people\"})"},
      {D().Str("find", "t").Doc("filter", D().Regex("name", "^a/b", "i").Date("at", 1765800000000).Null("z")).Bytes(),
       "s", "", false,
       "db.getSiblingDB(\"s\").t.find({name: RegExp(\"^a/b\", \"i\"), at: ISODate(\"2025-12-15T12:00:00Z\"), z: null})"},
  };
  for (const auto& c : cases) {
    bson::Document d;
    ASSERT_FALSE(bson::DecodeDocument(c.doc, d));
    EXPECT_EQ(MongoshCommand(d, c.db, c.coll, c.find), c.want);
  }
}

TEST(Mongosh, SecretsAreMaskedAndLongCommandsCut) {
  // A user-management command: its password never shows.
  mongo::QueryEvent e;
  e.database = "admin";
  e.verb = "createuser";
  // The reference stays in use below: the body is replaced while database and verb remain, so the
  // second rendering differs only in its document.
  auto& s = e.uncookedText.emplace();
  s.BsonBin = D().Str("createUser", "bob").Str("pwd", "hunter2-secret").Arr("roles", D()).Str("$db", "admin").Bytes();
  const std::string shown = MongoshText(e);
  EXPECT_EQ(shown.find("hunter2"), std::string::npos) << shown;
  EXPECT_NE(shown.find("pwd: \"******\""), std::string::npos) << shown;
  // A document that does not decode gives nothing rather than raw bytes.
  s.BsonBin = "\x30\x00\x00\x00\x02pwd";
  EXPECT_EQ(MongoshText(e), "");

  std::string big(5000, 'x');
  bson::Document d;
  ASSERT_FALSE(bson::DecodeDocument(D().Str("find", "t").Doc("filter", D().Str("a", big)).Bytes(), d));
  const std::string cut = MongoshCommand(d, "s", "", false);
  // The 8 bytes leave room for the ending: a space and an ellipsis, which is 3 bytes in UTF-8,
  // make 4.
  EXPECT_LE(cut.size(), MaxExampleBytes + 8);
  EXPECT_TRUE(cut.ends_with(" …"));
}

}  // namespace
}  // namespace qm::replay
