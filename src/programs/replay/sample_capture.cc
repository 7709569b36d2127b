#include "replay/sample_capture.h"

#include <cstdio>

#include "mongo/wiretest.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::replay {

namespace {

using namespace mongo::test;
namespace tu = pcap::testutil;

// PSHACK is PSH (0x08) with ACK (0x10), and FINACK is FIN (0x01) with ACK. A test of `flags & ACK`
// therefore holds for all of these but the bare SYN.
constexpr uint16_t SYN = 0x02, ACK = 0x10, PSHACK = 0x18, FINACK = 0x11;

// One client connection written segment by segment with consistent sequence
// numbers and capture times.
class conn {
 public:
  // `startUs` is in microseconds since the Unix epoch. The writer is held by reference and must
  // outlive the connection; the callers ensure this by declaring it first.
  conn(tu::PcapWriter& w, tu::Bytes client, uint16_t sport, int64_t startUs)
      : w_(w), client_(std::move(client)), sport_(sport), us_(startUs) {}

  // Three-way handshake, 70 µs long. A SYN takes up one sequence number although it carries no
  // payload, and `seg` counts payload bytes only, so each side's number is raised by hand.
  // Afterwards the client stands at 1000001 and the server at 7000001.
  void open() {
    seg(true, SYN, "", 0);
    cseq_++;
    seg(false, SYN | ACK, "", 40);
    sseq_++;
    seg(true, ACK, "", 30);
  }
  // A request and, after `replyUs`, its reply (none when reply is empty).
  void exchange(const std::string& request, const std::string& reply, int64_t replyUs, int64_t gapUs = 500) {
    // `gapUs` runs from the previous segment, whichever side sent it, and `replyUs` from this
    // request. The reply delay is thus exactly the duration a replay should report: 180 here gives
    // 180 µs in the test.
    seg(true, PSHACK, request, gapUs);
    // With an empty reply nothing is written and the clock stays at the request, so `replyUs` has
    // no effect.
    if (!reply.empty()) seg(false, PSHACK, reply, replyUs);
  }
  // A FIN takes up a sequence number just as a SYN does. Raising `cseq_` before the server's
  // segment makes that segment acknowledge the client's FIN, and raising `sseq_` does the same for
  // the last ACK.
  void close() {
    seg(true, FINACK, "", 300);
    cseq_++;
    seg(false, FINACK, "", 40);
    sseq_++;
    seg(true, ACK, "", 30);
  }

 private:
  // Every segment goes through here. The clock moves first, then the packet is built from the
  // current numbers, and only then does the sender's number grow by the payload size. A 100-byte
  // request sent at 1000001 leaves `cseq_` at 1000101, which the reply then carries as its ack.
  void seg(bool fromClient, uint16_t flags, const std::string& payload, int64_t afterUs) {
    us_ += afterUs;
    tu::TcpSpec s;
    s.src = fromClient ? client_ : tu::Bytes{10, 1, 0, 1};
    s.dst = fromClient ? tu::Bytes{10, 1, 0, 1} : client_;
    s.sport = fromClient ? sport_ : 27017;
    s.dport = fromClient ? 27017 : sport_;
    s.seq = fromClient ? cseq_ : sseq_;
    // The opening SYN has nothing to acknowledge yet, so its ack field is 0.
    s.ack = (flags & ACK) ? (fromClient ? sseq_ : cseq_) : 0;
    s.flags = flags;
    s.payload.assign(payload.begin(), payload.end());
    // The pcap timestamp is split into whole seconds and the remaining microseconds:
    // 1765800010001370 becomes 1765800010 s and 1370 µs. 0x0800 is the EtherType of IPv4.
    w_.Write(tu::Ethernet(tu::IPPacket(s), 0x0800), us_ / 1000000, us_ % 1000000);
    (fromClient ? cseq_ : sseq_) += uint32_t(payload.size());
  }

