#include "sniffer/reassembly.h"

#include <gtest/gtest.h>

#include <array>
#include <mutex>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/time.h"

namespace qm::sniffer {
namespace {

using pcap::pkt::FlagACK;
using pcap::pkt::FlagPSH;
using pcap::pkt::FlagSYN;

// What the decoder saw, call by call, and the messages it completed.
//   Q[text] / R[text]: OnRequest / OnResponse with a reader (text = readable
//   bytes from the start of the stream); Q- / R-: without a reader; X: OnReset;
//   C: OnClear.
struct Recording {
  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::string> messages;
  std::vector<int64_t> times;
  std::vector<std::string> snapshot() {
    std::lock_guard<std::mutex> g(mu);
    return calls;
  }
};

// A decoder of messages that end with '.', which keeps its position in an
// Offset between calls, gives up on a message starting with "TLS", and
// optionally raises a fatal error on a message starting with "BOOM".
class RecordingHandler : public TcpConnectionHandler {
 public:
  explicit RecordingHandler(std::shared_ptr<Recording> rec) : rec_(std::move(rec)) {}

  void OnClear() override {
    add("C", 0);
    off_.Reset();
  }
  void OnConninfo(const agentipc::MetricAgentData&) override {}
  void OnReset() override {
    add("X", 0);
    off_.Reset();
  }
  DecoderResponse OnRequest(base::Time t, TcpReader* r) override { return on('Q', "req:", t, r); }
  DecoderResponse OnResponse(base::Time t, TcpReader* r) override { return on('R', "resp:", t, r); }

 private:
  void add(const std::string& c, int64_t t) {
    std::lock_guard<std::mutex> g(rec_->mu);
    rec_->calls.push_back(c);
    rec_->times.push_back(t);
  }
  DecoderResponse on(char op, const char* prefix, base::Time t, TcpReader* r) {
    if (!r) {
      add(std::string(1, op) + "-", t.UnixNano());
      off_.Reset();
      return DecoderConsumed;
    }
    TcpReader peek(const_cast<TcpStream*>(&r->Stream()));
    std::vector<uint8_t> all(peek.PayloadStats().readableBytes);
    peek.Read(all);
    std::string text(all.begin(), all.end());
    add(std::string(1, op) + "[" + text + "]", t.UnixNano());
    if (text.rfind("BOOM", 0) == 0) throw base::Panic("decoder exploded");
    if (text.rfind("TLS", 0) == 0) return DecoderGiveUp;
    r->SetOffset(off_);
    for (;;) {
      auto [msg, err] = r->ReadBytes('.');
      if (err) break;
      std::lock_guard<std::mutex> g(rec_->mu);
      rec_->messages.push_back(prefix + std::string(msg.begin(), msg.end()));
    }
    auto st = r->PayloadStats();
    if (st.remainingPackets == 0) {
      r->Clear();
      off_.Reset();
      return DecoderConsumed;
    }
    off_ = r->GetOffset();
    return DecoderNeedMore;
  }

  std::shared_ptr<Recording> rec_;
  Offset off_;
};

class FakeSniffer : public ConnectionOwner {
 public:
  bool partial = true;
  std::atomic<int32_t> active{0};
  std::mutex mu;
  std::vector<int> events;
  std::vector<uint64_t> forgotten;

  std::string deviceName() const override { return "testdev"; }
  bool reportIncompletePayload() const override { return partial; }
  bool captureResponses() const override { return true; }
  std::atomic<int32_t>& activeAsyncConns() override { return active; }
  void connectionEvent(ConnectionState s) override {
    std::lock_guard<std::mutex> g(mu);
    events.push_back(int(s));
  }
  void forgetConnection(uint64_t key) override {
    std::lock_guard<std::mutex> g(mu);
    forgotten.push_back(key);
  }
};

struct Seg {
  bool req;
  uint32_t seq;
  uint32_t ack;
  std::string data;
  uint16_t flags = FlagACK | FlagPSH;
};

enum class Mode { Sync, Async };
std::string modeName(const ::testing::TestParamInfo<Mode>& i) { return i.param == Mode::Sync ? "Sync" : "Async"; }

class Reassembly : public ::testing::TestWithParam<Mode> {
 protected:
  void SetUp() override {
    savedLimit_ = streamPacketLimit.load();
    savedTimer_ = workerTimer;
    // Ordinary scenarios must not depend on the silence timer.
    workerTimer.first = 30 * base::Second;
  }
  void TearDown() override {
    if (conn_ && conn_->syncStatus.load() != statusClosed) finish();
    streamPacketLimit = savedLimit_;
    workerTimer = savedTimer_;
  }

