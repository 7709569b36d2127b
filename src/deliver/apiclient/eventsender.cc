#include "apiclient/eventsender.h"

#include "base/task.h"
#include "log/log.h"

namespace qm::apiclient {

std::shared_ptr<EventSender> EventSender::Start(
    std::shared_ptr<Client> client, size_t capacity,
    std::function<void(const Event&, const Response&, const base::Error&)> done) {
  std::shared_ptr<EventSender> s(new EventSender());
  s->queue_ = base::Chan<Event>(capacity == 0 ? 1 : capacity);
  auto queue = s->queue_;
  auto stop = s->stop_;
  auto finished = s->done_;
  s->task_ = base::Start([client, queue, stop, finished, done](std::stop_token) {
    for (;;) {
      std::optional<Event> ev;
      bool ended = false;
      base::Select()
          .Recv(queue, [&](std::optional<Event> e) {
            if (e) {
              ev = std::move(e);
            } else {
              ended = true;
            }
          })
          .Recv(stop.Done(), [&](std::optional<base::Unit>) { ended = true; })
          .Wait();
      if (ended) break;
      // One request at a time: the next event waits in the queue.
      auto [resp, err] = client ? client->Events.Create(*ev) : std::pair<Response, base::Error>{};
      if (err) log::Warnf("could not send %q event to API: %s", ev->Type, err);
      if (done) done(*ev, resp, err);
    }
    finished.Raise();
  });
  return s;
}

bool EventSender::Enqueue(Event event) {
  std::string type = event.Type;
  if (queue_.TrySend(std::move(event)) == base::SendStatus::Sent) return true;
  dropped_.fetch_add(1, std::memory_order_relaxed);
  log::Warnf("api event queue full, dropping %q event", type);
  return false;
}

uint64_t EventSender::Dropped() const { return dropped_.load(std::memory_order_relaxed); }

void EventSender::Close() {
  stop_.Raise();
  queue_.CloseOnce();
}

EventSender::~EventSender() {
  Close();
  if (task_.joinable()) task_.join();
}

}  // namespace qm::apiclient
