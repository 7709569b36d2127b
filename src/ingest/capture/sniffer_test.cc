#include "capture/sniffer.h"

#include <gtest/gtest.h>

#include "capture/dump.h"
#include "capture/testhelpers.h"
#include "log/capture_test.h"
#include "sniffer/reassembly.h"
#include "pcap/testutil/pcapwriter.h"

namespace qm::capture {
namespace {

using namespace qm::capture::testing;
namespace tu = pcap::testutil;

constexpr uint16_t SYN = 0x002, ACK = 0x010, FIN = 0x001, RST = 0x004, PSH = 0x008;
const tu::Bytes server{10, 0, 0, 5};
const char* kBinding = "10.0.0.5:27017";

// One segment of a scripted exchange between a client and 10.0.0.5:27017.
struct Seg {
  int client;     // client number: address 10.0.1.<n>, port 40000+n
  bool toServer;  // direction
  uint32_t seq, ack;
  uint16_t flags;
  std::string payload;
  int64_t usec = 0;  // capture time offset
};

std::string writeCapture(const std::string& name, const std::vector<Seg>& segs) {
  std::string path = ::testing::TempDir() + "/" + name + ".pcap";
  tu::PcapWriter w(path, 1);
  for (const auto& s : segs) {
    tu::TcpSpec t;
    tu::Bytes client{10, 0, 1, uint8_t(s.client)};
    uint16_t cport = uint16_t(40000 + s.client);
    t.src = s.toServer ? client : server;
    t.dst = s.toServer ? server : client;
    t.sport = s.toServer ? cport : 27017;
    t.dport = s.toServer ? 27017 : cport;
    t.seq = s.seq;
    t.ack = s.ack;
    t.flags = s.flags;
    t.payload = tu::Text(s.payload);
    w.Write(tu::Ethernet(tu::IPPacket(t), 0x0800), 1700000000 + s.usec / 1000000, s.usec % 1000000);
  }
  return path;
}

// A dump-file sniffer over the script, run to the end.
struct Replay {
  Replay() = default;
  explicit Replay(const std::string& giveUpOn) : rec(giveUpOn) {}
  Recorder rec;
  base::Chan<sniffer::ConnectionState> events{1000};
  base::Chan<base::Duration> syn{64};
  std::vector<int> ev;
  std::vector<base::Duration> durations;

  void Run(const std::string& path, uint32_t maxConn, CapSyncMode mode = CapSync, bool partial = true) {
    auto [s, err] = NewTcpDumpSniffer(path, kBinding, false, 0, 0, true, 0, syn, rec.Factory());
    ASSERT_FALSE(err) << err.Text();
    s->ConnectionEvent = events;
    s->SyncMode = mode;
    s->ReportIncompletePayload = partial;
    s->Run(maxConn);
    ev = Drain(events);
    for (;;) {
      auto [d, st] = syn.TryRecv();
      if (!d) break;
      durations.push_back(*d);
    }
  }
};

// A standard opening: SYN (client ISN 100), SYN-ACK (server ISN 500), ACK.
std::vector<Seg> handshake(int c, int64_t t0 = 0) {
  return {{c, true, 100, 0, SYN, "", t0}, {c, false, 500, 101, SYN | ACK, "", t0 + 1000},
          {c, true, 101, 501, ACK, "", t0 + 2000}};
}

TEST(Sniffer, ServerSpeaksFirstGivesSynResponseDuration) {
  auto segs = handshake(1);
  segs.push_back({1, false, 501, 101, PSH | ACK, "banner", 5000});
  Replay r;
  r.Run(writeCapture("server-first", segs), 10);
  EXPECT_EQ(r.ev, (std::vector<int>{1}));
  ASSERT_EQ(r.durations.size(), 1u);
  EXPECT_EQ(r.durations[0], 5 * base::Millisecond);
  ASSERT_EQ(r.rec.Records().size(), 1u);
  EXPECT_EQ(r.rec.Records()[0].response, "banner");
}

TEST(Sniffer, ClientSpeaksFirstMeasuresNothing) {
  auto segs = handshake(1);
  segs.push_back({1, true, 101, 501, PSH | ACK, "req1", 3000});
  segs.push_back({1, false, 501, 105, PSH | ACK, "resp1", 4000});
  segs.push_back({1, true, 105, 506, PSH | ACK, "req2", 5000});
  segs.push_back({1, false, 506, 109, PSH | ACK, "resp2", 6000});
  for (CapSyncMode mode : {CapSync, CapAsync, CapAuto}) {
    Replay r;
    r.Run(writeCapture("client-first", segs), 10, mode);
    EXPECT_EQ(r.ev, (std::vector<int>{1})) << int(mode);
    EXPECT_TRUE(r.durations.empty());
    ASSERT_EQ(r.rec.Records().size(), 1u);
    EXPECT_EQ(r.rec.Records()[0].request, "req1req2") << int(mode);
    EXPECT_EQ(r.rec.Records()[0].response, "resp1resp2") << int(mode);
    EXPECT_EQ(r.rec.Records()[0].client, "10.0.1.1:40001");
  }
}

// A response seen first does not create the connection; the next request
// with payload does (event 2); a FIN closes it (event 4).
TEST(Sniffer, MidStreamPickUp) {
  std::vector<Seg> segs = {
      {1, false, 900, 300, PSH | ACK, "orphan-reply", 0},
      {1, true, 300, 912, ACK, "", 1000},  // bare ACK: ignored
      {1, true, 300, 912, PSH | ACK, "req", 2000},
      {1, false, 912, 303, PSH | ACK, "reply", 3000},
      {1, true, 303, 917, FIN | ACK, "", 4000},
      {1, false, 917, 304, FIN | ACK, "", 5000},  // no connection any more
  };
  Replay r;
  r.Run(writeCapture("midstream", segs), 10);
  EXPECT_EQ(r.ev, (std::vector<int>{2, 4}));
  ASSERT_EQ(r.rec.Records().size(), 1u);
  EXPECT_EQ(r.rec.Records()[0].request, "req");
  EXPECT_EQ(r.rec.Records()[0].response, "reply");
}

// A FIN flushes the buffered message to the decoder; the FIN's own payload is
// not decoded. An RST closes with event 5.
TEST(Sniffer, FinFlushesAndRstCloses) {
  std::vector<Seg> segs = {
      {1, true, 300, 900, PSH | ACK, "ab", 0},
      {1, true, 302, 900, PSH | ACK, "cd", 1000},
      {1, true, 304, 900, FIN | PSH | ACK, "XX", 2000},
      {2, true, 700, 900, PSH | ACK, "one;", 3000},
      {2, true, 704, 900, RST, "", 4000},
  };
  Replay r;
  r.rec.SetTerminator(';');
  r.Run(writeCapture("fin", segs), 10);
  EXPECT_EQ(r.ev, (std::vector<int>{2, 4, 2, 5}));
  auto recs = r.rec.Records();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0].request, "abcd");
  EXPECT_GE(recs[0].clears, 1);
  EXPECT_EQ(recs[1].request, "one;");
}

