/*
 * Builds BSON commands with a small builder, runs them through the digest, argument, sample-text
 * and masking functions and compares the results with literal texts. Tests that use digestOf go
 * through the decoded document; the byte-level tests near the end compare QueryDigestBytes with
 * QueryDigestTree, so the tree result serves as the reference there. Digest levels, maximum
 * length, tag settings and the log output are shared by the whole process, which is why the parse
 * tests run on a fixture that sets them before each test. A test that sets collapse prefixes has
 * to clear them itself, because the fixture does not. The masking tests look at sample texts and
 * raw bytes and need none of these settings.
 */
#include "parsebson/parsebson.h"

#include <gtest/gtest.h>

#include <cmath>
#include <mutex>
#include <thread>
#include <tuple>

#include "bson/bson.h"
#include "bson/bsontest.h"
#include "log/log.h"
#include "mongodigest/digestlevel.h"
#include "mongodigest/mongodigest.h"
#include "log/capture_test.h"

namespace qm::parsebson {
namespace {

using bson::test::Builder;
using bson::test::D;

const std::string uuid16("\x01\x02\x03\x04\x05\x06\x07\x08\x09\x0a\x0b\x0c\x0d\x0e\x0f\x10", 16);

// Driver decorations of every OP_MSG command.
Builder& decorate(Builder& b, const char* db = "test") {
  // Appends to the caller's builder and returns that same builder, so a later b.Bytes() holds
  // these fields too. Given a temporary chain, the result has to be used within the same
  // expression. None of the three fields shows up in an expected digest.
  return b.Str("$db", db)
      .Doc("lsid", D().Bin("id", 4, uuid16))
      .Doc("$clusterTime", D().Timestamp("clusterTime", 1).Doc("signature", D().Bin("hash", 0, "x").Int64("keyId", 0)));
}

// EXPECT is used because gtest's ASSERT macros only work in functions returning void. A failed
// decode is therefore recorded as a test failure and the caller goes on with whatever d holds.
bson::Document decode(const std::string& bytes) {
  bson::Document d;
  auto err = bson::DecodeDocument(bytes, d);
  EXPECT_FALSE(err) << err.String();
  return d;
}

// Decodes anew on each call because QueryDigest removes the method and collection elements from
// the document it is given; digesting the same Document twice would see a different command the
// second time.
QueryDigestResult digestOf(const std::string& bytes, bool findMode = false) {
  bson::Document d = decode(bytes);
  return QueryDigest(&d, findMode);
}

using CaptureLog = log::testing::CapturedLines;

// Fixture for tests that depend on the process-wide digest settings. Setting them before each test
// means a test may leave its own levels, length, digesters or delimiters behind without changing
// the result of the next one.
class ParseTest : public ::testing::Test {
 protected:
  // SetTagDigesters returns an error, so ASSERT_FALSE means it was accepted. With "both", tag
  // names and values are digested: user=42 becomes user and "?". The delimiters and digesters are
  // set only here, not in TearDown, so a new test that relies on them has to use this fixture.
  void SetUp() override {
    mongodigest::Level.Reset();
    mongodigest::SetMaxDigestLength(mongodigest::DefaultMaxDigestLength);
    ASSERT_FALSE(mongodigest::SetTagDigesters("both"));
    SetTagDelimiters("= ");
  }
  // Runs after the test body's locals are gone. A test that sends the log to a local CaptureLog
  // therefore has to detach it in the body; the call here only puts the default back.
  void TearDown() override {
    mongodigest::Level.Reset();
    mongodigest::SetMaxDigestLength(mongodigest::DefaultMaxDigestLength);
    log::SetOutput(nullptr);
    log::SetLevel(log::INFO);
  }
};

// The two totals are exact, so adding or removing a command means updating 186, and 42 as well
// when the command has a collection.
TEST_F(ParseTest, MethodTable) {
  const auto& t = MethodTable();
  EXPECT_EQ(t.size(), 186u);
  int withCollection = 0;
  for (const auto& [name, d] : t) {
    // The flag adds as 0 or 1, which makes the sum the number of commands with a collection.
    withCollection += d.HasCollection;
    // Lookup is by exact key and "Find" is not found below, so a key with a capital could never
    // match a name that the parser has lower-cased.
    for (char c : name) EXPECT_FALSE(c >= 'A' && c <= 'Z') << name;
  }
  EXPECT_EQ(withCollection, 42);
  ASSERT_NE(LookupMethod("mapreduce.shardedfinish"), nullptr);
  // Not being in the table is no error: hello still digests to "hello()" in the next test, as a
  // command without collection or special fields.
  EXPECT_EQ(LookupMethod("hello"), nullptr);
  EXPECT_EQ(LookupMethod("Find"), nullptr);
  EXPECT_TRUE(LookupMethod("find")->ItsAfind);
  // The named field is the one whose rendering depends on the sort and strip levels;
  // LevelsOnTroublesomeField shows the effect on documents of an insert.
  EXPECT_EQ(LookupMethod("findandmodify")->TroublesomeField, "update");
  EXPECT_TRUE(LookupMethod("findandmodify")->ItsAfind);
  EXPECT_EQ(LookupMethod("delete")->TroublesomeField, "deletes");
  EXPECT_EQ(LookupMethod("insert")->TroublesomeField, "documents");
  EXPECT_EQ(LookupMethod("update")->TroublesomeField, "updates");
  EXPECT_TRUE(LookupMethod("replsetgetstatus")->IgnoreWarnings);
  EXPECT_NE(LookupMethod("getmore")->CollExtractor, nullptr);
  EXPECT_NE(LookupMethod("killcursors")->ArgsExtractor, nullptr);
  EXPECT_NE(LookupMethod("authenticate")->ArgsExtractor, nullptr);
  EXPECT_NE(LookupMethod("saslstart")->ArgsExtractor, nullptr);
  // Without an extractor nothing can reject the command's arguments, so saslContinue is parsed
  // whatever its payload holds, unlike saslStart, whose extractor can stop the parse.
  EXPECT_EQ(LookupMethod("saslcontinue")->ArgsExtractor, nullptr);
  EXPECT_FALSE(LookupMethod("group")->HasCollection);
  EXPECT_TRUE(LookupMethod("indexstats")->HasCollection);
}

// The first element supplies method and collection and leaves the document; the rest become
// name:value pairs. For the find, {age:{$gt:30}} keeps its nested names, while 30 and the limit 10
// both become "?". For insert and update the bulk field collapses to a single "?", but an
// aggregate shows its pipeline stage by stage, without array indexes, in the order sent.
TEST_F(ParseTest, DigestsAtDefaultLevels) {
  struct Case {
    const char* name;
    Builder doc;
    const char* digest;
    const char* method;
    const char* collection;
  };
  Builder find = D().Str("find", "users").Doc("filter", D().Doc("age", D().Int32("$gt", 30))).Int32("limit", 10);
  Builder insert = D().Str("insert", "users")
                       .Arr("documents", D().Doc("0", D().Int32("_id", 1).Str("name", "a"))
                                             .Doc("1", D().Int32("_id", 2).Str("name", "b")))
                       .Bool("ordered", true);
  Builder update = D().Str("update", "users").Arr(
      "updates", D().Doc("0", D().Doc("q", D().Int32("a", 1)).Doc("u", D().Doc("$set", D().Int32("b", 2)))));
  Builder aggregate =
      D().Str("aggregate", "orders")
          .Arr("pipeline",
               D().Doc("0", D().Doc("$match", D().Str("status", "A")))
                   .Doc("1", D().Doc("$group", D().Str("_id", "$cust").Doc("total", D().Str("$sum", "$amount")))))
          .Doc("cursor", D());
  // A first value that is not text gives no collection, so the digest has no "name." prefix and
  // the collection comes back empty.
  Builder ping = D().Int32("ping", 1);
  Builder hello = D().Int32("hello", 1);
  Case cases[] = {
      {"find", find, "users.find(filter:{age:{$gt:?}}, limit:?)", "find", "users"},
      {"insert", insert, "users.insert(documents:?, ordered:?)", "insert", "users"},
      {"update", update, "users.update(updates:?)", "update", "users"},
      {"aggregate", aggregate,
       "orders.aggregate(pipeline:{$match:{status:?}}, {$group:{_id:?, total:{$sum:?}}}, cursor:{})", "aggregate",
       "orders"},
      {"ping", ping, "ping()", "ping", ""},
      {"hello", hello, "hello()", "hello", ""},
  };
  // The loop takes a non-const reference because decorate appends to the case's own builder. Each
  // expected digest leaves out $db, lsid and $clusterTime, so the test also shows that these
  // fields are ignored.
  for (auto& c : cases) {
    auto r = digestOf(decorate(c.doc).Bytes());
    EXPECT_EQ(r.digest, c.digest) << c.name;
    EXPECT_EQ(r.method, c.method) << c.name;
    EXPECT_EQ(r.collection, c.collection) << c.name;
    EXPECT_FALSE(r.truncated) << c.name;
  }
}

TEST_F(ParseTest, InsertWithMergedDocumentSequence) {
  // An OP_MSG insert whose documents came in a kind-1 section: their fields are
  // merged into the command, sorted and de-duplicated.
  Builder b = D().Str("insert", "users").Bool("ordered", true);
  // After the driver fields are dropped the names are ordered, _id, name, _id, name. Sorting
  // brings equal names together and each is then written once, giving _id, name, ordered. The
  // number of inserted documents thus does not change the digest.
  decorate(b).Int32("_id", 1).Str("name", "a").Int32("_id", 2).Str("name", "b");
  EXPECT_EQ(digestOf(b.Bytes()).digest, "users.insert(_id:?, name:?, ordered:?)");
}

TEST_F(ParseTest, DatabaseLevelAggregateHasNoCollection) {
  // aggregate: 1 (currentOp, change streams on a database or cluster) must
  // parse, not stop with an empty method. Built as an OP_MSG: header, flags,
  // kind-0 body; the body is found the way the message decoder finds it.
  std::string body = D().Int32("aggregate", 1)
                         .Arr("pipeline", D().Doc("0", D().Doc("$currentOp", D().Bool("allUsers", true))))
                         .Doc("cursor", D())
                         .Str("$db", "admin")
                         .Bytes();
  // Four zero bytes of flags, one byte for section kind 0, then the command document.
  std::string payload = std::string(4, '\0') + std::string(1, '\0') + body;
  // The header is total length, request id, response id and opcode, where 2013 is OP_MSG. The
  // length counts the 16 header bytes as well as the payload. The integers are copied in host
  // order, which matches the wire format on a little-endian machine.
  int32_t hdr[4] = {int32_t(16 + payload.size()), 7, 0, 2013};
  std::string msg = std::string(reinterpret_cast<const char*>(hdr), 16) + payload;
  // Skips header and flags, so section[0] is the kind byte and the document begins at section[1].
  std::string_view section = std::string_view(msg).substr(16 + 4);
  ASSERT_EQ(section[0], 0);
  // The document's own length prefix decides where it ends, so the slice passed on below is
  // exactly body, and r.length has to equal body.size().
  auto dl = bson::DeclaredLength(section.substr(1));
  ASSERT_TRUE(dl.ok);
  auto r = QueryDigestBytes(section.substr(1, size_t(dl.len)), false);
  EXPECT_EQ(r.length, body.size());
  EXPECT_EQ(r.method, "aggregate");
  EXPECT_EQ(r.collection, "");
  // Names are lower-cased at each depth, $currentOp to $currentop and allUsers to allusers. The
  // empty cursor document stays "{}" rather than becoming "?".
  EXPECT_EQ(r.digest, "aggregate(pipeline:{$currentop:{allusers:?}}, cursor:{})");
  EXPECT_FALSE(r.truncated);

  auto plain = digestOf(D().Int32("aggregate", 1).Arr("pipeline", D().Doc("0", D().Doc("$currentOp", D()))).Doc("cursor", D()).Bytes());
  EXPECT_EQ(plain.digest, "aggregate(pipeline:{$currentop:{}}, cursor:{})");
  // Other commands of the table with a non-text first value likewise.
  EXPECT_EQ(digestOf(D().Int32("count", 1).Bytes()).digest, "count()");
  // A named but empty collection still stops the parse.
  auto empty = digestOf(D().Str("find", "  ").Doc("filter", D()).Bytes());
  // Two blanks trim to an empty collection name. The parse stops with empty digest and method, yet
  // truncated stays false: that flag is kept for cut digests and unexpected value kinds, so a
  // caller has to check for an empty method as well.
  EXPECT_EQ(empty.digest, "");
  EXPECT_EQ(empty.method, "");
  EXPECT_FALSE(empty.truncated);
}

// Runs one insert, one find and one aggregate through pairs of sort and strip levels. The insert's
// documents are its troublesome field, the find has none, and the aggregate is treated separately
// when sorting, so a row shows which of the three a level reaches.
TEST_F(ParseTest, LevelsOnTroublesomeField) {
  Builder insert = D().Str("insert", "users").Bool("ordered", true).Arr(
      "documents", D().Doc("0", D().Str("name", "x").Int32("age", 3).Doc("addr", D().Int32("zip", 1).Str("city", "c"))));
  Builder find = D().Str("find", "users").Doc("filter", D().Int32("b", 1).Doc("a", D().Int32("$gt", 2))).Int32("limit", 1);
  Builder agg = D().Str("aggregate", "orders")
                    .Arr("pipeline", D().Doc("0", D().Doc("$match", D().Str("status", "A").Int32("b", 1))))
                    .Doc("cursor", D());
  struct Case {
    int sort, strip;
    const char* insert;
    const char* find;
    const char* agg;
  };
  // Sort 0 keeps the order sent, 1 sorts only inside the troublesome field, 2 sorts the whole
  // command except an aggregate, and 3 sorts the aggregate too. Strip 0 shows the troublesome
  // field in full, 1 replaces documents nested in it (addr:{zip, city} becomes addr:?), 2 replaces
  // the field as a whole, and 3 replaces the value of each field in all three commands, so even
  // filter becomes "?".
  const Case cases[] = {
      {0, 0, "users.insert(ordered:?, documents:{name:?, age:?, addr:{zip:?, city:?}})",
       "users.find(filter:{b:?, a:{$gt:?}}, limit:?)", "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {1, 0, "users.insert(ordered:?, documents:{addr:{city:?, zip:?}, age:?, name:?})",
       "users.find(filter:{b:?, a:{$gt:?}}, limit:?)", "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {0, 1, "users.insert(ordered:?, documents:{name:?, age:?, addr:?})",
       "users.find(filter:{b:?, a:{$gt:?}}, limit:?)", "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {1, 1, "users.insert(ordered:?, documents:{addr:?, age:?, name:?})",
       "users.find(filter:{b:?, a:{$gt:?}}, limit:?)", "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {2, 0, "users.insert(documents:{addr:{city:?, zip:?}, age:?, name:?}, ordered:?)",
       "users.find(filter:{a:{$gt:?}, b:?}, limit:?)", "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {2, 2, "users.insert(documents:?, ordered:?)", "users.find(filter:{a:{$gt:?}, b:?}, limit:?)",
       "orders.aggregate(pipeline:{$match:{status:?, b:?}}, cursor:{})"},
      {3, 2, "users.insert(documents:?, ordered:?)", "users.find(filter:{a:{$gt:?}, b:?}, limit:?)",
       "orders.aggregate(cursor:{}, pipeline:{$match:{b:?, status:?}})"},
      {0, 3, "users.insert(ordered:?, documents:?)", "users.find(filter:?, limit:?)",
       "orders.aggregate(pipeline:?, cursor:?)"},
      {3, 3, "users.insert(documents:?, ordered:?)", "users.find(filter:?, limit:?)",
       "orders.aggregate(cursor:?, pipeline:?)"},
  };
  // The builders are only read here, and Bytes is taken again for each digest, so no row sees a
  // document that an earlier parse has modified.
  for (const auto& c : cases) {
    mongodigest::SetLevels(c.sort, c.strip);
    EXPECT_EQ(digestOf(insert.Bytes()).digest, c.insert) << c.sort << "/" << c.strip;
    EXPECT_EQ(digestOf(find.Bytes()).digest, c.find) << c.sort << "/" << c.strip;
    EXPECT_EQ(digestOf(agg.Bytes()).digest, c.agg) << c.sort << "/" << c.strip;
  }
}

// The limit counts the closing parenthesis. "xyzwv(a:?" is 9 bytes, so ")" still fits and makes
// 10. "xyzwvu(a:?" already fills 10, so the parenthesis is left off and the digest counts as
// truncated even though each field is there.
TEST_F(ParseTest, TruncationAtMaxDigestLength) {
  mongodigest::SetMaxDigestLength(10);
  struct Case {
    const char* method;
    const char* digest;
    bool truncated;
  };
  const Case cases[] = {
      {"xyzwv", "xyzwv(a:?)", false},    // 9 bytes before ')'
      {"xyzwvu", "xyzwvu(a:?", true},    // exactly 10: no ')'
      {"xyzwvutsr", "xyzwvutsr(", true},  // cut
  };
  // Only the digest text is cut. The method comes back whole in the truncated cases too, so it can
  // be used without looking at the flag.
  for (const auto& c : cases) {
    auto r = digestOf(D().Int32(c.method, 1).Int32("a", 1).Bytes());
    EXPECT_EQ(r.digest, c.digest);
    EXPECT_EQ(r.truncated, c.truncated) << c.method;
    EXPECT_EQ(r.method, c.method);
  }
}

TEST_F(ParseTest, DetectionEdgeCases) {
  // $query wrapping: the inner first element replaces the outer one.
  auto wrapped = digestOf(D().Doc("$query", D().Str("find", "c").Doc("filter", D().Int32("x", 1))).Doc("$orderby", D().Int32("x", 1)).Bytes());
  // Only the first element of the inner document survives unwrapping. The inner filter is
  // therefore missing from the digest, while $orderby, a sibling of $query, is still listed as a
  // field.
  EXPECT_EQ(wrapped.method, "find");
  EXPECT_EQ(wrapped.wrapped, "find");
  EXPECT_EQ(wrapped.collection, "c");
  EXPECT_EQ(wrapped.digest, "c.find($orderby:{x:?})");
  // Nested wrapping, upper case and a leading '_' in the name.
  auto nested = digestOf(D().Doc("query", D().Doc("$Query", D().Str(" _Count ", "Orders"))).Bytes());
  // The method is trimmed, stripped of its leading underscore and lower-cased, so " _Count "
  // becomes "count". The wrapped name is only trimmed and keeps "_Count", as the sample text
  // prints it. The collection Orders is lower-cased in the digest.
  EXPECT_EQ(nested.method, "count");
  EXPECT_EQ(nested.wrapped, "_Count");
  EXPECT_EQ(nested.digest, "orders.count()");
  // An empty $query is not unwrapped: it is an unknown method.
  EXPECT_EQ(digestOf(D().Doc("$query", D()).Int32("b", 1).Bytes()).digest, "$query(b:?)");
  // $msg stops everything.
  auto msg = digestOf(D().Str("$msg", "hi").Int32("a", 1).Bytes());
  EXPECT_EQ(msg.digest, "");
  EXPECT_EQ(msg.method, "");
  // Absent and empty documents.
  EXPECT_EQ(QueryDigest(nullptr, false).digest, "corrupt query");
  bson::Document empty;
  // An empty document is not a corrupt one. With findMode it is a find without conditions,
  // otherwise it has no command name at all and gets the method "other". Reusing the same variable
  // works because there is no element to remove.
  EXPECT_EQ(QueryDigest(&empty, true).digest, "find()");
  EXPECT_EQ(QueryDigest(&empty, true).method, "find");
  EXPECT_EQ(QueryDigest(&empty, false).digest, "{}");
  EXPECT_EQ(QueryDigest(&empty, false).method, "other");
  auto corrupt = QueryDigestBytes("\x05\0\0\0\1", false);
  EXPECT_EQ(corrupt.digest, "corrupt query");
  EXPECT_EQ(corrupt.length, 0u);
}

TEST_F(ParseTest, FieldLoopValues) {
  // $add digests to $? and is skipped like an ignored key; arrays of scalars
  // are '?'; a top-level comment text gives tags; binary is '?'.
  auto r = digestOf(D().Str("find", "c")
                        .Doc("filter", D().Doc("v", D().Arr("$add", D().Int32("0", 1))).Arr("tags", D().Int32("0", 1).Int32("1", 2)))
                        .Str("comment", "app=web user=42")
                        .Bin("blob", 0, "xx")
                        .Arr("mixed", D().Doc("0", D().Int32("k", 1)).Int32("1", 2).Doc("2", D().Int32("j", 1)))
                        .Arr("none", D())
                        .Bytes());
  // Fields are sorted by name, inside filter as well, which puts tags before v. In mixed, the
  // document {k:1} and the scalar show as "{k:?}, ?", and the document {j:1} after the scalar does
  // not appear. An empty array gives "?", whereas v, whose only member is skipped, gives "{}".
  EXPECT_EQ(r.digest, "c.find(blob:?, comment:?, filter:{tags:?, v:{}}, mixed:{k:?}, ?, none:?)");
  // The comment splits at the blank into app=web and user=42. Digits are digested away in tag
  // values, so many users share the one tag value "?".
  ASSERT_EQ(r.tags.size(), 2u);
  EXPECT_EQ(r.tags[0], (digest::Tag{"app", "web"}));
  EXPECT_EQ(r.tags[1], (digest::Tag{"user", "?"}));

  // $comment as a document: its text members become tags; other kinds are skipped.
  auto c = digestOf(D().Int32("ping", 1).Doc("$comment", D().Str("App", "Billing").Int32("n", 1).Str("x", "")).Bytes());
  // The field itself still digests to "?", and its content reaches only the tags. App and Billing
  // are lower-cased, the integer n is passed over and the empty text x gives no tag.
  EXPECT_EQ(c.digest, "ping($comment:?)");
  ASSERT_EQ(c.tags.size(), 1u);
  EXPECT_EQ(c.tags[0], (digest::Tag{"app", "billing"}));
  // A $comment text gives no tags; a comment with a bad delimiter setting gives none.
  EXPECT_TRUE(digestOf(D().Int32("ping", 1).Str("$comment", "a=b").Bytes()).tags.empty());
  // A single character is not a valid setting, so no tags are read even from a text that would fit
  // it.
  SetTagDelimiters(":");
  EXPECT_TRUE(digestOf(D().Int32("ping", 1).Str("comment", "a:b").Bytes()).tags.empty());
  SetTagDelimiters(":;");
  // Of the four pairs two survive. c:d:e has a second separator and :x has an empty name, so both
  // are dropped without stopping the scan, and f:G1 after them is still read, with its value
  // digested to "g?".
  auto t = digestOf(D().Int32("ping", 1).Str("comment", "a:b;c:d:e;:x;f:G1").Bytes()).tags;
  ASSERT_EQ(t.size(), 2u);
  EXPECT_EQ(t[1], (digest::Tag{"f", "g?"}));

  // Find mode (OP_QUERY on a collection): sorted at sort level 2.
  auto f = digestOf(D().Str("status", "A").Doc("$or", D()).Bytes(), true);
  EXPECT_EQ(f.digest, "find($or:{}, status:?)");
  EXPECT_EQ(f.method, "find");
  EXPECT_EQ(f.collection, "");
}

// The tags of a comment text are kept per thread: after any change of a
// setting they depend on, a text seen before must give what a thread that
// never saw it gives.
TEST_F(ParseTest, CommentTagsFollowSettings) {
  // A new thread starts with nothing kept, so its result is computed under the current settings.
  // Joining before the return matters: the thread writes into t through a reference.
  auto fresh = [](std::string_view text) {
    std::vector<digest::Tag> t;
    std::thread([&] { AppendTagsFromComment(text, t); }).join();
    return t;
  };
  // Compares this thread, which has seen the texts before, with a fresh one. The vector starts
  // with an "earlier" tag because AppendTagsFromComment has to add at the end and leave present
  // tags alone, also when the answer comes from the kept tags. The first text is repeated last, so
  // it is asked for again after other texts.
  auto check = [&](const char* when) {
    SCOPED_TRACE(when);
    for (std::string_view text : {"app=Web user=9", "a:b;c:D1 x", "user_id=Name1", "app=Web user=9"}) {
      std::vector<digest::Tag> got = {{"earlier", "x"}}, want = fresh(text);
      want.insert(want.begin(), digest::Tag{"earlier", "x"});
      AppendTagsFromComment(text, got);
      EXPECT_EQ(got, want) << text;
    }
  };
  check("defaults");
  // No setting has changed since the call above, so this round covers texts answered from what the
  // thread kept.
  check("defaults again");
  SetTagDelimiters(":;");
  check("other delimiters");
  ASSERT_FALSE(mongodigest::SetTagDigesters("no"));
  check("tags not digested");
  ASSERT_FALSE(mongodigest::SetTagDigesters("both"));
  // user_id=Name1 is the text in the list that begins with this prefix; without it the change of
  // setting would have nothing to act on.
  mongodigest::SetCollapsePrefixes({"user_"});
  check("collapse prefixes");
  // The fixture does not reset collapse prefixes, so leaving them set would change the digests of
  // later tests.
  mongodigest::SetCollapsePrefixes({});
  SetTagDelimiters("= ");
  check("back to defaults");
  // The checks above compare two results with each other and would also pass if both were empty.
  // This line makes sure the text does yield tags.
  EXPECT_EQ(fresh("app=Web user=9").size(), 2u);
}

TEST_F(ParseTest, UnexpectedValueKindFailsTheParse) {
  // A map never comes out of ordered decoding, only from documents built in
  // code; the parse must fail cleanly on it.
  bson::Map m;
  m.Set("k", int32_t(1));
  bson::Document d;
  // The elements are pushed straight into the document because no BSON bytes decode to a Map, so
  // digestOf cannot be used here.
  d.elems.push_back({"find", std::string("c")});
  d.elems.push_back({"a", int32_t(1)});
  d.elems.push_back({"filter", m});
  auto r = QueryDigest(&d, false);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.method, "");
  EXPECT_EQ(r.collection, "");
  // The digest keeps what was written up to the failing value, then "..." and no closing
  // parenthesis. Method and collection are cleared even though the text still names c and find, so
  // on this failure a caller must not expect them to agree with the digest.
  EXPECT_EQ(r.digest, "c.find(a:?, filter:...");

