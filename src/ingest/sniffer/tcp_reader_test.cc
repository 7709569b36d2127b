/*
 * Checks the reader over hand-built packet lists. StreamBuilder chains add calls to lay out
 * segments with chosen sequence and acknowledgement numbers, and the tests then compare returned
 * bytes, errors and the cursor (ix, offset). Many cases put data across a packet border, a gap or
 * the end of the stream, where the cursor rules matter. Failed reads are often followed by a
 * successful one on the same reader, which works only if the failure left the position alone.
 */
#include "sniffer/tcp_reader.h"

#include <gtest/gtest.h>

#include <string>

namespace qm::sniffer {
namespace {

// Packets keep views into `bytes`, which lives as long as the fixture.
struct StreamBuilder {
  // Held by pointer so that growth of the vector does not move the strings: a short string keeps
  // its characters inside the object, and moving it would leave the payload views dangling.
  std::vector<std::unique_ptr<std::string>> bytes;
  TcpStream s;
  // No order or continuity is enforced, so a test can create a gap by choosing seq. The default
  // ack puts packets in the same run as long as their sequence numbers join up.
  StreamBuilder& add(uint32_t seq, const std::string& data, uint32_t ack = 7) {
    bytes.push_back(std::make_unique<std::string>(data));
    TcpPacket p;
    p.Seq = seq;
    p.AckSeq = ack;
    p.SetPayloadView(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(bytes.back()->data()), data.size()));
    s.packets.push_back(p);
    return *this;
  }
};

std::string str(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }
std::span<const uint8_t> sp(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// 16 bytes are asked for and 15 exist: the count says 15, yet the cursor stays at (0, 0). The
// exact size then succeeds from the same place.
TEST(TcpReader, ReadAcrossPacketsIsAllOrNothing) {
  StreamBuilder b;
  b.add(100, "0123456789").add(110, "abcde");
  TcpReader r(&b.s);
  std::vector<uint8_t> buf(16);
  auto [n, err] = r.Read(buf);
  EXPECT_TRUE(err.Is(ErrEndOfData()));
  EXPECT_EQ(n, 15u);
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 0u);

  buf.resize(15);
  auto [n2, err2] = r.Read(buf);
  ASSERT_FALSE(err2);
  EXPECT_EQ(str(buf), "0123456789abcde");
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 5u);
  // The last packet is read to its end, so it no longer counts as remaining: 2 - 1 - 1 = 0.
  auto st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets, 0u);
  EXPECT_EQ(st.readablePackets, 0u);
  EXPECT_EQ(st.readableBytes, 0u);
  EXPECT_TRUE(r.ReadByte().second.Is(ErrEndOfData()));
}

// The cursor rests at (0, 10) rather than (1, 0). The next read gets nothing from the first
// packet, takes its byte from the second and ends at (1, 1).
TEST(TcpReader, ReadEndingAtPacketEndStaysOnThatPacket) {
  StreamBuilder b;
  b.add(100, "0123456789").add(110, "abcde");
  TcpReader r(&b.s);
  std::vector<uint8_t> buf(10);
  ASSERT_FALSE(r.Read(buf).second);
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 10u);
  auto [c, err] = r.ReadByte();
  ASSERT_FALSE(err);
  EXPECT_EQ(c, 'a');
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 1u);
}