// The buffer budget: once the partial messages of all connections together
// hold more than it, the largest is given up (its connection stays open and
// drops the rest of that message), while the others go on.
TEST(Sniffer, BufferBudgetGivesUpTheLargestPartialMessage) {
  const std::string a(1000, 'a'), b(1500, 'b');
  std::vector<Seg> segs = {
      {1, true, 100, 900, PSH | ACK, a, 0},  // client 1: 3000 bytes of a message, no end yet
      {1, true, 1100, 900, PSH | ACK, a, 1000},
      {1, true, 2100, 900, PSH | ACK, a, 2000},
      {3, true, 300, 700, PSH | ACK, "q1;", 2500},  // client 3: complete exchanges throughout
      {3, false, 700, 303, PSH | ACK, "r1;", 2600},
      {2, true, 200, 900, PSH | ACK, b, 3000},  // client 2: 1500 bytes: over the budget
      {1, true, 3100, 900, PSH | ACK, "a;", 4000},  // the rest of client 1's message: dropped
      {2, true, 1700, 900, PSH | ACK, "b;", 5000},  // client 2's message completes
      {3, true, 303, 703, PSH | ACK, "q2;", 6000},
      {3, false, 703, 306, PSH | ACK, "r2;", 6100},
      {1, true, 3102, 950, PSH | ACK, "next;", 7000},  // client 1's next message is decoded again
  };
  const std::string path = writeCapture("budget", segs);
  const int64_t saved = sniffer::bufferBudget.load();
  // Above client 1's three segments, below them with client 2's, each
  // segment counted with its bookkeeping (a few hundred bytes).
  sniffer::bufferBudget = 5500;
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    log::testing::ScopedCapture logs;
    Replay r;
    r.rec.SetTerminator(';');
    r.Run(path, 10, mode);
    EXPECT_EQ(std::count(r.ev.begin(), r.ev.end(), int(sniffer::ConnBufferEvicted)), 1) << int(mode);
    std::map<std::string, ConnRecord> by;
    for (const auto& rec : r.rec.Records()) by[rec.client] = rec;
    EXPECT_EQ(by["10.0.1.1:40001"].request, "next;") << int(mode);
    EXPECT_EQ(by["10.0.1.2:40002"].request, b + "b;") << int(mode);
    EXPECT_EQ(by["10.0.1.3:40003"].request, "q1;q2;") << int(mode);
    EXPECT_EQ(by["10.0.1.3:40003"].response, "r1;r2;") << int(mode);
    if (mode == CapSync) {  // the line is written at most once a minute
      EXPECT_TRUE(logs.has("buffered message data reached its budget of 0 MiB: gave up 1 partial messages"))
          << logs.all();
    }
    EXPECT_EQ(pcap::pkt::SavedPayloadBytes(), 0) << "every saved byte is released at the end";
  }
  sniffer::bufferBudget = saved;
}

