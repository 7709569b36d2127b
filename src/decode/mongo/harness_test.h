// Test fixture: one decoder fed with crafted segments through real stream
// readers, the way reassembly calls it.
#pragma once

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "mongo/conn.h"
#include "mongo/wiretest.h"
#include "sniffer/tcp_reader.h"

namespace qm::mongo::test {

inline base::Time T(int64_t ms) { return base::Time(1700000000000000000LL + ms * 1000000); }

struct Harness {
  std::shared_ptr<query::CollectingSink> sink = std::make_shared<query::CollectingSink>();
  std::unique_ptr<sniffer::TcpConnectionHandler> handler = NewHandlerFactory(sink)();
  MongoDBConnectionState& h = static_cast<MongoDBConnectionState&>(*handler);
  sniffer::TcpStream req, rsp;
  std::deque<std::string> bytes;  // keeps payload views alive
  uint32_t reqSeq = 1000, rspSeq = 5000;

  Harness() = default;
  // Hands the events to `to` instead (Events() then has none).
  explicit Harness(query::EventSinkPtr to) : handler(NewHandlerFactory(std::move(to))()) {}

  sniffer::TcpPacket packet(const std::string& data, base::Time t, bool isRequest) {
    bytes.push_back(data);
    sniffer::TcpPacket p;
    p.SetPayloadView({reinterpret_cast<const uint8_t*>(bytes.back().data()), bytes.back().size()});
    p.Timestamp = t;
    p.IsRequest = isRequest;
    p.SrcAddr0 = isRequest ? 0x0100000A : 0x0200000A;  // 10.0.0.1 / 10.0.0.2
    p.DstAddr0 = isRequest ? 0x0200000A : 0x0100000A;
    p.Source = isRequest ? 40000 : 27017;
    p.Dest = isRequest ? 27017 : 40000;
    uint32_t& seq = isRequest ? reqSeq : rspSeq;
    p.Seq = seq;
    seq += uint32_t(data.size());
    p.AckSeq = isRequest ? rspSeq : reqSeq;
    return p;
  }
  // One request segment; a consumed or abandoned stream is emptied as
  // reassembly does.
  sniffer::DecoderResponse Request(const std::string& data, base::Time t) {
    rsp.clear();
    req.packets.push_back(packet(data, t, true));
    sniffer::TcpReader r(&req);
    auto a = h.OnRequest(t, &r);
    if (a != sniffer::DecoderNeedMore) req.clear();
    return a;
  }
  sniffer::DecoderResponse Response(const std::string& data, base::Time t) {
    req.clear();
    rsp.packets.push_back(packet(data, t, false));
    sniffer::TcpReader r(&rsp);
    auto a = h.OnResponse(t, &r);
    if (a != sniffer::DecoderNeedMore) rsp.clear();
    return a;
  }
  // The events decoded since the last call, in order.
  std::vector<std::shared_ptr<QueryEvent>> Events() {
    std::vector<std::shared_ptr<QueryEvent>> out;
    for (auto& e : sink->events) out.push_back(std::static_pointer_cast<QueryEvent>(std::move(e)));
    sink->events.clear();
    return out;
  }
};

}  // namespace qm::mongo::test