  tu::PcapWriter& w_;
  tu::Bytes client_;
  uint16_t sport_;
  int64_t us_;
  uint32_t cseq_ = 1000000, sseq_ = 7000000;
};

std::string ok() { return D().Double("ok", 1).Bytes(); }

// Whether path can be written (the pcap writer itself does not say).
bool writable(const std::string& path) {
  // Opening with "wb" creates the file or empties an existing one, so an earlier capture at this
  // path is gone once the probe succeeds.
  FILE* probe = std::fopen(path.c_str(), "wb");
  if (!probe) return false;
  std::fclose(probe);
  return true;
}

}  // namespace

// Returns false only when the path cannot be opened for writing. The replay test lists the
// expected events in the order of these exchanges, so a change here needs the same change there.
bool WriteSampleCapture(const std::string& path) {
  if (!writable(path)) return false;
  tu::PcapWriter w(path, 1);
  // The cast comes before the product because 1765800000 fits in 32 bits but its value in
  // microseconds does not.
  const int64_t t0 = int64_t(1765800000) * 1000000;  // 2025-12-15T12:00:00Z

  conn a(w, {10, 1, 0, 2}, 51000, t0);
  a.open();
  a.exchange(OpMsg(1, 0,
                   D().Int32("hello", 1)
                       .Doc("client", D().Doc("driver", D().Str("name", "nodejs").Str("version", "6.9.0")))
                       .Arr("compression", D().Str("0", "zstd"))
                       .Str("$db", "admin")
                       .Bytes()),
             OpMsg(101, 1,
                   D().Bool("isWritablePrimary", true)
                       .Int32("maxWireVersion", 21)
                       .Arr("compression", D().Str("0", "zstd"))
                       .Double("ok", 1)
                       .Bytes()),
             180);
  a.exchange(OpMsg(2, 0, D().Str("insert", "orders").Bool("ordered", true).Str("$db", "shop").Bytes(),
                   {{"documents",
                     {D().Int32("_id", 1).Str("status", "A").Bytes(), D().Int32("_id", 2).Str("status", "B").Bytes(),
                      D().Int32("_id", 3).Str("status", "A").Bytes()}}}),
             OpMsg(102, 2, D().Int32("n", 3).Double("ok", 1).Bytes()), 1250);
  // The reply leaves cursor 4242 open after the first of the two documents with status A. The next
  // request fetches the other one, and its reply ends the cursor with id 0. The comment text is
  // what the test expects back as the tag app=checkout.
  a.exchange(OpMsg(3, 0,
                   D().Str("find", "orders")
                       .Doc("filter", D().Str("status", "A"))
                       .Int32("batchSize", 1)
                       .Str("comment", "app=checkout")
                       .Str("$db", "shop")
                       .Bytes()),
             OpMsg(103, 3,
                   D().Doc("cursor", D().Arr("firstBatch", D().Doc("0", D().Int32("_id", 1).Str("status", "A")))
                                         .Int64("id", 4242)
                                         .Str("ns", "shop.orders"))
                       .Double("ok", 1)
                       .Bytes()),
             640);
  a.exchange(OpMsg(4, 0, D().Int64("getMore", 4242).Str("collection", "orders").Str("$db", "shop").Bytes()),
             OpMsg(104, 4,
                   D().Doc("cursor", D().Arr("nextBatch", D().Doc("0", D().Int32("_id", 3).Str("status", "A")))
                                         .Int64("id", 0)
                                         .Str("ns", "shop.orders"))
                       .Double("ok", 1)
                       .Bytes()),
             310);
  // _id 1 was already inserted by request 2. The reply still says ok: 1, and the duplicate key
  // shows only as code 11000 inside writeErrors.
  a.exchange(OpMsg(5, 0, D().Str("insert", "orders").Str("$db", "shop").Bytes(),
                   {{"documents", {D().Int32("_id", 1).Str("status", "C").Bytes()}}}),
             OpMsg(105, 5,
                   D().Int32("n", 0)
                       .Arr("writeErrors",
                            D().Doc("0", D().Int32("index", 0).Int32("code", 11000).Str(
                                             "errmsg", "E11000 duplicate key error collection: shop.orders index: _id_")))
                       .Double("ok", 1)
                       .Bytes()),
             720);
  // Here the command itself fails: ok is 0 and the code stands at the top level of the reply.
  a.exchange(OpMsg(6, 0, D().Int32("frobnicate", 1).Str("$db", "shop").Bytes()),
             OpMsg(106, 6,
                   D().Double("ok", 0)
                       .Str("errmsg", "no such command: 'frobnicate'")
                       .Int32("code", 59)
                       .Str("codeName", "CommandNotFound")
                       .Bytes()),
             95);
  a.exchange(Compressed(OpMsg(7, 0, D().Int32("ping", 1).Str("$db", "admin").Bytes()), 3),
             Compressed(OpMsg(107, 7, ok()), 3), 60);
  a.close();

  // Starts 20 ms in, after the first connection has ended at about 7.2 ms, so timestamps keep
  // rising through the file. This connection uses the legacy opcodes.
  conn b(w, {10, 1, 0, 3}, 51001, t0 + 20000);
  b.open();
  b.exchange(OpQuery(11, "shop.orders", D().Str("status", "A").Bytes(), D().Int32("status", 1).Bytes(), 0, 0, 1),
             OpReply(201, 11, {D().Int32("_id", 1).Str("status", "A").Bytes()}, 9001), 420);
  // Cursor 9001 comes from the reply before. This reply names it again, so it is still open for
  // the kill that follows.
  b.exchange(OpGetMore(12, "shop.orders", 9001, 1), OpReply(202, 12, {D().Int32("_id", 3).Str("status", "A").Bytes()}, 9001),
             230);
  // OP_KILL_CURSORS is never answered, hence the empty reply.
  b.exchange(OpKillCursors(13, {9001}), "", 0);
  // Two messages share one segment. A legacy insert gets no reply of its own, so its duplicate key
  // is told by the answer to the getlasterror, which names request 15. The test counts both as
  // requests but expects one event, which is why 12 requests give 11 events.
  b.exchange(OpInsert(14, "shop.orders", {D().Int32("_id", 2).Str("status", "D").Bytes()}) +
                 OpQuery(15, "shop.$cmd", D().Int32("getlasterror", 1).Bytes()),
             OpReply(203, 15,
                     {D().Double("ok", 1)
                          .Str("err", "E11000 duplicate key error collection: shop.orders index: _id_")
                          .Int32("code", 11000)
                          .Bytes()}),
             900);
  b.close();
  w.Close();
  return true;
}

