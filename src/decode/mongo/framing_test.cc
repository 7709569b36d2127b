// The connection decoder fed with crafted byte streams through stream readers.
#include <gtest/gtest.h>

#include "log/log.h"
#include "mongo/harness_test.h"
#include "mongodigest/mongodigest.h"
#include "log/capture_test.h"

namespace qm::mongo {
namespace {

using namespace test;
using sniffer::DecoderConsumed;
using sniffer::DecoderGiveUp;
using sniffer::DecoderNeedMore;

// The wire message has no reply target, so 0 is passed as the second argument and `id` is what a
// later reply must name. The value of `x` can vary freely between calls because digests replace it
// with a question mark, while `coll` shows up in the digest and tells events apart.
std::string findCmd(int32_t id, std::string_view coll, int x = 1) {
  return OpMsg(id, 0, D().Str("find", coll).Doc("filter", D().Int32("x", x)).Str("$db", "shop").Bytes());
}
// `id` is the reply's own id and plays no part in matching; `to` must equal the id of the request
// being answered, otherwise the decoder treats the reply as corrupt.
std::string okReply(int32_t id, int32_t to) { return OpMsg(id, to, D().Double("ok", 1).Bytes()); }

// Collects the log lines written while it lives (at DEBUG level).
struct LogCapture : log::testing::ScopedCapture {
  // The default member initializer runs before the constructor body, so the previous level is
  // saved before DEBUG replaces it.
  int oldLevel = log::GetLevel();
  LogCapture() { log::SetLevel(log::DEBUG); }
  // Restores the level even when an ASSERT leaves the test early, so later tests don't inherit
  // DEBUG logging.
  ~LogCapture() override { log::SetLevel(oldLevel); }
};

// Follows one request and its reply through the states and then checks every basic field of the
// event. The pending count of 1 between the two calls shows that the find is held back until its
// reply arrives.
TEST(Decoder, TypicalExchangeTimesTheEvent) {
  Harness c;
  EXPECT_EQ(c.Request(findCmd(7, "orders"), T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_REQ_PROCESSED);
  EXPECT_EQ(c.h.GetPendingCount(), 1u);
  EXPECT_EQ(c.Response(okReply(100, 7), T(3)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_RSP_PROCESSED);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "orders.find(filter:{x:?})");
  EXPECT_EQ(ev[0]->Database(), "shop");
  EXPECT_EQ(ev[0]->Verb(), "find");
  EXPECT_EQ(ev[0]->Action(), "query");
  // The harness stores the client address as 0x0100000A, whose bytes in memory on a little-endian
  // machine are 10, 0, 0, 1, and uses source port 40000 for requests.
  EXPECT_EQ(ev[0]->Origin(), "10.0.0.1:40000");
  EXPECT_EQ(ev[0]->User(), "unknown_user");
  EXPECT_EQ(ev[0]->Timestamp(), T(0));
  // The clock is the segment time passed in, not the wall clock: T(3) minus T(0) is 3 ms.
  EXPECT_EQ(ev[0]->Duration(), 3 * base::Millisecond);
  EXPECT_EQ(ev[0]->Error(), "");
  EXPECT_EQ(ev[0]->QueryID(), mongodigest::QueryID("orders.find(filter:{x:?})"));
}

// A message cut at awkward places must neither be reported early nor twice. The harness keeps the
// unconsumed segments in its stream, so each call lets the decoder start again at the message's
// first byte.
TEST(Decoder, HeaderBeforePayloadWaitsThenGivesOneEvent) {
  Harness c;
  std::string m = findCmd(7, "orders");
  // 16 bytes are exactly the message header, so the length is known here but nothing of the body
  // is; no request may be pending yet.
  EXPECT_EQ(c.Request(m.substr(0, 16), T(0)), DecoderNeedMore);
  EXPECT_EQ(c.h.GetPendingCount(), 0u);
  EXPECT_EQ(c.Request(m.substr(16, 5), T(1)), DecoderNeedMore);
  EXPECT_EQ(c.Request(m.substr(21), T(2)), DecoderConsumed);
  std::string r = okReply(100, 7);
  // 10 bytes are less than a header, so not even the reply's target can be read at this point.
  EXPECT_EQ(c.Response(r.substr(0, 10), T(5)), DecoderNeedMore);
  EXPECT_EQ(c.Response(r.substr(10), T(6)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  // A request is stamped with the segment that completes it, T(2), not the one that began it at
  // T(0). The reply is complete at T(6), which gives the 4 ms below.
  EXPECT_EQ(ev[0]->Timestamp(), T(2));
  EXPECT_EQ(ev[0]->Duration(), 4 * base::Millisecond);
}

// Two requests share one segment and two replies share another. Events come out in the order of
// the replies, so `b` is first, and each carries the error of its own reply: the code 2 belongs to
// `b` alone.
TEST(Decoder, PipelinedRequestsMatchRepliesByResponseTo) {
  Harness c;
  EXPECT_EQ(c.Request(findCmd(1, "a") + findCmd(2, "b"), T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.GetPendingCount(), 2u);
  // Replies in the opposite order, with different errors.
  std::string r2 = OpMsg(11, 2, D().Double("ok", 0).Str("errmsg", "bad").Int32("code", 2).Bytes());
  EXPECT_EQ(c.Response(r2 + okReply(10, 1), T(4)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Digest(), "b.find(filter:{x:?})");
  EXPECT_EQ(ev[0]->Error(), "2");
  EXPECT_EQ(ev[1]->Digest(), "a.find(filter:{x:?})");
  EXPECT_EQ(ev[1]->Error(), "");
}

// The queue of unanswered requests holds 32 entries. Adding the 33rd pushes out the one with id 1,
// which is still reported, but with a zero duration because no reply ever timed it.
TEST(Decoder, ThirtyThirdPendingRequestPushesOldestOut) {
  Harness c;
  std::string all;
  for (int i = 1; i <= 33; i++) all += findCmd(i, "c" + std::to_string(i));
  EXPECT_EQ(c.Request(all, T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.GetPendingCount(), 32u);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  // Digits in a collection name are folded into a question mark, so `c1` to `c33` share one digest
  // and the text alone can't tell which request was evicted.
  EXPECT_EQ(ev[0]->Digest(), "c?.find(filter:{x:?})");
  EXPECT_EQ(ev[0]->Duration(), base::Duration(0));
  // The oldest is gone: its reply no longer matches anything.
  EXPECT_EQ(c.Response(okReply(100, 1), T(1)), DecoderConsumed);
  // A reply that matches nothing costs more than itself: the 32 requests still waiting are
  // discarded with it, hence the count of 0 below.
  EXPECT_EQ(c.h.State(), ST_CORRUPTED_RSP);
  EXPECT_EQ(c.h.GetPendingCount(), 0u);
}

// A reply to an unknown id means requests and replies are out of step, so the waiting requests are
// dropped without events. The next request starts afresh, and its own exchange is reported as
// usual.
TEST(Decoder, UnmatchedReplyCorruptsAndNextExchangeRecovers) {
  Harness c;
  c.Request(findCmd(1, "a"), T(0));
  EXPECT_EQ(c.Response(okReply(10, 99), T(1)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_CORRUPTED_RSP);
  EXPECT_EQ(c.h.counters().corrupted, 1u);
  EXPECT_TRUE(c.Events().empty());  // the pending find was dropped
  EXPECT_EQ(c.Request(findCmd(2, "b"), T(2)), DecoderConsumed);
  EXPECT_EQ(c.Response(okReply(11, 2), T(3)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "b.find(filter:{x:?})");
}

TEST(Decoder, CorruptRequestDropsDataUntilAResponse) {
  Harness c;
  // 2269 is not an accepted opcode. The call still returns consumed, because the connection goes
  // on being followed and only this data is thrown away.
  EXPECT_EQ(c.Request(Message(2269, 1, 0, std::string(77, 'x')), T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_CORRUPTED_REQ);
  EXPECT_EQ(c.Request(findCmd(2, "b"), T(1)), DecoderConsumed);  // dropped
  EXPECT_EQ(c.h.GetPendingCount(), 0u);
  // The reply names id 2, but that request was discarded, so the state goes to the corrupted
  // response rather than to processed. From there the next request is decoded again, as id 3
  // shows.
  EXPECT_EQ(c.Response(okReply(10, 2), T(2)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_CORRUPTED_RSP);
  EXPECT_EQ(c.Request(findCmd(3, "c"), T(3)), DecoderConsumed);
  EXPECT_EQ(c.Response(okReply(11, 3), T(4)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Digest(), "c.find(filter:{x:?})");
}

// An HTTP request puts the connection in a final state at once, but its event waits for the answer
// so that it can be timed: T(2) minus T(0) is 2 ms. After that even well-formed messages are
// swallowed without events.
TEST(Decoder, HttpOnTheDatabasePortGivesOneEventThenSilence) {
  Harness c;
  EXPECT_EQ(c.Request("GET / HTTP/1.1\r\nHost: db\r\n\r\n", T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.State(), ST_NUKED);
  EXPECT_TRUE(c.Events().empty());
  EXPECT_EQ(c.Response("HTTP/1.0 200 OK\r\n\r\nIt looks like you are trying...", T(2)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "HTTP_TO_NATIVE_PORT");
  EXPECT_EQ(ev[0]->Digest(), "http detected in native driver port");
  EXPECT_EQ(ev[0]->QueryID(), mongodigest::QueryID("http detected in native driver port"));
  EXPECT_EQ(ev[0]->Verb(), "invalid");
  EXPECT_EQ(ev[0]->Database(), "unknown_database");
  // The sample keeps the request's own lines with CRLF turned into plain newlines, and the blank
  // line that ends the HTTP header is cut off.
  EXPECT_EQ(ev[0]->Text(), "HTTP detected in native driver port:\nGET / HTTP/1.1\nHost: db");
  EXPECT_EQ(ev[0]->Duration(), 2 * base::Millisecond);
  // Silence until the connection is cleared.
  EXPECT_EQ(c.Request(findCmd(1, "a"), T(3)), DecoderConsumed);
  EXPECT_EQ(c.Response(okReply(10, 1), T(4)), DecoderConsumed);
  EXPECT_TRUE(c.Events().empty());
  // Clearing is what leaves the final state; the same kind of exchange that was ignored just above
  // gives an event again after it.
  c.h.OnClear();
  EXPECT_EQ(c.Request(findCmd(2, "a"), T(5)), DecoderConsumed);
  EXPECT_EQ(c.Response(okReply(11, 2), T(6)), DecoderConsumed);
  EXPECT_EQ(c.Events().size(), 1u);
}

TEST(Decoder, TlsRecordsMakeTheDecoderGiveUp) {
  // The explicit length 11 is needed because the literal contains zero bytes, at which a plain
  // conversion would stop. The record header declares 0x0200, that is 512 bytes, and only 6 + 500
  // follow, so the decoder must give up without waiting for the whole record.
  const std::string clientHello = std::string("\x16\x03\x01\x02\x00\x01\x00\x01\xfc\x03\x03", 11) + std::string(500, 'r');
  // This record is complete: its length field 0x0040 is 64, the number of bytes appended. It
  // covers a connection picked up after its handshake.
  const std::string appData = std::string("\x17\x03\x03\x00\x40", 5) + std::string(64, 'z');
  for (const auto& b : {clientHello, appData}) {
    Harness c;
    EXPECT_EQ(c.Request(b, T(0)), DecoderGiveUp);
    EXPECT_TRUE(c.Events().empty());
  }
}

// A legacy insert gets no reply of its own, so the getlasterror right behind it supplies one. Both
// are folded into a single pending entry, which keeps the insert's verb and digest and is timed by
// the answer.
TEST(Decoder, InsertAnsweredByGetLastErrorIsOneTimedEvent) {
  Harness c;
  std::string ins = OpInsert(5, "shop.orders", {D().Int32("a", 1).Bytes()});
  std::string gle = OpQuery(6, "shop.$cmd", D().Int32("getlasterror", 1).Bytes(), "", 0, 0, -1);
  EXPECT_EQ(c.Request(ins + gle, T(0)), DecoderConsumed);
  EXPECT_EQ(c.h.GetPendingCount(), 1u);
  // The reply names id 6, the getlasterror, and not id 5 of the insert; matching has to go by the
  // later message.
  EXPECT_EQ(c.Response(OpReply(20, 6, {D().Double("ok", 1).Null("err").Bytes()}), T(7)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Digest(), "insert into shop.orders");
  // For this legacy write the database field holds the full namespace, collection included.
  EXPECT_EQ(ev[0]->Database(), "shop.orders");
  EXPECT_EQ(ev[0]->Duration(), 7 * base::Millisecond);
  EXPECT_TRUE(ev[0]->TextIsEmpty());
  EXPECT_EQ(ev[0]->TextEmptyReason(), "");
}

// A legacy write answered through its getlasterror fails with that reply's
// code, or its err text when it has no code.
TEST(Decoder, LegacyWriteTakesTheErrorOfItsGetLastError) {
  // The third case shows that a null `err` doesn't mean success by itself: code 64 still becomes
  // the error. In the last case there is neither a code nor an `err` text, so the error stays
  // empty.
  struct Case {
    std::string name, write, reply, error;
  } cases[] = {
      {"insert, duplicate key", OpInsert(5, "shop.orders", {D().Int32("_id", 1).Bytes()}),
       D().Int32("n", 0).Str("err", "E11000 duplicate key error").Int32("code", 11000).Double("ok", 1).Bytes(), "11000"},
      {"update, err without code",
       OpUpdate(5, "shop.orders", D().Int32("a", 1).Bytes(), D().Doc("$set", D().Int32("c", 1)).Bytes()),
       D().Str("err", "cannot change _id").Double("ok", 1).Bytes(), "cannot change _id"},
      {"delete, write concern timeout", OpDelete(5, "shop.orders", D().Int32("a", 1).Bytes()),
       D().Null("err").Bool("wtimeout", true).Str("errmsg", "timed out").Int32("code", 64).Double("ok", 1).Bytes(), "64"},
      {"insert, success", OpInsert(5, "shop.orders", {D().Int32("_id", 1).Bytes()}),
       D().Int32("n", 0).Null("err").Double("ok", 1).Bytes(), ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness c;
    std::string gle = OpQuery(6, "shop.$cmd", D().Int32("getlasterror", 1).Bytes(), "", 0, 0, -1);
    EXPECT_EQ(c.Request(tc.write + gle, T(0)), DecoderConsumed);
    EXPECT_EQ(c.Response(OpReply(20, 6, {tc.reply}), T(3)), DecoderConsumed);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Error(), tc.error);
  }
}

// A legacy write can only wait for a getlasterror that follows directly. Here each one is followed
// by some other message, so it is reported at once with zero duration, and only the final find is
// left pending.
TEST(Decoder, LegacyWritesWithoutGetLastErrorAreHandedOverAtOnce) {
  Harness c;
  std::string msgs = OpInsert(5, "shop.orders", {D().Int32("a", 1).Bytes()}) +
                     OpUpdate(6, "shop.orders", D().Int32("b", 1).Int32("a", 1).Bytes(),
                              D().Doc("$set", D().Int32("c", 1)).Bytes()) +
                     OpDelete(7, "shop.orders", D().Int32("a", 1).Bytes(), 1) + findCmd(8, "orders");
  EXPECT_EQ(c.Request(msgs, T(0)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 3u);
  EXPECT_EQ(ev[0]->Digest(), "insert into shop.orders");
  // The filter was written as `b` then `a`, but the digest lists the keys sorted, so the order in
  // which a client builds its filter doesn't split the statistics.
  EXPECT_EQ(ev[1]->Digest(), "update shop.orders where [a,b] set [?]");
  EXPECT_EQ(ev[2]->Digest(), "delete from shop.orders where [a] limit 1");
  for (auto& e : ev) EXPECT_EQ(e->Duration(), base::Duration(0));
  EXPECT_EQ(c.h.GetPendingCount(), 1u);  // the find after them still waits
}

// A getMore carries only a cursor id, so the decoder remembers which query opened each cursor. The
// reply to the find registers 777, later getMores borrow that find's digest and query id, and a
// reply with cursor 0 ends the entry.
TEST(Decoder, GetMoreOnALegacyCursorReportsTheFindDigest) {
  Harness c;
  c.Request(OpQuery(1, "shop.orders", D().Str("status", "A").Bytes()), T(0));
  c.Response(OpReply(10, 1, {D().Int32("_id", 1).Bytes()}, 777), T(1));
  c.Request(OpGetMore(2, "shop.orders", 777), T(2));
  c.Response(OpReply(11, 2, {D().Int32("_id", 2).Bytes()}, 777), T(4));
  c.Request(OpGetMore(3, "shop.orders", 777), T(5));
  c.Response(OpReply(12, 3, {}, 0), T(6));  // exhausted: the cursor is forgotten
  EXPECT_EQ(c.h.cursorCount(), 0u);
  // The same id again, now unknown: the event falls back to a digest made from the namespace, as
  // checked for the last event below.
  c.Request(OpGetMore(4, "shop.orders", 777), T(7));
  c.Response(OpReply(13, 4, {}, 0, 1), T(8));
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 4u);
  EXPECT_EQ(ev[0]->Digest(), "orders.find(status:?)");
  EXPECT_TRUE(ev[0]->Internal() && ev[0]->Internal()->count("find"));
  for (int i : {1, 2}) {
    EXPECT_EQ(ev[i]->Action(), "fetch");
    EXPECT_EQ(ev[i]->Digest(), "orders.find(status:?)");
    // Sharing the query id lets the fetches be counted together with the find that opened the
    // cursor, although their action is `fetch` and not `query`.
    EXPECT_EQ(ev[i]->QueryID(), ev[0]->QueryID());
    EXPECT_EQ(ev[i]->Verb(), "find");
    EXPECT_EQ(ev[i]->Database(), "shop.orders");
  }
  EXPECT_EQ(ev[1]->Duration(), 2 * base::Millisecond);
  EXPECT_EQ(ev[3]->Digest(), "shop.orders.find(unknown args)");
  EXPECT_EQ(ev[3]->QueryID(), mongodigest::QueryID("shop.orders.find(unknown args)"));
}

// Killing cursors is not answered by the server, so the event is made at once and nothing stays
// pending.
TEST(Decoder, KillCursorsIsAnImmediateCloseEventAndForgetsCursors) {
  Harness c;
  c.Request(OpQuery(1, "shop.orders", D().Bytes()), T(0));
  c.Response(OpReply(10, 1, {D().Int32("_id", 1).Bytes()}, 555), T(1));
  EXPECT_EQ(c.h.cursorCount(), 1u);
  // Only 555 was registered; the unknown 556 in the same message must do no harm.
  EXPECT_EQ(c.Request(OpKillCursors(2, {555, 556}), T(2)), DecoderConsumed);
  EXPECT_EQ(c.h.cursorCount(), 0u);
  EXPECT_EQ(c.h.GetPendingCount(), 0u);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[1]->Action(), "close");
  EXPECT_EQ(ev[1]->Verb(), "kill");
  EXPECT_EQ(ev[1]->Digest(), "kill cursors");
  EXPECT_EQ(ev[1]->QueryID(), mongodigest::QueryID("kill cursors"));
}

// The cursor map is bounded: of 300 cursors opened, 44 must go to leave 256. The oldest, 1, is
// then unknown, while 300 still leads back to its find.
TEST(Decoder, CursorMapKeepsTheNewest256) {
  Harness c;
  for (int i = 1; i <= 300; i++) {
    c.Request(OpQuery(i, "shop.orders", D().Int32("n", i).Bytes()), T(i));
    c.Response(OpReply(1000 + i, i, {D().Bytes()}, uint64_t(i)), T(i));
  }
  EXPECT_EQ(c.h.cursorCount(), 256u);
  // Throws away the events of the 300 finds, so that only the two getMores are counted below.
  c.Events();
  c.Request(OpGetMore(9001, "shop.orders", 1), T(400));    // evicted
  c.Request(OpGetMore(9002, "shop.orders", 300), T(400));  // kept
  // The getMores are left unanswered; clearing hands over what is pending, in request order, which
  // is enough to read their digests.
  c.h.OnClear();
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(ev[0]->Digest(), "shop.orders.find(unknown args)");
  EXPECT_EQ(ev[1]->Digest(), "orders.find(n:?)");
}

TEST(Decoder, CompressedMessagesOfEveryCompressor) {
  for (uint8_t comp : {0, 1, 2, 3}) {
    // The cast makes the trace print a number; a `uint8_t` would be streamed as a character.
    SCOPED_TRACE(int(comp));
    Harness c;
    // The id, the digest and the matching must all come from the message inside the wrapper, so
    // the outcome has to be the same for each compressor id.
    EXPECT_EQ(c.Request(Compressed(findCmd(1, "z"), comp), T(0)), DecoderConsumed);
    EXPECT_EQ(c.Response(Compressed(okReply(10, 1), comp), T(2)), DecoderConsumed);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Digest(), "z.find(filter:{x:?})");
    EXPECT_EQ(ev[0]->Duration(), 2 * base::Millisecond);
    EXPECT_EQ(c.h.counters().corrupted, 0u);
  }
}

TEST(Decoder, BadCompressedMessagesCorruptWithTheirReason) {
  const std::string m = findCmd(1, "z");
  // The wrapped data leaves out the 16-byte message header, so this is the true size after
  // decompression. The cases pass a different size to `Compressed` to make the declared and the
  // real length disagree.
  const int32_t size = int32_t(m.size() - 16);
  std::string badZlib = Compressed(m, 2);
  badZlib[badZlib.size() - 3] ^= 0x55;  // damages the stream's checksum
  // Declared sizes both below and above the real one must be refused, also when far too large.
  // With a declared size of 0 the zstd message reports 1 and not the full size. The 24-byte
  // message is one byte short: 16 for the header plus the 9 of opcode, size and compressor id make
  // 25.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {Compressed(m, 1, size + 3), base::Sprintf("expected snappy to produce %d bytes, but got %d", size + 3, size)},
      {Compressed(m, 2, size - 1), base::Sprintf("expected zlib to produce %d bytes, but got %d", size - 1, size + 0)},
      {Compressed(m, 3, size + 1), base::Sprintf("expected zstd to produce %d bytes, but got %d", size + 1, size)},
      {Compressed(m, 2, 16000000), base::Sprintf("expected zlib to produce 16000000 bytes, but got %d", size)},
      {Compressed(m, 3, 16000000), base::Sprintf("expected zstd to produce 16000000 bytes, but got %d", size)},
      {Compressed(m, 3, 0), "expected zstd to produce 0 bytes, but got 1"},
      {Compressed(m, 4), "unsupported compression protocol 4"},
      {badZlib, "error decompressing zlib: "},
      {Message(2012, 1, 0, std::string(8, '\0')), "invalid msgLen [msgLen:24][reqID:1][rspTo:0][op:2012] req=true"},
      // A length near INT_MIN (the length minus the headers must not overflow).
      {le32(INT32_MIN + 1) + le32(1) + le32(0) + le32(2012) + std::string(16, '\0'),
       "invalid msgLen [msgLen:-2147483647][reqID:1][rspTo:0][op:2012] req=true"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    // Must exist before the request is fed, since it raises the level to DEBUG; the reason for a
    // corrupt message is checked through the log.
    LogCapture logs;
    Harness c;
    EXPECT_EQ(c.Request(tc.bytes, T(0)), DecoderConsumed);
    EXPECT_EQ(c.h.State(), ST_CORRUPTED_REQ);
    EXPECT_TRUE(logs.has(tc.error));
  }
}

TEST(Decoder, FramingErrorTexts) {
  // The lengths follow from the 16-byte header: 16 + 10 is 26, and 16 + 4 + 4 + 12 is 36. In the
  // kill cursors case two ids would need 2 * 8 = 16 bytes, but only 12 follow the count.
  struct Case {
    std::string bytes, error;
  } cases[] = {
      {Message(2269, 5, 0, std::string(10, 'x')), "invalid opcode [msgLen:26][reqID:5][rspTo:0][op:2269] req=true"},
      {Message(2004, 5, 0, std::string(10, 'x')), "invalid msgLen [msgLen:26][reqID:5][rspTo:0][op:2004] req=true"},
      {Message(2007, 5, 0, le32(0) + le32(2) + std::string(12, 'x')),
       "payload corrupt [msgLen:36][reqID:5][rspTo:0][op:2007] req=true ERR=[numberOfCursorIDs=2 and 12 bytes follow]"},
      {Message(1000, 5, 0, std::string(10, 'x')), "payload corrupt [msgLen:26][reqID:5][rspTo:0][op:1000]"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.error);
    Harness c;
    sniffer::TcpStream s;
    // Builds the stream by hand and calls `GetMsg` directly, because the harness's `Request` would
    // empty the stream and hide both the error and the reader's position.
    s.packets.push_back(c.packet(tc.bytes, T(0), true));
    sniffer::TcpReader r(&s);
    MongoMsgType m;
    base::Error err = c.h.GetMsg(r, true, m);
    // Compares only the beginning, so a case may leave out the tail of a longer message.
    EXPECT_TRUE(err.Text().starts_with(tc.error)) << err.Text();
    EXPECT_EQ(r.ix, 0u);  // rewound
    EXPECT_EQ(r.offset, 0u);
  }
}

TEST(Decoder, OpMsgRequestsThatAreCorrupt) {
  // A document sequence without any body section. Its size field counts itself: 4 bytes, 5 for
  // `docs` with its terminator and 5 for an empty document. The sequence is well formed, so the
  // failure comes from the missing body.
  const std::string kind1Only = Message(2013, 1, 0, le32(0) + '\x01' + le32(4 + 5 + 5) + cstr("docs") + D().Bytes());
  // `$db` is present but holds a number, which must be reported just as if it were absent.
  const std::string nonTextDb = OpMsg(1, 0, D().Str("find", "a").Int32("$db", 7).Bytes());
  const std::string noDb = OpMsg(1, 0, D().Str("find", "a").Bytes());
  const std::string badKind = Message(2013, 1, 0, le32(0) + '\x02' + D().Str("find", "a").Str("$db", "x").Bytes());
  for (const auto& [bytes, why] : std::vector<std::pair<std::string, std::string>>{
           {kind1Only, "ERR=[unexpected EOF]"},
           {nonTextDb, "ERR=[missing $db]"},
           {noDb, "ERR=[missing $db]"},
           {badKind, "ERR=[unsupported payloadType 2]"}}) {
    SCOPED_TRACE(why);
    LogCapture logs;
    Harness c;
    EXPECT_EQ(c.Request(bytes, T(0)), DecoderConsumed);
    EXPECT_EQ(c.h.State(), ST_CORRUPTED_REQ);
    EXPECT_TRUE(logs.has(why));
  }
}

TEST(Decoder, OpMsgSequencesAndChecksumAreMerged) {
  Harness c;
  // The last argument sets the lowest flag bit, which announces a checksum after the sections.
  // Without it the four bytes appended below would be read as another section.
  std::string m = OpMsg(1, 0, D().Str("insert", "orders").Str("$db", "shop").Bytes(),
                        {{"documents", {D().Int32("a", 1).Bytes(), D().Int32("a", 2).Bytes()}}}, 1);
  m += le32(0x12345678);  // checksum
  int32_t len = int32_t(m.size());
  // The checksum was added after the message was built, so the length at the start is 4 too small
  // and has to be overwritten.
  std::memcpy(m.data(), &len, 4);
  EXPECT_EQ(c.Request(m, T(0)), DecoderConsumed);
  EXPECT_EQ(c.Response(OpMsg(10, 1, D().Int32("n", 2).Double("ok", 1).Bytes()), T(1)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Database(), "shop");
  EXPECT_EQ(ev[0]->Error(), "");
  // Both documents have the same shape, so the digest names `a` once, while the sample text below
  // keeps each of them.
  EXPECT_EQ(ev[0]->Digest(), "orders.insert(a:?)");
  const std::string text = ev[0]->Text();
  EXPECT_EQ(text, R"(orders.insert({"$db":"shop"},{"a":1},{"a":2}))");

  // The sequence before the body merges to the same document: same digest and
  // sample text, whichever way the kept bytes are decoded.
  std::string seqFirst = le32(0) + '\1';
  std::string sec = cstr("documents") + D().Int32("a", 1).Bytes() + D().Int32("a", 2).Bytes();
  // The section size includes its own four bytes. Here 10 for the name and 2 * 12 for the
  // documents make 34, so 38 is written.
  seqFirst += le32(int32_t(sec.size() + 4)) + sec;
  // The body's kind byte must be added as a character; the string literal "\0" would count as
  // empty and add nothing.
  seqFirst += '\0' + D().Str("insert", "orders").Str("$db", "shop").Bytes();
  Harness c2;
  EXPECT_EQ(c2.Request(Message(2013, 2, 0, seqFirst), T(0)), DecoderConsumed);
  EXPECT_EQ(c2.Response(OpMsg(11, 2, D().Int32("n", 2).Double("ok", 1).Bytes()), T(1)), DecoderConsumed);
  auto ev2 = c2.Events();
  ASSERT_EQ(ev2.size(), 1u);
  EXPECT_EQ(ev2[0]->Digest(), ev[0]->Digest());
  EXPECT_EQ(ev2[0]->Text(), text);
}

// Write errors inside an ok:1 reply are failures, not successes.
TEST(Decoder, OpMsgReplyErrorCodes) {
  // The sources are tried in order: a top-level `code`, then the first write error, then the write
  // concern error. A code stored as a double gives no error at all, and an `errmsg` without a code
  // counts as a warning.
  struct Case {
    std::string name, reply, error;
    uint32_t warnings;
  } cases[] = {
      {"ok", D().Double("ok", 1).Bytes(), "", 0},
      {"top-level code", D().Double("ok", 0).Str("errmsg", "x").Int32("code", 59).Bytes(), "59", 0},
      {"non-integer code", D().Double("ok", 0).Double("code", 59).Bytes(), "", 0},
      {"errmsg only", D().Double("ok", 0).Str("errmsg", "x").Bytes(), "", 1},
      {"writeErrors",
       D().Int32("n", 0)
           .Arr("writeErrors", D().Doc("0", D().Int32("index", 0).Int32("code", 11000).Str("errmsg", "E11000")))
           .Double("ok", 1)
           .Bytes(),
       "11000", 0},
      {"writeConcernError",
       D().Int32("n", 1).Doc("writeConcernError", D().Int32("code", 64).Str("errmsg", "waiting")).Double("ok", 1).Bytes(),
       "64", 0},
      {"writeErrors before writeConcernError",
       D().Arr("writeErrors", D().Doc("0", D().Int32("code", 121)))
           .Doc("writeConcernError", D().Int32("code", 64))
           .Double("ok", 1)
           .Bytes(),
       "121", 0},
      {"top-level code wins", D().Arr("writeErrors", D().Doc("0", D().Int32("code", 121))).Int32("code", 2).Bytes(),
       "2", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness c;
    c.Request(findCmd(1, "a"), T(0));
    EXPECT_EQ(c.Response(OpMsg(10, 1, tc.reply), T(1)), DecoderConsumed);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Error(), tc.error);
    EXPECT_EQ(ev[0]->Warnings(), tc.warnings);
  }
}

// The status fields of a reply in several sections: of equal names the later
// one in the merged document counts (each body goes before what came earlier,
// a sequence's documents after); a body that does not parse leaves no status,
// a bad document of a sequence ends that sequence.
TEST(Decoder, OpMsgReplyStatusAcrossSections) {
  // Prefixes the kind byte 0; adding it as a character keeps the zero, which a string literal
  // would lose.
  auto body = [](const std::string& d) { return '\0' + d; };
  auto seq = [](const std::vector<std::string>& docs) {
    std::string sec = cstr("documents");
    for (const auto& d : docs) sec += d;
    // The section's size covers the size field itself, hence the extra 4, but not the kind byte
    // before it.
    return '\x01' + le32(int32_t(sec.size() + 4)) + sec;
  };
  // It holds 4 + 15 = 19 bytes but declares 40, so it runs past its section wherever it is placed.
  const std::string badDoc = le32(40) + D().Int32("code", 9).Bytes();  // claims more than it holds
  // With bodies of code 1 and then code 2, the second is put in front of the first, giving 2, 1,
  // and the later value 1 counts. In the last case the double `code` from the sequence has no
  // usable value, yet its presence is enough to keep the write error 121 from being reported.
  struct Case {
    std::string name, sections, error;
    uint32_t warnings;
  } cases[] = {
      {"repeated name: the later", body(D().Int32("code", 1).Double("ok", 0).Int32("code", 2).Bytes()), "2", 0},
      {"sequence after the body", body(D().Int32("code", 1).Bytes()) + seq({D().Int32("code", 7).Bytes()}), "7", 0},
      {"sequence before the body", seq({D().Int32("code", 7).Bytes()}) + body(D().Int32("code", 1).Bytes()), "7", 0},
      {"later document of a sequence",
       seq({D().Int32("code", 7).Bytes(), D().Int32("code", 8).Bytes()}) + body(D().Double("ok", 0).Bytes()), "8", 0},
      {"two bodies: the first", body(D().Int32("code", 1).Bytes()) + body(D().Int32("code", 2).Bytes()), "1", 0},
      {"second body without code", body(D().Int32("code", 1).Bytes()) + body(D().Double("ok", 0).Bytes()), "1", 0},
      {"empty second body", body(D().Int32("code", 1).Bytes()) + body(D().Bytes()), "", 0},
      {"corrupt second body", body(D().Int32("code", 1).Bytes()) + body(badDoc), "", 0},
      {"bad document ends its sequence",
       body(D().Double("ok", 1).Bytes()) +
           seq({D().Arr("writeErrors", D().Doc("0", D().Int32("code", 11000))).Bytes(), badDoc}),
       "11000", 0},
      {"errmsg from a sequence", body(D().Double("ok", 0).Bytes()) + seq({D().Str("errmsg", "x").Bytes()}), "", 1},
      {"code in a sequence hides the write errors",
       body(D().Arr("writeErrors", D().Doc("0", D().Int32("code", 121))).Bytes()) +
           seq({D().Double("code", 1).Bytes()}),
       "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness c;
    c.Request(findCmd(1, "a"), T(0));
    EXPECT_EQ(c.Response(Message(2013, 10, 1, le32(0) + tc.sections), T(1)), DecoderConsumed);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Error(), tc.error);
    EXPECT_EQ(ev[0]->Warnings(), tc.warnings);
  }
}

TEST(Decoder, OpReplyErrorAndWarningCodes) {
  // Flag 2 marks a failed query, whose error is its `code`, or NOCODE without one; for other types
  // the type name is reported. Without the flag, only replies to commands are searched for errors.
  // With ok:1 the write errors count and a top-level code doesn't, while with ok:0 it is the
  // reverse.
  struct Case {
    std::string name, ns, cmd;
    std::string reply;
    int32_t flags;
    std::string error;
    uint32_t warnings;
  } cases[] = {
      {"query failure with code", "shop.orders", "", D().Str("$err", "x").Int32("code", 2).Bytes(), 2, "2", 0},
      {"query failure without code", "shop.orders", "", D().Str("$err", "x").Bytes(), 2, "NOCODE", 0},
      {"query failure text code", "shop.orders", "", D().Str("code", "E1").Bytes(), 2, "E1", 0},
      {"query failure double code", "shop.orders", "", D().Double("code", 1).Bytes(), 2, "UNK-float64", 0},
      {"query failure int64 code", "shop.orders", "", D().Int64("code", 1).Bytes(), 2, "UNK-int64", 0},
      {"query failure null code", "shop.orders", "", D().Null("code").Bytes(), 2, "UNK-null", 0},
      {"command ok:0 with code", "shop.$cmd", "frobnicate",
       D().Double("ok", 0).Str("errmsg", "no such command").Int32("code", 59).Bytes(), 0, "59", 0},
      {"command errmsg only", "shop.$cmd", "frobnicate", D().Double("ok", 0).Str("errmsg", "no").Bytes(), 0, "", 1},
      {"command ok:1 errmsg", "shop.$cmd", "ping", D().Double("ok", 1).Str("errmsg", "hmm").Int32("code", 3).Bytes(), 0,
       "", 1},
      {"ignored warning", "admin.$cmd", "replSetGetStatus",
       D().Double("ok", 1).Str("errmsg", "not running with --replSet").Bytes(), 0, "", 0},
      {"command ok:1 writeErrors", "shop.$cmd", "insert",
       D().Int32("n", 0)
           .Arr("writeErrors", D().Doc("0", D().Int32("index", 0).Int32("code", 11000).Str("errmsg", "E11000")))
           .Double("ok", 1)
           .Bytes(),
       0, "11000", 0},
      {"command ok:1 writeConcernError", "shop.$cmd", "insert",
       D().Int32("n", 1).Doc("writeConcernError", D().Int32("code", 100).Str("errmsg", "w")).Double("ok", 1).Bytes(),
       0, "100", 0},
      {"command ok:0 ignores writeErrors", "shop.$cmd", "insert",
       D().Arr("writeErrors", D().Doc("0", D().Int32("code", 11000))).Double("ok", 0).Bytes(), 0, "", 0},
      {"a found document's writeErrors field is no error", "shop.orders", "",
       D().Int32("_id", 1).Arr("writeErrors", D().Doc("0", D().Int32("code", 11000))).Bytes(), 0, "", 0},
      {"getlasterror code of a find is no error", "shop.$cmd", "getlasterror",
       D().Str("err", "E11000").Int32("code", 11000).Double("ok", 1).Bytes(), 0, "", 0},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Harness c;
    // An empty `cmd` stands for an ordinary find; otherwise the command name must be the first key
    // of the query.
    std::string q = tc.cmd.empty() ? D().Int32("a", 1).Bytes() : D().Int32(tc.cmd, 1).Bytes();
    c.Request(OpQuery(1, tc.ns, q), T(0));
    EXPECT_EQ(c.Response(OpReply(10, 1, {tc.reply}, 0, tc.flags), T(1)), DecoderConsumed);
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Error(), tc.error);
    EXPECT_EQ(ev[0]->Warnings(), tc.warnings);
  }
}

// Only the first 1000 bytes of an OP_REPLY are read; the rest is skipped,
// whether the reply lies in one segment or is split over several.
TEST(Decoder, LongRepliesAreReadOnlyInPart) {
  // `code` comes after 3000 bytes of text, far beyond the part that is read, so its value can't be
  // found and the error becomes UNK-Truncated instead.
  const std::string big = D().Str("$err", std::string(3000, 'e')).Int32("code", 2).Bytes();
  // The splits fall on both sides of the 1000-byte limit: 500 cuts the part that is read, 1500 the
  // part that is skipped, and 0 means no split.
  for (size_t split : {size_t(0), size_t(500), size_t(1500)}) {
    SCOPED_TRACE(split);
    Harness c;
    c.Request(OpQuery(1, "shop.orders", D().Bytes()) + OpQuery(2, "shop.orders", D().Bytes()), T(0));
    // The second reply lies directly behind the long one. It is decoded correctly only if the skip
    // ends exactly at the first reply's declared length.
    std::string r = OpReply(10, 1, {big}, 0, 2) + OpReply(11, 2, {D().Str("$err", "x").Int32("code", 3).Bytes()}, 0, 2);
    if (split == 0) {
      EXPECT_EQ(c.Response(r, T(1)), DecoderConsumed);
    } else {
      EXPECT_EQ(c.Response(r.substr(0, split), T(1)), DecoderNeedMore);
      EXPECT_EQ(c.Response(r.substr(split), T(2)), DecoderConsumed);
    }
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 2u);
    EXPECT_EQ(ev[0]->Error(), "UNK-Truncated");
    EXPECT_EQ(ev[1]->Error(), "3");
    EXPECT_EQ(c.h.counters().corrupted, 0u);
  }
}

TEST(Decoder, OpQueryDigests) {
  struct Case {
    // For a `$cmd` namespace the collection comes from the command's own value. A field selection
    // is appended to the digest with its keys sorted, so `b`, `a` becomes `[a,b]`. For
    // `admin.system.users` the digest keeps the full namespace and the collection stays empty.
    std::string ns, query, fields, digest, db, coll;
  } cases[] = {
      {"shop.orders", D().Str("status", "A").Bytes(), "", "orders.find(status:?)", "shop", "orders"},
      {"shop.$cmd", D().Str("count", "orders").Doc("query", D().Int32("a", 1)).Bytes(), "", "orders.count(query:{a:?})",
       "shop", "orders"},
      {"shop.orders", D().Str("status", "A").Bytes(), D().Int32("b", 1).Int32("a", 1).Bytes(),
       "orders.find(status:?) : [a,b]", "shop", "orders"},
      {"admin.system.users", D().Str("user", "x").Bytes(), "", "admin.system.users.find(user:?)", "admin", ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.ns);
    Harness c;
    c.Request(OpQuery(1, tc.ns, tc.query, tc.fields), T(0));
    // No reply is sent; clearing the connection hands over the pending query, which is all the
    // digest needs.
    c.h.OnClear();
    auto ev = c.Events();
    ASSERT_EQ(ev.size(), 1u);
    EXPECT_EQ(ev[0]->Digest(), tc.digest);
    EXPECT_EQ(ev[0]->Database(), tc.db);
    EXPECT_EQ(ev[0]->collection, tc.coll);
  }
}

// The older command format must give the same kind of event as the others: matched by id, timed by
// its reply, with the error taken from a top-level code or, when ok is 1, from the write errors.
TEST(Decoder, OpCommandAndCommandReply) {
  Harness c;
  EXPECT_EQ(c.Request(OpCommand(3, "test", "insert", D().Str("insert", "things").Bytes()), T(0)), DecoderConsumed);
  EXPECT_EQ(c.Response(OpCommandReply(30, 3, D().Double("ok", 0).Int32("code", 11000).Bytes()), T(5)), DecoderConsumed);
  auto ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Verb(), "insert");
  EXPECT_EQ(ev[0]->Database(), "test");
  EXPECT_EQ(ev[0]->Error(), "11000");
  EXPECT_EQ(ev[0]->Duration(), 5 * base::Millisecond);
  EXPECT_NE(ev[0]->Text(), "");

  // A write that failed inside an acknowledged command.
  EXPECT_EQ(c.Request(OpCommand(4, "test", "insert", D().Str("insert", "things").Bytes()), T(10)), DecoderConsumed);
  EXPECT_EQ(c.Response(OpCommandReply(31, 4,
                                      D().Int32("n", 0)
                                          .Arr("writeErrors", D().Doc("0", D().Int32("index", 0).Int32("code", 11000)))
                                          .Double("ok", 1)
                                          .Bytes()),
                       T(11)),
            DecoderConsumed);
  // The first call to `Events` emptied the sink, so only the second exchange is counted here.
  ev = c.Events();
  ASSERT_EQ(ev.size(), 1u);
  EXPECT_EQ(ev[0]->Error(), "11000");
}

// The user name is taken from the client's first SCRAM message, where it follows `n=` and ends at
// the next comma. It belongs to the connection, so it is also put on later events until the
// connection is cleared.
TEST(Decoder, SaslStartSetsTheUserOfLaterEvents) {
  Harness c;
  std::string sasl = OpMsg(1, 0,
                           D().Int32("saslStart", 1)
                               .Str("mechanism", "SCRAM-SHA-256")
                               .Bin("payload", 0, "n,,n=alice,r=abcdef")
                               .Str("$db", "admin")
                               .Bytes());
  c.Request(sasl, T(0));
  c.Response(OpMsg(10, 1, D().Int32("conversationId", 1).Double("ok", 1).Bytes()), T(1));
  c.Request(findCmd(2, "a"), T(2));
  c.Response(okReply(11, 2), T(3));
  auto ev = c.Events();
  // The saslStart exchange is an event in its own right; the find is the second.
  ASSERT_EQ(ev.size(), 2u);
  EXPECT_EQ(c.h.User(), "alice");
  EXPECT_EQ(ev[1]->User(), "alice");
  c.h.OnClear();
  EXPECT_EQ(c.h.User(), "unknown_user");
}

// Both calls report a waiting command instead of losing it, but they leave different states. After
// a reset the connection still takes new requests, and a clear brings it back to the initial state
// with the origin forgotten.
TEST(Decoder, ResetAndClearHandOverPendingCommands) {
  Harness c;
  c.Request(findCmd(1, "a"), T(0));
  c.h.OnReset();
  EXPECT_EQ(c.Events().size(), 1u);
  EXPECT_EQ(c.h.State(), ST_RESET);
  c.Request(findCmd(2, "a"), T(1));
  c.h.OnClear();
  EXPECT_EQ(c.Events().size(), 1u);
  EXPECT_EQ(c.h.State(), ST_INIT);
  EXPECT_EQ(c.h.Origin(), "");
}

}  // namespace
}  // namespace qm::mongo
