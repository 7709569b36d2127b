// The read-only view of one completed database operation, shared by every
// consumer of query events (metrics, sample filters, samples).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/time.h"
#include "digest/tag.h"

namespace qm::query {

// The longest sample text kept: a sample length (max-sample-length,
// max-important-sample-length) outside 1..SampleLengthLimit becomes it.
inline constexpr int64_t SampleLengthLimit = 63488;
constexpr int64_t ClampSampleLength(int64_t n) { return n < 1 || n > SampleLengthLimit ? SampleLengthLimit : n; }

// The empty text, for getters of fields an event does not have.
const std::string& NoText();

// The getters return references into the event, valid while it lives: the
// consumers of every query read them without copying.
class QueryEvent {
 public:
  virtual ~QueryEvent();

  virtual const std::string& Action() const = 0;  // "query", "fetch" or "close"
  virtual uint64_t AffectedRows() const = 0;
  virtual const std::string& ApplicationName() const = 0;
  virtual bool BadIndexFlag() const = 0;
  virtual const std::string& ConnectionId() const = 0;
  virtual const std::string& Database() const = 0;
  virtual const std::string& Digest() const = 0;
  virtual bool DigestIsTruncated() const = 0;
  virtual base::Duration Duration() const = 0;
  virtual const std::string& Error() const = 0;  // empty on success
  virtual uint64_t ExaminedRows() const = 0;
  virtual bool IsBlacklisted() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual base::Duration LockTime() const = 0;
  virtual bool NoIndexFlag() const = 0;
  virtual const std::string& Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual uint64_t SentRows() const = 0;
  virtual bool SlowQueryFlag() const = 0;
  virtual const std::vector<digest::Tag>& Tags() const = 0;
  // The sample text, rendered on first call. Not safe to call for the same
  // event from two threads at once.
  virtual std::string Text() = 0;
  virtual const std::string& TextEmptyReason() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual base::Time Timestamp() const = 0;
  virtual const std::string& User() const = 0;
  virtual const std::string& Verb() const = 0;
  virtual uint32_t Warnings() const = 0;
};

// Raw parts of the sample, offered by events that have them (test with
// dynamic_cast). Internal() returns nullptr when there is nothing to offer.
class QueryEventInternal {
 public:
  virtual ~QueryEventInternal();
  using InternalMap = std::unordered_map<std::string, std::string>;
  virtual std::unique_ptr<InternalMap> Internal() const = 0;
};

// Events travel between tasks by shared reference.
using QueryEventPtr = std::shared_ptr<QueryEvent>;
using QueryEventChan = base::Chan<QueryEventPtr>;

// Capacity of the process-wide query-event queue.
inline constexpr size_t QueryEventQueueSize = 1024;

// Where a decoder hands each finished query event, on the thread that
// decoded it. A sink either runs the event through its consumers before Put
// returns (the agent) or queues it for another thread (tools and tests).
class EventSink {
 public:
  virtual ~EventSink();
  virtual void Put(QueryEventPtr ev) = 0;
};
using EventSinkPtr = std::shared_ptr<EventSink>;

// A sink that sends every event on ch, waiting for room.
EventSinkPtr QueueSink(QueryEventChan ch);

// A sink that keeps every event in order, for tests and tools that read them
// after decoding on the same thread.
class CollectingSink final : public EventSink {
 public:
  void Put(QueryEventPtr ev) override { events.push_back(std::move(ev)); }
  std::vector<QueryEventPtr> events;
};

}  // namespace qm::query
