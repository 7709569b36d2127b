/*
 * Holds the destructors of the query interfaces and a sink that passes each finished event to a
 * channel.
 */
#include "query/query.h"

namespace qm::query {

const std::string& NoText() {
  // A static, so the returned reference outlives any event.
  static const std::string empty;
  return empty;
}

QueryEvent::~QueryEvent() = default;
QueryEventInternal::~QueryEventInternal() = default;
EventSink::~EventSink() = default;

namespace {
class queueSink final : public EventSink {
 public:
  explicit queueSink(QueryEventChan ch) : ch_(std::move(ch)) {}
  void Put(QueryEventPtr ev) override { ch_.Send(std::move(ev)); }

 private:
  QueryEventChan ch_;
};
}  // namespace

EventSinkPtr QueueSink(QueryEventChan ch) {
  // A nil channel gives a null sink, which callers must test for.
  if (ch.IsNil()) return nullptr;
  return std::make_shared<queueSink>(std::move(ch));
}

}  // namespace qm::query
