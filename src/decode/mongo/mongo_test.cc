// Event record, validators on their own and the slow-query
// threshold watcher.
#include <gtest/gtest.h>

#include <set>

#include "agentipc/metricagentdata.h"
#include "base/task.h"
#include "mongo/harness_test.h"
#include "mongo/threshold.h"
#include "mongodigest/mongodigest.h"

namespace qm::mongo {
namespace {

using namespace test;

// Internal() must offer exactly three entries for a find on a collection: collection, find and
// bson. A fourth key fails the size check, so a change to the sample's keys has to be made here as
// well.
TEST(QueryEvent, FindOnACollectionOffersItsRawSample) {
  Harness c;
  c.Request(OpMsg(1, 0, D().Str("find", "users").Doc("filter", D().Int32("age", 3)).Str("$db", "app").Bytes()), T(0));
  // No reply is ever sent, so the find is still pending here. OnClear hands out its event without
  // one.
  c.h.OnClear();
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  auto* in = dynamic_cast<query::QueryEventInternal*>(ev[0].get());
  ASSERT_NE(in, nullptr);
  auto m = in->Internal();
  ASSERT_NE(m, nullptr);
  EXPECT_EQ(m->size(), 3u);
  EXPECT_EQ(m->at("collection"), "users");
  EXPECT_EQ(m->at("find"), std::string(1, '\x01'));
  // The first four bytes of a BSON document are its total length in little-endian order. The
  // comparison therefore proves that the sample starts at the document and has the right length
  // field, not that the rest is equal.
  EXPECT_EQ(m->at("bson").substr(0, 4), D().Str("find", "users").Doc("filter", D().Int32("age", 3)).Str("$db", "app").Bytes().substr(0, 4));
  EXPECT_FALSE(ev[0]->TextIsEmpty());
  EXPECT_NE(ev[0]->Text().find("users"), std::string::npos);
}

// Each command must still produce an event with a text, but with the secret replaced by asterisks
// and no raw sample. The secret is searched for in the form in which the text would show it, which
// for binary payloads is not the bytes put into the body.
TEST(QueryEvent, LoginAndUserCommandsKeepTheirSecretsOutOfTheSample) {
  struct Case {
    const char* name;
    std::string body;
    const char* secret;  // must not appear in the text
    const char* digest;  // unchanged by masking
  };
  // The explicit length is needed because the literal begins with a zero byte: 1 + 5 + 1 + 7 = 14.
  // Without it the string would end at that first zero and the payload would be empty.
  const std::string plain = std::string("\0alice\0hunter2", 14);
  const Case cases[] = {
      {"saslStart PLAIN", D().Int32("saslStart", 1).Str("mechanism", "PLAIN").Bin("payload", 0, plain).Str("$db", "$external").Bytes(),
       "aHVudGVyMg", nullptr},
      {"createUser", D().Str("createUser", "bob").Str("pwd", "s3cretpw").Arr("roles", {}).Str("$db", "admin").Bytes(),
       "s3cretpw", nullptr},
      {"updateUser", D().Str("updateUser", "bob").Str("pwd", "n3wsecret").Str("$db", "admin").Bytes(), "n3wsecret", nullptr},
      {"hello with speculative SCRAM",
       D().Int32("hello", 1).Doc("speculativeAuthenticate", D().Int32("saslStart", 1).Bin("payload", 0, "n,,n=bob,r=nonce42")).Str("$db", "admin").Bytes(),
       "bixuPWJvYixyPW5vbmNlNDI", nullptr},
  };
  for (const auto& k : cases) {
    Harness c;
    c.Request(OpMsg(1, 0, k.body), T(0));
    c.Response(OpMsg(2, 1, D().Double("ok", 1).Bytes()), T(1));
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u) << k.name;
    auto* in = dynamic_cast<query::QueryEventInternal*>(ev[0].get());
    ASSERT_NE(in, nullptr);
    // The raw bytes cannot be masked the way the text is, so a null result is required here. Any
    // map returned would carry the unmasked command.
    EXPECT_EQ(in->Internal(), nullptr) << k.name;
    std::string text = ev[0]->Text();
    // The mask has to be present as well as the secret absent. Otherwise an empty text would pass
    // the check below without showing that masking took place.
    EXPECT_NE(text.find("******"), std::string::npos) << k.name << ": " << text;
    EXPECT_EQ(text.find(k.secret), std::string::npos) << k.name << ": " << text;
    EXPECT_EQ(ev[0]->Digest().find(k.secret), std::string::npos) << k.name;
  }
}

// The decoder's important-sample length is clamped as the options are: a
// length outside 1..63488 (0 included) keeps the longest samples, never none.
TEST(QueryEvent, ImportantSampleLengthOutsideItsRangeBecomesTheLongest) {
  const std::pair<int64_t, int> cases[] = {{0, 63488}, {-1, 63488}, {63489, 63488}, {1, 1}, {63488, 63488}};
  for (auto [set, want] : cases) {
    SetMaxImportantSampleLength(set);
    EXPECT_EQ(MaxImportantSampleLength(), want) << set;
  }
  // The limit is shared by the whole process, so it is put back for the tests that follow.
  SetMaxImportantSampleLength(DefaultMaxImportantSampleLength);
}

// The string of 100 characters alone exceeds the limit of 64. The event is still delivered, with a
// reason in place of its text.
TEST(QueryEvent, OversizedQueryHasNoSampleText) {
  SetMaxImportantSampleLength(64);
  Harness c;
  c.Request(OpQuery(1, "shop.orders", D().Str("big", std::string(100, 'x')).Bytes()), T(0));
  c.h.OnClear();
  // The limit goes back to its default before the event is read. The expectations below therefore
  // hold only if the sample was dropped while the request was being handled, not when Text() is
  // called.
  SetMaxImportantSampleLength(DefaultMaxImportantSampleLength);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->TextEmptyReason(), "payload-too-long");
  // TextIsEmpty() is false until Text() has been called and has come out empty; only then does it
  // turn true. The order of these four checks matters.
  EXPECT_FALSE(ev[0]->TextIsEmpty());
  EXPECT_EQ(ev[0]->Internal(), nullptr);
  EXPECT_EQ(ev[0]->Text(), "");
  EXPECT_TRUE(ev[0]->TextIsEmpty());
}

