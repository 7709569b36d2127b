// The digest queue: digests the API does not know yet wait in a bounded queue,
// and a sender task flushes them to the API (PUT /queries) once a tick in
// batches that grow while a backlog lasts and shrink on failure. A recency
// list of the ids believed known keeps each digest from being sent again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "apiclient/records.h"
#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"
#include "lru/lru.h"

namespace qm::sampling {

using Ticks = base::Chan<base::Time>;

// Result of queueing a digest.
enum QueueStatus : int {
  Queued = 1,       // queued for the API
  NothingToDo = 2,  // no queue, id 0, empty digest, or already known
  QueueFull = 3,    // the queue was full; offered again when seen again
};

// The API's queries service: PUT /queries with a list of digests.
using BulkCreateFn = std::function<base::Error(const std::vector<apiclient::Query>&)>;
// Check-in update (task name, status).
using CheckinFn = std::function<void(const std::string& name, const std::string& status)>;

class DigestQueue {
 public:
  // Stops the sender (it flushes what it holds at once, as at the end of the
  // ticks) and waits for it.
  ~DigestQueue();
  // Called by one thread at a time (the event path's sampler).
  QueueStatus QueueQueryDigest(uint64_t id, uint32_t created, const std::string& type, const std::string& digest,
                               const std::map<std::string, std::vector<std::string>>* tags = nullptr);
  // Closes the queue: the sender flushes what it holds at its next tick and ends.
  void Close();
  // Raised when the sender task has ended.
  base::Signal Done() const { return done_; }

 private:
  friend std::shared_ptr<DigestQueue> NewDigestQueue(size_t, uint32_t, int, BulkCreateFn, Ticks,
                                                     std::function<void()>, CheckinFn);
  DigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, BulkCreateFn api,
              std::function<void()> quit, CheckinFn checkin);
  void sender(Ticks ticks, const std::stop_token& st);
  bool flush(const std::vector<apiclient::Query>& list, size_t n);

  const size_t queueSize_;
  const int obfuscation_;
  BulkCreateFn api_;
  std::function<void()> quitFunc_;
  CheckinFn checkin_;
  base::Chan<apiclient::Query> digestChan_;
  // The ids believed known: the queueing thread's alone. The sender hands
  // the ids it must forget over in evict_ (under evictMux_, raising
  // evictPending_), and the next QueueQueryDigest forgets them first.
  lru::Lru dict_;
  uint64_t newest_ = 0;  // the id queued or refreshed last, while still newest in dict_; 0: none
  std::mutex evictMux_;
  std::vector<uint64_t> evict_;
  std::atomic<bool> evictPending_{false};
  void forgetEvicted();
  base::Signal done_;
  std::once_flag closed_;
  std::jthread sender_;  // last: ends before the fields it uses go
};

// Creates the queue (capacity queueSize) and starts its sender on ticks.
// lruCapacity 0 is a broken invariant ("invalid list capacity").
// obfuscation > 1 sends ids only (empty digest texts).
std::shared_ptr<DigestQueue> NewDigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, BulkCreateFn api,
                                            Ticks ticks, std::function<void()> quit, CheckinFn checkin);

}  // namespace qm::sampling