  void open() {
    conn_ = std::make_shared<TcpConnection>(42, std::make_unique<RecordingHandler>(rec_));
    if (GetParam() == Mode::Async) conn_->setAsyncMode(&owner_);
  }

  // Delivers segments the way the sniffer does, from a reused frame buffer
  // that is scribbled over after each segment, like a capture buffer.
  void push(const std::vector<Seg>& segs) {
    if (!conn_) open();
    for (const Seg& s : segs) {
      std::copy(s.data.begin(), s.data.end(), frame_.begin());
      TcpPacket p;
      p.IsRequest = s.req;
      p.Seq = s.seq;
      p.AckSeq = s.ack;
      p.Flags = s.flags;
      p.Timestamp = base::Time(++clock_);
      p.SetPayloadView(std::span<const uint8_t>(frame_.data(), s.data.size()));
      const uint32_t st = conn_->syncStatus.load();
      if (st == statusSync) {
        auto [pending, stop] = conn_->pushPacket(p, owner_.partial, true);
        if (stop) conn_->stopDecoding(&owner_);
      } else if (st == statusAsync) {
        conn_->queuePacket(p, true);
      }
      frame_.fill('#');
    }
  }

  // Closes the connection and waits (bounded) until it is released.
  void finish() {
    conn_->close(owner_.partial);
    for (int i = 0; i < 500 && conn_->syncStatus.load() != statusClosed; i++) base::Sleep(10 * base::Millisecond);
    ASSERT_EQ(conn_->syncStatus.load(), statusClosed);
    EXPECT_EQ(owner_.active.load(), 0);
  }

  // Waits (bounded) until the decoder has seen n calls.
  void waitCalls(size_t n) {
    for (int i = 0; i < 500 && rec_->snapshot().size() < n; i++) base::Sleep(10 * base::Millisecond);
  }

  std::vector<std::string> calls() { return rec_->snapshot(); }
  std::vector<std::string> messages() {
    std::lock_guard<std::mutex> g(rec_->mu);
    return rec_->messages;
  }