TEST(QueryEvent, OversizedOpMsgKeepsNoSample) {
  SetMaxImportantSampleLength(64);
  Harness c;
  c.Request(OpMsg(1, 0, D().Str("insert", "t").Str("$db", "d").Bytes(),
                  {{"documents", {D().Str("big", std::string(100, 'x')).Bytes()}}}),
            T(0));
  c.h.OnClear();
  SetMaxImportantSampleLength(DefaultMaxImportantSampleLength);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  // Dropping the sample does not affect the digest: the field name from the oversized document
  // still appears, with its value as a question mark.
  EXPECT_EQ(ev[0]->Digest(), "t.insert(big:?)");
  EXPECT_EQ(ev[0]->TextEmptyReason(), "payload-too-long");
  EXPECT_EQ(ev[0]->Internal(), nullptr);
  EXPECT_EQ(ev[0]->Text(), "");
}

// Everything a consumer can read of an event, as text.
std::string Snapshot(query::QueryEvent& e) {
  // On the first snapshot of an event TextIsEmpty() is read here before anything has called
  // Text(), so the string also records the state before rendering. Keep this statement ahead of
  // the one that calls Text().
  std::string s = e.Action() + "|" + e.Database() + "|" + e.Digest() + "|" + std::to_string(e.DigestIsTruncated()) +
                  "|" + std::to_string(e.Duration().ns) + "|" + e.Error() + "|" + e.Origin() + "|" +
                  std::to_string(e.QueryID()) + "|" + e.TextEmptyReason() + "|" + std::to_string(e.TextIsEmpty()) +
                  "|" + std::to_string(e.Timestamp().UnixNano()) + "|" + e.User() + "|" + e.Verb() + "|" +
                  std::to_string(e.Warnings()) + "|";
  // The tags are joined in the order the event gives them, so two events with the same tags in
  // another order count as different.
  for (const auto& t : e.Tags()) s += t.String();
  s += "|text:" + e.Text() + "|" + std::to_string(e.TextIsEmpty()) + "|";
  // Events without a raw sample return null and add nothing. The keys are visited in a fixed
  // order, so the result does not depend on how the map orders its entries.
  if (auto* in = dynamic_cast<query::QueryEventInternal*>(&e))
    if (auto m = in->Internal())
      for (const auto& key : {"bson", "collection", "find"})
        if (m->count(key)) s += std::string(key) + "=" + m->at(key) + ";";
  return s;
}

