// Arbitrary segment sequences through reassembly, with a decoder that reads
// the stream in random ways. Checks that nothing reads freed or foreign memory
// (every segment's bytes are freed right after it is pushed, so a kept packet
// that was not saved is caught), that streams respect the packet limit, and
// that no operation raises.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <vector>

#include "base/time.h"
#include "sniffer/reassembly.h"

using namespace qm;
using namespace qm::sniffer;

namespace {

// A cursor over the fuzzer's bytes. Once they are used up it yields zeros, so a half-read number
// or operation still completes. It does not own the bytes.
struct Input {
  const uint8_t* p;
  size_t n;
  uint8_t byte() {
    if (n == 0) return 0;
    n--;
    return *p++;
  }
  uint32_t u32() { return uint32_t(byte()) | uint32_t(byte()) << 8 | uint32_t(byte()) << 16 | uint32_t(byte()) << 24; }
};

// Both directions share this one handler and its off_, so a position saved on the request stream
// may come back on the response stream, or after packets were dropped. That is why on() checks it
// before use.
class RandomReader : public TcpConnectionHandler {
 public:
  explicit RandomReader(std::shared_ptr<Input> in) : in_(std::move(in)) {}
  void OnClear() override { off_.Reset(); }
  void OnConninfo(const agentipc::MetricAgentData&) override {}
  void OnReset() override { off_.Reset(); }
  DecoderResponse OnRequest(base::Time, TcpReader* r) override { return on(r); }
  DecoderResponse OnResponse(base::Time, TcpReader* r) override { return on(r); }