  // The same failure one level down has to reach the caller too. The text stops inside the nested
  // document, after "{m:", and the open braces are not closed.
  bson::Document inner;
  inner.elems.push_back({"m", m});
  bson::Document d2;
  d2.elems.push_back({"find", std::string("c")});
  d2.elems.push_back({"filter", inner});
  r = QueryDigest(&d2, false);
  EXPECT_TRUE(r.truncated);
  EXPECT_EQ(r.digest, "c.find(filter:{m:...");
}

// Calls each extractor directly on a decoded document, so its error text can be checked; through
// QueryDigest only an empty method would be seen.
TEST_F(ParseTest, ArgumentExtractors) {
  struct Case {
    const char* name;
    std::string doc;
    const char* args;
    const char* err;
  };
  // The explicit length of 14 covers the entire text. It is a SCRAM first message: split at the
  // commas it has four parts, n, an empty one, n=bob and r=abc, and the user is taken from the
  // third.
  const std::string bin0("n,,n=bob,r=abc", 14);
  // Cursor ids must be int64, and a negative one is left out, so 5, -1, 7 gives "5,7". SCRAM needs
  // four parts starting with n, except that the payload xxx reads as "censored". PLAIN accepts
  // user and password, or three parts when the first is empty or equals the user; adm before joe
  // is refused. Errors name the type or the number of parts and do not repeat the payload.
  const Case cases[] = {
      {"kill", D().Str("killCursors", "c").Arr("cursors", D().Int64("0", 5).Int64("1", -1).Int64("2", 7)).Bytes(), "5,7", ""},
      {"kill none", D().Str("killCursors", "c").Bytes(), "", "no cursors"},
      {"kill type", D().Str("killCursors", "c").Int64("cursors", 1).Bytes(), "", "cursors type int64"},
      {"kill elem", D().Str("killCursors", "c").Arr("cursors", D().Int32("0", 5)).Bytes(), "", "cursor type int"},
      {"auth", D().Int32("authenticate", 1).Str("user", " sa ").Bytes(), "sa", ""},
      {"auth type", D().Int32("authenticate", 1).Bool("user", true).Bytes(), "", "user type bool"},
      {"scram1", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-1").Bin("payload", 0, bin0).Bytes(), "bob", ""},
      {"scram256", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256").Str("payload", "n,,n= al ,r=x").Bytes(), "al", ""},
      {"scram censored", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-1").Str("payload", "xxx").Bytes(), "censored", ""},
      {"scram parts", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256").Str("payload", "n,,n=a").Bytes(), "", "SCRAM-SHA-256 with 3 parts"},
      {"scram gs2", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-1").Str("payload", "y,,n=a,r=b").Bytes(), "", "SCRAM-SHA-1 with 4 parts"},
      {"plain 2", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("joe\0pw", 6)).Bytes(), "joe", ""},
      {"plain 3", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("joe\0joe\0pw", 10)).Bytes(), "joe", ""},
      {"plain driver form", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("\0joe\0pw", 7)).Bytes(), "joe", ""},
      {"plain other authz", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("adm\0joe\0pw", 10)).Bytes(), "", "PLAIN with 3 parts"},
      {"plain 1", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Str("payload", "joe").Bytes(), "", "PLAIN with 1 parts"},
      {"x509", D().Int32("saslStart", 1).Str("mechanism", "MONGODB-X509").Str("payload", "").Bytes(), "", "unsupported mechanism MONGODB-X509"},
      {"no mech", D().Int32("saslStart", 1).Bytes(), "", "no mechanism"},
      {"mech type", D().Int32("saslStart", 1).Int32("mechanism", 1).Bytes(), "", "unsupported mechanism type int"},
      {"no payload", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bytes(), "", "PLAIN with no payload"},
      {"payload type", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Double("payload", 1).Bytes(), "", "PLAIN with payload type float64"},
  };
  for (const auto& c : cases) {
    bson::Document d = decode(c.doc);
    const MongoMethodDesc* desc = nullptr;
    std::string name = d.elems[0].name;
    // The table has lower-case keys and LookupMethod does not fold case, so the name is
    // lower-cased here as the parser does before its own lookup.
    for (char& ch : name) ch = char(std::tolower(ch));
    desc = LookupMethod(name);
    ASSERT_NE(desc, nullptr) << c.name;
    auto [args, err] = desc->ArgsExtractor(d);
    EXPECT_EQ(args, c.args) << c.name;
    EXPECT_EQ(err ? err.Text() : "", c.err) << c.name;
  }
}

TEST_F(ParseTest, ArgumentFailureStopsParseAndWarnsOnce) {
  CaptureLog cap;
  log::SetOutput(&cap);
  // Three failing parses have to leave a single log line, counted below, so that a client
  // repeating a bad command does not fill the log. The nonce field does not help it: the extractor
  // wants a user and reports "no user".
  for (int i = 0; i < 3; i++) {
    auto r = digestOf(D().Int32("authenticate", 1).Str("nonce", "n").Bytes());
    EXPECT_EQ(r.method, "");
    EXPECT_EQ(r.digest, "");
  }
  auto x509 = digestOf(D().Int32("saslStart", 1).Str("mechanism", "MONGODB-X509").Bin("payload", 0, "").Bytes());
  EXPECT_EQ(x509.method, "");
  // An accepted login: the extractor puts the user u into args, while the digest shows mechanism
  // and payload only as "?".
  auto ok = digestOf(D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256").Bin("payload", 0, "n,,n=u,r=x").Bytes());
  EXPECT_EQ(ok.method, "saslstart");
  EXPECT_EQ(ok.args, "u");
  EXPECT_EQ(ok.digest, "saslstart(mechanism:?, payload:?)");
  // An unknown command is logged but not refused. Its lower-cased name comes back as the method on
  // each call, and only the log line is limited to one.
  for (int i = 0; i < 3; i++) EXPECT_EQ(digestOf(D().Int32("frobnicateX", 1).Bytes()).method, "frobnicatex");
  // A huge unknown name is remembered and logged cut.
  const std::string huge(100000, 'q');
  // The method is returned in all its 100000 characters, although the digest has a maximum length.
  // Only the logged form is cut, to 256 characters and "...".
  for (int i = 0; i < 2; i++) EXPECT_EQ(digestOf(D().Int32(huge, 1).Bytes()).method, huge);
  // The output is detached before cap is read and, above all, before it goes out of scope, because
  // the logger holds a pointer to this local object.
  log::SetOutput(nullptr);
  EXPECT_EQ(cap.count("Unknown method " + huge.substr(0, 256) + "...\n"), 1);
  EXPECT_EQ(cap.count("invalid args for command [authenticate] err=no user"), 1);
  EXPECT_EQ(cap.count("invalid args for command [saslstart] err=unsupported mechanism MONGODB-X509"), 1);
  EXPECT_EQ(cap.count("Unknown method frobnicatex"), 1);
}

TEST_F(ParseTest, GetMoreAndKillCursorsCommands) {
  // The first value of a getMore is the cursor id and cannot name the collection, so the command's
  // own extractor reads it from the collection element.
  Builder gm = D().Int64("getMore", 42).Str("collection", " users ").Int32("batchSize", 10);
  auto r = digestOf(decorate(gm).Bytes());
  // " users " is trimmed and its element removed, which is why the digest lists only batchsize and
  // not collection as a field.
  EXPECT_EQ(r.digest, "users.getmore(batchsize:?)");
  EXPECT_EQ(r.collection, "users");
  // No collection element: the parse stops.
  EXPECT_EQ(digestOf(D().Int64("getMore", 42).Int32("batchSize", 10).Bytes()).method, "");
  // Two elements have the name collection, and only the first one counts. As that is an integer
  // the extractor gives up without trying the second, and the size check shows that none of the
  // three elements was removed.
  bson::Document d = decode(D().Int64("getMore", 1).Int32("collection", 3).Str("collection", "x").Bytes());
  EXPECT_EQ(GetMoreCollection(d), "");
  EXPECT_EQ(d.size(), 3u);

  // Here the two sources are separate: the collection comes from the first element, the ids from
  // the cursors array. The ids appear in args but not in the digest, so kills of different cursors
  // share one digest.
  auto k = digestOf(D().Str("killCursors", "users").Arr("cursors", D().Int64("0", 12)).Bytes());
  EXPECT_EQ(k.digest, "users.killcursors(cursors:?)");
  EXPECT_EQ(k.args, "12");
}

TEST_F(ParseTest, FieldListDigest) {
  bson::Document d = decode(D().Str(" Zeta ", "").Int32("alpha_2", 1).Int32("$gt", 1).Int32("alpha_2", 3).Bytes());
  // Names are trimmed and lower-cased, and digits become "?". Unlike in a command digest, repeated
  // names are not merged, so alpha_? appears twice.
  EXPECT_EQ(FieldListDigest(&d, false), "[zeta,alpha_?,$gt,alpha_?]");
  // Sorting compares the names as sent, before they are trimmed and digested: blank comes before
  // "$", and "$" before "a". Sorting the finished names would put zeta last.
  EXPECT_EQ(FieldListDigest(&d, true), "[zeta,$gt,alpha_?,alpha_?]");  // " Zeta " sorts first (blank)
  EXPECT_EQ(FieldListDigest(nullptr, true), "corrupt doc");
  bson::Document empty;
  EXPECT_EQ(FieldListDigest(&empty, true), "");
  auto [text, len] = FieldListDigestBytes(D().Int32("b", 1).Int32("a", 1).Bytes() + "tail", true);
  EXPECT_EQ(text, "[a,b]");
  // Four bytes of length, two elements of seven bytes each (kind, one letter and its zero, four
  // bytes of value) and the end byte make 19. The appended "tail" is not counted.
  EXPECT_EQ(len, 19u);
  EXPECT_EQ(FieldListDigestBytes("\x04\0\0\0", true), (std::pair<std::string, size_t>{"corrupt doc", 0}));
}

TEST_F(ParseTest, SampleText) {
  // The OP_MSG find example, byte for byte.
  Builder find = D().Str("find", "users").Doc("filter", D().Doc("age", D().Int32("$gt", 30))).Int32("limit", 10).Str("$db", "test");
  // With Find set, each element is listed as an argument, the command name too, and fields the
  // digest ignores such as $db stay visible. Embedded documents are written as arrays of one-key
  // objects, which keeps order and repeated names.
  BsonStringer s{decode(find.Bytes()), "", "users", "", true};
  EXPECT_EQ(s.String(), "users.find({\"find\":\"users\"},{\"filter\":[{\"age\":[{\"$gt\":30}]}]},{\"limit\":10},{\"$db\":\"test\"})");
  find.Doc("lsid", D().Bin("id", 4, std::string(16, '\0')));
  BsonStringer withLsid{decode(find.Bytes()), "", "users", "", true};
  // Sixteen zero bytes are 22 letters A and two padding signs in base64. The binary subtype 4 is
  // printed as "$type":"0x4".
  EXPECT_EQ(withLsid.String(),
            "users.find({\"find\":\"users\"},{\"filter\":[{\"age\":[{\"$gt\":30}]}]},{\"limit\":10},{\"$db\":\"test\"},"
            "{\"lsid\":[{\"id\":{\"$binary\":\"AAAAAAAAAAAAAAAAAAAAAA==\",\"$type\":\"0x4\"}}]})");

  struct Case {
    const char* name;
    BsonStringer s;
    const char* want;
  };
  // Without Find the first element becomes the name, in its original spelling, and is left out of
  // the arguments. Its value is used only when it is text: as the quoted argument of drop, or as
  // the collection prefix of a find when Collection is empty. A wrapped command prints the Wrapped
  // name and drops the $query element. Empty or undecodable bytes give an empty text, not an
  // error.
  const Case cases[] = {
      {"command from bytes", {{}, D().Str("count", "orders").Doc("query", D().Int32("a", 1)).Bytes(), "orders", "", false},
       "orders.count({\"query\":[{\"a\":1}]})"},
      {"one element", {{}, D().Int32("ping", 1).Bytes(), "", "", false}, "ping()"},
      {"quoted first argument", {{}, D().Str("drop", "a\"b\\c").Bytes(), "", "", false}, "drop(\"a\\\"b\\\\c\")"},
      {"find prefix from first value", {{}, D().Str("find", "c").Int32("limit", 1).Bytes(), "", "", false},
       "c.find({\"limit\":1})"},
      {"wrapped", {{}, D().Doc("$query", D().Str("find", "c")).Doc("$orderby", D().Int32("x", 1)).Bytes(), "", "find", false},
       "find({\"$orderby\":[{\"x\":1}]})"},
      {"getMore drops its collection", {{}, D().Int64("getMore", 5).Str("collection", "users").Int32("batchSize", 10).Bytes(), "users", "", false},
       "users.getMore({\"batchSize\":10})"},
      {"decimal", {{}, D().Str("insert", "c").Decimal("x", 1, 2).Bytes(), "c", "", false}, "c.insert({\"x\":{}})"},
      {"empty sub-document", {{}, D().Str("aggregate", "c").Doc("cursor", D()).Bytes(), "c", "", false},
       "c.aggregate({\"cursor\":[]})"},
      {"find mode query", {{}, D().Str("status", "A").Bytes(), "orders", "", true}, "orders.find({\"status\":\"A\"})"},
      {"nothing", {{}, "", "c", "", false}, ""},
      {"undecodable", {{}, "\x05\0\0\0\1", "c", "", false}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want) << c.name;

  CaptureLog cap;
  log::SetOutput(&cap);
  // JSON has no form for NaN, so the writer fails. String then returns an empty text rather than a
  // partial one and reports the failure only in the log.
  BsonStringer nan{{}, D().Str("find", "c").Double("x", std::nan("")).Bytes(), "c", "", true};
  EXPECT_EQ(nan.String(), "");
  log::SetOutput(nullptr);
  EXPECT_EQ(cap.count("MarshalJSON failed:"), 1);
}

TEST(SecretMasking, LoginAndUserCommandsShowNoSecretsInTheirText) {
  struct Case {
    const char* name;
    BsonStringer s;
    const char* want;
  };
  // Field names match in any case and keep their spelling, so PWD is masked and still reads PWD.
  // The mask replaces a value of any kind by text, which turns a binary payload into "******". The
  // isMaster case shows the scope: payload inside speculativeAuthenticate is masked, while the
  // top-level payload:7 stays, because isMaster is no command of the table. For the same reason
  // the insert keeps its key field.
  const Case cases[] = {
      {"saslStart PLAIN payload",
       {{}, D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, std::string("\0u\0pw", 5)).Bytes(), "", "", false},
       "saslStart({\"mechanism\":\"PLAIN\"},{\"payload\":\"******\"})"},
      {"saslContinue", {{}, D().Int32("saslContinue", 1).Int32("conversationId", 1).Bin("payload", 0, "c=biws,p=proof").Bytes(), "", "", false},
       "saslContinue({\"conversationId\":1},{\"payload\":\"******\"})"},
      {"createUser pwd", {{}, D().Str("createUser", "bob").Str("pwd", "hunter2").Str("$db", "admin").Bytes(), "", "", false},
       "createUser({\"pwd\":\"******\"},{\"$db\":\"admin\"})"},
      {"updateUser any case", {{}, D().Str("UpdateUser", "bob").Str("PWD", "hunter2").Bytes(), "", "", false},
       "UpdateUser({\"PWD\":\"******\"})"},
      {"authenticate key and nonce",
       {{}, D().Int32("authenticate", 1).Str("user", "u").Str("nonce", "n1").Str("key", "k1").Bytes(), "", "", false},
       "authenticate({\"user\":\"u\"},{\"nonce\":\"******\"},{\"key\":\"******\"})"},
      {"copydb with credentials",
       {{}, D().Int32("copydb", 1).Str("fromhost", "h").Str("username", "u").Str("nonce", "n").Str("key", "k").Bytes(), "", "", false},
       "copydb({\"fromhost\":\"h\"},{\"username\":\"u\"},{\"nonce\":\"******\"},{\"key\":\"******\"})"},
      {"copydbsaslstart", {{}, D().Int32("copydbsaslstart", 1).Bin("payload", 0, "secret").Bytes(), "", "", false},
       "copydbsaslstart({\"payload\":\"******\"})"},
      {"nested in a sub-document",
       {{}, D().Str("createUser", "bob").Doc("extra", D().Str("pwd", "x")).Bytes(), "", "", false},
       "createUser({\"extra\":[{\"pwd\":\"******\"}]})"},
      {"speculative authentication in the handshake",
       {{}, D().Int32("isMaster", 1).Doc("speculativeAuthenticate", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256").Bin("payload", 0, "n,,n=u,r=abc")).Int32("payload", 7).Bytes(), "", "", false},
       "isMaster({\"speculativeAuthenticate\":[{\"saslStart\":1},{\"mechanism\":\"SCRAM-SHA-256\"},{\"payload\":\"******\"}]},{\"payload\":7})"},
      {"other commands keep such fields",
       {{}, D().Str("insert", "c").Str("key", "visible").Bytes(), "c", "", false}, "c.insert({\"key\":\"visible\"})"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.s.String(), c.want) << c.name;

  // Checks the document itself, because the sample text of a wrapped command leaves out the $query
  // element and would show nothing either way.
  bson::Document wrapped = decode(D().Doc("$query", D().Str("createUser", "bob").Str("pwd", "hunter2")).Bytes());
  MaskSecrets(wrapped);
  // Index 1 inside $query is pwd, after createUser. str() gives a pointer, so a value that is not
  // text compares as "" and fails the expectation instead of dereferencing null.
  EXPECT_EQ(wrapped.elems[0].value.doc()->elems[1].value.str() ? *wrapped.elems[0].value.doc()->elems[1].value.str() : "",
            "******");
  EXPECT_TRUE(IsSecretCommand("_saslStart"));
  // The verb alone decides here, with no document bytes at all. In the next line it is the other
  // way round: hello is not in the table, but its document holds a speculative login.
  EXPECT_TRUE(CarriesSecrets("saslcontinue", ""));
  EXPECT_TRUE(CarriesSecrets("hello", D().Int32("hello", 1).Doc("speculativeAuthenticate", D().Int32("saslStart", 1)).Bytes()));
  EXPECT_FALSE(CarriesSecrets("hello", D().Int32("hello", 1).Bytes()));
  EXPECT_FALSE(CarriesSecrets("find", D().Str("find", "c").Str("key", "k").Bytes()));
  EXPECT_FALSE(IsSecretCommand("find"));
}

// The decision to keep raw bytes in comes from the bytes alone: a command the
// argument parser rejects, a wrapped handshake, bytes cut short.
TEST(SecretMasking, RawBytesDecideWhetherAMessageCarriesSecrets) {
  // Three parts, admin, alice and the password marker, 18 bytes with the two zeros. This is the
  // form ReadPlain refuses, since the first part differs from the user, so the parse of such a
  // login stops with an empty method.
  const std::string plainAuthz = std::string("admin\0alice\0M4rker", 18);
  // The first 15 bytes are the length (4), the kind byte and the name with its zero (10). A cut at
  // 8 therefore leaves only "sas" of the name, one at 4 leaves nothing of it, and one at 20 leaves
  // the full name, its value and the next kind byte.
  const std::string saslStart = D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, plainAuthz).Bytes();
  struct Case {
    const char* name;
    std::string bytes;
    bool secret;
  } cases[] = {
      {"PLAIN with an authorization identity", saslStart, true},
      {"GSSAPI", D().Int32("saslStart", 1).Str("mechanism", "GSSAPI").Bin("payload", 0, "\x60\x82krb").Bytes(), true},
      {"inside $query", D().Doc("$query", D().Int32("_saslStart", 1)).Doc("$readPreference", D()).Bytes(), true},
      {"legacy handshake wrapped, speculative login inside",
       D().Doc("$query", D().Int32("isMaster", 1).Doc("client", D()).Doc("speculativeAuthenticate", D().Int32("saslStart", 1).Bin("payload", 0, "jwt"))).Bytes(),
       true},
      {"speculative login deep in any command",
       D().Str("find", "c").Doc("filter", D().Doc("a", D().Doc("SpeculativeAuthenticate", D()))).Bytes(), true},
      {"setParameter", D().Int32("setParameter", 1).Str("ldapQueryPassword", "M4rker").Bytes(), true},
      {"cut inside the first name", saslStart.substr(0, 8), true},
      {"nothing but a length", saslStart.substr(0, 4), true},
      {"cut after the command name", saslStart.substr(0, 20), true},
      {"a find", D().Str("find", "c").Doc("filter", D().Str("key", "password")).Bytes(), false},
      {"a handshake without a login", D().Int32("hello", 1).Doc("client", D()).Bytes(), false},
      {"query wrapper that is not a document", D().Str("query", "saslStart").Bytes(), false},
  };
  // Bytes too short to show a complete command name count as secret, so doubt is settled towards
  // holding them back. Only names decide: the text "saslStart" as the value of query, or
  // "password" as the value of key in a find, makes no message secret.
  for (const auto& c : cases) EXPECT_EQ(CarriesSecrets(c.bytes), c.secret) << c.name;
  // The verb is in the table although the document's own command, ping, is not; either one is
  // enough.
  EXPECT_TRUE(CarriesSecrets("saslstart", D().Int32("ping", 1).Bytes()));

  // Any bytes of a message, parsed or not.
  EXPECT_TRUE(MayHoldSecrets(std::string_view("\x10\x00\x00\x00\x02SASLSTART\x00", 15)));
  EXPECT_TRUE(MayHoldSecrets("POST / HTTP/1.1\r\nCookie: s=1"));
  EXPECT_TRUE(MayHoldSecrets(saslStart.substr(0, 20)));
  // No header or command of the table is present; the word Password in the body is what counts.
  EXPECT_TRUE(MayHoldSecrets("POST /login HTTP/1.1\r\n\r\nuser=a&Password=x"));
  EXPECT_FALSE(MayHoldSecrets(D().Str("find", "c").Bytes()));
}

TEST(SecretMasking, TheTableMasksCredentialParametersAndWrappedLogins) {
  struct Case {
    const char* name;
    std::string bytes;
    const char* want;
  } cases[] = {
      {"setParameter credential", D().Int32("setParameter", 1).Str("ldapQueryPassword", "M4rker").Str("ldapQueryUser", "cn=q").Bytes(),
       "setParameter({\"ldapQueryPassword\":\"******\"},{\"ldapQueryUser\":\"cn=q\"})"},
      {"setParameter other parameters shown", D().Int32("setParameter", 1).Int32("logLevel", 2).Bytes(), "setParameter({\"logLevel\":2})"},
      {"speculative X.509 user", D().Int32("hello", 1).Doc("speculativeAuthenticate", D().Int32("authenticate", 1).Str("user", "M4rker").Doc("db", D())).Bytes(),
       "hello({\"speculativeAuthenticate\":[{\"authenticate\":1},{\"user\":\"******\"},{\"db\":\"******\"}]})"},
  };
  for (const auto& c : cases) {
    // Wrapped is set although these documents are not wrapped. The expected texts start with the
    // document's own command name, so the field has no effect here.
    BsonStringer s{{}, c.bytes, "", "isMaster", false};
    EXPECT_EQ(s.String(), c.want) << c.name;
  }
  // The text drops a wrapper and the value of the first element: the masking
  // of what they hold shows in the document itself.
  const std::string wrapped =
      D().Doc("$query", D().Int32("isMaster", 1).Doc("speculativeAuthenticate", D().Int32("saslStart", 1).Str("mechanism", "MONGODB-OIDC").Bin("jwt", 0, "M4rker"))).Bytes();
  // The credential sits two documents deep, inside the value of the command's first element, so
  // masking has to descend into that value as well as into the fields that follow it.
  const std::string cluster = D().Doc("setClusterParameter", D().Doc("p", D().Str("secretToken", "M4rker"))).Bytes();
  // Each document is written out as JSON in full after masking. Both searches are needed: the
  // marker must be gone, and the mask must be there, so simply losing the field would not pass.
  for (const std::string* bytes : {&wrapped, &cluster}) {
    bson::Document d = decode(*bytes);
    MaskSecrets(d);
    auto [json, err] = bson::MarshalJSON(d);
    EXPECT_FALSE(err);
    EXPECT_EQ(json.find("M4rker"), std::string::npos) << json;
    EXPECT_NE(json.find("******"), std::string::npos) << json;
  }
}

TEST(SecretMasking, HttpHeadersOfTheTableAreMasked) {
  // Header names match in any case and keep their spelling, including the blank before a colon.
  // The line starting with a tab continues COOKIE, so it disappears into the same mask. Host and
  // Accept pass through unchanged.
  EXPECT_EQ(MaskHTTPHeaders("GET / HTTP/1.1\nHost: db\nAuthorization: Basic TTRya2Vy\nproxy-authorization :x\n"
                            "COOKIE: a=M4rker;\n\tb=M4rker2\nAccept: */*"),
            "GET / HTTP/1.1\nHost: db\nAuthorization: ******\nproxy-authorization : ******\nCOOKIE: ******\nAccept: */*");
  EXPECT_EQ(MaskHTTPHeaders("GET / HTTP/1.0"), "GET / HTTP/1.0");
}

}  // namespace
}  // namespace qm::parsebson

namespace qm::parsebson {
namespace {

// The byte-level digest (no document tree unless the command needs one) must
// give exactly what the digest over the decoded tree gives, at every level,
// in both modes, cut or not.
TEST_F(ParseTest, BytesDigestEqualsTreeDigest) {
  // Wraps a leaf document depth times under the names E and d in turn, with a sibling n at each
  // level. The upper-case E also needs folding at each second level. A depth of 150 must stay
  // within what the decoder accepts, because decode below expects no error.
  auto nested = [](int depth) {
    Builder b = D().Int32("leaf", 1);
    for (int i = 0; i < depth; i++) b = D().Doc(i % 2 ? "d" : "E", b).Int32("n", i);
    return b;
  };
  // The set mixes commands that can be digested from raw bytes with those that need the decoded
  // document (the wrapped ones, killCursors, saslStart), so the switch between the two paths is
  // covered too. A command with a new extractor or a special field belongs in this list.
  const std::vector<std::pair<const char*, std::string>> docs = {
      {"find", decorate(D().Str("find", "Users").Doc("filter", D().Str("b", "x").Int32("a", 1)).Int32("limit", 1)).Bytes()},
      {"sort keys", D().Str("find", "c").Doc("filter", D().Int32("z", 1).Int32("A1", 1).Int32("a2", 1).Int32("a1", 2)).Int32("b", 1).Int32("b", 2).Int32("B7", 3).Bytes()},
      {"insert sequence", decorate(D().Str("insert", "orders").Bool("ordered", true)).Doc("_id", D()).Str("name", "n").Bytes()},
      {"update", D().Str("update", "c").Arr("updates", D().Doc("0", D().Doc("q", D().Int32("x", 1)).Doc("u", D().Doc("$set", D().Int32("y", 2)))).Doc("1", D().Doc("q", D()).Doc("u", D()))).Bytes()},
      {"arrays", D().Str("aggregate", "c").Arr("pipeline", D().Doc("0", D().Doc("$match", D().Arr("$or", D().Doc("0", D().Int32("a", 1)).Int32("1", 2).Doc("2", D().Int32("b", 1)))))).Arr("empty", D()).Arr("ints", D().Int32("0", 1)).Doc("cursor", D()).Bytes()},
      {"db aggregate", D().Int32("aggregate", 1).Arr("pipeline", D().Doc("0", D().Doc("$currentOp", D()))).Bytes()},
      {"comments", D().Str("find", "c").Str("comment", "app=web user=7 bad").Doc("$comment", D().Str("Team", "Core").Int32("n", 1).Str("", "x")).Arr("$comment", D().Str("0", "a=b")).Bytes()},
      {"comment kinds", D().Str("find", "c").Int32("comment", 3).Symbol("comment", "k=v").Bytes()},
      {"values", D().Str("count", "c").Bin("b0", 0, "xyz").Bin("b2", 2, std::string("\x03\0\0\0abc", 7)).Bin("b4", 4, uuid16).CodeScope("cs", "f()", D().Int32("s", 1)).Regex("re", "^a", "i").DBPointer("p", "ns", "123456789012").Code("code", "g()").Oid("o", "123456789012").Date("d", 5).Null("n").Undefined("u").MinKey("mn").MaxKey("mx").Decimal("dec", 1, 2).Timestamp("ts", 7).Double("f", 1.5).Int64("l", 9).Bytes()},
      {"getMore", decorate(D().Int64("getMore", 77).Str("collection", " Users ").Int32("batchSize", 2)).Bytes()},
      {"getMore no collection", D().Int64("getMore", 77).Int32("collection", 1).Bytes()},
      {"getMore missing", D().Int64("getMore", 77).Bytes()},
      {"wrapped", D().Doc("$query", D().Str("count", "c").Doc("query", D().Int32("a", 1))).Doc("$readPreference", D().Str("mode", "primary")).Bytes()},
      {"wrapped empty", D().Doc("query", D()).Int32("x", 1).Bytes()},
      {"wrapped text", D().Str("$query", "x").Int32("x", 1).Bytes()},
      {"killCursors", D().Str("killCursors", "c").Arr("cursors", D().Int64("0", 5).Int64("1", -1)).Bytes()},
      {"killCursors bad", D().Str("killCursors", "c").Int32("cursors", 5).Bytes()},
      {"saslStart", D().Int32("saslStart", 1).Str("mechanism", "SCRAM-SHA-256").Bin("payload", 0, "n,,n=bob,r=abc").Bytes()},
      {"collection empty", D().Str("find", "  ").Doc("filter", D()).Bytes()},
      {"collection not text", D().Int32("find", 1).Doc("filter", D().Int32("a", 1)).Bytes()},
      {"unknown", D().Str("SomeNewCommand_42", "c").Int32("b", 1).Int32("a", 1).Int32("a", 2).Bytes()},
      {"underscore and case", D().Str(" _Find ", "c").Int32("b", 1).Bytes()},
      {"msg", D().Str("$msg", "x").Bytes()},
      {"troublesome", D().Str("createIndexes", "c").Arr("indexes", D().Doc("0", D().Doc("key", D().Int32("b", 1).Int32("a", 1)).Str("name", "ab"))).Bytes()},
      {"ignored only", D().Str("ping", "x").Str("$db", "a").Doc("lsid", D()).Bytes()},
      {"deep", D().Str("find", "c").Doc("filter", nested(150)).Bytes()},
      {"long names", D().Str("insert", std::string(40, 'C')).Int32(std::string(30, 'k'), 1).Int32(std::string(30, 'j'), 1).Bytes()},
      {"empty", D().Bytes()},
  };
  // Four sort levels, four strip levels, two lengths and two modes give 64 runs over the list. The
  // limit of 24 cuts the longer digests, so both ways have to cut at the same byte and agree on
  // the truncated flag.
  for (int sort = 0; sort <= 3; sort++)
    for (int strip = 0; strip <= 3; strip++)
      for (int maxLen : {2048, 24})
        for (bool findMode : {false, true}) {
          mongodigest::SetLevels(sort, strip);
          mongodigest::SetMaxDigestLength(maxLen);
          for (const auto& [name, bytes] : docs) {
            SCOPED_TRACE(testing::Message() << name << " sort=" << sort << " strip=" << strip << " max=" << maxLen
                                            << " find=" << findMode);
            // Four bytes after the document must change nothing: the reported length has to be
            // that of the document alone, which is how a caller finds what follows it.
            const std::string withTail = bytes + "tail";
            const QueryDigestResult want = QueryDigestTree(withTail, findMode);
            QueryDigestResult got = QueryDigestBytes(withTail, findMode);
            // Again: now from the digest cache when the command was kept there.
            const QueryDigestResult again = QueryDigestBytes(withTail, findMode);
            EXPECT_EQ(again.digest, want.digest);
            EXPECT_EQ(again.collection, want.collection);
            EXPECT_EQ(again.tags, want.tags);
            EXPECT_EQ(again.truncated, want.truncated);
            EXPECT_EQ(got.digest, want.digest);
            EXPECT_EQ(got.method, want.method);
            EXPECT_EQ(got.collection, want.collection);
            EXPECT_EQ(got.args, want.args);
            EXPECT_EQ(got.wrapped, want.wrapped);
            EXPECT_EQ(got.tags, want.tags);
            EXPECT_EQ(got.truncated, want.truncated);
            EXPECT_EQ(got.length, bytes.size());
            EXPECT_EQ(got.length, want.length);
            // Decoded once more from the bytes, since the field-list digest must see the first
            // element, which a digest would have removed. The sort flag alternates with the level
            // only to cover both values.
            const bson::Document decoded = decode(bytes);
            EXPECT_EQ(FieldListDigestBytes(withTail, sort & 1),
                      std::make_pair(FieldListDigest(&decoded, sort & 1), bytes.size()));
          }
        }
}

// Commands of the same shape as one digested before are answered from the
// digest cache: whatever differs in the values a digest or its tags show, and
// every change of the digest settings, must still give the fresh result.
TEST_F(ParseTest, CachedDigestFollowsValuesAndSettings) {
  // Each entry holds two commands that a cache could confuse. Some differ only in values that the
  // digest or tags show (collection, comments), one only in values that must not matter, and
  // others only in names or in the number of array items. A cache key that misses one of these
  // makes the second command return the first one's answer.
  const std::vector<std::tuple<const char*, std::string, std::string>> pairs = {
      {"collection", decorate(D().Str("find", "users").Doc("filter", D().Int32("a", 1))).Bytes(),
       decorate(D().Str("find", "orders").Doc("filter", D().Int32("a", 2))).Bytes()},
      {"getMore collection", D().Int64("getMore", 1).Str("collection", "a").Bytes(),
       D().Int64("getMore", 2).Str("collection", "b").Bytes()},
      {"comment", D().Str("find", "c").Str("comment", "app=web").Bytes(),
       D().Str("find", "c").Str("comment", "app=batch user=9").Bytes()},
      {"$comment", D().Str("find", "c").Doc("$comment", D().Str("team", "core").Int32("n", 1)).Bytes(),
       D().Str("find", "c").Doc("$comment", D().Str("team", "").Int32("n", 1)).Bytes()},
      {"sorted comments", D().Str("find", "c").Str("comment", "a=1").Int32("b", 1).Str("comment", "a=2").Bytes(),
       D().Str("find", "c").Str("comment", "a=3").Int32("b", 1).Str("comment", "a=4").Bytes()},
      {"values only", D().Str("insert", "c").Arr("documents", D().Doc("0", D().Int32("x", 1))).Bytes(),
       D().Str("insert", "c").Arr("documents", D().Doc("0", D().Int32("x", 99))).Bytes()},
      {"names", D().Str("find", "c").Doc("filter", D().Int32("ab", 1)).Bytes(),
       D().Str("find", "c").Doc("filter", D().Int32("ba", 1)).Bytes()},
      {"array items", D().Str("find", "c").Arr("a", D().Doc("0", D())).Bytes(),
       D().Str("find", "c").Arr("a", D().Doc("0", D()).Doc("1", D())).Bytes()},
      // The shapes of the session, cluster time and read preference stay out
      // of the key: the digest must not show them.
      {"driver fields", decorate(D().Str("find", "c")).Doc("$readPreference", D().Str("mode", "primary")).Bytes(),
       D().Str("find", "c").Doc("lsid", D().Arr("id", D())).Doc("$clusterTime", D().Int32("t", 1))
           .Doc("$readPreference", D().Doc("tags", D().Str("dc", "east"))).Str("$db", "test").Bytes()},
      {"driver field names elsewhere", D().Str("find", "c").Doc("filter", D().Doc("lsid", D().Int32("a", 1))).Bytes(),
       D().Str("find", "c").Doc("filter", D().Doc("lsid", D().Int32("b", 1))).Bytes()},
      {"driver field name first", D().Doc("lsid", D().Int32("a", 1)).Str("find", "c").Bytes(),
       D().Doc("lsid", D()).Str("find", "c").Bytes()},
  };
  auto check = [](const std::string& bytes, const char* when) {
    SCOPED_TRACE(when);
    const QueryDigestResult got = QueryDigestBytes(bytes, false), want = QueryDigestTree(bytes, false);
    EXPECT_EQ(got.digest, want.digest);
    EXPECT_EQ(got.collection, want.collection);
    EXPECT_EQ(got.method, want.method);
    EXPECT_EQ(got.tags, want.tags);
    EXPECT_EQ(got.truncated, want.truncated);
    // The id has to be filled in and match the digest, so an id kept in the cache may not outlive
    // its text. The result's id may be 0 when the decoded document was needed, so wrapped commands
    // and those with an argument extractor do not fit this list.
    EXPECT_EQ(got.id, mongodigest::QueryID(got.digest));
  };
  for (const auto& [name, first, second] : pairs) {
    SCOPED_TRACE(name);
    check(first, "first");
    check(second, "same shape, other values");
    // The third round finds out whether the second command replaced or changed what was kept for
    // the first.
    check(first, "first again");
  }
  // The filter names are sent in the order user_id, b, so a change of sort level shows, and
  // user_id gives the collapse prefix something to act on. The command stays the same below while
  // the settings change around it; a cached answer from before a change would differ from the
  // tree's.
  const std::string cmd = D().Str("find", "c").Doc("filter", D().Int32("user_id", 1).Int32("b", 1)).Bytes();
  check(cmd, "default settings");
  mongodigest::SetLevels(0, 0);
  check(cmd, "levels changed");
  mongodigest::SetMaxDigestLength(12);
  check(cmd, "maximum length changed");
  // The length goes back to the default before the prefix is tested, because a digest cut at 12
  // bytes ends before user_id and could not show the difference.
  mongodigest::SetMaxDigestLength(mongodigest::DefaultMaxDigestLength);
  mongodigest::SetCollapsePrefixes({"user_"});
  check(cmd, "collapse prefixes changed");
  mongodigest::SetCollapsePrefixes({});
  check(cmd, "collapse prefixes back");
}

// Documents that do not decode give the same refusals both ways.
TEST_F(ParseTest, BytesDigestRefusesWhatDecodingRefuses) {
  const std::string good = D().Str("find", "c").Doc("filter", D().Bool("a", true)).Bytes();
  std::string badBool = good;
  badBool[badBool.find(std::string("a\0\x01", 3)) + 2] = 2;  // boolean byte 2
  std::string badKind = good;
  // Byte 4, right after the length prefix, is the kind of the first element, and 0x42 is no BSON
  // kind.
  badKind[4] = 0x42;
  std::string deep = D().Int32("x", 1).Bytes();
  // The loop runs MaxNesting + 1 times, so the innermost document lies just beyond the limit. Each
  // round embeds the previous bytes unchanged as a document element (kind 0x03).
  for (int i = 0; i <= bson::MaxNesting; i++) deep = D().put(0x03, "d", deep).Bytes();
  // Each case has to be refused, as the check for an empty raw list below holds only then. Besides
  // the altered documents there are no bytes at all, a length of 5 with 4 bytes present, a missing
  // last byte, and a code-with-scope value cut in the middle.
  const std::vector<std::string> cases = {"", std::string("\x05\0\0\0", 4), good.substr(0, good.size() - 1),
                                          badBool, badKind, deep,
                                          D().CodeScope("cs", "f", D().Bool("b", true)).Bytes().substr(0, 20)};
  for (const auto& c : cases) {
    bson::Document d;
    const bool decodes = !bson::DecodeDocument(c, d);
    EXPECT_EQ(bson::CheckDocument(c), decodes) << testing::PrintToString(c);
    size_t used = 0;
    std::vector<bson::RawElement> raw;
    EXPECT_EQ(bson::CheckDocumentRaw(c, used, raw), decodes);
    // After a refusal no elements may be left behind, not even those read before the bad one, so a
    // caller cannot go on with half a document.
    EXPECT_TRUE(raw.empty());
    EXPECT_EQ(QueryDigestBytes(c, false).digest, QueryDigestTree(c, false).digest);
    EXPECT_EQ(QueryDigestBytes(c, false).length, QueryDigestTree(c, false).length);
    EXPECT_EQ(FieldListDigestBytes(c, true).second, decodes ? c.size() : 0u);
  }
  // The loop only compares the check with the decoder, and both could be wrong together. These
  // lines fix the verdict for a bad boolean and for too deep nesting, and show that the document
  // they were derived from is accepted.
  EXPECT_FALSE(bson::CheckDocument(badBool));
  EXPECT_FALSE(bson::CheckDocument(deep));
  EXPECT_TRUE(bson::CheckDocument(good));
  // Accepted: the top-level elements are those DecodeRaw gives.
  const std::string withTail = good + "tail";
  size_t used = 0;
  std::vector<bson::RawElement> checked, split;
  // ASSERT here and on the size, because the loop below indexes both lists by the same position.
  ASSERT_TRUE(bson::CheckDocumentRaw(withTail, used, checked));
  EXPECT_EQ(used, good.size());
  ASSERT_FALSE(bson::DecodeRaw(good, split));
  ASSERT_EQ(checked.size(), split.size());
  for (size_t i = 0; i < split.size(); i++) {
    EXPECT_EQ(checked[i].name, split[i].name);
    EXPECT_EQ(checked[i].kind, split[i].kind);
    EXPECT_EQ(checked[i].data, split[i].data);
  }
}

}  // namespace
}  // namespace qm::parsebson