// Takes a snapshot of each event and lets it go at once, as the agent's sink
// does; every other event it holds on to until the end, as a queue would.
struct SnapshotSink final : query::EventSink {
  std::vector<std::string> seen;
  // The addresses serve only to tell records apart and are never dereferenced, since a record may
  // be gone or carry another event by the time they are compared.
  std::vector<const void*> records;
  // Holds the third, sixth, ninth event and so on, each with its second snapshot. The shared
  // pointer kept here is what forbids the connection to reuse that record.
  std::vector<std::pair<query::QueryEventPtr, std::string>> held;
  void Put(query::QueryEventPtr ev) override {
    records.push_back(ev.get());
    seen.push_back(Snapshot(*ev));
    // (Text() settles what TextIsEmpty says: the second snapshot is final.)
    if (seen.size() % 3 == 0) held.emplace_back(ev, Snapshot(*ev));
  }
};

// The connection reuses an event record once nobody holds it: its events are
// those of new records, field for field, and an event still held is never
// touched.
TEST(QueryEvent, ReusedRecordsGiveTheEventsNewOnesGive) {
  // With a limit of 200 the insert of 300 characters below loses its sample, so the run also
  // covers a record that goes from having a sample to having none and back.
  SetMaxImportantSampleLength(200);
  std::vector<std::pair<std::string, std::string>> exchange;  // request, reply (empty: none)
  for (int round = 0; round < 2; round++) {
    // The second round shifts the ids by 100, giving 101 to 114 after 1 to 14, so no reply can
    // match a request of the first round. It repeats the same commands on a connection that
    // already has used records.
    const int b = 100 * round;
    exchange.push_back({OpMsg(b + 1, 0,
                              D().Str("find", "users").Doc("filter", D().Int32("age", 3)).Str("comment", "app=web user=42")
                                  .Str("$db", "app").Bytes()),
                        OpMsg(b + 2, b + 1, D().Double("ok", 0).Str("errmsg", "x").Int32("code", 59).Bytes())});
    exchange.push_back({OpKillCursors(b + 12, {5}), ""});  // right after an error, a warning and tags
    exchange.push_back({OpMsg(b + 3, 0, D().Str("insert", "t").Str("$db", "d").Bytes(),
                              {{"documents", {D().Int32("a", 1).Bytes(), D().Int32("a", 2).Bytes()}}}),
                        OpMsg(b + 4, b + 3, D().Double("ok", 0).Str("errmsg", "warn").Bytes())});
    exchange.push_back({OpMsg(b + 5, 0, D().Str("insert", "t").Str("$db", "d").Bytes(),
                              {{"documents", {D().Str("big", std::string(300, 'x')).Bytes()}}}),
                        OpMsg(b + 6, b + 5, D().Double("ok", 1).Bytes())});
    // The reply opens cursor 77, the getMore after it takes its digest from that cursor, and the
    // reply with cursor 0 closes it again. The second round thus starts without a remembered
    // cursor 77.
    exchange.push_back({OpQuery(b + 7, "shop.orders", D().Str("name", "a").Bytes()),
                        OpReply(b + 8, b + 7, {D().Str("name", "a").Bytes()}, 77)});
    exchange.push_back({OpGetMore(b + 9, "shop.orders", 77), OpReply(b + 10, b + 9, {}, 0)});
    exchange.push_back({OpMsg(b + 11, 0, D().Int32("ping", 1).Str("$db", "admin").Bytes()), ""});
    exchange.push_back({OpCommand(b + 13, "shop", "count", D().Str("count", "orders").Bytes()),
                        OpCommandReply(b + 14, b + 13, D().Double("ok", 1).Bytes())});
  }
  auto run = [&](Harness& c) {
    // The clock starts from zero in each run, so both connections see identical times. Snapshots
    // include timestamp and duration and would differ otherwise.
    int64_t t = 0;
    for (const auto& [req, reply] : exchange) {
      c.Request(req, T(t += 3));
      if (!reply.empty()) c.Response(reply, T(t += 5));
    }
    // Requests that got no reply, such as the pings, come out here.
    c.h.OnClear();
  };
  Harness fresh;  // keeps every event: each one a new record
  run(fresh);
  auto snapshotsSink = std::make_shared<SnapshotSink>();
  Harness reusing(snapshotsSink);
  run(reusing);
  // The sink took its snapshots while the limit was 200; those of the fresh connection are taken
  // below, after it is back at the default. They can only agree if Text() does not consult the
  // limit.
  SetMaxImportantSampleLength(DefaultMaxImportantSampleLength);

  std::vector<std::string> want;
  for (auto& e : fresh.Events()) want.push_back(Snapshot(*e));
  // The sizes are asserted before the loop because it indexes both lists with the same number.
  ASSERT_EQ(snapshotsSink->seen.size(), want.size());
  for (size_t i = 0; i < want.size(); i++) EXPECT_EQ(snapshotsSink->seen[i], want[i]) << "event " << i;
  // Records were reused, and none that was held.
  std::set<const void*> distinct(snapshotsSink->records.begin(), snapshotsSink->records.end());
  EXPECT_LT(distinct.size(), snapshotsSink->records.size());
  std::set<const void*> heldRecords;
  for (const auto& [ev, text] : snapshotsSink->held) {
    // Later commands have passed through the connection since this text was stored, so a
    // difference means that a held record was written to.
    EXPECT_EQ(Snapshot(*ev), text);
    // Two held events at one address would mean that a record was given out again while still
    // referenced.
    EXPECT_TRUE(heldRecords.insert(ev.get()).second);
  }
}

