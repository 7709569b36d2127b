// Command documents sent by real drivers (captures in tests/data/drivers and
// ../shared/pcaps/public) must
// digest to what the digest rules give. The expected digests were written by
// hand from each document's content (tshark shows it), not taken from output.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <iostream>

#include "bson/bson.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "parsebson/parsebson.h"
#include "parsebson/pcapwalk_test.h"

namespace qm::parsebson {
namespace {

// The public captures live outside the repository; empty when absent.
std::string publicDir() {
  // Without QM_SHARED_DIR the path is relative, so it depends on the directory the test is run
  // from.
  const char* d = std::getenv("QM_SHARED_DIR");
  const std::string dir = std::string(d ? d : "../shared") + "/pcaps/public";
  // An empty result is the signal PublicCaptures tests before it opens any capture.
  return std::filesystem::is_directory(dir) ? dir : "";
}

// "drivers/x.pcap" is a fixture of the repository, "public/x.pcap" a public capture.
std::string capturePath(const std::string& file) {
  // The prefix stays in the name here, so "drivers/x.pcap" is looked up in a drivers directory
  // under QM_TEST_DATA_DIR.
  if (file.starts_with("drivers/")) return std::string(QM_TEST_DATA_DIR) + "/" + file;
  // Only the word "public" is cut off and the slash after it is kept, so "public/x.pcap" becomes
  // publicDir() followed by "/x.pcap". A name passed here must start with one of the two prefixes.
  return publicDir() + file.substr(std::string("public").size());
}

// One decoded request, filled by commandOf. The tests find it by requestId and hand doc and
// findMode to QueryDigest.
struct Command {
  int32_t requestId;
  bson::Document doc;  // merged command document
  // True when an OP_QUERY addresses a collection rather than "$cmd": doc is then the query itself
  // and its first element is not a command name.
  bool findMode = false;
  std::string ns;      // OP_QUERY namespace
};

// The command document of a request: the OP_MSG kind-0 body with the
// documents of kind-1 sections appended, or the OP_QUERY query document.
bool commandOf(const test::Request& r, Command& c) {
  // Stored before any parsing. The other fields count only when the function returns true.
  c.requestId = r.requestId;
  const std::string& p = r.payload;
  if (r.opcode == 2013) {
    // The payload starts with the four bytes of message flags, and the sections follow them.
    size_t o = 4;
    bool body = false;
    std::vector<bson::Elem> front, back;
    // A message may end in a four-byte checksum. Asking for at least five bytes, a kind byte and a
    // four-byte length, ends the loop there instead of reading the checksum as a section.
    while (p.size() - o >= 5) {
      uint8_t kind = uint8_t(p[o++]);
      if (kind == 0) {
        bson::Document d;
        size_t used = 0;
        // DecodeDocument returns an error that is true on failure, and a body that does not decode
        // rejects the whole request.
        if (bson::DecodeDocument(std::string_view(p).substr(o), d, &used)) return false;
        front.insert(front.begin(), d.elems.begin(), d.elems.end());
        body = true;
        o += used;
      } else if (kind == 1) {
        uint32_t size = test::rd32(p, o);
        // The size field counts itself, so the section ends size bytes after the start of that
        // field, not after its end.
        size_t end = o + size;
        // The sequence name, such as "documents", runs from behind the size field to a zero byte,
        // and the first document starts one byte later. The name is not kept, so the elements of
        // each document are added straight to the command: an insert sent this way digests as
        // _id:? and so on, where one with an array in its body gives documents:?.
        size_t id = p.find('\0', o + 4);
        size_t q = id + 1;
        while (q < end) {
          bson::Document d;
          size_t used = 0;
          if (bson::DecodeDocument(std::string_view(p).substr(q, end - q), d, &used) || d.empty()) break;
          back.insert(back.end(), d.elems.begin(), d.elems.end());
          q += used;
        }
        // Moves on by the section's declared size, wherever the inner loop stopped, so that the
        // next kind byte is read from the right place.
        o = end;
      } else {
        return false;
      }
    }
    // Sequence documents alone hold no command name, so a message without a body section is
    // refused.
    if (!body) return false;
    // The body goes first whatever the order of the sections on the wire, because the first
    // element of the merged document names the command.
    c.doc.elems = std::move(front);
    c.doc.elems.insert(c.doc.elems.end(), back.begin(), back.end());
    return true;
  }
  if (r.opcode == 2004) {
    // Four bytes of flags come before the namespace, which ends with a zero byte.
    size_t z = p.find('\0', 4);
    if (z == std::string::npos) return false;
    c.ns = p.substr(4, z - 4);
    // "legacy.people" is a query on a collection and sets find mode. "db.$cmd" carries a command
    // and leaves it off.
    c.findMode = !c.ns.ends_with(".$cmd");
    // Nine bytes lie between z and the document: the zero byte itself and two 32-bit numbers, the
    // skip and return counts. With "db.$cmd" the zero byte is at 11 and the document starts at 20.
    return !bson::DecodeDocument(std::string_view(p).substr(z + 9), c.doc);
  }
  return false;
}

// Requests that commandOf refuses are left out without a message. The minimum count given to check
// is what notices when too many are lost.
std::vector<Command> commandsIn(const std::string& file, uint16_t port) {
  std::vector<Command> out;
  for (const auto& r : test::ReadRequests(capturePath(file), port)) {
    Command c;
    if (commandOf(r, c)) out.push_back(std::move(c));
  }
  // Setting QM_DUMP_DOCS, even to an empty value, prints each command with its request id, the key
  // of the Expect tables.
  if (std::getenv("QM_DUMP_DOCS")) {
    for (auto& c : out) {
      std::cerr << file << " req " << c.requestId << " " << c.ns << ": " << bson::MarshalJSON(c.doc).first;
    }
  }
  return out;
}

// One expected row. requestId selects the captured command, so the order of rows in a table does
// not matter.
struct Expect {
  int32_t requestId;
  const char* digest;
  const char* method;
  const char* collection;
  std::vector<digest::Tag> tags;
};

// Compares the rows of want with the commands of one capture, then runs every command through the
// digest and the sample text, including those without a row.
void check(const std::string& file, uint16_t port, const std::vector<Expect>& want, size_t minCommands) {
  // The level is shared by the whole process, so it is reset before digests are compared.
  mongodigest::Level.Reset();
  auto cmds = commandsIn(file, port);
  // ReadRequests returns an empty list for a file it cannot open or recognise, and this stops such
  // a capture from passing. A failed ASSERT leaves check only; the calling test goes on.
  ASSERT_GE(cmds.size(), minCommands) << file;
  for (const auto& w : want) {
    const Command* c = nullptr;
    // The search does not stop at the first match: if two connections used the same request id,
    // the later command is compared.
    for (const auto& x : cmds)
      if (x.requestId == w.requestId) c = &x;
    ASSERT_NE(c, nullptr) << file << " request " << w.requestId;
    // QueryDigest takes a pointer to a document it may change, so it gets a copy and the pass over
    // all commands below still sees what was captured.
    bson::Document d = c->doc;
    auto r = QueryDigest(&d, c->findMode);
    EXPECT_EQ(r.digest, w.digest) << file << " request " << w.requestId;
    EXPECT_EQ(r.method, w.method) << file << " request " << w.requestId;
    EXPECT_EQ(r.collection, w.collection) << file << " request " << w.requestId;
    EXPECT_EQ(r.tags, w.tags) << file << " request " << w.requestId;
    EXPECT_EQ(r.truncated, false);
  }
  // Every command of the capture parses, renders a sample text and has a method.
  for (const auto& c : cmds) {
    bson::Document d = c.doc;
    auto r = QueryDigest(&d, c.findMode);
    EXPECT_FALSE(r.method.empty()) << file << " request " << c.requestId;
    BsonStringer s{c.doc, "", r.collection, r.wrapped, c.findMode || r.method == "find"};
    // Text must be empty exactly when the document is. An empty text for a non-empty command would
    // mean that String gave up on a decoding or JSON error.
    EXPECT_EQ(s.String().empty(), c.doc.empty()) << file << " request " << c.requestId;
  }
}

using Tags = std::vector<digest::Tag>;

TEST(RealDrivers, NodeBasic) {
  // Tags expected from requests that share the same comment. The user's value is expected as "?",
  // while the application name stays readable.
  const Tags web42{{"app", "web"}, {"user", "?"}};
  check("drivers/node-basic.pcap", 27017,
        {
            {1,
             "ismaster(backpressure:?, hellook:?, client:{application:{name:?}, driver:{name:?, version:?}, "
             "os:{type:?, name:?, architecture:?, version:?}, platform:?, env:{container:{runtime:?}}}, compression:?)",
             "ismaster", "", {}},
            {3, "ping()", "ping", "", {}},
            {4, "people.drop()", "drop", "people", {}},
            {5, "people.insert(comment:?, documents:?, ordered:?)", "insert", "people", web42},
            {6, "people.insert(_id:?, age:?, city:?, comment:?, created:?, name:?, ordered:?, score:?, tags:?)",
             "insert", "people", {{"app", "batch"}, {"job", "load"}}},
            {7,
             "people.find(comment:?, filter:{age:{$gte:?}, city:?}, limit:?, projection:{age:?, name:?}, "
             "sort:{age:?, name:?})",
             "find", "people", web42},
            {8, "people.find(batchsize:?, filter:{})", "find", "people", {}},
            {9, "people.getmore(batchsize:?)", "getmore", "people", {}},
            {15, "people.getmore(batchsize:?, comment:?)", "getmore", "people", {{"app", "web"}, {"user", "?"}}},
            {16, "people.killcursors(cursors:?)", "killcursors", "people", {}},
            {17,
             "people.aggregate(pipeline:{$match:{age:{$gte:?}}}, {$group:{_id:?, n:{$sum:?}, avgage:{$avg:?}}}, "
             "{$sort:{n:?}}, comment:?, cursor:{})",
             "aggregate", "people", {{"app", "report"}, {"kind", "city"}}},
            {18, "people.update(comment:?, ordered:?, updates:?)", "update", "people", web42},
            {20, "people.update(ordered:?, updates:?)", "update", "people", {}},
            {22, "people.delete(deletes:?, ordered:?)", "delete", "people", {}},
            {23, "people.delete(comment:?, deletes:?, ordered:?)", "delete", "people", {{"app", "batch"}, {"job", "purge"}}},
            {24, "people.findandmodify(comment:?, new:?, query:{_id:?}, remove:?, update:?, upsert:?)", "findandmodify",
             "people", web42},
            {25, "people.findandmodify(new:?, query:{_id:?}, remove:?, upsert:?)", "findandmodify", "people", {}},
            {26, "people.aggregate(pipeline:{$match:{city:?}}, {$group:{_id:?, n:{$sum:?}}}, comment:?, cursor:{})",
             "aggregate", "people", {{"app", "report"}, {"kind", "count"}}},
            {27, "people.count()", "count", "people", {}},
            {28, "people.distinct(key:?, query:{age:{$lt:?}})", "distinct", "people", {}},
            {29, "people.createindexes(indexes:{name:?, key:{city:?, age:?}})", "createindexes", "people", {}},
            {31, "people.listindexes(cursor:{})", "listindexes", "people", {}},
            {32, "listcollections(filter:{}, cursor:{}, nameonly:?, authorizedcollections:?)", "listcollections", "", {}},
            {34, "people.update(ordered:?, q:{_id:?}, u:{$set:{bulk:?}})", "update", "people", {}},
            {35, "people.delete(limit:?, ordered:?, q:{_id:?})", "delete", "people", {}},
            {37, "people.insert(_id:?, ordered:?)", "insert", "people", {}},
            {38, "frobnicate(comment:?)", "frobnicate", "", web42},
            {40, "people.find(comment:?, filter:{city:?})", "find", "people", {{"app", "web"}, {"delay", "?"}}},
            {41, "events.insert(documents:?, ordered:?, writeconcern:{w:?})", "insert", "events", {}},
            {43, "buildinfo()", "buildinfo", "", {}},
            {44, "listdatabases(nameonly:?)", "listdatabases", "", {}},
            {46, "replsetgetstatus()", "replsetgetstatus", "", {}},
            {47, "hello(maxawaittimems:?, topologyversion:{counter:?, processid:?})", "hello", "", {}},
            {49, "hello()", "hello", "", {}},
            {50, "endsessions(writeconcern:{w:?})", "endsessions", "", {}},
        },
        48);
}

// Covers the older OP_QUERY form, both as plain queries and as commands, next to OP_MSG. Request
// ids here are mostly large numbers picked by the driver.
TEST(RealDrivers, PymongoLegacy) {
  check("drivers/pymongo-legacy.pcap", 27022,
        {
            // OP_QUERY on legacy.people (find mode: the namespace is added by the message decoder).
            {719885386, "find($orderby:{age:?}, $query:{age:{$gte:?}})", "find", "", {}},
            {1649760492, "find()", "find", "", {}},
            {1967513926, "find(city:{$in:?})", "find", "", {}},
            {1540383426, "find($comment:?, $query:{city:?})", "find", "", {}},
            {7012, "find($comment:?, $orderby:{_id:?}, $query:{x:{$gte:?}})", "find", "", {}},
            {608413784, "find(city:?)", "find", "", {}},
            // Commands over OP_QUERY on db.$cmd.
            {859484421, "saslstart(mechanism:?, payload:?, autoauthorize:?, options:{skipemptyexchange:?})", "saslstart",
             "", {}},
            {1726956429, "people.findandmodify(new:?, query:{_id:?}, update:?, upsert:?)", "findandmodify", "people", {}},
            {1973594324, "people.find(filter:{age:{$lt:?}}, limit:?, projection:{name:?}, sort:{name:?})", "find",
             "people", {}},
            {2038664370, "people.getmore(batchsize:?)", "getmore", "people", {}},
            {1911759956, "people.killcursors(cursors:?)", "killcursors", "people", {}},
            {7003, "getlasterror(w:?)", "getlasterror", "", {}},
            {7005, "getlasterror()", "getlasterror", "", {}},
            // OP_MSG with a document sequence and with moreToCome.
            {7021, "seq.insert(_id:?)", "insert", "seq", {}},
            {7022, "seq.insert(documents:?, writeconcern:{w:?})", "insert", "seq", {}},
            {7023, "seq.count()", "count", "seq", {}},
        },
        50);

  // The user names of authentication commands and the killed cursors.
  for (const auto& c : commandsIn("drivers/pymongo-legacy.pcap", 27022)) {
    bson::Document d = c.doc;
    auto r = QueryDigest(&d, c.findMode);
    // The digest shows the payload only as "?", so the user name has to be checked through args.
    // Both ids are also rows of the table above, which fails if either request is missing from the
    // capture.
    if (c.requestId == 859484421) {
      EXPECT_EQ(r.args, "bob");
    }
    if (c.requestId == 1911759956) {
      // The cursor id is above 2^53 and has no exact double, so this also fails if the number
      // passes through floating point on its way to text.
      EXPECT_EQ(r.args, "9100215031218073714");
    }
  }
}

TEST(RealDrivers, PublicCaptures) {
  // GTEST_SKIP returns from the test, so nothing below opens a capture when the directory is
  // absent.
  if (publicDir().empty()) GTEST_SKIP() << "the public captures (../shared/pcaps/public) are not beside the repository";
  check("public/deepflow_opmsg_checksum_scram.pcap", 27017,
        {
            {5, "getlog()", "getlog", "", {}},
            {6, "ismaster(forshell:?)", "ismaster", "", {}},
            {11, "replsetgetstatus(forshell:?)", "replsetgetstatus", "", {}},
            {14, "endsessions()", "endsessions", "", {}},
            {2, "saslcontinue(payload:?, conversationid:?)", "saslcontinue", "", {}},
        },
        14);
  check("public/jtr_opquery_mongodbcr_auth.pcap", 27017,
        {
            {1, "getnonce()", "getnonce", "", {}},
            {2, "authenticate(user:?, nonce:?, key:?)", "authenticate", "", {}},
        },
        4);
  for (const auto& c : commandsIn("public/jtr_opquery_mongodbcr_auth.pcap", 27017)) {
    bson::Document d = c.doc;
    if (c.requestId == 2) {
      // The command travels to a "$cmd" namespace, hence false for find mode. Only the user name
      // is expected in args, not the nonce or the key.
      EXPECT_EQ(QueryDigest(&d, false).args, "sa");
    }
  }
}

}  // namespace
}  // namespace qm::parsebson
