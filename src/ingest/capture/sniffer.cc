/*
 * Sorts captured packets into TCP connections and feeds each one's payload to its decoder. setup
 * gives a source its filter and attaches it to a sniffer; Run then registers the sniffer, passes
 * packets to onPacket and closes what is left through endOfRun. onPacket finds the connection by
 * the client's address and port, then decodes on the capture thread or queues the packet for the
 * connection's worker. One process-wide mutex guards the registry and the connection tables, and
 * it is released before a connection is closed or an event is sent. When one Run ends, it breaks
 * the loops of the other registered sniffers.
 */
#include "capture/sniffer.h"

#include <algorithm>
#include <mutex>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"
#include "ps/netns.h"
#include "sniffer/tcp_reader.h"

namespace qm::capture {

using pcap::TcpPacket;
using sniffer::TcpConnection;
namespace pkt = pcap::pkt;

namespace {

// The registry lock: guards the registry, every sniffer's connection table
// and LRU order, handler-factory use and the byte counters.
std::mutex registryMu;
// Holds plain pointers without ownership, so a sniffer must remove its entry before it dies. The
// map is never destroyed, which keeps it usable for destructors that run during process exit.
std::unordered_map<std::string, TcpConnectionSniffer*>& registry() {
  static auto* r = new std::unordered_map<std::string, TcpConnectionSniffer*>();
  return *r;
}
uint64_t bytesToBindings = 0;
uint64_t bytesFromBindings = 0;
std::atomic<bool> requestActivity{false};
std::atomic<bool> responseActivity{false};
std::atomic<bool> invalidLatencyLogged{false};

// Sniffers whose asynchronous workers outlived Run keep existing: the workers
// still refer to them.
std::mutex lingerMu;
std::vector<std::shared_ptr<TcpConnectionSniffer>>& lingering() {
  static auto* v = new std::vector<std::shared_ptr<TcpConnectionSniffer>>();
  return *v;
}

uint64_t wordKey(bool v4, uint32_t w0, uint32_t w1, uint32_t w2, uint32_t w3, uint16_t port) {
  if (v4) return (uint64_t(w0) << 16) | port;
  // ::ffff:a.b.c.d counts as IPv4 (bytes 8..11 = 00 00 ff ff read little-endian).
  if (w0 == 0 && w1 == 0 && w2 == 0xffff0000u) return (uint64_t(w3) << 16) | port;
  return (pkt::ipv6hash48_comp(w0, w1, w2, w3) << 16) | port;
}

}  // namespace

// Keeps the text and attaches ErrorIPv6issue, the mark that lets RunCapture choose a retry without
// IPv6 over a fatal error.
base::Error wrapIPv6issue(const base::Error& err) { return base::Error(err.Text(), ErrorIPv6issue); }

std::optional<CapSyncMode> ParseCapSyncMode(std::string_view name) {
  if (name == "sync") return CapSync;
  if (name == "async") return CapAsync;
  if (name == "auto") return CapAuto;
  return std::nullopt;
}

uint64_t tcpConnectionKey(const xnet::IP& ip, uint16_t port) {
  xnet::IP v4 = ip.To4();
  if (!v4.Empty()) {
    const uint8_t* b = v4.Bytes();
    uint32_t w = uint32_t(b[0]) | uint32_t(b[1]) << 8 | uint32_t(b[2]) << 16 | uint32_t(b[3]) << 24;
    return (uint64_t(w) << 16) | port;
  }
  if (ip.Len() == 16) return (pkt::ipv6hash48(ip.Bytes()) << 16) | port;
  return port;
}

uint64_t srcKey(const TcpPacket& p) {
  return wordKey(p.IsIPv4, p.SrcAddr0, p.SrcAddr1, p.SrcAddr2, p.SrcAddr3, p.Source);
}
uint64_t dstKey(const TcpPacket& p) {
  return wordKey(p.IsIPv4, p.DstAddr0, p.DstAddr1, p.DstAddr2, p.DstAddr3, p.Dest);
}

std::pair<uint64_t, uint64_t> GetGlobalStats() {
  std::lock_guard<std::mutex> g(registryMu);
  return {bytesToBindings, bytesFromBindings};
}

// Tests and clears in one atomic step, so activity noted at the same moment is either reported now
// or left for the next call.
bool takeRequestActivity() {
  bool expected = true;
  return requestActivity.compare_exchange_strong(expected, false);
}
// Sets the flag only when it is clear: a plain read costs far less than an
// exchange on every segment, and the watchdog only needs the flag set again
// after it took it.
void noteActivity(bool isRequest) {
  std::atomic<bool>& flag = isRequest ? requestActivity : responseActivity;
  if (!flag.load(std::memory_order_relaxed)) flag.exchange(true);
}

bool takeResponseActivity() {
  bool expected = true;
  return responseActivity.compare_exchange_strong(expected, false);
}

std::vector<std::string> registeredSniffers() {
  std::lock_guard<std::mutex> g(registryMu);
  std::vector<std::string> out;
  for (const auto& [name, s] : registry()) out.push_back(name);
  return out;
}

// The handles are shared copies taken under the lock, so they stay alive if a sniffer drops its
// own meanwhile. BreakLoop is called after the lock is released, and a failure is only logged so
// that the remaining loops are still broken.
void nukeAllSniffers() {
  std::vector<std::shared_ptr<TcpPacketGenerator>> handles;
  {
    std::lock_guard<std::mutex> g(registryMu);
    for (const auto& [name, s] : registry()) {
      if (s->handle_) handles.push_back(s->handle_);
    }
  }
  for (const auto& h : handles) {
    try {
      h->BreakLoop();
    } catch (...) {
      base::CaughtError e = base::DescribeCurrentException();
      log::Warnln("BreakLoop failed:", e.value);
    }
  }
}

TcpConnectionSniffer::~TcpConnectionSniffer() {
  {
    std::lock_guard<std::mutex> g(registryMu);
    auto it = registry().find(device_);
    // A later sniffer with the same device name may have replaced the entry; that one must stay.
    if (it != registry().end() && it->second == this) registry().erase(it);
  }
  if (exitedCh_) exitedCh_->Raise();  // a capture helper still running is killed; its tasks end
  for (auto& t : helperTasks_) {
    if (t.joinable()) t.join();
  }
}

void TcpConnectionSniffer::connectionEvent(ConnectionState s) {
  if (!ConnectionEvent.IsNil()) ConnectionEvent.Send(s);
}

void TcpConnectionSniffer::forgetConnection(uint64_t key) {
  std::lock_guard<std::mutex> g(registryMu);
  auto it = connections_.find(key);
  if (it == connections_.end()) return;
  if (idleConnByUsage_) idleConnByUsage_->Evict(key);
  connections_.erase(it);
}

// With lockHeld the caller owns registryMu. It is released here while the connection closes and
// the event is sent, then taken again even when an exception passes through, because the caller's
// lock object still counts on owning it. The key is not removed from idleConnByUsage_: on the
// eviction path Push has already done that.
void TcpConnectionSniffer::disposeConnection(uint64_t key, bool lru, bool lockHeld) {
  std::unique_lock<std::mutex> lk(registryMu, std::defer_lock);
  if (!lockHeld) lk.lock();
  auto it = connections_.find(key);
  if (it == connections_.end()) {
    log::Println("disposeConnection failed for key", key);
    return;
  }
  std::shared_ptr<TcpConnection> c = std::move(it->second);
  connections_.erase(it);
  if (lockHeld) {
    registryMu.unlock();
  } else {
    lk.unlock();
  }
  try {
    c->close(ReportIncompletePayload);
    connectionEvent(lru ? sniffer::ConnClosedLRU : sniffer::ConnClosedOther);
  } catch (...) {
    if (lockHeld) registryMu.lock();
    throw;
  }
  if (lockHeld) registryMu.lock();
}

// Reports the time from the client's SYN to the server's first payload, for connections where the
// server speaks first. Values under 10 s are sent, those from 10 s to 600 s are dropped silently,
// and a larger one is logged once per process.
void TcpConnectionSniffer::measureSynResponse(TcpConnection& c, const TcpPacket& p) {
  if (synResponseChan_.IsNil()) return;
  if (!(c.synTs < p.Timestamp.ns)) return;
  if (c.syncStatus.load() != sniffer::statusSync) return;
  if (p.AckSeq != c.nextSequenceNumber) return;
  base::Duration d(p.Timestamp.ns - c.synTs);
  if (d < 10 * base::Second) {
    synResponseChan_.Send(d);
  } else if (d > 600 * base::Second && !invalidLatencyLogged.exchange(true)) {
    log::Printf(
        "invalid latency %v == packet.ts=%v - conn.synTs=%v ; conn.ackTs=%v now-ackTs=%v packet.IsIPv4=%v "
        "conn.lastOpWasARequest=%v  packet.AckSeq=%v  len(packet.Payload)=%v packet.Flags=%v",
        d, p.Timestamp.ns, c.synTs, c.ackTs, base::Duration(p.Timestamp.ns - c.ackTs), p.IsIPv4,
        c.lastOpWasARequest, p.AckSeq, p.Payload.size(), p.Flags);
  }
}

bool TcpConnectionSniffer::onPacket(TcpPacket& p) {
  const uint64_t dk = dstKey(p);
  const bool isReq = std::find(bindingKeys_.begin(), bindingKeys_.end(), dk) != bindingKeys_.end() ||
                     std::find(anyAddressPorts_.begin(), anyAddressPorts_.end(), p.Dest) != anyAddressPorts_.end();
  p.IsRequest = isReq;
  const uint64_t key = isReq ? srcKey(p) : dk;
  const bool syn = p.HasFlag(pkt::FlagSYN);
  const bool ack = p.HasFlag(pkt::FlagACK);
  const bool hasPayload = !p.Payload.empty();

  std::shared_ptr<TcpConnection> conn;
  std::unique_lock<std::mutex> lk(registryMu);
  (isReq ? bytesToBindings : bytesFromBindings) += uint64_t(p.HeaderLen) + p.Payload.size();
  auto it = connections_.find(key);

  // The entry leaves the table and the usage list under the lock, and the connection is closed
  // after it. The other side's FIN then finds no entry, so one connection does not report two
  // closes.
  if (p.Flags & (pkt::FlagFIN | pkt::FlagRST)) {
    if (it == connections_.end()) return false;
    conn = std::move(it->second);
    connections_.erase(it);
    idleConnByUsage_->Evict(key);
    lk.unlock();
    conn->close(ReportIncompletePayload);
    connectionEvent(p.HasFlag(pkt::FlagFIN) ? sniffer::ConnClosedByFin : sniffer::ConnClosedByRst);
    return false;
  }

  if (it != connections_.end()) {
    conn = it->second;
    if (!hasPayload && !syn) {  // a bare ACK
      if (!conn->seenAck && isReq && conn->ackTs == 0 && ack) conn->ackTs = p.Timestamp.ns;
      // A bare ACK counts as use only while a request was the last payload seen. ACKs after a
      // response let the connection go on ageing towards eviction.
      if (conn->lastOpWasARequest) idleConnByUsage_->Refresh(conn->usageListNode);
      return false;
    }
    idleConnByUsage_->Refresh(conn->usageListNode);
    lk.unlock();
    // Until seenAck is set the connection counts as still opening. A SYN-ACK without payload or a
    // repeated client SYN leaves it so; client data ends it without a measurement, and server data
    // ends it with one.
    if (!conn->seenAck) {
      if (!isReq) {
        if (conn->synTs == 0) {
          conn->seenAck = true;
        } else if (hasPayload) {  // the server speaks first
          measureSynResponse(*conn, p);
          conn->seenAck = true;
        }
      } else if (conn->synTs == 0 || !(syn && !ack && !hasPayload)) {
        conn->seenAck = true;
      }
    }
  } else {
    // An unknown connection is opened by a SYN or by client payload. Server payload alone is
    // ignored, since the request it belongs to was not seen.
    if ((!hasPayload && !syn) || (!isReq && !syn)) return false;
    if (!handlerFactory_) return false;  // the loop is ending
    // A full list makes room by forgetting the connection idle longest.
    auto [evicted, pushed] = idleConnByUsage_->Push(key);
    // The lock is released and retaken inside this call, so table iterators from before it must
    // not be used afterwards.
    if (pushed == lru::Lru::PushedEvicting) disposeConnection(evicted, true, true);
    conn = std::make_shared<TcpConnection>(key, handlerFactory_());
    connections_[key] = conn;
    conn->usageListNode = idleConnByUsage_->SlotOf(key);
    lk.unlock();
    if (SyncMode == CapAsync) conn->setAsyncMode(this);
    if (syn && !ack && !hasPayload && isReq) {
      connectionEvent(sniffer::ConnOpenedWithSyn);
      conn->synTs = p.Timestamp.ns;
    } else {
      conn->seenAck = true;
      connectionEvent(sniffer::ConnOpenedWithoutSyn);
    }
  }

  if (hasPayload) {
    if (isReq) {
      conn->lastOpWasARequest = true;
    } else {
      conn->lastOpWasARequest = false;
    }
    noteActivity(isReq);
  }

  // In a status other than these two the packet goes no further. In CapAuto a connection starts on
  // this thread and moves to asynchronous mode once pushPacket reports pending work.
  uint32_t st = conn->syncStatus.load();
  if (st == sniffer::statusSync) {
    auto [pending, stop] = conn->pushPacket(p, ReportIncompletePayload, captureResponses_);
    if (stop) {
      conn->stopDecoding(this);
    } else if (pending && SyncMode == CapAuto) {
      conn->setAsyncMode(this);
    }
  } else if (st == sniffer::statusAsync) {
    conn->queuePacket(p, captureResponses_);
  }
  const int64_t budget = sniffer::bufferBudget.load(std::memory_order_relaxed);
  if (budget > 0 && pkt::SavedPayloadBytes() > budget) keepWithinBudget(budget);
  return false;
}

namespace {

// Partial messages given up for the budget: since start, since the last log
// line, and when that line was written.
std::atomic<uint64_t> givenUpForBudget{0};
std::atomic<uint64_t> givenUpSinceLogged{0};
std::atomic<int64_t> budgetLoggedAt{0};

}  // namespace

// Frees down to seven eighths of the budget, for example 56 MiB of 64, so that the next packet
// does not start another round at once. Each turn picks this sniffer's connection that holds the
// most; those holding nothing are never picked, so the loop ends when no candidate is left.
void TcpConnectionSniffer::keepWithinBudget(int64_t budget) {
  const int64_t target = budget - budget / 8;
  int given = 0;
  for (;;) {
    std::shared_ptr<TcpConnection> victim;
    int64_t most = 0;
    int64_t releasing = 0;  // held by connections whose worker was asked to give up
    {
      std::lock_guard<std::mutex> g(registryMu);
      for (uint64_t key : idleConnByUsage_->Keys()) {
        auto it = connections_.find(key);
        if (it == connections_.end()) continue;
        const int64_t n = it->second->held->n.load(std::memory_order_relaxed);
        if (it->second->giveUpRequested.load()) {
          releasing += n;
        } else if (n > most) {
          most = n;
          victim = it->second;
        }
      }
    }
    // Asynchronous victims are only asked, so their bytes count as gone already. With a target of
    // 56 MiB, 70 buffered and a 20 MiB asynchronous victim, the next turn sees 70 - 20 = 50 and
    // stops without waiting for the worker.
    if (!victim || pkt::SavedPayloadBytes() - releasing <= target) break;
    if (victim->syncStatus.load() == sniffer::statusSync) {
      // This thread runs every synchronous connection of the sniffer.
      victim->giveUpBufferedMessage();
    } else {
      victim->giveUpRequested.store(true);
    }
    given++;
    connectionEvent(sniffer::ConnBufferEvicted);
  }
  if (given == 0) return;
  const uint64_t total = givenUpForBudget.fetch_add(uint64_t(given)) + uint64_t(given);
  givenUpSinceLogged.fetch_add(uint64_t(given));
  const int64_t now = base::MonoNow();
  int64_t last = budgetLoggedAt.load();
  // Limits the report to one a minute for the whole process; the exchange lets a single thread win
  // when several sniffers get here together.
  if ((last == 0 || now - last >= (60 * base::Second).ns) && budgetLoggedAt.compare_exchange_strong(last, now)) {
    log::Printf("[%s] buffered message data reached its budget of %d MiB: gave up %d partial messages since the last "
                "report (%d since start), %d MiB buffered now",
                device_, budget >> 20, givenUpSinceLogged.exchange(0), total, pkt::SavedPayloadBytes() >> 20);
  }
}

// Clearing the factory first keeps new connections from being opened. The rest are closed from a
// copied list without the lock, and asynchronous workers then get up to 5 s to finish.
void TcpConnectionSniffer::endOfRun() {
  std::vector<std::shared_ptr<TcpConnection>> conns;
  {
    std::lock_guard<std::mutex> g(registryMu);
    handlerFactory_ = nullptr;
    conns.reserve(connections_.size());
    for (const auto& [k, c] : connections_) conns.push_back(c);
  }
  for (const auto& c : conns) c->close(ReportIncompletePayload);
  conns.clear();
  int64_t deadline = base::MonoNow() + (5 * base::Second).ns;
  while (activeAsyncConns_.load() >= 1 && base::MonoNow() < deadline) base::Sleep(base::Millisecond);
  int32_t still = activeAsyncConns_.load();
  if (still >= 1) {
    log::Warnf("[%s] TCP sniffer: exiting with %d async conns still active", device_, still);
    // Workers still refer to this sniffer, so a reference is parked for the rest of the process.
    // This works only for a sniffer owned by a shared_ptr.
    if (auto self = weak_from_this().lock()) {
      std::lock_guard<std::mutex> g(lingerMu);
      lingering().push_back(std::move(self));
    }
  } else {
    log::Debugf("[%s] TCP sniffer: exiting", device_);
  }
  // Declared outside the locked block so that the connections and the list are destroyed after
  // registryMu is released.
  std::unordered_map<uint64_t, std::shared_ptr<TcpConnection>> drop;
  std::unique_ptr<lru::Lru> dropList;
  {
    std::lock_guard<std::mutex> g(registryMu);
    drop.swap(connections_);
    dropList.swap(idleConnByUsage_);
  }
}

void TcpConnectionSniffer::Run(uint32_t maxConn) {
  std::optional<base::CaughtError> panic;
  std::function<void()> restoreNs;
  try {
    auto list = std::make_unique<lru::Lru>(maxConn);
    bindingKeys_.clear();
    anyAddressPorts_.clear();
    for (const auto& b : bindings_) {
      if (anyAddress_ && b.ip.IsUnspecified()) {
        anyAddressPorts_.push_back(uint16_t(b.port));
      } else {
        bindingKeys_.push_back(tcpConnectionKey(b.ip, uint16_t(b.port)));
      }
    }
    std::shared_ptr<TcpPacketGenerator> h;
    {
      std::lock_guard<std::mutex> g(registryMu);
      idleConnByUsage_ = std::move(list);
      registry()[device_] = this;
      h = handle_;
    }
    restoreNs = ps::SetDefaultNetNamespace();
    if (h) {
      // An exception is stored and the loop ended by returning true, rather than thrown through
      // the generator. endOfRun still closes the connections, and Run logs the panic and returns
      // normally.
      h->LoopWithCallbackAllocless(0, [this, &panic](TcpPacket& p) {
        try {
          return onPacket(p);
        } catch (...) {
          panic = base::DescribeCurrentException();
          return true;  // breaks the loop
        }
      });
      sourceErr_ = h->LoopError();
    }
    endOfRun();
  } catch (...) {
    if (!panic) panic = base::DescribeCurrentException();
  }
  if (panic) log::Warnln("TCP sniffer exiting with panic:", device_, panic->value, panic->stack);
  if (restoreNs) {
    try {
      restoreNs();
    } catch (...) {
    }
  }
  {
    // Unregistering and closing happen under one lock, so GetPacketStats, which checks both under
    // it, cannot ask a closed handle for its statistics.
    std::lock_guard<std::mutex> g(registryMu);
    auto it = registry().find(device_);
    if (it != registry().end() && it->second == this) registry().erase(it);
    if (handle_) {
      handle_->Close();
      handle_.reset();
    }
    if (exitedCh_) exitedCh_->Raise();
  }
  // Ends the capture on the other devices too. It takes registryMu itself, so it must be called
  // after the block above has released it.
  nukeAllSniffers();
}

// Gives ErrEndOfData both before Run has registered the sniffer and after it has ended.
std::pair<pcap::Stat, base::Error> TcpConnectionSniffer::GetPacketStats() {
  std::lock_guard<std::mutex> g(registryMu);
  auto it = registry().find(device_);
  if (it == registry().end() || it->second != this || !handle_) return {pcap::Stat{}, sniffer::ErrEndOfData()};
  auto [st, err] = handle_->GetStats();
  if (err) return {pcap::Stat{}, err};
  st.ConnTracked = uint32_t(connections_.size());
  return {std::move(st), base::Error()};
}

// The sniffer takes over the source only once the filter is accepted; if it is refused, the source
// is closed. The error gets the IPv6 mark only when the filter held IPv6 parts, as leaving them
// out would not help otherwise.
base::Error setup(TcpConnectionSniffer& s, std::shared_ptr<TcpPacketGenerator> source, const FilterOptions& o,
                  const Netdevice& device, TcpConnectionHandlerFactory factory) {
  s.device_ = device.Name;
  auto [filter, hasIPv6, err] = composeBPF(o.supportIPv6, o.vlanLevel, o.vlanId, o.subsampling, o.captureResponses,
                                           source->Datalink(), device);
  if (err) return err;
  auto [n, ferr] = source->Setfilter(filter);
  // "ip proto \tcp" needs the protocol's name from /etc/protocols: a libpcap
  // build that cannot look it up says "unknown ip proto", and libpcap on a
  // system without the file (a slim container image) compiles a filter that
  // matches nothing. Both get the same filter with "tcp" instead.
  static const std::string ipProtoTcp = "ip proto \\tcp";
  if (ferr && (ferr.Text().find("unknown ip proto") != std::string::npos ||
               ferr.Text().find("expression rejects all packets") != std::string::npos)) {
    size_t pos = filter.find(ipProtoTcp);
    if (pos != std::string::npos) {
      // Changed in place, so the log line or the error below shows the filter that was tried last.
      filter.replace(pos, ipProtoTcp.size(), "tcp");
      std::tie(n, ferr) = source->Setfilter(filter);
    }
  }
  if (!ferr) {
    log::Printf("[%s] Applying filter [%d]: %s", device.Name, n, filter);
    std::lock_guard<std::mutex> g(registryMu);
    s.connections_.clear();
    s.handlerFactory_ = std::move(factory);
    s.supportIPv6_ = o.supportIPv6;
    s.captureResponses_ = o.captureResponses;
    s.bindings_ = device.Binds;
    s.anyAddress_ = device.AnyAddress;
    s.handle_ = std::move(source);
    return base::Error();
  }
  source->Close();
  base::Error e = base::Errorf("Error: setting filter [%s] on %s failed: %s", filter, device.Name, ferr.Text());
  return hasIPv6 ? wrapIPv6issue(e) : e;
}

std::pair<std::shared_ptr<TcpConnectionSniffer>, base::Error> NewTcpConnectionSniffer(
    const Netdevice& device, int32_t bufferSize, int32_t snaplen, int32_t timeout, bool supportIPv6, int vlanLevel,
    int vlanId, int subsampling, bool captureResponses, base::Chan<base::Duration> synResponseChan,
    TcpConnectionHandlerFactory factory) {
  auto [p, err] = CustomPcapOpenLive(device.Name, bufferSize, snaplen, false, timeout);
  if (err) return {nullptr, base::Errorf("Openlive(%s) failed: %s", device.Name, err.Text())};
  // Shared ownership is required: endOfRun uses it to keep the sniffer alive for late workers. The
  // sniffer is not registered until Run, so the caller sets SyncMode and the other public options
  // in between.
  auto s = std::make_shared<TcpConnectionSniffer>();
  s->synResponseChan_ = std::move(synResponseChan);
  auto src = std::make_shared<LibpcapTcpPacketGenerator>(std::move(p));
  FilterOptions o{supportIPv6, vlanLevel, vlanId, subsampling, captureResponses};
  if (base::Error e = setup(*s, std::move(src), o, device, std::move(factory))) return {nullptr, e};
  return {s, base::Error()};
}

}  // namespace qm::capture