// What a connection keeps for reuse stays small: the record of a command whose
// bytes are larger than maxKeptBuffer is let go with its event, a small one's
// is kept.
TEST(QueryEvent, ConnectionKeepsNoRecordOfALargeCommand) {
  struct WeakSink final : query::EventSink {
    // Weak pointers do not keep a record alive. After Put returns, expired() tells whether the
    // connection still owns the record.
    std::vector<std::weak_ptr<query::QueryEvent>> seen;
    void Put(query::QueryEventPtr ev) override { seen.push_back(ev); }  // and let go, as the agent does
  };
  auto sink = std::make_shared<WeakSink>();
  Harness c(sink);
  // The large value alone is 100 bytes over the limit, so the command is over it whatever the
  // other fields add.
  const std::string big(maxKeptBuffer + 100, 'x'), small(100, 'x');
  int32_t id = 1;
  for (const std::string* body : {&big, &small}) {
    c.Request(OpMsg(id, 0, D().Str("insert", "t").Str("v", *body).Str("$db", "d").Bytes()), T(id));
    c.Response(OpMsg(id + 1, id, D().Double("ok", 1).Bytes()), T(id + 1));
    // Each exchange uses two ids, 1 and 2 and then 3 and 4, which also serve as the times.
    id += 2;
  }
  ASSERT_EQ(sink->seen.size(), 2u);
  EXPECT_TRUE(sink->seen[0].expired()) << "a large command's record stays with the connection";
  EXPECT_FALSE(sink->seen[1].expired()) << "a small command's record is kept for reuse";
  c.h.OnClear();
  EXPECT_TRUE(sink->seen[1].expired()) << "an idle connection keeps no records";
}

TEST(QueryEvent, SlowQueryFlagIsStrictlyAboveTheThreshold) {
  // The first two checks rely on the threshold being one second when the test starts.
  QueryEvent e;
  e.duration = base::Second;
  EXPECT_FALSE(e.SlowQueryFlag());
  e.duration = base::Second + base::Nanosecond;
  EXPECT_TRUE(e.SlowQueryFlag());
  // The swap returns the previous threshold, which is put back at the end because the value is
  // shared by all tests. The same event at one second and one nanosecond is no longer slow at two
  // seconds.
  base::Duration old = SwapSlowQueryThreshold(2 * base::Second);
  EXPECT_FALSE(e.SlowQueryFlag());  // read at call time
  SwapSlowQueryThreshold(old);
}

