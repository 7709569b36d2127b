#include "sniffer/reassembly.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::sniffer {

std::atomic<uint32_t> streamPacketLimit{400};
std::atomic<int64_t> bufferBudget{int64_t(256) << 20};
partialPayloadTimer workerTimer;

using pcap::pkt::FlagSYN;

tcpConnection::tcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> h) : key(k), handler(std::move(h)) {}

tcpConnection::~tcpConnection() = default;

void tcpConnection::saveKept(tcpStream& s, size_t sizeBefore, size_t pos) {
  // The decoder may only drop packets from the head; the segment inserted at
  // pos has moved down by the number dropped.
  const size_t now = s.packets.size();
  if (now == 0) return;
  const size_t dropped = sizeBefore > now ? sizeBefore - now : 0;
  if (pos >= dropped && pos - dropped < now) s.packets[pos - dropped].SaveInPlace(held);
}

std::pair<bool, bool> tcpConnection::pushPacket(TcpPacket& packet, bool partial, bool captureResponses) {
  if (!handler) return {false, false};
  const bool isReq = packet.IsRequest;
  tcpStream& stream = isReq ? request : response;
  tcpStream& other = isReq ? response : request;

  // 1. Responses not decoded: only their arrival matters.
  if (!captureResponses) {
    if (!packet.HasFlag(FlagSYN)) packet.AckSeq = stream.lastAck;
    if (!isReq) {
      _sendPartialPayload(true, false, true, 0);
      handler->OnResponse(packet.Timestamp, nullptr);
      return {false, false};
    }
  }

  size_t pos = 0;
  const bool boundary =
      !other.packets.empty() || stream.lastAck != packet.AckSeq || (isReq && processingResponse);
  if (!boundary && stream.discarding) return {false, false};  // the rest of a message given up
  if (boundary) {
    request.discarding = response.discarding = false;
    // 2. A new message starts.
    if (!stream.packets.empty() || !other.packets.empty()) {
      const bool streamHad = !stream.packets.empty();
      const bool wasProcessingResponse = processingResponse;
      if (isReq || streamHad || processingResponse) {
        pushFIN(partial, true, false);
      } else {
        // A response starts while only request data is buffered.
        bool complete = stream.lastAck == 0;
        if (!complete && packet.AckSeq > stream.lastAck) {
          TcpReader r(&request);
          complete = r.PayloadStats().readableBytes == uint64_t(packet.AckSeq - stream.lastAck);
        }
        pushFIN(partial, true, complete);
      }
      if (isReq) {
        handler->OnReset();
        processingResponse = false;
        nextSequenceNumber = 0;
      } else if (streamHad || wasProcessingResponse) {
        handler->OnReset();
        processingResponse = false;
      }
    } else if (isReq || processingResponse) {
      if (isReq == processingResponse && stream.lastAck != packet.AckSeq) pushFIN(partial, true, false);
      handler->OnReset();
      processingResponse = false;
    }
    other.clear();
    stream.lastAck = packet.AckSeq;
    stream.lastSeq = packet.Seq;
    pos = 0;
  } else {
    // 3. Same message.
    const uint32_t limit = streamPacketLimit.load(std::memory_order_relaxed);
    if (partial && limit > 0 && stream.packets.size() == limit && !stream.packets[0].Payload.empty()) {
      _sendPartialPayload(isReq, true, true, 0);
    }
    const size_t n = stream.packets.size();
    if (n > 0) {
      if (limit > 0 && n >= limit) {
        // Overload: drop the whole message's payload and ignore this
        // direction until the next boundary.
        if (stream.packets[0].Payload.empty()) return {false, false};
        for (auto& p : stream.packets) p.DropPayload();
        return {false, false};
      }
      if (stream.packets.back().Seq < packet.Seq) {
        stream.lastSeq = packet.Seq;
        pos = n;
      } else {
        auto it = std::lower_bound(stream.packets.begin(), stream.packets.end(), packet.Seq,
                                   [](const TcpPacket& p, uint32_t seq) { return p.Seq < seq; });
        if (it != stream.packets.end() && it->Seq == packet.Seq) return {false, false};  // duplicate
        pos = size_t(it - stream.packets.begin());
        if (pos == 0) {
          // The segment precedes the whole message: restart it.
          pushFIN(partial, false, false);
          handler->OnClear();
          processingResponse = false;
          other.clear();
          stream.clear();
          nextSequenceNumber = 0;
        }
      }
    } else {
      if (stream.lastSeq != 0 && packet.Seq == stream.lastSeq) return {false, false};  // duplicate head
      stream.lastSeq = packet.Seq;
      pos = 0;
    }
  }

  // 4. SYN: a fresh start; never stored.
  if (packet.HasFlag(FlagSYN)) {
    pushFIN(partial, false, false);
    handler->OnClear();
    processingResponse = false;
    if (isReq) nextSequenceNumber = packet.Seq + 1;
    return {false, false};
  }

  if (isReq) {
    // 5. Request data.
    bool pending = false, stop = false;
    stream.packets.insert(stream.packets.begin() + ptrdiff_t(pos), packet);
    if (pos > 0) {
      stream.packets[pos].SaveInPlace(held);
      pending = true;
    } else {
      const size_t before = stream.packets.size();
      TcpReader r(&stream);
      DecoderResponse ans = handler->OnRequest(packet.Timestamp, &r);
      if (ans == DecoderConsumed) {
        stream.clear();
      } else if (ans == DecoderGiveUp) {
        stream.clear();
        stop = true;
      } else {
        saveKept(stream, before, pos);
        pending = true;
      }
    }
    other.clear();
    processingResponse = false;
    const uint32_t end = packet.Seq + uint32_t(packet.Payload.size());
    if (packet.Seq < end) {
      nextSequenceNumber = std::max(nextSequenceNumber, end);
    } else {
      nextSequenceNumber = end;
    }
    return {pending, stop};
  }

  // 6. Response data.
  if (packet.AckSeq == nextSequenceNumber) {
    bool pending = true;
    stream.packets.insert(stream.packets.begin() + ptrdiff_t(pos), packet);
    if (pos == 0) {
      const size_t before = stream.packets.size();
      TcpReader r(&stream);
      DecoderResponse ans = handler->OnResponse(packet.Timestamp, &r);
      if (ans == DecoderConsumed) {
        stream.clear();
        pending = false;
      } else {
        saveKept(stream, before, pos);
      }
    } else {
      stream.packets[pos].SaveInPlace(held);
    }
    other.clear();
    processingResponse = true;
    return {pending, false};
  }
  if (!stream.packets.empty() || !other.packets.empty()) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
        nextSequenceNumber, packet.AckSeq, pos, stream.packets.size(), other.packets.size());
  }
  pushFIN(partial, true, false);
  handler->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {false, false};
}

