// Feeds arbitrary request/response byte streams through one connection
// decoder via stream readers, the way reassembly calls it.
//
// Input: a sequence of records [op byte][len lo][len hi][len bytes]. The op
// byte's low bits pick the call: 0-3 request data, 4-5 response data, 6 reset,
// 7 clear, 8 end of request, 9 end of response. Bit 4 leaves a sequence gap
// before the segment (lost data).
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>

#include "base/chan.h"
#include "log/log.h"
#include "mongo/conn.h"

using namespace qm;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool once = [] {
    log::SetLevel(log::DISABLED);
    return true;
  }();
  (void)once;
  auto events = std::make_shared<query::CollectingSink>();
  mongo::MongoDBConnectionState h(events);
  h.OnClear();
  sniffer::TcpStream req, rsp;
  std::deque<std::string> keep;
  uint32_t seq[2] = {1000, 900000};
  int64_t now = 1700000000000000000LL;

  auto push = [&](bool isRequest, std::string bytes, bool gap) {
    sniffer::TcpStream& s = isRequest ? req : rsp;
    (isRequest ? rsp : req).clear();
    keep.push_back(std::move(bytes));
    sniffer::TcpPacket p;
    p.SetPayloadView({reinterpret_cast<const uint8_t*>(keep.back().data()), keep.back().size()});
    p.IsRequest = isRequest;
    p.SrcAddr0 = isRequest ? 0x0100000A : 0x0200000A;
    p.Source = isRequest ? 40000 : 27017;
    p.Timestamp = base::Time(now += 1000);
    uint32_t& sq = seq[isRequest ? 0 : 1];
    if (gap) sq += 7;
    p.Seq = sq;
    sq += uint32_t(keep.back().size());
    s.packets.push_back(p);
    sniffer::TcpReader r(&s);
    auto ans = isRequest ? h.OnRequest(p.Timestamp, &r) : h.OnResponse(p.Timestamp, &r);
    if (ans != sniffer::DecoderNeedMore) s.clear();
  };

  size_t o = 0;
  while (o + 3 <= size) {
    const uint8_t op = data[o];
    const size_t len = std::min<size_t>(size_t(data[o + 1]) | size_t(data[o + 2]) << 8, size - o - 3);
    std::string bytes(reinterpret_cast<const char*>(data + o + 3), len);
    o += 3 + len;
    const bool gap = op & 0x10;
    switch (op % 10) {
      case 0: case 1: case 2: case 3: push(true, std::move(bytes), gap); break;
      case 4: case 5: push(false, std::move(bytes), gap); break;
      case 6: h.OnReset(); break;
      case 7: h.OnClear(); req.clear(); rsp.clear(); break;
      case 8: h.OnRequest(base::Time(now), nullptr); break;
      case 9: h.OnResponse(base::Time(now), nullptr); break;
    }
  }
  h.OnClear();
  for (const auto& e : events->events) {
    e->Text();
    if (auto* in = dynamic_cast<query::QueryEventInternal*>(e.get())) in->Internal();
  }
  return 0;
}