// Request ids and filter values differ between the two connections, 1 against 42, yet the query id
// must agree. It depends on the digest text alone, where literals are not kept.
TEST(QueryEvent, SameShapeGivesSameQueryIdOnEveryConnection) {
  Harness a, b;
  a.Request(OpMsg(1, 0, D().Str("find", "t").Doc("filter", D().Int32("k", 1)).Str("$db", "d").Bytes()), T(0));
  b.Request(OpMsg(9, 0, D().Str("find", "t").Doc("filter", D().Int32("k", 42)).Str("$db", "d").Bytes()), T(0));
  a.h.OnClear();
  b.h.OnClear();
  auto ea = a.Events(), eb = b.Events();
  ASSERT_EQ(ea.size(), 1u);
  ASSERT_EQ(eb.size(), 1u);
  EXPECT_EQ(ea[0]->QueryID(), eb[0]->QueryID());
  EXPECT_EQ(ea[0]->QueryID(), mongodigest::QueryID(ea[0]->Digest()));
}

// The payload is a reserved zero, a count and eight bytes for each cursor id, and the count must
// fit the remaining bytes exactly. A count of 2 needs 16 bytes, so 12 is refused, and a count of 1
// refuses 16. Negative and huge counts fail the same way.
TEST(Validators, KillCursorsLengthRules) {
  struct Case {
    std::string payload;
    std::string error;
  } cases[] = {
      {le32(0) + le32(2) + le64(1) + le64(2), ""},
      {le32(0) + le32(2) + le64(1) + le32(2), "numberOfCursorIDs=2 and 12 bytes follow"},
      {le32(0) + le32(1) + le64(1) + le64(2), "numberOfCursorIDs=1 and 16 bytes follow"},
      {le32(0) + le32(-1), "numberOfCursorIDs=-1 and 0 bytes follow"},
      {le32(0) + le32(0x7fffffff), "numberOfCursorIDs=2147483647 and 0 bytes follow"},
      {le32(1) + le32(0), "ZERO reserved field must be 0, but is 1"},
  };
  for (const auto& tc : cases) {
    OpArgs a;
    base::Error err = validateOpKillCursors(tc.payload, false, a);
    EXPECT_EQ(err.Text(), tc.error);
    // An error converts to true, so the ids are looked at only for the payload that was accepted.
    if (!err) {
      EXPECT_EQ(std::get<OpKillCursorsMsg>(a.v).cursorID, (std::vector<uint64_t>{1, 2}));
    }
  }
}

// The messages carry numbers taken from the payload. Unknown flags appear as four hex digits, so
// 16 is shown as 0010. In the OP_COMMAND row the six bytes reported are the four of the length
// field plus "zz", and the command name is shown in lower case.
TEST(Validators, LegacyMessageRules) {
  struct Case {
    ValidatorFn fn;
    std::string payload, error;
  } cases[] = {
      {validateOpGetMore, le32(0) + cstr("a.b") + le32(0) + le64(9), ""},
      {validateOpGetMore, le32(0) + cstr("a.b") + le32(0) + le64(9) + "xy", "2 extra bytes after packet end"},
      {validateOpGetMore, le32(0) + cstr("a.b") + le32(0) + le32(9), "EOF"},
      {validateOpGetMore, le32(0) + "a.b-no-zero-byte-here", "EOF"},
      {validateOpQuery, le32(0x100) + cstr("a.b") + le32(0) + le32(0) + D().Bytes(), "unknown bits set in flag=0100"},
      {validateOpQuery, le32(0) + cstr("a.b") + le32(-3) + le32(0) + D().Bytes(), "numberToSkip=-3 < 0"},
      {validateOpQuery, le32(0) + cstr("a.b") + le32(0) + le32(0) + le32(99) + "x", "cannot parse query [corrupt query]"},
      {validateOpQuery, le32(0) + cstr("a.b") + le32(0) + le32(0) + D().Bytes() + le32(99) + "xx",
       "cannot parse fields [corrupt doc]"},
      {validateOpInsert, le32(2) + cstr("a.b"), "unknown bits set in flag=0002"},
      {validateOpUpdate, le32(0) + cstr("a.b") + le32(4) + D().Bytes() + D().Bytes(), "unknown bits set in flag=0004"},
      {validateOpUpdate, le32(7) + cstr("a.b") + le32(0) + D().Bytes() + D().Bytes(),
       "ZERO reserved field must be 0, but is 7"},
      {validateOpDelete, le32(0) + cstr("a.b") + le32(0) + le32(99) + "abcd", "cannot parse document [corrupt doc]"},
      {validateOpReply, le32(16) + le64(0) + le32(0) + le32(0), "unknown bits set in flag=0010"},
      {validateOpReply, le32(0) + le64(0) + le32(-1) + le32(0), "startingFrom=-1 < 0"},
      {validateOpReply, le32(0) + le64(0) + le32(0) + le32(-2), "numberReturned=-2 < 0"},
      {validateOpCommand, cstr("db") + cstr("Ping") + le32(50) + "zz",
       "invalid BSON document returned for command ping: 6 len payload for args."},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // A new OpArgs for each row keeps a result of the previous validator from leaking into this
    // one.
    OpArgs a;
    EXPECT_EQ(tc.fn(tc.payload, false, a).Text(), tc.error);
  }
}

