// The binding to libpcap: one capture handle (live device, capture file or an
// already open pcap stream), its filter, its packet loop with the
// allocation-free per-frame path, its counters, and device enumeration.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pcap/pkt/packet.h"
#include "pcap/stat/stat.h"

struct pcap;
struct pcap_if;
struct pcap_pkthdr;

namespace qm::pcap {

using pkt::TcpPacket;
using stat::Stat;

// Called for every decoded segment with the handle's reused record, which is
// valid only until the call returns; returning true breaks the loop.
using LoopCallback = std::function<bool(TcpPacket& packet)>;

class Pcap {
 public:
  ~Pcap();
  Pcap(const Pcap&) = delete;
  Pcap& operator=(const Pcap&) = delete;

  std::string FileName;              // capture file name (offline handles opened by name)
  std::string Device;                // device name given to Create
  std::vector<std::string> Filters;  // filters installed by Setfilter, in order
  TcpPacket Packet;                  // the record reused for every frame
  int32_t Snaplen = 0;
  int32_t Promisc = 0;
  int32_t Timeout = 0;

  // Live capture: Create, the setters, Activate. The object is returned also
  // when the handle could not be created (then it has no handle).
  static std::pair<std::unique_ptr<Pcap>, base::Error> Create(const std::string& device);
  base::Error SetBufferSize(int32_t bytes);
  base::Error SetSnaplen(int32_t n);
  base::Error SetPromisc(bool on);
  base::Error SetTimeout(int32_t ms);
  base::Error Activate();

  // Offline: a capture file by name, or (name empty) an open readable file or
  // pipe descriptor, which stays owned by the caller (the handle reads from a
  // duplicate of it).
  static std::pair<std::unique_ptr<Pcap>, base::Error> OpenOffline(const std::string& name, int fd = -1);
  base::Error OpenFile();

  int Datalink() const;
  base::Error GetErr() const;

  // Compiles and installs a BPF filter; returns its instruction count.
  std::pair<uint32_t, base::Error> Setfilter(const std::string& text);

  // Runs libpcap's loop on the calling thread (count 0: until the end of the
  // source or a break), handing every decoded segment to callback.
  void LoopWithCallbackAllocless(int count, LoopCallback callback);
  // Why the last loop ended early with an error (for a capture file: cut
  // short or unreadable); nil after a clean end or a break.
  base::Error LoopError() const { return loopErr_; }
  // Asks the loop to stop; safe from any thread and against Close.
  void BreakLoop();
  std::pair<Stat, base::Error> Getstats();
  void Close();

  // Per-frame path, exported for the trampoline and benchmarks.
  void goCallbackLoopAllocless(const struct pcap_pkthdr* header, const uint8_t* bytes);

  uint32_t PacketCount() const { return pktCnt_.load(std::memory_order_relaxed); }
  uint32_t DecodeErrors(int code) const { return pktErr_[code].load(std::memory_order_relaxed); }
  bool IsOpen() const;

 private:
  Pcap() = default;

  mutable std::mutex m_;  // serialises Close and BreakLoop
  ::pcap* cptr_ = nullptr;
  std::unique_ptr<char[]> fileBuf_;  // stdio buffer of a capture file opened by name
  // Large enough that reading costs a system call per many packets, small
  // enough to stay in the processor's cache and to cost few fresh pages.
  static constexpr size_t kFileBufferSize = 256 << 10;
  int32_t datalinkType_ = -1;
  LoopCallback loopCallback_;
  base::Error loopErr_;
  std::atomic<uint32_t> pktCnt_{0};
  std::array<std::atomic<uint32_t>, pkt::NumDecodeResults> pktErr_{};
};

// The libpcap handler that forwards to Pcap::goCallbackLoopAllocless.
using PcapHandler = void (*)(unsigned char* user, const struct pcap_pkthdr* header, const unsigned char* bytes);
PcapHandler getCallbackLoopAllocless();

// One capture device.
struct Interface {
  static constexpr uint32_t FlagUp = 1;
  static constexpr uint32_t FlagLoopback = 4;

  std::string Name;
  std::string Description;
  std::array<uint8_t, 6> HardwareAddr{};
  std::vector<std::vector<uint8_t>> Addresses;  // 4 or 16 bytes each
  uint32_t Flags = 0;

  // Appends an address (4 or 16 bytes) unless its text is already listed;
  // anything that is not an IP address is ignored.
  void AddAddr(const std::vector<uint8_t>& address);
};

// Text of a 4- or 16-byte IP address ("" for anything else).
std::string IPText(const std::vector<uint8_t>& address);

// Builds the device list from a libpcap device list (the rules of FindAllDevs).
std::vector<Interface> interfacesFromList(const struct pcap_if* list);

std::pair<std::vector<Interface>, base::Error> FindAllDevs();
std::pair<Interface, base::Error> FindOneDev(const std::string& name);

}  // namespace qm::pcap
