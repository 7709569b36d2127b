/*
 * Presents captured TCP segments as one byte string. walkRun yields the bytes from the cursor (ix,
 * offset) up to the first sequence gap or change of acknowledgement number, and reads, delimiter
 * searches and statistics build on it. The delimiter searches first measure the distance, then let
 * Read copy that many bytes and move the cursor. Packets that were read stay in the stream until
 * Clear or TrimConsumed removes them.
 */
#include "sniffer/tcp_reader.h"

#include <algorithm>
#include <cstring>

#include "base/format.h"

namespace qm::sniffer {

const base::Error& ErrEndOfData() {
  static const base::Error err("EOF");
  return err;
}

// The first callback gets the rest of the current packet, which is an empty span when that packet
// is fully read. The callback must not move ix or offset: Read and advance compare against them
// during the walk.
template <class F>
void TcpReader::walkRun(F&& f) const {
  const auto& pk = stream_->packets;
  if (ix >= pk.size()) return;
  const TcpPacket& first = pk[ix];
  const size_t off = std::min<size_t>(offset, first.Payload.size());
  if (!f(ix, first.Payload.subspan(off))) return;
  // Sequence arithmetic is modulo 2^32, so a run continues across the wrap: 0xFFFFFFFC plus 4
  // bytes expects 0.
  uint32_t expect = first.Seq + uint32_t(first.Payload.size());
  for (size_t i = ix + 1; i < pk.size(); i++) {
    const TcpPacket& p = pk[i];
    if (p.AckSeq != first.AckSeq || p.Seq != expect) return;
    if (!f(uint32_t(i), p.Payload)) return;
    expect = p.Seq + uint32_t(p.Payload.size());
  }
}

namespace {

// Where the next n bytes start when they lie in the current packet, else nullptr.
inline const uint8_t* inHead(const TcpStream& s, uint32_t ix, uint32_t offset, uint64_t n) {
  if (ix >= s.packets.size()) return nullptr;
  const auto& p = s.packets[ix].Payload;
  // Testing offset first keeps the unsigned subtraction from wrapping. With 10 bytes and offset 7,
  // n = 3 passes and n = 4 does not.
  if (offset > p.size() || p.size() - offset < n) return nullptr;
  return p.data() + offset;
}

}  // namespace

std::pair<size_t, base::Error> TcpReader::Read(std::span<uint8_t> buf) {
  if (buf.empty()) return {0, base::Error()};
  // Most reads lie within the current packet: no walk over the run.
  if (const uint8_t* at = inHead(*stream_, ix, offset, buf.size())) {
    std::memcpy(buf.data(), at, buf.size());
    offset += uint32_t(buf.size());
    return {buf.size(), base::Error()};
  }
  size_t got = 0;
  uint32_t lastIx = ix, lastOfs = offset;
  bool touched = false;
  walkRun([&](uint32_t i, std::span<const uint8_t> b) {
    size_t n = std::min(b.size(), buf.size() - got);
    if (n == 0) return got < buf.size();
    std::memcpy(buf.data() + got, b.data(), n);
    got += n;
    touched = true;
    lastIx = i;
    // The head piece began at offset, later pieces begin at 0. Reading 5 bytes from (0, 2) over
    // packets of 3 and 6 bytes takes 1, then 4, and ends at (1, 4).
    lastOfs = uint32_t((i == ix ? std::min<size_t>(offset, stream_->packets[i].Payload.size()) : 0) + n);
    return got < buf.size();
  });
  // A short read still reports the bytes it copied into buf, but the cursor stays put.
  if (got < buf.size()) return {got, ErrEndOfData()};
  if (touched) {
    ix = lastIx;
    offset = lastOfs;
  }
  return {got, base::Error()};
}

bool TcpReader::advance(uint64_t want) {
  if (want == 0) return true;
  if (inHead(*stream_, ix, offset, want)) {
    offset += uint32_t(want);
    return true;
  }
  uint64_t got = 0;
  uint32_t lastIx = ix, lastOfs = offset;
  walkRun([&](uint32_t i, std::span<const uint8_t> b) {
    uint64_t n = std::min<uint64_t>(b.size(), want - got);
    if (n == 0) return got < want;
    got += n;
    lastIx = i;
    lastOfs = uint32_t((i == ix ? std::min<size_t>(offset, stream_->packets[i].Payload.size()) : 0) + n);
    return got < want;
  });
  // The cursor is written only once the full distance has been found.
  if (got < want) return false;
  ix = lastIx;
  offset = lastOfs;
  return true;
}

std::pair<uint8_t, base::Error> TcpReader::ReadByte() {
  uint8_t b = 0;
  auto [n, err] = Read(std::span<uint8_t>(&b, 1));
  if (err) return {0, err};
  return {b, base::Error()};
}

std::pair<std::vector<uint8_t>, base::Error> TcpReader::ReadBytes(uint8_t delim) {
  uint64_t dist = 0;
  bool found = false;
  walkRun([&](uint32_t, std::span<const uint8_t> b) {
    const void* hit = b.empty() ? nullptr : std::memchr(b.data(), delim, b.size());
    if (hit) {
      dist += uint64_t(static_cast<const uint8_t*>(hit) - b.data());
      found = true;
      return false;
    }
    dist += b.size();
    return true;
  });
  if (!found) return {{}, ErrEndOfData()};
  // dist counts the bytes before the delimiter; one more takes the delimiter along.
  std::vector<uint8_t> out(dist + 1);
  auto [n, err] = Read(out);
  if (err) return {{}, err};
  return {std::move(out), base::Error()};
}

std::pair<std::vector<uint8_t>, base::Error> TcpReader::ReadMultiBytes(std::span<const uint8_t> delim) {
  if (delim.empty()) return {{}, base::Error()};
  if (delim.size() == 1) return ReadBytes(delim[0]);
  // The readable run as a list of pieces, addressed by a running byte index.
  std::vector<std::span<const uint8_t>> pieces;
  uint64_t total = 0;
  walkRun([&](uint32_t, std::span<const uint8_t> b) {
    if (!b.empty()) pieces.push_back(b), total += b.size();
    return true;
  });
  size_t pi = 0, po = 0;  // cursor of the candidate
  for (uint64_t pos = 0; pos < total; pos++) {
    while (po >= pieces[pi].size()) pi++, po = 0;
    const uint8_t c = pieces[pi][po];
    po++;
    if (c != delim[0]) continue;
    // A candidate that no longer fits rules out later ones too, and stopping here keeps the
    // comparison below from running past the last piece.
    if (pos + delim.size() > total) return {{}, ErrEndOfData()};
    // A second cursor compares the rest, so a failed match resumes one byte after the candidate:
    // searching "aab" for "ab" fails at 0, matches at 1 and returns 1 + 2 bytes.
    size_t qi = pi, qo = po;
    bool match = true;
    for (size_t k = 1; k < delim.size(); k++) {
      while (qo >= pieces[qi].size()) qi++, qo = 0;
      if (pieces[qi][qo] != delim[k]) {
        match = false;
        break;
      }
      qo++;
    }
    if (!match) continue;
    std::vector<uint8_t> out(pos + delim.size());
    auto [n, err] = Read(out);
    if (err) return {{}, err};
    return {std::move(out), base::Error()};
  }
  return {{}, ErrEndOfData()};
}

// On success returns the distance asked for, not the resulting position; on a short stream, the
// bytes that were readable. With whence 0 the rewind comes before off is checked, so a failure
// leaves the cursor at (0, 0).
std::pair<int64_t, base::Error> TcpReader::Seek(int64_t off, int whence) {
  if (whence != 0 && whence != 1) return {0, ErrEndOfData()};
  if (whence == 0) ix = offset = 0;
  if (off < 0) return {0, ErrEndOfData()};
  if (advance(uint64_t(off))) return {off, base::Error()};
  uint64_t avail = PayloadStats().readableBytes;
  return {int64_t(avail), ErrEndOfData()};
}

PayloadStatsResult TcpReader::PayloadStats() const {
  PayloadStatsResult r;
  const auto& pk = stream_->packets;
  if (ix >= pk.size()) return r;
  const size_t headSize = pk[ix].Payload.size();
  const bool headRead = offset >= headSize;
  // Packets beyond a gap count as remaining; a fully read current packet does not.
  r.remainingPackets = uint32_t(pk.size() - ix) - (headRead ? 1 : 0);
  if (ix + 1 == pk.size()) {
    // The current packet is the last one (the usual case, asked several
    // times per message): nothing to walk.
    r.readablePackets = headRead ? 0 : 1;
    r.readableBytes = headRead ? 0 : headSize - offset;
    return r;
  }
  walkRun([&](uint32_t i, std::span<const uint8_t> b) {
    if (!(i == ix && headRead)) r.readablePackets++;
    r.readableBytes += b.size();
    return true;
  });
  return r;
}

void TcpReader::Clear() {
  stream_->clear();
  ix = offset = 0;
}

// offset is kept because the packet it points into becomes number 0. Positions saved earlier still
// count the dropped packets and must be taken anew.
void TcpReader::TrimConsumed() {
  auto& pk = stream_->packets;
  const size_t n = std::min<size_t>(ix, pk.size());
  pk.erase(pk.begin(), pk.begin() + ptrdiff_t(n));
  ix = 0;
}

void TcpReader::validateStream(uint32_t i, uint32_t ofs) const {
  const auto& pk = stream_->packets;
  const size_t n = pk.size();
  // One past the last packet is a valid position, and the only one an emptied stream has.
  if (i == n && ofs == 0) return;
  if (i >= n) throw base::Panic(base::Sprintf("validateStream ix=%d > len(packets)=%d ; ofs=%d", i, n, ofs));
  if (ofs > pk[i].Payload.size())
    throw base::Panic(base::Sprintf("validateStream ix=%d len(packets)=%d ; ofs=%d > len(payload)=%d", i, n, ofs,
                                    pk[i].Payload.size()));
}

// The result is a view into b, not a copy. A zero in first place gives an empty prefix without
// error.
std::pair<std::span<const uint8_t>, base::Error> GetCSlice(std::span<const uint8_t> b) {
  const void* z = b.empty() ? nullptr : std::memchr(b.data(), 0, b.size());
  if (!z) return {{}, ErrEndOfData()};
  return {b.first(size_t(static_cast<const uint8_t*>(z) - b.data())), base::Error()};
}

}  // namespace qm::sniffer
