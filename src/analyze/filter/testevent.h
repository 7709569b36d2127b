// A query event with plain fields, for tests of the filters and the sampling task.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "query/query.h"

namespace qm::filter::test {

// Answers the query event interfaces from public fields, so a test sets just the fields its rule
// reads. The defaults pass EligibleFilter unmarked, and the 1 ms duration is neither of the two
// that LongRunningFilter marks unimportant. Fields are independent of each other: clearing text
// leaves textEmpty false, and changing it leaves id and digest as they were. The row counts, lock
// time and the index and slow-query flags are fixed at zero, empty or false.
struct TestEvent final : public query::QueryEvent, public query::QueryEventInternal {
  std::string action = "query";
  std::string app, connId, database = "db", digest = "find(a)", error, origin = "10.0.0.1", user = "u", verb = "find";
  std::string text = "c.find({\"a\":1})", emptyReason;
  bool textEmpty = false, cursorOp = false, blacklisted = false, truncated = false;
  uint64_t id = 1;
  uint32_t warnings = 0;
  base::Duration duration = base::Millisecond;
  base::Time timestamp = base::Time::Unix(1700000000, 500);
  std::vector<digest::Tag> tags;
  std::unique_ptr<InternalMap> internal;
  int textCalls = 0;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  const std::string& ApplicationName() const override { return app; }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return connId; }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  base::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return error; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return blacklisted; }
  bool IsCursorOp() const override { return cursorOp; }
  base::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return id; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return false; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  // Counts its calls, so a test can check that a filter decided without the text, as AuditFilter
  // does for an id it already knows.
  std::string Text() override {
    ++textCalls;
    return text;
  }
  const std::string& TextEmptyReason() const override { return emptyReason; }
  bool TextIsEmpty() const override { return textEmpty; }
  base::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }
  // Builds a new map on each call, so the caller owns what it gets and the field stays set for the
  // next call; null when no map was set.
  std::unique_ptr<InternalMap> Internal() const override {
    return internal ? std::make_unique<InternalMap>(*internal) : nullptr;
  }
};

}  // namespace qm::filter::test