TEST(TcpReader, RunEndsAtGapOrAckChange) {
  struct Case {
    const char* name;
    StreamBuilder b;
    // In the order remaining packets, readable packets, readable bytes.
    PayloadStatsResult want;
  };
  // The first packet ends at 100 + 10 = 110 but the next starts at 120, so two packets remain and
  // one is readable.
  Case gap{"gap", {}, {2, 1, 10}};
  gap.b.add(100, "0123456789").add(120, "abcde");
  // The sequence numbers join up here; only the different acknowledgement number ends the run.
  Case ack{"ack change", {}, {2, 1, 10}};
  ack.b.add(100, "0123456789").add(110, "abcde", 8);
  Case run{"three contiguous then gap", {}, {4, 3, 12}};
  run.b.add(100, "0123").add(104, "4567").add(108, "89ab").add(200, "zz");
  // 0xFFFFFFFC + 4 wraps to 0, so both packets form one run of 8 bytes.
  Case wrap{"sequence wrap", {}, {2, 2, 8}};
  wrap.b.add(0xFFFFFFFC, "0123").add(0, "4567");
  for (Case* c : {&gap, &ack, &run, &wrap}) {
    SCOPED_TRACE(c->name);
    TcpReader r(&c->b.s);
    auto st = r.PayloadStats();
    EXPECT_EQ(st.remainingPackets, c->want.remainingPackets);
    EXPECT_EQ(st.readablePackets, c->want.readablePackets);
    EXPECT_EQ(st.readableBytes, c->want.readableBytes);
    // One byte more than reported must fail and the exact amount must succeed, which ties
    // readableBytes to what Read can deliver.
    std::vector<uint8_t> all(st.readableBytes + 1);
    EXPECT_TRUE(r.Read(all).second.Is(ErrEndOfData()));
    all.pop_back();
    EXPECT_FALSE(r.Read(all).second);
  }
}

TEST(TcpReader, PayloadStatsFromMidStream) {
  StreamBuilder b;
  b.add(100, "0123").add(104, "4567").add(300, "x");
  TcpReader r(&b.s);
  // The finished packet drops out of both counts: 3 - 1 = 2 remain, and only the one at 104 is
  // readable because 108 is not followed by 300.
  r.ix = 0, r.offset = 4;  // first packet fully read
  auto st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets, 2u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 4u);
  r.ix = 1, r.offset = 1;
  st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets, 2u);
  EXPECT_EQ(st.readablePackets, 1u);
  EXPECT_EQ(st.readableBytes, 3u);
  // A cursor past the last packet gives zeros instead of an error.
  r.ix = 3, r.offset = 0;
  st = r.PayloadStats();
  EXPECT_EQ(st.remainingPackets + st.readablePackets + st.readableBytes, 0u);
}

TEST(TcpReader, ReadBytesAndMultiBytes) {
  StreamBuilder b;
  // The explicit length 5 keeps the zero byte and what follows it; the literal alone would end at
  // the zero.
  b.add(100, "ab").add(102, std::string("c\0de\r", 5)).add(107, "\nfg\r").add(111, "\r\n");
  TcpReader r(&b.s);
  // The zero is the fourth byte, two packets deep: 2 bytes from the first and 2 from the second,
  // which leaves the cursor at (1, 2).
  auto [line, err] = r.ReadBytes(0);
  ASSERT_FALSE(err);
  EXPECT_EQ(str(line), std::string("abc\0", 4));
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 2u);
  // "\r\n" split across packets; a lone "\r" before "fg" does not match.
  auto [crlf, err2] = r.ReadMultiBytes(sp("\r\n"));
  ASSERT_FALSE(err2);
  EXPECT_EQ(str(crlf), "de\r\n");
  // The first CR is followed by another CR, so the match starts at the second one and the result
  // has 3 + 2 bytes.
  auto [rest, err3] = r.ReadMultiBytes(sp("\r\n"));
  ASSERT_FALSE(err3);
  EXPECT_EQ(str(rest), "fg\r\r\n");
  EXPECT_TRUE(r.ReadBytes('x').second.Is(ErrEndOfData()));
  // An empty delimiter succeeds with no bytes, even at the end of the stream.
  auto [empty, err4] = r.ReadMultiBytes({});
  EXPECT_FALSE(err4);
  EXPECT_TRUE(empty.empty());
}

TEST(TcpReader, DelimiterSearchStopsAtTheRunEnd) {
  StreamBuilder b;
  b.add(100, "abc\r").add(200, "\nzzz");  // gap between the two halves of the delimiter
  TcpReader r(&b.s);
  EXPECT_TRUE(r.ReadMultiBytes(sp("\r\n")).second.Is(ErrEndOfData()));
  EXPECT_TRUE(r.ReadBytes('\n').second.Is(ErrEndOfData()));
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 0u);
  // A delimiter of one byte takes the ReadBytes path.
  auto [one, err] = r.ReadMultiBytes(sp("c"));
  ASSERT_FALSE(err);
  EXPECT_EQ(str(one), "abc");
}

