// Feeds arbitrary frames to the decoder under every link type it knows (and
// one it does not). The first input byte picks the link type and the captured
// vs wire length relation.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pcap/pkt/packet.h"

using qm::pcap::pkt::TcpPacket;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  static const int dlts[] = {DLT_EN10MB, DLT_LINUX_SLL, DLT_NULL, 101};
  // Bit 5 picks Linux cooked v2 whatever the low bits say.
  const int dlt = (data[0] >> 5) & 1 ? DLT_LINUX_SLL2 : dlts[data[0] & 3];
  const int lenMode = (data[0] >> 2) & 3;
  const bool carry = (data[0] >> 4) & 1;
  data++, size--;
  // An exact-size heap copy so that any read past the frame is caught.
  std::unique_ptr<uint8_t[]> frame(new uint8_t[size ? size : 1]);
  if (size) std::memcpy(frame.get(), data, size);
  struct pcap_pkthdr h {};
  h.ts.tv_sec = 1;
  h.ts.tv_usec = carry ? 1999999 : 5;
  h.caplen = uint32_t(size);
  h.len = lenMode == 1 && size >= 16 ? uint32_t(size - 16) : lenMode == 2 ? uint32_t(size + 1) : uint32_t(size);
  TcpPacket p;
  uint8_t rc = qm::pcap::pkt::NewPacketAllocless(&h, size ? frame.get() : nullptr, dlt, &p);
  if (rc == 0) {
    // The payload must lie inside the frame.
    if (!p.Payload.empty() &&
        (p.Payload.data() < frame.get() || p.Payload.data() + p.Payload.size() > frame.get() + size))
      __builtin_trap();
    volatile uint64_t sum = 0;
    for (uint8_t b : p.Payload) sum = sum + b;
    (void)p.GetSrc();
    (void)p.GetDst();
    TcpPacket s = p.Save();
    (void)s;
  }
  if (rc >= qm::pcap::pkt::NumDecodeResults) __builtin_trap();
  return 0;
}