  using V = std::vector<std::string>;
  std::shared_ptr<Recording> rec_ = std::make_shared<Recording>();
  FakeSniffer owner_;
  std::shared_ptr<TcpConnection> conn_;
  std::array<uint8_t, 4096> frame_{};
  int64_t clock_ = 1000;
  uint32_t savedLimit_ = 0;
  PartialPayloadTimer savedTimer_;
};

TEST_P(Reassembly, RequestSplitOverThreeSegmentsAfterHandshake) {
  push({{true, 99, 0, "", FlagSYN},
        {false, 499, 100, "", FlagSYN | FlagACK},
        {true, 100, 500, "AB"},
        {true, 102, 500, "CD"},
        {true, 104, 500, "E."},
        {false, 500, 106, "R."}});
  finish();
  EXPECT_EQ(calls(), (V{"R-", "C", "R-", "C", "X", "Q[AB]", "Q[ABCDE.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:ABCDE.", "resp:R."}));
  EXPECT_EQ(rec_->times[6], 1005);  // the flush carries the time of the last readable segment
  EXPECT_EQ(rec_->times[7], 1006);
}

TEST_P(Reassembly, ReplyFlushedWhenTheConnectionEndsKeepsItsTime) {
  // The reply's second segment is stored behind the first without being
  // offered; the close hands the whole reply over with the time of its last
  // segment, and ends it with that time too (not the zero time).
  push({{true, 100, 500, "Q."}, {false, 500, 102, "R"}, {false, 501, 102, "S."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[Q.]", "R[R]", "R[RS.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:Q.", "resp:RS."}));
  EXPECT_EQ(rec_->times[3], 1003);
  EXPECT_EQ(rec_->times[4], 1003);
}

TEST_P(Reassembly, DirectionChangeStillEndsTheReplyWithoutTime) {
  // The same reply flushed by the next request: handed over with its time,
  // ended (R-) with the zero time as before.
  push({{true, 100, 500, "Q."}, {false, 500, 102, "R"}, {false, 501, 102, "S."}, {true, 102, 503, "N."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[Q.]", "R[R]", "R[RS.]", "R-", "X", "Q[N.]", "R-", "C"}));
  EXPECT_EQ(rec_->times[3], 1003);
  EXPECT_EQ(rec_->times[4], 0);
}

TEST_P(Reassembly, OutOfOrderSegmentsAndDuplicate) {
  push({{true, 100, 500, "AB"},
        {true, 104, 500, "E."},
        {true, 102, 500, "CD"},
        {true, 102, 500, "CD"},
        {true, 100, 500, "AB"},
        {false, 500, 106, "R."},
        {false, 500, 106, "R."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[AB]", "Q[ABCDE.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:ABCDE.", "resp:R."}));
}

TEST_P(Reassembly, SegmentBelowTheFirstRestartsTheMessage) {
  // The second segment arrives first; when the first arrives the message
  // restarts and nextSequenceNumber starts over, so that a response
  // acknowledging the new head only is accepted.
  push({{true, 102, 500, "CDEFGH"}, {true, 100, 500, "AB."}, {false, 500, 103, "R."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[CDEFGH]", "Q[CDEFGH]", "Q-", "R-", "C", "Q[AB.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:AB.", "resp:R."}));
}

TEST_P(Reassembly, ResponseWithWrongAckIsDroppedAndResetsTheDecoder) {
  push({{true, 100, 500, "Q1."}, {false, 500, 102, "bad."}, {false, 504, 102, "bad2."}, {true, 103, 509, "Q2."},
        {false, 509, 106, "R2."}});
  finish();
  // Each unmatched response segment ends the response (R-) and resets the decoder.
  EXPECT_EQ(calls(), (V{"X", "Q[Q1.]", "R-", "X", "R-", "X", "X", "Q[Q2.]", "R[R2.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:Q1.", "req:Q2.", "resp:R2."}));
}

TEST_P(Reassembly, StreamLimitDropsTheMessageWithoutPartialPayload) {
  owner_.partial = false;
  streamPacketLimit = 5;
  std::vector<Seg> segs;
  for (uint32_t i = 0; i < 7; i++) segs.push_back({true, 100 + 2 * i, 500, "a" + std::to_string(i)});
  // Ignored segments do not count as request data seen: the response must
  // acknowledge the end of the fifth.
  segs.push_back({false, 500, 110, "R."});
  push(segs);
  finish();
  // The first segment was offered; the sixth dropped every payload, so the
  // flush at the response offers nothing more.
  EXPECT_EQ(calls(), (V{"X", "Q[a0]", "R[R.]", "C"}));
  EXPECT_EQ(messages(), (V{"resp:R."}));
}

TEST_P(Reassembly, StreamLimitForcesThePartialPayloadOut) {
  streamPacketLimit = 5;
  std::vector<Seg> segs;
  for (uint32_t i = 0; i < 6; i++) segs.push_back({true, 100 + 2 * i, 500, "a" + std::to_string(i)});
  segs.push_back({true, 112, 500, "."});
  segs.push_back({false, 500, 113, "R."});
  push(segs);
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[a0]", "Q[a0a1a2a3a4]", "Q-", "Q[a5]", "Q[a5.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:a5.", "resp:R."}));
}

TEST_P(Reassembly, WithoutPartialPayloadFlushOffersTheWholeStream) {
  owner_.partial = false;
  push({{true, 100, 500, "AB"}, {true, 104, 500, "E."}, {true, 102, 500, "CD"}, {false, 500, 106, "R"},
        {false, 501, 106, "S."}, {true, 106, 502, "next."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[AB]", "Q[ABCDE.]", "R[R]", "R[RS.]", "X", "Q[next.]", "C"}));
  EXPECT_EQ(messages(), (V{"req:ABCDE.", "resp:RS.", "req:next."}));
}

TEST_P(Reassembly, DecoderGivingUpStopsTheConnectionOnce) {
  push({{true, 100, 500, "TLS hello"}, {false, 500, 109, "x."}, {true, 109, 502, "more."}, {true, 114, 502, "TLS"}});
  const uint32_t want = GetParam() == Mode::Sync ? statusSyncStopped : statusAsyncStopped;
  for (int i = 0; i < 500 && conn_->syncStatus.load() != want; i++) base::Sleep(10 * base::Millisecond);
  EXPECT_EQ(conn_->syncStatus.load(), want);
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[TLS hello]", "C"}));
  std::lock_guard<std::mutex> g(owner_.mu);
  EXPECT_EQ(owner_.events, std::vector<int>{int(ConnectionState::ConnUndecodable)});
}

TEST_P(Reassembly, ResponseWhileRequestIncompleteFlushesAndEndsTheResponse) {
  // A segment of the request was lost: at the response the readable head is
  // flushed and dropped, then the rest is offered.
  push({{true, 100, 500, "AB"}, {true, 104, 500, "E."}, {false, 500, 106, "R."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[AB]", "Q[AB]", "Q-", "Q[E.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:E.", "resp:R."}));
}

TEST_P(Reassembly, PipelinedRequestFlushedBehindABrokenOneKeepsItsOwnTime) {
  // Two requests sent back to back, a segment of the first lost: the reply
  // flushes both, and the second is handed over with the time of its own
  // packet, not the zero time (which would give it a wrong response time).
  push({{true, 100, 500, "AB"}, {true, 104, 500, "E."}, {true, 106, 500, "F."}, {false, 500, 108, "R."}});
  finish();
  EXPECT_EQ(calls(), (V{"X", "Q[AB]", "Q[AB]", "Q-", "Q[E.F.]", "R[R.]", "R-", "C"}));
  EXPECT_EQ(messages(), (V{"req:E.", "req:F.", "resp:R."}));
  ASSERT_EQ(rec_->times.size(), 8u);
  EXPECT_EQ(rec_->times[3], 1001);  // the broken head ends with its own time
  EXPECT_EQ(rec_->times[4], 1003);  // the pipelined requests: their last packet
  EXPECT_EQ(rec_->times[5], 1004);
}

INSTANTIATE_TEST_SUITE_P(Modes, Reassembly, ::testing::Values(Mode::Sync, Mode::Async), modeName);

using AsyncReassembly = Reassembly;

TEST_P(AsyncReassembly, SilenceFlushesTheReadableHeadThenForcesItOut) {
  workerTimer.first = 5 * base::Millisecond;
  workerTimer.forceAfter = 125 * base::Millisecond;
  // "CD" is lost: the head "AB" waits; "E." arrives while waiting.
  push({{true, 100, 500, "AB"}, {true, 104, 500, "E."}});
  waitCalls(6);
  EXPECT_EQ(calls(), (V{"X", "Q[AB]", "Q[AB]", "Q[AB]", "Q-", "Q[E.]"}));
  EXPECT_EQ(messages(), (V{"req:E."}));
  finish();
}

TEST_P(AsyncReassembly, ManyPacketsBehindAGapDropTheHeadWithoutForce) {
  workerTimer.first = 5 * base::Millisecond;
  workerTimer.forceAfter = 10 * base::Second;
  std::vector<Seg> segs{{true, 100, 500, "AB"}};
  for (uint32_t i = 0; i < 17; i++) segs.push_back({true, 104 + i, 500, "x"});
  push(segs);
  waitCalls(5);
  auto c = calls();
  ASSERT_GE(c.size(), 5u);
  EXPECT_EQ(V(c.begin(), c.begin() + 5), (V{"X", "Q[AB]", "Q[AB]", "Q-", "Q[xxxxxxxxxxxxxxxxx]"}));
  finish();
}

TEST_P(AsyncReassembly, DecoderPanicIsCaughtAtTheWorker) {
  push({{true, 100, 500, "BOOM."}, {true, 105, 500, "ignored."}});
  for (int i = 0; i < 500 && conn_->syncStatus.load() != statusClosed; i++) base::Sleep(10 * base::Millisecond);
  EXPECT_EQ(conn_->syncStatus.load(), statusClosed);
  EXPECT_EQ(owner_.active.load(), 0);
  {
    std::lock_guard<std::mutex> g(owner_.mu);
    EXPECT_EQ(owner_.forgotten, std::vector<uint64_t>{42});
  }
  // Later segments and the close are dropped without blocking.
  for (int i = 0; i < 200; i++) push({{true, uint32_t(200 + i), 600, "late"}});
  conn_->close(true);
}

INSTANTIATE_TEST_SUITE_P(Async, AsyncReassembly, ::testing::Values(Mode::Async), modeName);

TEST(ReassemblySync, CloseCatchesADecoderPanic) {
  auto rec = std::make_shared<Recording>();
  auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RecordingHandler>(rec));
  std::string data = "BOO";
  TcpPacket p;
  p.IsRequest = true;
  p.Seq = 100;
  p.AckSeq = 5;
  p.SetPayloadView(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  conn->pushPacket(p, true, true);
  std::string m = "M";
  p.Seq = 103;
  p.SetPayloadView(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(m.data()), m.size()));
  conn->pushPacket(p, true, true);
  // The flush at close offers "BOOM" and the decoder raises.
  EXPECT_NO_THROW(conn->close(true));
  EXPECT_EQ(conn->syncStatus.load(), statusClosed);
  EXPECT_EQ(conn->handler, nullptr);
  // A synchronous decoder error propagates to the caller (the capture loop).
  auto conn2 = std::make_shared<TcpConnection>(2, std::make_unique<RecordingHandler>(rec));
  std::string boom = "BOOM";
  p.Seq = 1;
  p.SetPayloadView(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(boom.data()), boom.size()));
  EXPECT_THROW(conn2->pushPacket(p, true, true), base::Panic);
  conn2->close(true);
}

}  // namespace
}  // namespace qm::sniffer