 private:
  DecoderResponse on(TcpReader* r) {
    if (!r) {
      off_.Reset();
      return DecoderConsumed;
    }
    // Restore the saved position when it still fits the stream.
    const auto& pk = r->Stream().packets;
    // With two packets, a saved {1, payload size} or {2, 0} is restored, while {2, 5} fits nothing
    // and is forgotten.
    if (off_.packetIx < pk.size() && off_.packetOffset <= pk[off_.packetIx].Payload.size()) {
      r->SetOffset(off_);
    } else if (off_.packetIx == pk.size() && off_.packetOffset == 0) {
      r->SetOffset(off_);
    } else {
      off_.Reset();
    }
    const int ops = in_->byte() & 7;
    for (int i = 0; i < ops; i++) {
      const uint8_t op = in_->byte();
      switch (op % 9) {
        case 0: {
          std::vector<uint8_t> buf(in_->byte() * 3);
          r->Read(buf);
          break;
        }
        case 1:
          r->ReadByte();
          break;
        case 2:
          r->ReadBytes(in_->byte());
          break;
        case 3: {
          uint8_t d[3] = {in_->byte(), in_->byte(), in_->byte()};
          // Here op is 3, 12, 21, 30 and so on, so op % 4 gives 3, 0, 1, 2: spans of each length
          // that d can hold, the empty one included.
          r->ReadMultiBytes(std::span<const uint8_t>(d, op % 4));
          break;
        }
        case 4:
          r->Seek(int64_t(in_->byte()) - 8, in_->byte() % 3);
          break;
        case 5: {
          auto st = r->PayloadStats();
          if (st.remainingPackets > r->Stream().packets.size()) __builtin_trap();
          break;
        }
        case 6:
          r->TrimConsumed();
          break;
        case 7:
          r->Clear();
          off_.Reset();
          // Returns before off_ is saved again, since a position in the cleared stream would mean
          // nothing.
          return DecoderConsumed;
        case 8: {
          auto [s, err] = GetCSlice(r->Stream().packets.empty() ? std::span<const uint8_t>()
                                                                  : r->Stream().packets[0].Payload);
          (void)s;
          break;
        }
      }
    }
    off_ = r->GetOffset();
    const uint8_t a = in_->byte() % 16;
    // Of 16 values, 12 ask for more, 3 report consumed and 1 gives up. Giving up stays rare
    // because it ends decoding for the rest of the run.
    return a < 12 ? DecoderNeedMore : a < 15 ? DecoderConsumed : DecoderGiveUp;
  }
  // Synchronous runs share this cursor with the segment loop, so decoder choices and segment bytes
  // interleave. Input has no lock, so an asynchronous decoder gets its own, starting again at byte
  // 0.
  std::shared_ptr<Input> in_;
  Offset off_;
};

class Owner : public ConnectionOwner {
 public:
  bool partial = true;
  std::atomic<int32_t> active{0};
  std::string deviceName() const override { return "fuzz"; }
  bool reportIncompletePayload() const override { return partial; }
  bool captureResponses() const override { return true; }
  std::atomic<int32_t>& activeAsyncConns() override { return active; }
  void connectionEvent(ConnectionState) override {}
  void forgetConnection(uint64_t) override {}
};

// Call only on the thread that owns the streams, which here means synchronous mode.
void checkStream(const TcpStream& s, uint32_t limit) {
  if (limit > 0 && s.packets.size() > limit) __builtin_trap();
  for (const auto& p : s.packets) {
    if (!p.Saved) __builtin_trap();
    // The volatile sum forces a real read of each payload byte, so a memory checker can notice a
    // freed buffer.
    volatile uint8_t sum = 0;
    for (uint8_t b : p.Payload) sum = sum + b;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 4) return 0;
  auto in = std::make_shared<Input>(Input{data, size});
  const uint8_t mode = in->byte();
  Owner owner;
  // Mode 5 (binary 101), for example, means partial payloads on, synchronous, responses not
  // captured; the third bit is inverted.
  owner.partial = mode & 1;
  const bool async = (mode & 2) != 0;
  const bool captureResponses = (mode & 4) == 0;
  const uint32_t limit = in->byte() % 12;
  streamPacketLimit = limit;
  workerTimer.first = 30 * base::Second;  // no timing in the fuzzer
  // The decoder of an asynchronous worker reads its own choices.
  auto decoderInput = async ? std::make_shared<Input>(Input{data, size}) : in;
  auto conn = std::make_shared<TcpConnection>(1, std::make_unique<RandomReader>(decoderInput));
  if (async) conn->setAsyncMode(&owner);

  uint32_t seqs[2] = {in->u32(), in->u32()};
  int64_t t = 1;
  for (int i = 0; i < 256 && in->n > 0; i++) {
    // Bit 0 is the direction, bits 1-2 the sequence move, bit 3 allows a payload, bit 4 picks an
    // arbitrary acknowledgement, and bits 5-7 all set add SYN. So 0x0B is a request moved back,
    // with payload, acknowledging the other side's current position.
    const uint8_t ctl = in->byte();
    const bool req = ctl & 1;
    // References, so moves carry over to later segments; unsigned arithmetic lets them wrap past
    // zero.
    uint32_t& seq = seqs[req ? 0 : 1];
    uint32_t& other = seqs[req ? 1 : 0];
    switch ((ctl >> 1) & 3) {
      case 0: break;                                     // in order
      case 1: seq -= in->byte(); break;                  // back (duplicate, restart)
      case 2: seq += in->byte(); break;                  // gap
      case 3: seq = in->u32(); break;                    // anywhere
    }
    const size_t len = (ctl >> 3) & 1 ? in->byte() % 40 : 0;
    // Each segment's bytes live only for the duration of the push.
    std::unique_ptr<uint8_t[]> bytes(new uint8_t[len ? len : 1]);
    for (size_t k = 0; k < len; k++) bytes[k] = in->byte();
    qm::pcap::pkt::TcpPacket p;
    p.IsRequest = req;
    p.Seq = seq;
    p.AckSeq = (ctl >> 4) & 1 ? in->u32() : other;
    p.Flags = qm::pcap::pkt::FlagACK | ((ctl >> 5) == 7 ? qm::pcap::pkt::FlagSYN : 0);
    p.Timestamp = base::Time(t++);
    p.SetPayloadView(std::span<const uint8_t>(bytes.get(), len));
    // Read anew for each segment, because a decoder may have given up meanwhile; in a stopped
    // state nothing is delivered.
    const uint32_t st = conn->syncStatus.load();
    if (st == statusSync) {
      auto [pending, stop] = conn->pushPacket(p, owner.partial, captureResponses);
      // pushPacket only reports the give-up; this call records it, so later segments are skipped.
      if (stop) conn->stopDecoding(&owner);
      checkStream(conn->request, limit);
      checkStream(conn->response, limit);
    } else if (st == statusAsync) {
      conn->queuePacket(p, captureResponses);
    }
    // Advances even when the segment was not delivered. A 10-byte request at 100 leaves 110, which
    // the next reply acknowledges by default.
    seq += uint32_t(len);
  }
  conn->close(owner.partial);
  // The worker may still use the local owner and the input bytes, so returning has to wait for the
  // release. The wait is bounded at 100000 sleeps of 50 microseconds, about 5 seconds at least,
  // and a connection still open then counts as a hang.
  for (int i = 0; i < 100000 && conn->syncStatus.load() != statusClosed; i++) base::Sleep(50 * base::Microsecond);
  if (conn->syncStatus.load() != statusClosed) __builtin_trap();
  return 0;
}
