// Sends API events from a task of its own, so that periodic loops
// (SampleMetrics, ProcessTags, TrackSamplesDigests) never wait on the API: a
// bounded queue, at most one request in flight, an event dropped with a WARN
// when the queue is full.
//
//   auto sender = apiclient::EventSender::Start(api, 64);
//   sender->Enqueue(ev);          // never waits
//   ...
//   sender->Close();              // at shutdown: drops what is queued, returns at once
//
// The sending task belongs to the sender: its last owner closes it and waits
// for the request in flight.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <thread>

#include "apiclient/client.h"
#include "apiclient/records.h"
#include "base/chan.h"

namespace qm::apiclient {

class EventSender {
 public:
  // Starts the sending task. done, when given, is called with each event's
  // result (from the sending task).
  static std::shared_ptr<EventSender> Start(
      std::shared_ptr<Client> client, size_t capacity = 64,
      std::function<void(const Event&, const Response&, const base::Error&)> done = nullptr);

  // Queues the event; false (with a WARN "api event queue full, dropping %q
  // event") when the queue is full or closed.
  bool Enqueue(Event event);
  // Events dropped so far.
  uint64_t Dropped() const;
  // Ends the task after the request in flight, dropping queued events.
  void Close();
  // Raised when the task has ended.
  base::Signal Done() const { return done_; }

  // Closes and waits for the task.
  ~EventSender();

 private:
  EventSender() = default;
  base::Chan<Event> queue_;
  base::Signal stop_;
  base::Signal done_;
  std::atomic<uint64_t> dropped_{0};
  std::jthread task_;  // last: ends before the queue and signals go
};

}  // namespace qm::apiclient
