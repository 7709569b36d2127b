// The connection sniffer: one packet source, the table of tracked client
// connections on it, and the per-segment callback that runs on the capture
// thread. A process-wide registry of the running sniffers (one lock for all
// of them) serves statistics, the emergency stop and the network watchdog.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"
#include "capture/devices.h"
#include "lru/lru.h"
#include "pcap/binding.h"
#include "sniffer/handler.h"
#include "sniffer/reassembly.h"
#include "xnet/xnet.h"

namespace qm::capture {

using sniffer::ConnectionState;
using sniffer::TcpConnectionHandlerFactory;

// The error kind of a filter failure on a device whose bindings include IPv6;
// the agent retries with IPv6 disabled.
inline constexpr int ErrorIPv6issue = 0x1606;
// Wraps err as ErrorIPv6issue (same text).
base::Error wrapIPv6issue(const base::Error& err);
inline bool IsErrorIPv6issue(const base::Error& err) { return err && err.Kind() == ErrorIPv6issue; }

// How segments are decoded: on the capture thread, on a worker per
// connection, or on the capture thread until a message stays incomplete.
enum class CapSyncMode : uint8_t {
  CapSync = 0,
  CapAsync = 1,
  CapAuto = 2,
};
using enum CapSyncMode;
// "sync", "async", "auto"; none for anything else.
std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name);

// Connection keys: the address word (or the 48-bit hash of an IPv6 address)
// shifted left by 16, or'ed with the port.
uint64_t tcpConnectionKey(const xnet::IP& ip, uint16_t port);
uint64_t srcKey(const pcap::TcpPacket& p);
uint64_t dstKey(const pcap::TcpPacket& p);

// An abstract packet source.
class TcpPacketGenerator {
 public:
  virtual ~TcpPacketGenerator() = default;
  virtual void BreakLoop() = 0;
  virtual void Close() = 0;
  virtual int Datalink() = 0;
  virtual std::pair<pcap::Stat, base::Error> GetStats() = 0;
  virtual void LoopWithCallbackAllocless(int count, pcap::LoopCallback callback) = 0;
  virtual std::pair<uint32_t, base::Error> Setfilter(const std::string& text) = 0;
  // Why the last loop ended with an error (nil: clean end or break).
  virtual base::Error LoopError() { return base::Error(); }
};

// A packet source over a libpcap handle.
class LibpcapTcpPacketGenerator : public TcpPacketGenerator {
 public:
  explicit LibpcapTcpPacketGenerator(std::unique_ptr<pcap::Pcap> p) : p_(std::move(p)) {}
  void BreakLoop() override { p_->BreakLoop(); }
  void Close() override { p_->Close(); }
  int Datalink() override { return p_->Datalink(); }
  std::pair<pcap::Stat, base::Error> GetStats() override { return p_->Getstats(); }
  void LoopWithCallbackAllocless(int count, pcap::LoopCallback cb) override {
    p_->LoopWithCallbackAllocless(count, std::move(cb));
  }
  std::pair<uint32_t, base::Error> Setfilter(const std::string& text) override { return p_->Setfilter(text); }
  base::Error LoopError() override { return p_->LoopError(); }
  pcap::Pcap& Handle() { return *p_; }

 private:
  std::unique_ptr<pcap::Pcap> p_;
};

class TcpConnectionSniffer;

// What reaches the sniffer's filter set-up.
base::Error setup(TcpConnectionSniffer& s, std::shared_ptr<TcpPacketGenerator> source, const FilterOptions& opts,
                  const Netdevice& device, TcpConnectionHandlerFactory factory);