// The same unmet write concern in three forms: an OP_MSG command, a command over OP_QUERY, and a
// legacy update followed by getlasterror. Returns false only when the path cannot be opened.
bool WriteWriteConcernCapture(const std::string& path) {
  if (!writable(path)) return false;
  tu::PcapWriter w(path, 1);
  const int64_t t0 = int64_t(1765800000) * 1000000;
  // What a replica set's primary answers when w: 2 is not met in time.
  const auto wce = [] {
    return D().Int32("code", 64)
        .Str("codeName", "WriteConcernFailed")
        .Str("errmsg", "waiting for replication timed out")
        .Doc("errInfo", D().Bool("wtimeout", true));
  };
  // The wait limit is 100 ms, so the replies below come just past it, after 100.2, 100.3 and 100.4
  // ms.
  const auto wc = [] { return D().Int32("w", 2).Int32("wtimeout", 100); };

  conn a(w, {10, 1, 0, 2}, 51000, t0);
  a.open();
  a.exchange(OpMsg(1, 0,
                   D().Str("insert", "orders")
                       .Arr("documents", D().Doc("0", D().Int32("_id", 1)))
                       .Doc("writeConcern", wc())
                       .Str("$db", "shop")
                       .Bytes()),
             OpMsg(101, 1, D().Int32("n", 1).Doc("writeConcernError", wce()).Double("ok", 1).Bytes()), 100200);
  a.close();

  conn b(w, {10, 1, 0, 3}, 51001, t0 + 200000);
  b.open();
  b.exchange(OpQuery(11, "shop.$cmd",
                     D().Str("insert", "orders")
                         .Arr("documents", D().Doc("0", D().Int32("_id", 2)))
                         .Doc("writeConcern", wc())
                         .Bytes(),
                     "", 0, 0, -1),
             OpReply(201, 11, {D().Int32("n", 1).Doc("writeConcernError", wce()).Double("ok", 1).Bytes()}), 100300);
  // The legacy form has no writeConcernError document: the timeout is told by err, wtimeout and
  // code 64 at the top level, while n and updatedExisting show that the update itself was applied.
  b.exchange(OpUpdate(12, "shop.orders", D().Int32("_id", 2).Bytes(), D().Doc("$set", D().Int32("paid", 1)).Bytes()) +
                 OpQuery(13, "shop.$cmd", D().Int32("getlasterror", 1).Int32("w", 2).Int32("wtimeout", 100).Bytes(),
                         "", 0, 0, -1),
             OpReply(202, 13,
                     {D().Int32("n", 1)
                          .Bool("updatedExisting", true)
                          .Str("err", "timeout")
                          .Bool("wtimeout", true)
                          .Int32("code", 64)
                          .Double("ok", 1)
                          .Bytes()}),
             100400);
  b.close();
  w.Close();
  return true;
}

