// Capture devices and what to watch on them: the server addresses of the
// binding text made concrete per device (wildcards expanded over the device's
// addresses), the BPF filter that keeps only that traffic, live capture
// handles with the agent's settings, and the binding fingerprint the network
// watchdog compares.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/error.h"
#include "pcap/binding.h"
#include "xnet/xnet.h"

namespace qm::capture {

// The pseudo device of capture files: its addresses are 127.0.0.1 and ::1.
inline constexpr const char* TestDevice = "QMtestDEV";

// A capture device and the concrete server addresses watched on it.
struct Netdevice {
  std::string Name;                // "any", an interface name or TestDevice
  std::vector<xnet::TCPAddr> Binds;  // sorted by text, no duplicates
  bool IsLoopback = false;
  // A bind whose address is unspecified (0.0.0.0, ::) stands for every
  // address, of either family, on its port. Only capture files taken on other
  // hosts use this; the agent expands such binds to the device's addresses.
  bool AnyAddress = false;
  base::Error Err;  // why the device cannot be used

  // "name(Error IsLoopback a.b.c.d:p | [v6]:p)".
  std::string String() const;
};

// Packet-filter settings of a sniffer.
struct FilterOptions {
  bool supportIPv6 = false;
  int vlanLevel = 0;
  int vlanId = 0;
  int subsampling = 0;  // keep one connection in 2^n (n capped at 8)
  bool captureResponses = true;
};

// The devices to capture on: captureDevice when set, else "any"; each with
// its bindings, devices with an error left out.
std::vector<Netdevice> GetCaptureDevices(const std::string& captureDevice, const std::string& bindingCsv,
                                         bool supportIPv6, bool quiet);
// The default device list: always just "any".
std::vector<std::string> NetworkDevices();
// The given devices, or the sorted NetworkDevices() when the list is empty.
std::vector<std::string> getDeviceList(const std::vector<std::string>& devices);

// Turns a comma-separated list of binds into the concrete server addresses of
// one device. With quiet set nothing is logged.
Netdevice DenormalizeBindings(const std::string& bindingCsv, bool supportIPv6, bool quiet,
                              const std::string& deviceName);

// The global unicast addresses of the interfaces whose names match the
// regular expression (a search), IPv6 ones only with supportIPv6.
std::vector<xnet::IP> SniffableDeviceIPs(const std::string& interfaceRegex, bool supportIPv6);

// The BPF filter for a device: (text, has-IPv6 flag, error).
std::tuple<std::string, bool, base::Error> composeBPF(bool supportIPv6, int vlanLevel, int vlanId, int subsampling,
                                                      bool captureResponses, int linkType, const Netdevice& device);

// Opens a live capture handle inside the configured network namespace, with
// the read time-out of captureTimeoutMs(timeout).
std::pair<std::unique_ptr<pcap::Pcap>, base::Error> CustomPcapOpenLive(const std::string& device, int32_t bufferSize,
                                                                      int32_t snaplen, bool promisc, int32_t timeout);
inline constexpr int32_t minCaptureTimeoutMs = 10;
// The read time-out when none is given (capture-timeout 0). The kernel hands
// captured packets over a block at a time, when the block is full or when the
// time-out has passed since it was opened, and every hand-over wakes the
// capture thread. Woken every 10 ms, the thread slept and woke some 80 times a
// second while packets came, and each wake-up cost it more CPU than the
// hundred packets it found: at 10,000 packets/s the agent spent 6 to 8 us of
// CPU per query, against 3.5 to 4.5 us with 100 ms. Response times do not
// change (they come from the packets' capture times); a query is counted in
// the metrics up to this much later.
inline constexpr int32_t defaultCaptureTimeoutMs = 100;
// The read time-out of a live handle: defaultCaptureTimeoutMs for 0 (none
// given), else the larger of timeout and minCaptureTimeoutMs.
int32_t captureTimeoutMs(int32_t timeout);

// The binding fingerprint: for every device with binds, "name-" followed by
// "bind-" per bind; empty when the binding text is invalid.
std::string computeCurrentBindings(const std::vector<std::string>& devices, const std::string& bindingText,
                                   bool supportIPv6);

// One interface of the operating system (in the current network namespace).
struct OsInterface {
  std::string name;
  int index = 0;
  uint32_t flags = 0;              // FlagUp, FlagBroadcast, ...
  std::vector<std::string> addrs;  // "ip/prefixlen", in kernel order
};
inline constexpr uint32_t FlagUp = 1, FlagBroadcast = 2, FlagLoopback = 4, FlagPointToPoint = 8,
                          FlagMulticast = 16, FlagRunning = 32;
std::pair<std::vector<OsInterface>, base::Error> osInterfaces();
// "up|loopback|running", or "0" when no flag is set.
std::string flagsText(uint32_t flags);

// Logs the interface inventory of libpcap and of the operating system, once
// per process (the first call).
void logInterfaceInventory();

}  // namespace qm::capture