TEST(TcpReader, Seek) {
  StreamBuilder b;
  b.add(100, "012").add(103, "345");
  TcpReader r(&b.s);
  auto [n0, err0] = r.Seek(2, 0);
  EXPECT_EQ(n0, 2);
  EXPECT_FALSE(err0);
  // From offset 2 there are 1 + 3 = 4 bytes left, and that number comes back with the error.
  auto [n, err] = r.Seek(5, 1);
  EXPECT_EQ(n, 4);
  EXPECT_TRUE(err.Is(ErrEndOfData()));
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 2u);
  EXPECT_FALSE(r.Seek(4, 1).second);
  EXPECT_EQ(r.ix, 1u);
  EXPECT_EQ(r.offset, 3u);
  auto [n2, err2] = r.Seek(7, 0);  // too far from the start: back at (0, 0)
  EXPECT_EQ(n2, 6);
  EXPECT_TRUE(err2.Is(ErrEndOfData()));
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 0u);
  EXPECT_TRUE(r.Seek(-1, 1).second.Is(ErrEndOfData()));
  EXPECT_TRUE(r.Seek(1, 2).second.Is(ErrEndOfData()));
  EXPECT_EQ(r.Seek(0, 1).first, 0);
}

TEST(TcpReader, TrimConsumedAndClear) {
  StreamBuilder b;
  b.add(100, "012").add(103, "345").add(106, "678");
  TcpReader r(&b.s);
  std::vector<uint8_t> buf(5);
  ASSERT_FALSE(r.Read(buf).second);
  // The 5 bytes read end at (1, 2). Dropping the first packet renumbers the second to 0 while
  // offset 2 still points at '5'.
  r.TrimConsumed();
  EXPECT_EQ(b.s.packets.size(), 2u);
  EXPECT_EQ(r.ix, 0u);
  EXPECT_EQ(r.offset, 2u);
  auto [c, err] = r.ReadByte();
  EXPECT_EQ(c, '5');
  b.s.lastAck = 9;
  r.Clear();
  EXPECT_TRUE(b.s.packets.empty());
  EXPECT_EQ(b.s.lastAck, 9u);
  EXPECT_EQ(r.ix + r.offset, 0u);
}

TEST(TcpReader, ValidateStream) {
  StreamBuilder b;
  b.add(100, "012").add(103, "3456");
  TcpReader r(&b.s);
  // Both end positions are legal: one past the last packet, and the end of the 4-byte payload.
  EXPECT_NO_THROW(r.validateStream(2, 0));
  EXPECT_NO_THROW(r.validateStream(1, 4));
  auto msg = [&](uint32_t ix, uint32_t ofs) {
    try {
      r.validateStream(ix, ofs);
    } catch (const base::Panic& p) {
      return std::string(p.what());
    }
    // Returned when nothing was thrown, so that a missing panic fails the text comparison.
    return std::string("no panic");
  };
  EXPECT_EQ(msg(2, 1), "validateStream ix=2 > len(packets)=2 ; ofs=1");
  EXPECT_EQ(msg(5, 0), "validateStream ix=5 > len(packets)=2 ; ofs=0");
  EXPECT_EQ(msg(1, 5), "validateStream ix=1 len(packets)=2 ; ofs=5 > len(payload)=4");
  Offset o{1, 2};
  r.SetOffset(o);
  EXPECT_EQ(r.ReadByte().first, '5');
  o.Reset();
  EXPECT_EQ(o.packetIx + o.packetOffset, 0u);
}

TEST(GetCSlice, PrefixBeforeZero) {
  std::string with("abc\0def", 7);
  auto [s, err] = GetCSlice(sp(with));
  ASSERT_FALSE(err);
  EXPECT_EQ(std::string(s.begin(), s.end()), "abc");
  EXPECT_TRUE(GetCSlice(sp("abc")).second.Is(ErrEndOfData()));
  EXPECT_TRUE(GetCSlice({}).second.Is(ErrEndOfData()));
  EXPECT_TRUE(GetCSlice(sp(std::string_view("\0", 1))).first.empty());
}

}  // namespace
}  // namespace qm::sniffer