void tcpConnection::pushFIN(bool partial, bool fromDirectionChange, bool requestComplete) {
  if (!handler) return;
  if (!partial) {
    // A stream holding a single packet is not offered again: it was offered
    // when it arrived.
    size_t n = request.packets.size();
    if (n > 1) {
      for (;;) {
        if (request.packets[0].Payload.empty()) break;  // dropped by overload
        TcpReader r(&request);
        handler->OnRequest(request.packets.back().Timestamp, &r);
        processingResponse = false;
        const size_t m = request.packets.size();
        if (m < n && m != 0) {
          n = m;
          continue;
        }
        break;
      }
    }
    request.clear();
    n = response.packets.size();
    if (n > 1) {
      for (;;) {
        if (response.packets[0].Payload.empty()) break;
        TcpReader r(&response);
        handler->OnResponse(response.packets.back().Timestamp, &r);
        processingResponse = true;
        const size_t m = response.packets.size();
        if (m < n && m != 0) {
          n = m;
          continue;
        }
        break;
      }
    }
    response.clear();
    return;
  }

  // Every message flushed here keeps the capture time of its packets: a
  // second request pipelined behind the first is timed by its own packets,
  // and a reply completed by this flush by its last packet. Only the end of
  // a reply cut off by the next request carries the zero time.
  const bool ending = !fromDirectionChange;
  const bool requestWasEmpty = request.packets.empty();
  if (!requestWasEmpty) {
    while (_sendPartialPayload(true, true, true, 0) != 2) {
    }
  }
  request.clear();
  if (!requestComplete) {
    base::Time handedOver;
    if (requestWasEmpty && !response.packets.empty()) {
      while (_sendPartialPayload(false, true, true, 0, &handedOver) != 2) {
      }
    }
    if (handler) handler->OnResponse(ending ? handedOver : base::Time(), nullptr);
  }
  response.clear();
}

