// Message-oriented TCP reassembly of one tracked client connection.
//
// All segments of one message carry the same acknowledgement number (the peer
// sends nothing in between), so a change of acknowledgement number, or a
// segment in the other direction, starts the next message. Within a message the
// segments are kept sorted by sequence number and the decoder reads the
// contiguous head through a TcpReader. A response is accepted only when it
// acknowledges exactly the end of the request data seen (nextSequenceNumber).
// Lost segments are never waited for indefinitely: a message is flushed when
// the next one starts, when the connection ends, and, in partial-payload mode,
// after a silence timer of the asynchronous worker.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include "base/chan.h"
#include "base/time.h"
#include "sniffer/handler.h"
#include "sniffer/tcp_reader.h"

namespace qm::sniffer {

// Processing status of a connection (TcpConnection::syncStatus).
inline constexpr uint32_t statusSync = 0;          // pushPacket on the capture thread
inline constexpr uint32_t statusSyncStopped = 1;   // the decoder gave up; segments are ignored
inline constexpr uint32_t statusAsync = 2;         // segments are queued to the worker
inline constexpr uint32_t statusAsyncStopped = 3;  // the decoder gave up; the worker discards
inline constexpr uint32_t statusClosing = 4;       // close asked the worker to finish
inline constexpr uint32_t statusClosed = 5;        // released; nothing may be delivered

// Capacity of a connection's queue to its asynchronous worker.
inline constexpr size_t pktChanCapacity = 100;

// Maximum number of packets kept per stream (the stream-length-limit option;
// 0 = no limit). Written at start-up, read by every connection.
extern std::atomic<uint32_t> streamPacketLimit;

// The budget, in bytes, of message data buffered by every connection of every
// device together (the max-buffer-mb option; 0 = none). Written at start-up.
extern std::atomic<int64_t> bufferBudget;

// The silence timer of the asynchronous worker in partial-payload mode: the
// first wait, doubled after each silent wait; a wait longer than forceAfter
// forces the pending message out. Changed only by tests.
struct PartialPayloadTimer {
  base::Duration first = 200 * base::Millisecond;
  base::Duration forceAfter = 5 * base::Second;
};
extern PartialPayloadTimer workerTimer;

// What a connection needs from the sniffer that owns it.
class ConnectionOwner {
 public:
  virtual ~ConnectionOwner() = default;
  virtual std::string deviceName() const = 0;
  virtual bool reportIncompletePayload() const = 0;
  virtual bool captureResponses() const = 0;
  // The count of connections whose asynchronous worker runs.
  virtual std::atomic<int32_t>& activeAsyncConns() = 0;
  // Puts an event on the connection-event queue, when there is one (waits while full).
  virtual void connectionEvent(ConnectionState s) = 0;
  // Removes a connection whose worker failed from the table and LRU order
  // (under the registry lock).
  virtual void forgetConnection(uint64_t key) = 0;
};

class TcpConnection : public std::enable_shared_from_this<TcpConnection> {
 public:
  TcpConnection(uint64_t key, std::unique_ptr<TcpConnectionHandler> handler);
  ~TcpConnection();
  TcpConnection(const TcpConnection&) = delete;
  TcpConnection& operator=(const TcpConnection&) = delete;

  uint64_t key;
  TcpStream request;   // client to server
  TcpStream response;  // server to client
  // Input of the asynchronous worker; an empty entry is the close marker.
  base::Chan<std::optional<TcpPacket>> pktChan;
  std::unique_ptr<TcpConnectionHandler> handler;
  int64_t synTs = 0;  // capture time (unix ns) of the client's SYN
  int64_t ackTs = 0;  // capture time of the client's first bare ACK during the handshake
  uint32_t usageListNode = 0;
  uint32_t nextSequenceNumber = 0;  // a response must acknowledge exactly this; 0 = unknown
  std::atomic<uint32_t> syncStatus{statusSync};
  bool seenAck = false;
  bool lastOpWasARequest = false;
  bool processingResponse = false;
  // The payload bytes the connection's streams and queue hold.
  const std::shared_ptr<pcap::pkt::SavedBytes> held = std::make_shared<pcap::pkt::SavedBytes>();
  // Asks the thread that owns the streams (the worker, asynchronous mode) to
  // give up the buffered message (see giveUpBufferedMessage).
  std::atomic<bool> giveUpRequested{false};

  // Processes one segment. `packet` may point into a capture buffer: it is
  // copied (Save) only when kept. Returns {pending, stop}.
  std::pair<bool, bool> pushPacket(TcpPacket& packet, bool reportIncompletePayload, bool captureResponses);
  // Flushes both streams to the decoder and clears them. fromDirectionChange:
  // the next message has started; otherwise the connection ends (or starts
  // over), and every flushed message is handed over with the capture time of
  // its packets, its end included.
  void pushFIN(bool reportIncompletePayload, bool fromDirectionChange, bool requestComplete);
  // Offers the readable head of one stream to the decoder and drops what
  // cannot be read: 0 nothing sent (try later), 1 some sent and more remain,
  // 2 the stream is empty. handedOver, when given, receives the time of the
  // last packet handed over with its time.
  int _sendPartialPayload(bool isRequest, bool force, bool withTimestamp, int depth,
                          base::Time* handedOver = nullptr);

  // Gives up the partial messages buffered in both streams, as when a stream
  // reaches its packet limit: their bytes are freed, the decoder starts over,
  // and later segments of the same messages are dropped. On the thread that
  // owns the streams. True when anything was buffered.
  bool giveUpBufferedMessage();
  // The worker's side of giveUpRequested: gives up the buffered message once
  // it is buffered (true then).
  bool honourGiveUpRequest();

  // Records a decoder's give-up (status 0->1 or 2->3, streams cleared) and
  // reports event 9.
  void stopDecoding(ConnectionOwner* owner);

  // Switches to asynchronous processing: starts the worker.
  void setAsyncMode(ConnectionOwner* owner);
  // Capture thread, asynchronous mode: queues a private copy of the segment
  // (waiting while the queue is full). False when the worker has ended.
  bool queuePacket(const TcpPacket& packet, bool captureResponses);
  // Ends the connection (asynchronous: asks the worker to finish).
  void close(bool reportIncomplete);

 private:
  void pktProcessorFunc(ConnectionOwner* owner);
  void workerLoop(ConnectionOwner* owner, bool partial, bool captureResponses);
  void workerExit(ConnectionOwner* owner, bool partial);
  bool decoderStopped_ = false;  // the decoder gave up (worker or capture thread)
  // Saves the packets of s that may still point into a capture buffer.
  void saveKept(TcpStream& s, size_t sizeBefore, size_t pos);
  // The steps of pushPacket.
  static constexpr size_t kDropSegment = SIZE_MAX;
  bool onlyArrivalMatters(TcpPacket& packet);
  bool requestCompletedBy(const TcpPacket& reply);
  void startMessage(const TcpPacket& packet, bool partial);
  size_t placeInMessage(const TcpPacket& packet, bool partial);
  DecoderResponse storeAndOffer(TcpStream& stream, const TcpPacket& packet, size_t pos);
  std::pair<bool, bool> pushRequestData(const TcpPacket& packet, size_t pos);
  std::pair<bool, bool> pushResponseData(const TcpPacket& packet, size_t pos, bool partial);
};

}  // namespace qm::sniffer
