#include "sniffer/reassembly.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::sniffer {

std::atomic<uint32_t> streamPacketLimit{400};
std::atomic<int64_t> bufferBudget{int64_t(256) << 20};
PartialPayloadTimer workerTimer;

using pcap::pkt::FlagSYN;

TcpConnection::TcpConnection(uint64_t k, std::unique_ptr<TcpConnectionHandler> h) : key(k), handler(std::move(h)) {}

TcpConnection::~TcpConnection() = default;

void TcpConnection::saveKept(TcpStream& s, size_t sizeBefore, size_t pos) {
  // The decoder may only drop packets from the head; the segment inserted at
  // pos has moved down by the number dropped.
  const size_t now = s.packets.size();
  if (now == 0) return;
  const size_t dropped = sizeBefore > now ? sizeBefore - now : 0;
  if (pos >= dropped && pos - dropped < now) s.packets[pos - dropped].SaveInPlace(held);
}

// With responses not decoded only their arrival matters: a request is placed
// under the acknowledgement number of its stream, a response flushes the
// request and tells the decoder it came. True when the packet is done with.
inline bool TcpConnection::onlyArrivalMatters(TcpPacket& packet) {
  const bool isReq = packet.IsRequest;
  if (!packet.HasFlag(FlagSYN)) packet.AckSeq = (isReq ? request : response).lastAck;
  if (isReq) return false;
  _sendPartialPayload(true, false, true, 0);
  handler->OnResponse(packet.Timestamp, nullptr);
  return true;
}

// A response starts while only request data is buffered: whether it
// acknowledges every byte of it (the request is then complete).
inline bool TcpConnection::requestCompletedBy(const TcpPacket& reply) {
  const uint32_t lastAck = response.lastAck;
  if (lastAck == 0) return true;
  if (reply.AckSeq <= lastAck) return false;
  TcpReader r(&request);
  return r.PayloadStats().readableBytes == uint64_t(reply.AckSeq - lastAck);
}