int tcpConnection::_sendPartialPayload(bool isRequest, bool force, bool withTimestamp, int depth,
                                      base::Time* handedOver) {
  tcpStream& s = isRequest ? request : response;
  // A nested round answers 2 when the stream ended empty, else 1.
  auto result = [&depth](int r) { return depth > 0 && r != 2 ? 1 : r; };
  for (;;) {
    if (s.packets.empty() || !handler) return 2;
    TcpReader r(&s);
    const PayloadStatsResult st = r.PayloadStats();
    const size_t total = s.packets.size();
    const size_t readable = st.readablePackets;
    base::Time ts;
    if (withTimestamp) {
      ts = s.packets[readable > 0 ? readable - 1 : 0].Timestamp;
      if (handedOver) *handedOver = ts;
    }
    if (isRequest) {
      handler->OnRequest(ts, &r);
    } else {
      handler->OnResponse(ts, &r);
    }
    processingResponse = !isRequest;
    if (s.packets.size() != total) return result(s.packets.empty() ? 2 : 1);
    if (!force && total - readable <= 16) return result(0);
    // Nothing was consumed: drop the readable head (at least one packet, so
    // that a head without readable bytes cannot stall the flush) and end the
    // message there.
    const size_t drop = std::max<size_t>(readable, 1);
    s.packets.erase(s.packets.begin(), s.packets.begin() + ptrdiff_t(std::min(drop, total)));
    if (isRequest) {
      handler->OnRequest(ts, nullptr);
    } else {
      handler->OnResponse(ts, nullptr);
    }
    if (s.packets.empty()) return 2;
    force = false;
    depth++;
  }
}

bool tcpConnection::giveUpBufferedMessage() {
  if (request.packets.empty() && response.packets.empty()) return false;
  for (tcpStream* s : {&request, &response}) {
    if (s->packets.empty()) continue;
    s->clear();
    s->discarding = true;
  }
  if (handler) handler->OnReset();
  processingResponse = false;
  return true;
}

bool tcpConnection::honourGiveUpRequest() {
  if (!giveUpRequested.load(std::memory_order_relaxed)) return false;
  // The message may still be on its way through the queue: the request
  // waits until it is buffered, or until nothing is held any more.
  const bool gaveUp = giveUpBufferedMessage();
  if (gaveUp || held->n.load(std::memory_order_relaxed) == 0) giveUpRequested.store(false);
  return gaveUp;
}

void tcpConnection::stopDecoding(connectionOwner* owner) {
  decoderStopped_ = true;
  uint32_t expect = statusSync;
  bool swapped = syncStatus.compare_exchange_strong(expect, statusSyncStopped);
  if (!swapped) {
    expect = statusAsync;
    swapped = syncStatus.compare_exchange_strong(expect, statusAsyncStopped);
  }
  if (swapped) {
    request.clear();
    response.clear();
  }
  if (owner) owner->connectionEvent(ConnUndecodable);
}

void tcpConnection::setAsyncMode(connectionOwner* owner) {
  syncStatus.store(statusAsync);
  owner->activeAsyncConns().fetch_add(1);
  pktChan = base::Chan<std::optional<TcpPacket>>(pktChanCapacity);
  std::shared_ptr<tcpConnection> self = shared_from_this();
  base::Go([self, owner] { self->pktProcessorFunc(owner); });
}

bool tcpConnection::queuePacket(const TcpPacket& packet, bool captureResponses) {
  TcpPacket copy = packet;
  if (!packet.IsRequest && !captureResponses) {
    copy.DropPayload();
  } else {
    copy.SaveInPlace(held);
  }
  return pktChan.Send(std::optional<TcpPacket>(std::move(copy)));
}

void tcpConnection::pktProcessorFunc(connectionOwner* owner) {
  const bool partial = owner->reportIncompletePayload();
  const bool captureResponses = owner->captureResponses();
  try {
    workerLoop(owner, partial, captureResponses);
  } catch (...) {
    base::CaughtError e = base::DescribeCurrentException();
    log::Warnln("Recovered from panic:", owner->deviceName(), e.value, e.stack);
    owner->forgetConnection(key);
  }
  workerExit(owner, partial);
}