// The document announces more than 2000 bytes but the payload stops at 1000. Neither call may
// return an error: the problem is reported in the reply's errorCode, and the flag passed in
// decides which code is used.
TEST(Validators, TruncatedReplyThatDoesNotDecode) {
  std::string p = le32(2) + le64(0) + le32(0) + le32(1) + D().Str("$err", std::string(2000, 'e')).Bytes();
  OpArgs a;
  ASSERT_FALSE(validateOpReply(std::string_view(p).substr(0, 1000), true, a));
  EXPECT_EQ(std::get<OpReplyMsg>(a.v).errorCode, "UNK-Truncated");
  ASSERT_FALSE(validateOpReply(std::string_view(p).substr(0, 1000), false, a));
  EXPECT_EQ(std::get<OpReplyMsg>(a.v).errorCode, "UNK-BsonParse");
}

TEST(SlowQueryThreshold, ServerVariableRules) {
  // Starting from one second makes sure that the 250 ms expected by the first row was really set
  // by it.
  base::Duration old = SwapSlowQueryThreshold(base::Second);
  struct Case {
    uint8_t type;
    std::string name, value;
    base::Duration want;
  } cases[] = {
      {1, "slowOpThresholdMs", "250", 250 * base::Millisecond},
      {1, "slowOpThresholdMs", "0", 250 * base::Millisecond},
      {1, "slowOpThresholdMs", "abc", 250 * base::Millisecond},
      {1, "slowOpThresholdMs", "-5", 250 * base::Millisecond},
      {1, "slowOpThresholdMs", "99999999999999999999", 250 * base::Millisecond},
      {1, "otherVariable", "7", 250 * base::Millisecond},
      {2, "slowOpThresholdMs", "7", 250 * base::Millisecond},
      {1, "slowOpThresholdMs", "1", base::Millisecond},
  };
  // The rows depend on their order. The first sets 250 ms, the following ones must leave that
  // value alone, and the last shows that a valid value is still accepted after all the refused
  // ones.
  for (const auto& tc : cases) {
    handleMetricAgentData(tc.type, tc.name, tc.value);
    EXPECT_EQ(SlowQueryThreshold(), tc.want) << tc.name << "=" << tc.value;
  }
  SwapSlowQueryThreshold(old);
}

TEST(SlowQueryThreshold, WatcherDrainsTheQueueUntilClosed) {
  base::Duration old = SwapSlowQueryThreshold(base::Second);
  base::Chan<agentipc::MetricAgentData> q(agentipc::MetricStateQueueSize);
  base::Chan<base::Unit> done(1);
  // The thread is declared after both channels, so it is joined before they are destroyed.
  std::jthread watcher = base::Start([&](std::stop_token) {
    WatchMetricState(q);
    done.Send(base::Unit{});
  });
  q.Send(agentipc::MetricAgentData{agentipc::MetricAgentDataVariable, "slowOpThresholdMs", "250"});
  q.Send(agentipc::MetricAgentData{agentipc::MetricAgentDataVariable, "slowOpThresholdMs", "abc"});
  // Both messages are sent before the close, and the watcher has to handle what is still queued
  // before it returns.
  q.Close();
  // The watcher signals only after WatchMetricState has returned, so the threshold read next is
  // final and the restore cannot be overwritten.
  EXPECT_TRUE(done.Recv().has_value());
  EXPECT_EQ(SlowQueryThreshold(), 250 * base::Millisecond);
  SwapSlowQueryThreshold(old);
}

}  // namespace
}  // namespace qm::mongo