class TcpConnectionSniffer : public sniffer::ConnectionOwner,
                             public std::enable_shared_from_this<TcpConnectionSniffer> {
 public:
  TcpConnectionSniffer() = default;
  ~TcpConnectionSniffer() override;
  TcpConnectionSniffer(const TcpConnectionSniffer&) = delete;
  TcpConnectionSniffer& operator=(const TcpConnectionSniffer&) = delete;

  // Settings the agent makes before Run.
  base::Chan<ConnectionState> ConnectionEvent;  // nil: no events
  CapSyncMode SyncMode = CapSync;
  bool ReportIncompletePayload = false;

  // Captures until the source ends or the loop is broken, then closes every
  // connection, deregisters the sniffer, closes the source and stops every
  // other sniffer. maxConn bounds the tracked connections (0 is fatal).
  void Run(uint32_t maxConn);

  // Why the source ended with an error rather than at its end (a capture
  // file cut short); nil otherwise. Valid once Run has returned.
  base::Error SourceError() const { return sourceErr_; }

  // The source's statistics with the tracked-connection count; the
  // end-of-data error when the sniffer is not running.
  std::pair<pcap::Stat, base::Error> GetPacketStats();

  const std::string& Device() const { return device_; }
  const std::vector<xnet::TCPAddr>& Bindings() const { return bindings_; }
  bool SupportIPv6() const { return supportIPv6_; }
  // Raised when Run ends (helper sniffers only; otherwise nil).
  const std::optional<base::Signal>& Exited() const { return exitedCh_; }
  // PID of the capture helper (helper sniffers only, else 0).
  int HelperPid() const { return helperPid_; }

  // ConnectionOwner
  std::string deviceName() const override { return device_; }
  bool reportIncompletePayload() const override { return ReportIncompletePayload; }
  bool captureResponses() const override { return captureResponses_; }
  std::atomic<int32_t>& activeAsyncConns() override { return activeAsyncConns_; }
  void connectionEvent(ConnectionState s) override;
  void forgetConnection(uint64_t key) override;

  // Removes a connection evicted from the LRU order (which the caller already
  // updated) and closes it; with lockHeld the registry lock is released while
  // closing.
  void disposeConnection(uint64_t key, bool lru, bool lockHeld);

 private:
  friend base::Error setup(TcpConnectionSniffer&, std::shared_ptr<TcpPacketGenerator>, const FilterOptions&,
                           const Netdevice&, TcpConnectionHandlerFactory);
  friend std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpConnectionSniffer(
      const Netdevice&, int32_t, int32_t, int32_t, bool, int, int, int, bool, base::Chan<base::Duration>,
      TcpConnectionHandlerFactory);
  friend std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpSniffer(
      const std::string&, const std::string&, bool, int, int, bool, int, base::Chan<base::Duration>,
      TcpConnectionHandlerFactory);
  friend std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpDumpHelper(
      const std::string&, const std::string&, int32_t, int32_t, bool, int, int, int, bool,
      base::Chan<base::Duration>, TcpConnectionHandlerFactory);
  friend void nukeAllSniffers();

  // The per-segment callback; always false.
  bool onPacket(pcap::TcpPacket& p);
  // Gives up partial messages of this sniffer's connections, the largest
  // holder first (the least recently used among equals), until the buffered
  // bytes of the whole process are back under seven eighths of the budget.
  void keepWithinBudget(int64_t budget);
  void measureSynResponse(sniffer::TcpConnection& c, const pcap::TcpPacket& p);
  void endOfRun();

  std::string device_;
  std::vector<xnet::TCPAddr> bindings_;
  bool anyAddress_ = false;  // unspecified binds match every address (Netdevice::AnyAddress)
  bool supportIPv6_ = false;
  bool captureResponses_ = true;
  TcpConnectionHandlerFactory handlerFactory_;
  std::shared_ptr<TcpPacketGenerator> handle_;
  base::Chan<base::Duration> synResponseChan_;  // nil: durations not measured
  std::optional<base::Signal> exitedCh_;
  int helperPid_ = 0;
  // A capture helper's killer and reaper: the sniffer's end raises exitedCh_
  // (the helper is killed) and waits for both.
  std::jthread helperTasks_[2];

  // Guarded by the registry lock.
  std::unordered_map<uint64_t, std::shared_ptr<sniffer::TcpConnection>> connections_;
  std::unique_ptr<lru::Lru> idleConnByUsage_;

  // The server keys of the bindings, and the ports whose every address is a
  // server (capture files of other hosts); capture thread only. A host has
  // few: looked through in turn, cheaper per segment than a hash lookup.
  std::vector<uint64_t> bindingKeys_;
  std::vector<uint16_t> anyAddressPorts_;
  base::Error sourceErr_;  // written by Run
  std::atomic<int32_t> activeAsyncConns_{0};
};

// Opens a live device and sets up its filter.
std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpConnectionSniffer(
    const Netdevice& device, int32_t bufferSize, int32_t snaplen, int32_t timeout, bool supportIPv6, int vlanLevel,
    int vlanId, int subsampling, bool captureResponses, base::Chan<base::Duration> synResponseChan,
    TcpConnectionHandlerFactory factory);

// (bytes towards bindings, bytes from bindings), cumulative since start.
std::pair<uint64_t, uint64_t> GetGlobalStats();

// Breaks the capture loop of every registered sniffer.
void nukeAllSniffers();

// Activity flags of the network watchdog: set by the capture threads when a
// request or response payload is seen; test-and-clear.
bool takeRequestActivity();
bool takeResponseActivity();
void noteActivity(bool isRequest);

// Names of the registered sniffers (for tests and diagnostics).
std::vector<std::string> registeredSniffers();

}  // namespace qm::capture