void tcpConnection::workerLoop(connectionOwner* owner, bool partial, bool captureResponses) {
  auto stopped = [this] { return decoderStopped_; };
  bool stop = false;
  if (!partial) {
    for (;;) {
      std::optional<std::optional<TcpPacket>> e = pktChan.Recv();
      if (!e || !*e) return;  // queue ended or close marker
      if (stop || stopped()) continue;
      auto [pending, st] = pushPacket(**e, false, captureResponses);
      honourGiveUpRequest();
      if (st) {
        stop = true;
        stopDecoding(owner);
      }
    }
  }
  base::Duration wait(0);  // W
  bool dirRequest = false;  // D
  bool more = false;        // S
  for (;;) {
    std::optional<std::optional<TcpPacket>> e;
    if (wait.ns == 0) {
      e = pktChan.Recv();
    } else {
      auto [v, rs] = pktChan.RecvFor(wait);
      if (rs == base::RecvStatus::Empty) {
        if (honourGiveUpRequest()) {
          wait = base::Duration(0);
          more = false;
          continue;
        }
        // Silence for W.
        if (!more && wait <= workerTimer.forceAfter) {
          wait = wait * 2;
          continue;
        }
        int r = stop || stopped() ? 2 : _sendPartialPayload(dirRequest, wait > workerTimer.forceAfter, true, 0);
        if (r == 0) {
          wait = wait * 2;
        } else if (r == 1) {
          wait = workerTimer.first;
        } else {
          wait = base::Duration(0);
        }
        more = false;
        continue;
      }
      e = std::move(v);
    }
    if (!e || !*e) return;
    if (stop || stopped()) continue;
    TcpPacket& p = **e;
    auto [pending, st] = pushPacket(p, true, captureResponses);
    if (honourGiveUpRequest()) pending = false;
    if (st) {
      stop = true;
      stopDecoding(owner);
      wait = base::Duration(0);
    } else if (pending) {
      if (wait.ns != 0 && p.IsRequest == dirRequest) {
        more = true;
      } else {
        dirRequest = p.IsRequest;
        wait = workerTimer.first;
        more = false;
      }
    } else {
      dirRequest = p.IsRequest;
      wait = base::Duration(0);
      more = false;
    }
  }
}

void tcpConnection::workerExit(connectionOwner* owner, bool partial) {
  try {
    // The connection ends: flushed messages keep their packets' times.
    if (!decoderStopped_) pushFIN(partial, false, false);
    if (handler) handler->OnClear();
  } catch (...) {
    base::CaughtError e = base::DescribeCurrentException();
    log::Warnln("Recovered from panic:", owner->deviceName(), e.value, e.stack);
  }
  processingResponse = false;
  // Later segments for this connection are dropped without blocking.
  pktChan.CloseOnce();
  while (pktChan.TryRecv().second == base::RecvStatus::Ok) {
  }
  handler.reset();
  request = tcpStream{};
  response = tcpStream{};
  owner->activeAsyncConns().fetch_sub(1);
  syncStatus.store(statusClosed);
}

void tcpConnection::close(bool reportIncomplete) {
  for (;;) {
    uint32_t st = syncStatus.load();
    if (st == statusAsync || st == statusAsyncStopped) {
      if (!syncStatus.compare_exchange_strong(st, statusClosing)) continue;
      pktChan.Send(std::optional<TcpPacket>());  // the close marker; false when the worker has ended
      return;
    }
    if (st == statusClosing || st == statusClosed) return;
    break;
  }
  // Synchronous.
  try {
    if (syncStatus.load() == statusSync) pushFIN(reportIncomplete, false, false);
    if (handler) handler->OnClear();
    processingResponse = false;
  } catch (...) {
    base::CaughtError e = base::DescribeCurrentException();
    log::Warnln("Recovered from panic:", e.value, e.stack);
  }
  handler.reset();
  request = tcpStream{};
  response = tcpStream{};
  syncStatus.store(statusClosed);
}

}  // namespace qm::sniffer