// A new message starts with packet: what either direction buffered is
// flushed to the decoder, and the decoder is reset where a message ended.
inline void TcpConnection::startMessage(const TcpPacket& packet, bool partial) {
  const bool isReq = packet.IsRequest;
  TcpStream& stream = isReq ? request : response;
  TcpStream& other = isReq ? response : request;
  request.discarding = response.discarding = false;
  if (!stream.packets.empty() || !other.packets.empty()) {
    const bool streamHad = !stream.packets.empty();
    const bool wasProcessingResponse = processingResponse;
    const bool requestComplete = !(isReq || streamHad || processingResponse) && requestCompletedBy(packet);
    pushFIN(partial, true, requestComplete);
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
}

// Where a further segment of the message in progress goes in its stream, or
// kDropSegment (a duplicate, or a stream over its packet limit). A segment
// that precedes the whole message starts the message over.
inline size_t TcpConnection::placeInMessage(const TcpPacket& packet, bool partial) {
  TcpStream& stream = packet.IsRequest ? request : response;
  TcpStream& other = packet.IsRequest ? response : request;
  const uint32_t limit = streamPacketLimit.load(std::memory_order_relaxed);
  if (partial && limit > 0 && stream.packets.size() == limit && !stream.packets[0].Payload.empty()) {
    _sendPartialPayload(packet.IsRequest, true, true, 0);
  }
  const size_t n = stream.packets.size();
  if (n == 0) {
    if (stream.lastSeq != 0 && packet.Seq == stream.lastSeq) return kDropSegment;  // duplicate head
    stream.lastSeq = packet.Seq;
    return 0;
  }
  if (limit > 0 && n >= limit) {
    // Overload: drop the whole message's payload and ignore this direction
    // until the next boundary.
    if (!stream.packets[0].Payload.empty())
      for (auto& p : stream.packets) p.DropPayload();
    return kDropSegment;
  }
  if (stream.packets.back().Seq < packet.Seq) {
    stream.lastSeq = packet.Seq;
    return n;
  }
  auto it = std::lower_bound(stream.packets.begin(), stream.packets.end(), packet.Seq,
                             [](const TcpPacket& p, uint32_t seq) { return p.Seq < seq; });
  if (it != stream.packets.end() && it->Seq == packet.Seq) return kDropSegment;  // duplicate
  const size_t pos = size_t(it - stream.packets.begin());
  if (pos == 0) {
    pushFIN(partial, false, false);
    handler->OnClear();
    processingResponse = false;
    other.clear();
    stream.clear();
    nextSequenceNumber = 0;
  }
  return pos;
}

// Stores a segment at pos of its stream; one at the head is offered to the
// decoder at once (the stream is emptied when the decoder consumed it), one
// behind it waits, saved from the capture buffer.
inline DecoderResponse TcpConnection::storeAndOffer(TcpStream& stream, const TcpPacket& packet, size_t pos) {
  stream.packets.insert(stream.packets.begin() + ptrdiff_t(pos), packet);
  if (pos > 0) {
    stream.packets[pos].SaveInPlace(held);
    return DecoderNeedMore;
  }
  const size_t before = stream.packets.size();
  TcpReader r(&stream);
  const DecoderResponse ans = packet.IsRequest ? handler->OnRequest(packet.Timestamp, &r)
                                               : handler->OnResponse(packet.Timestamp, &r);
  if (ans == DecoderConsumed || (ans == DecoderGiveUp && packet.IsRequest)) {
    stream.clear();
  } else {
    saveKept(stream, before, pos);
  }
  return ans;
}

// Request data: the response side is over, and the response that answers it
// must acknowledge the end of the data seen.
inline std::pair<bool, bool> TcpConnection::pushRequestData(const TcpPacket& packet, size_t pos) {
  const DecoderResponse ans = storeAndOffer(request, packet, pos);
  response.clear();
  processingResponse = false;
  const uint32_t end = packet.Seq + uint32_t(packet.Payload.size());
  nextSequenceNumber = packet.Seq < end ? std::max(nextSequenceNumber, end) : end;
  return {ans != DecoderConsumed && ans != DecoderGiveUp, ans == DecoderGiveUp};
}

// Response data: kept only when it answers the request seen; any other
// response ends the exchange.
inline std::pair<bool, bool> TcpConnection::pushResponseData(const TcpPacket& packet, size_t pos, bool partial) {
  if (packet.AckSeq == nextSequenceNumber) {
    const DecoderResponse ans = storeAndOffer(response, packet, pos);
    request.clear();
    processingResponse = true;
    return {ans != DecoderConsumed, false};
  }
  if (!response.packets.empty() || !request.packets.empty()) {
    log::Printf(
        "pushPacket discarded this.nextSequenceNumber=%d packet.AckSeq=%d i=%d cntPackets=%d cntOtherPackets=%d",
        nextSequenceNumber, packet.AckSeq, pos, response.packets.size(), request.packets.size());
  }
  pushFIN(partial, true, false);
  handler->OnReset();
  processingResponse = false;
  nextSequenceNumber = 0;
  return {false, false};
}

std::pair<bool, bool> TcpConnection::pushPacket(TcpPacket& packet, bool partial, bool captureResponses) {
  if (!handler) return {false, false};
  if (!captureResponses && onlyArrivalMatters(packet)) return {false, false};
  const bool isReq = packet.IsRequest;
  const TcpStream& stream = isReq ? request : response;
  const TcpStream& other = isReq ? response : request;

  // A change of direction or of acknowledgement number starts a new message.
  size_t pos = 0;
  if (!other.packets.empty() || stream.lastAck != packet.AckSeq || (isReq && processingResponse)) {
    startMessage(packet, partial);
  } else {
    if (stream.discarding) return {false, false};  // the rest of a message given up
    pos = placeInMessage(packet, partial);
    if (pos == kDropSegment) return {false, false};
  }

  // A SYN starts the connection afresh; it is never stored.
  if (packet.HasFlag(FlagSYN)) {
    pushFIN(partial, false, false);
    handler->OnClear();
    processingResponse = false;
    if (isReq) nextSequenceNumber = packet.Seq + 1;
    return {false, false};
  }
  return isReq ? pushRequestData(packet, pos) : pushResponseData(packet, pos, partial);
}

void TcpConnection::pushFIN(bool partial, bool fromDirectionChange, bool requestComplete) {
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

int TcpConnection::_sendPartialPayload(bool isRequest, bool force, bool withTimestamp, int depth,
                                      base::Time* handedOver) {
  TcpStream& s = isRequest ? request : response;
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

bool TcpConnection::giveUpBufferedMessage() {
  if (request.packets.empty() && response.packets.empty()) return false;
  for (TcpStream* s : {&request, &response}) {
    if (s->packets.empty()) continue;
    s->clear();
    s->discarding = true;
  }
  if (handler) handler->OnReset();
  processingResponse = false;
  return true;
}

bool TcpConnection::honourGiveUpRequest() {
  if (!giveUpRequested.load(std::memory_order_relaxed)) return false;
  // The message may still be on its way through the queue: the request
  // waits until it is buffered, or until nothing is held any more.
  const bool gaveUp = giveUpBufferedMessage();
  if (gaveUp || held->n.load(std::memory_order_relaxed) == 0) giveUpRequested.store(false);
  return gaveUp;
}

void TcpConnection::stopDecoding(ConnectionOwner* owner) {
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

void TcpConnection::setAsyncMode(ConnectionOwner* owner) {
  syncStatus.store(statusAsync);
  owner->activeAsyncConns().fetch_add(1);
  pktChan = base::Chan<std::optional<TcpPacket>>(pktChanCapacity);
  std::shared_ptr<TcpConnection> self = shared_from_this();
  // Detached on purpose: the worker ends by itself once the connection is
  // closed, and the sniffer's end of run waits for every worker only for a
  // bounded time (a handler stuck in a call must not hold the capture's end),
  // keeping itself alive while one lingers. A join would make that wait
  // unbounded.
  base::StartDetached([self, owner] { self->pktProcessorFunc(owner); });
}

bool TcpConnection::queuePacket(const TcpPacket& packet, bool captureResponses) {
  TcpPacket copy = packet;
  if (!packet.IsRequest && !captureResponses) {
    copy.DropPayload();
  } else {
    copy.SaveInPlace(held);
  }
  return pktChan.Send(std::optional<TcpPacket>(std::move(copy)));
}

void TcpConnection::pktProcessorFunc(ConnectionOwner* owner) {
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

void TcpConnection::workerLoop(ConnectionOwner* owner, bool partial, bool captureResponses) {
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

void TcpConnection::workerExit(ConnectionOwner* owner, bool partial) {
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
  request = TcpStream{};
  response = TcpStream{};
  owner->activeAsyncConns().fetch_sub(1);
  syncStatus.store(statusClosed);
}

void TcpConnection::close(bool reportIncomplete) {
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
  request = TcpStream{};
  response = TcpStream{};
  syncStatus.store(statusClosed);
}

}  // namespace qm::sniffer
