// A query event with settable answers for the metrics tests; it counts the
// calls that the metrics task must never make.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "query/query.h"

namespace qm::queryagent::testing {

// Most getters return the public fields, several by reference, so a test sets the fields before
// handing the event over and keeps the event alive while a returned reference is in use.
struct FakeEvent final : query::QueryEvent, query::QueryEventInternal {
  // Engine::add picks the family table by the first letter of action: "query" goes to table 0,
  // while an empty string or an unknown letter makes it skip the event.
  std::string action = "query", database, digest, error, origin, user, verb;
  uint64_t id = 0;
  // Counts only when strictly above the counting threshold, unless action starts with 'c'.
  base::Duration duration;
  base::Duration lockTime;
  uint32_t warnings = 0;
  uint64_t affected = 0, examined = 0, sent = 0;
  // A blacklisted event adds nothing; a cursor event can still add its rows, flags and error.
  bool blacklisted = false, cursor = false, truncated = false, slow = false, noIndex = false, badIndex = false;
  std::vector<digest::Tag> tags;
  // Mutable because const getters raise it, atomic so that tasks on different threads can share
  // the event.
  mutable std::atomic<int> forbiddenCalls{0};

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return affected; }
  const std::string& ApplicationName() const override { return query::NoText(); }
  bool BadIndexFlag() const override { return badIndex; }
  const std::string& ConnectionId() const override { return query::NoText(); }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  base::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return examined; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursor; }
  base::Duration LockTime() const override { return lockTime; }
  bool NoIndexFlag() const override { return noIndex; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return sent; }
  bool SlowQueryFlag() const override { return slow; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string Text() override {
    ++forbiddenCalls;
    return "text";
  }
  const std::string& TextEmptyReason() const override { return query::NoText(); }
  bool TextIsEmpty() const override {
    ++forbiddenCalls;
    return false;
  }
  // A default time is enough here, as the engine takes its second from Tick's argument.
  base::Time Timestamp() const override { return {}; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  // Counted before returning null, so the call shows up even if the caller ignores the result.
  std::unique_ptr<InternalMap> Internal() const override {
    ++forbiddenCalls;
    return nullptr;
  }
};

}  // namespace qm::queryagent::testing