// With max-conn 2 the third client's first request evicts the least recently
// active connection before the new one is created.
TEST(Sniffer, LruEvictionBoundedByMaxConn) {
  std::vector<Seg> segs = {
      {1, true, 100, 900, PSH | ACK, "a1", 0},
      {2, true, 200, 900, PSH | ACK, "b1", 1000},
      {1, true, 102, 900, PSH | ACK, "a2", 2000},  // client 1 is now the most recent
      {3, true, 300, 900, PSH | ACK, "c1", 3000},  // evicts client 2
      {2, true, 202, 900, PSH | ACK, "b2", 4000},  // client 2 comes back: evicts client 1
  };
  Replay r;
  r.Run(writeCapture("lru", segs), 2);
  EXPECT_EQ(r.ev, (std::vector<int>{2, 2, 6, 2, 6, 2}));  // eviction before creation
  auto recs = r.rec.Records();
  ASSERT_EQ(recs.size(), 4u);
  EXPECT_EQ(recs[0].request, "a1a2");
  EXPECT_EQ(recs[1].request, "b1");
  EXPECT_GE(recs[1].clears, 1);  // closed on eviction
  EXPECT_EQ(recs[2].request, "c1");
  EXPECT_EQ(recs[3].request, "b2");
  EXPECT_EQ(recs[3].client, "10.0.1.2:40002");
}

// A decoder that gives up stops decoding of its connection (event 9, once).
TEST(Sniffer, DecoderGiveUp) {
  std::vector<Seg> segs = {
      {1, true, 100, 900, PSH | ACK, "\x16\x03\x01hello", 0},
      {1, false, 900, 108, PSH | ACK, "reply", 1000},
      {1, true, 108, 905, PSH | ACK, "more", 2000},
  };
  for (CapSyncMode mode : {CapSync, CapAsync}) {
    Replay r("\x16\x03");
    r.Run(writeCapture("giveup", segs), 10, mode);
    EXPECT_EQ(r.ev, (std::vector<int>{2, 9})) << int(mode);
    ASSERT_EQ(r.rec.Records().size(), 1u);
    EXPECT_EQ(r.rec.Records()[0].request, "\x16\x03\x01hello");
    EXPECT_EQ(r.rec.Records()[0].response, "");
  }
}

TEST(Sniffer, ZeroMaxConnIsFatalAndCleansUp) {
  LogCollector logs;
  Replay r;
  r.Run(writeCapture("zero", {{1, true, 100, 900, PSH | ACK, "x", 0}}), 0);
  EXPECT_TRUE(logs.Has("TCP sniffer exiting with panic: QMtestDEV invalid list capacity"));
  EXPECT_TRUE(r.rec.Records().empty());
  EXPECT_TRUE(registeredSniffers().empty());
}

TEST(Sniffer, ByteCountersAndStats) {
  auto [to0, from0] = GetGlobalStats();
  std::vector<Seg> segs = {
      {1, true, 100, 900, PSH | ACK, "12345", 0},
      {1, false, 900, 105, PSH | ACK, "123", 1000},
      {1, true, 105, 903, ACK, "", 2000},
  };
  Replay r;
  r.Run(writeCapture("bytes", segs), 10);
  auto [to1, from1] = GetGlobalStats();
  EXPECT_EQ(to1 - to0, uint64_t(40 + 5 + 40));  // IPv4 + TCP headers of 20 bytes each
  EXPECT_EQ(from1 - from0, uint64_t(40 + 3));
}

TEST(Sniffer, StatsOnlyWhileRunning) {
  auto [s, err] = NewTcpDumpSniffer(writeCapture("stats", {}), kBinding, false, 0, 0, true, 0, {},
                                    Recorder().Factory());
  ASSERT_FALSE(err);
  auto [st, serr] = s->GetPacketStats();
  EXPECT_TRUE(serr.Is(sniffer::ErrEndOfData()));
}

TEST(Sniffer, ConnectionKeys) {
  // IPv4: the address word read little-endian, shifted by 16, or'ed with the port.
  EXPECT_EQ(tcpConnectionKey(xnet::IP::V4(10, 0, 0, 5), 27017), (uint64_t(0x0500000a) << 16) | 27017);
  // An IPv4-mapped address keys like IPv4.
  EXPECT_EQ(tcpConnectionKey(xnet::ParseIP("::ffff:10.0.0.5"), 27017), tcpConnectionKey(xnet::IP::V4(10, 0, 0, 5), 27017));
  xnet::IP v6 = xnet::ParseIP("2001:db8::5");
  EXPECT_EQ(tcpConnectionKey(v6, 1), (pcap::pkt::ipv6hash48(v6.Bytes()) << 16) | 1);

  // Packet keys agree with address keys.
  pcap::TcpPacket p;
  p.IsIPv4 = true;
  p.SrcAddr0 = 0x0500000a;
  p.Source = 27017;
  EXPECT_EQ(srcKey(p), tcpConnectionKey(xnet::IP::V4(10, 0, 0, 5), 27017));
}

TEST(Sniffer, CapSyncModeNames) {
  EXPECT_EQ(ParseCapSyncMode("sync"), CapSync);
  EXPECT_EQ(ParseCapSyncMode("async"), CapAsync);
  EXPECT_EQ(ParseCapSyncMode("auto"), CapAuto);
  EXPECT_EQ(ParseCapSyncMode("fast"), std::nullopt);
}

}  // namespace
}  // namespace qm::capture
