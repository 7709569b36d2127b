/*
 * Queues query digests for a background thread that sends them in batches through an API callback,
 * and remembers queued ids so that repeats are skipped. QueueQueryDigest checks dict_ and puts new
 * digests on a bounded channel; at each tick the sender moves them to its pending list and flushes
 * a batch. When the sender gives up on digests, it passes their ids back through evict_, under
 * evictMux_, and the next queueing call forgets them. dict_ and newest_ have no lock, so queueing
 * calls must not overlap.
 */
#include "sampling/digestqueue.h"

#include <algorithm>

#include "base/format.h"
#include "base/task.h"
#include "log/log.h"

namespace qm::sampling {

DigestQueue::DigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, BulkCreateFn api,
                         std::function<void()> quit, CheckinFn checkin)
    : queueSize_(queueSize),
      obfuscation_(obfuscation),
      api_(std::move(api)),
      quitFunc_(std::move(quit)),
      checkin_(std::move(checkin)),
      digestChan_(queueSize),
      dict_(lruCapacity) {}

DigestQueue::~DigestQueue() {
  // The stop request wakes the sender from its wait for a tick, and it then flushes once more.
  // Joining before the members are destroyed keeps the sender's plain pointer valid.
  if (sender_.joinable()) {
    sender_.request_stop();
    sender_.join();
  }
}

std::shared_ptr<DigestQueue> NewDigestQueue(size_t queueSize, uint32_t lruCapacity, int obfuscation, BulkCreateFn api,
                                            Ticks ticks, std::function<void()> quit, CheckinFn checkin) {
  std::shared_ptr<DigestQueue> q(
      new DigestQueue(queueSize, lruCapacity, obfuscation, std::move(api), std::move(quit), std::move(checkin)));
  DigestQueue* raw = q.get();
  q->sender_ = base::Start([raw, ticks](std::stop_token st) { raw->sender(ticks, st); });
  return q;
}

QueueStatus DigestQueue::QueueQueryDigest(uint64_t id, uint32_t created, const std::string& type,
                                          const std::string& digest,
                                          const std::map<std::string, std::vector<std::string>>* tags) {
  if (id == 0 || digest.empty()) return NothingToDo;
  // Must run before the newest_ test, or an id the sender has just given up on would still count
  // as known. The flag spares the usual call the mutex; this acquire pairs with the release store
  // in sender().
  if (evictPending_.load(std::memory_order_acquire)) forgetEvicted();
  // The id refreshed last is still the newest: refreshing it changes nothing.
  if (id == newest_) return NothingToDo;
  if (const uint32_t slot = dict_.SlotOf(id); slot != lru::Lru::NoSlot) {
    dict_.Refresh(slot);
    newest_ = id;
    return NothingToDo;
  }
  apiclient::Query q;
  q.Id = id;
  q.Created = created;
  q.Type = type;
  q.Digest = digest;
  if (tags) q.Tags = *tags;
  // The id is remembered only after the send succeeds, so a digest refused by a full queue can be
  // offered again later.
  if (digestChan_.TrySend(std::move(q)) != base::SendStatus::Sent) return QueueFull;
  dict_.Push(id);
  newest_ = id;
  return Queued;
}

void DigestQueue::forgetEvicted() {
  std::vector<uint64_t> ids;
  {
    std::lock_guard<std::mutex> g(evictMux_);
    ids.swap(evict_);
    // Cleared under the same lock as the swap, so ids the sender adds afterwards raise the flag
    // again and are not missed.
    evictPending_.store(false, std::memory_order_relaxed);
  }
  for (uint64_t id : ids) dict_.Evict(id);
  // 0 means "no newest id", as QueueQueryDigest turns id 0 away first.
  newest_ = 0;
}

void DigestQueue::Close() {
  std::call_once(closed_, [this] { digestChan_.Close(); });
}

bool DigestQueue::flush(const std::vector<apiclient::Query>& list, size_t n) {
  if (n == 0) return true;
  if (log::Enabled(log::DEBUG)) {
    std::vector<std::string> ids;
    for (size_t i = 0; i < n && i < 6; ++i) ids.push_back(base::Sprintf("%016x", list[i].Id));
    if (n > 6) ids.push_back(base::Sprintf("...(%d more)", n - 6));
    log::Debugf("-> QueryAPI: %v", ids);
  }
  // Copies the first n entries and leaves the list alone; the caller erases them only on success,
  // so a failed batch stays for another try.
  std::vector<apiclient::Query> batch(list.begin(), list.begin() + ptrdiff_t(n));
  base::Error err = api_ ? api_(batch) : base::Error("no API client");
  if (err) {
    log::Warnf("error sending %d digests to the API: %v", n, err);
    return false;
  }
  log::Debugf("Sent %d Digests to the API without error", n);
  return true;
}

void DigestQueue::sender(Ticks ticks, const std::stop_token& st) {
  auto update = [this](const char* status) {
    if (checkin_) checkin_("SendDigestsToAPI", status);
  };
  auto finish = [&] {
    if (quitFunc_) quitFunc_();
    update("Exited");
    done_.Raise();
  };
  update("Started");
  std::vector<apiclient::Query> pending;
  pending.reserve(queueSize_);
  size_t batch = 64;
  int fullBatches = 0;
  // Moves queued digests to pending (up to the queue size); true once the
  // queue is closed and empty.
  auto take = [&] {
    // Once pending is full, the rest stays in the channel, which then fills up and makes
    // QueueQueryDigest return QueueFull.
    while (pending.size() < queueSize_) {
      auto [q, st] = digestChan_.TryRecv();
      if (st == base::RecvStatus::Closed) return true;
      if (st == base::RecvStatus::Empty) return false;
      if (obfuscation_ > 1) q->Digest.clear();
      pending.push_back(std::move(*q));
    }
    return false;
  };
  // The next tick, or nothing once the ticks end or the owner goes.
  base::StopSignal stop(st);
  auto nextTick = [&] {
    bool ticked = false;
    base::Select()
        .Recv(ticks, [&](std::optional<base::Time> t) { ticked = t.has_value(); })
        .Recv(stop.Done(), [](std::optional<base::Unit>) {})
        .Wait();
    return ticked;
  };
  while (nextTick()) {
    if (take()) {
      flush(pending, pending.size());
      finish();
      return;
    }
    if (pending.empty()) continue;
    const size_t n = std::min(batch, pending.size());
    if (flush(pending, n)) {
      update("OK");
      pending.erase(pending.begin(), pending.begin() + ptrdiff_t(n));
      if (n == batch) {
        fullBatches++;
        // The third full batch in a row doubles the size, say from 64 to 128, provided more than
        // one such batch is still waiting.
        if (fullBatches > 2 && pending.size() > batch) {
          batch *= 2;
          fullBatches = 0;
        }
      } else {
        fullBatches = 0;
      }
    } else {
      update("Error");
      // With a queue size of 1000, a failure with 501 pending drops them all and hands back their
      // ids, so those queries can be queued anew when seen again; with 500 they are kept and
      // retried.
      if (pending.size() > queueSize_ / 2) {
        std::lock_guard<std::mutex> g(evictMux_);
        for (const auto& q : pending) evict_.push_back(q.Id);
        evictPending_.store(true, std::memory_order_release);
        pending.clear();
      }
      if (batch >= 2) batch /= 2;
      fullBatches = 0;
    }
  }
  // The ticks ended (shutdown) or the owner went: what is queued leaves now,
  // not at a tick that will not come.
  take();
  flush(pending, pending.size());
  finish();
}

}  // namespace qm::sampling