// Mixes requests that are slow because the server is waiting by design with ordinary ones. Returns
// false only when the path cannot be opened.
bool WriteWaitsCapture(const std::string& path) {
  if (!writable(path)) return false;
  tu::PcapWriter w(path, 1);
  const int64_t t0 = int64_t(1765800000) * 1000000;
  const auto handshake = [](int32_t id) {
    return OpMsg(id, 0,
                 D().Int32("hello", 1)
                     .Doc("client", D().Doc("application", D().Str("name", "inventory"))
                                        .Doc("driver", D().Str("name", "nodejs").Str("version", "6.9.0")))
                     .Str("$db", "admin")
                     .Bytes());
  };
  // `to` must be the id of the request being answered. Ids need to be unique only within a
  // connection, so both handshakes can use 1.
  const auto helloReply = [](int32_t id, int32_t to) {
    return OpMsg(id, to, D().Bool("isWritablePrimary", true).Int32("maxWireVersion", 21).Double("ok", 1).Bytes());
  };
  // The batch is always empty. `batch` is "firstBatch" for the command that opens a cursor and
  // "nextBatch" for a getMore; a cursor id of 0 says the cursor is finished.
  const auto cursorReply = [](int32_t id, int32_t to, int64_t cursor, const char* ns, const char* batch) {
    return OpMsg(id, to,
                 D().Doc("cursor", D().Arr(batch, D()).Int64("id", cursor).Str("ns", ns)).Double("ok", 1).Bytes());
  };

  // The monitor: an awaitable hello answered when its 10 s are up.
  conn m(w, {10, 1, 0, 2}, 52000, t0);
  m.open();
  m.exchange(handshake(1), helloReply(101, 1), 300);
  m.exchange(OpMsg(2, 0,
                   D().Int32("hello", 1)
                       .Int64("maxAwaitTimeMS", 10000)
                       .Doc("topologyVersion", D().Int64("counter", 0))
                       .Str("$db", "admin")
                       .Bytes()),
             helloReply(102, 2), 10000000);
  m.close();

  // Starts 1 ms after the monitor but is written after all of its packets, so the connections
  // overlap in time and the file is not in time order.
  conn a(w, {10, 1, 0, 2}, 52001, t0 + 1000);
  a.open();
  a.exchange(handshake(1), helloReply(201, 1), 250);
  a.exchange(OpMsg(2, 0,
                   D().Int32("saslStart", 1)
                       .Str("mechanism", "SCRAM-SHA-256")
                       .Bin("payload", 0, "n,,n=alice,r=Zm9vYmFyYmF6cXV4")
                       .Str("$db", "admin")
                       .Bytes()),
             OpMsg(202, 2,
                   D().Int32("conversationId", 1)
                       .Bool("done", false)
                       .Bin("payload", 0, "r=Zm9vYmFyYmF6cXV4c2VydmVy,s=c2FsdA==,i=4096")
                       .Double("ok", 1)
                       .Bytes()),
             900);
  a.exchange(OpMsg(3, 0,
                   D().Str("aggregate", "orders")
                       .Arr("pipeline", D().Doc("0", D().Doc("$changeStream", D())))
                       .Doc("cursor", D())
                       .Str("$db", "shop")
                       .Bytes()),
             cursorReply(203, 3, 7001, "shop.orders", "firstBatch"), 800);
  // A getMore on the change stream opened just before: one second passes, nothing arrives, and the
  // cursor stays open under the same id.
  a.exchange(OpMsg(4, 0, D().Int64("getMore", 7001).Str("collection", "orders").Str("$db", "shop").Bytes()),
             cursorReply(204, 4, 7001, "shop.orders", "nextBatch"), 1000000);
  a.exchange(OpMsg(5, 0,
                   D().Str("find", "log")
                       .Doc("filter", D())
                       .Bool("tailable", true)
                       .Bool("awaitData", true)
                       .Str("$db", "shop")
                       .Bytes()),
             cursorReply(205, 5, 7002, "shop.log", "firstBatch"), 700);
  // The tailable cursor's getMore sets its own limit, and the empty reply comes exactly when those
  // 2000 ms are up.
  a.exchange(OpMsg(6, 0,
                   D().Int64("getMore", 7002)
                       .Str("collection", "log")
                       .Int64("maxTimeMS", 2000)
                       .Str("$db", "shop")
                       .Bytes()),
             cursorReply(206, 6, 7002, "shop.log", "nextBatch"), 2000000);
  // A plain cursor for contrast: its getMore takes 500 µs and ends it with id 0.
  a.exchange(OpMsg(7, 0,
                   D().Str("find", "items")
                       .Doc("filter", D().Str("sku", "A-1"))
                       .Doc("sort", D().Int32("price", -1))
                       .Int32("batchSize", 1)
                       .Str("$db", "shop")
                       .Bytes()),
             cursorReply(207, 7, 7003, "shop.items", "firstBatch"), 1500);
  a.exchange(OpMsg(8, 0, D().Int64("getMore", 7003).Str("collection", "items").Str("$db", "shop").Bytes()),
             cursorReply(208, 8, 0, "shop.items", "nextBatch"), 500);
  // w: 0 — the server sends nothing back
  a.exchange(OpMsg(9, 0,
                   D().Str("insert", "items")
                       .Arr("documents", D().Doc("0", D().Str("sku", "B-2")))
                       .Doc("writeConcern", D().Int32("w", 0))
                       .Str("$db", "shop")
                       .Bytes(),
                   {}, 2),
             "", 0);
  // Here maxTimeMS is a limit on the work, not a wait: the find fails with code 50 after 5.2 ms,
  // just over its 5 ms.
  a.exchange(OpMsg(10, 0,
                   D().Str("find", "items")
                       .Doc("filter", D().Doc("price", D().Int32("$gt", 100)))
                       .Int64("maxTimeMS", 5)
                       .Str("$db", "shop")
                       .Bytes()),
             OpMsg(210, 10,
                   D().Double("ok", 0)
                       .Str("errmsg", "operation exceeded time limit")
                       .Int32("code", 50)
                       .Str("codeName", "MaxTimeMSExpired")
                       .Bytes()),
             5200);
  a.close();

  // No request in this capture opens cursor 7004, and this connection sends no hello, so the
  // getMore stands without the command it continues.
  conn b(w, {10, 1, 0, 3}, 52002, t0 + 2000);
  b.open();
  b.exchange(OpMsg(1, 0, D().Int64("getMore", 7004).Str("collection", "orders").Str("$db", "shop").Bytes()),
             cursorReply(301, 1, 0, "shop.orders", "nextBatch"), 400);
  b.close();
  w.Close();
  return true;
}

}  // namespace qm::replay
