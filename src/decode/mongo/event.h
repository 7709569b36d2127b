// The MongoDB query event record behind query::QueryEvent, and the
// process-wide slow-query threshold.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/time.h"
#include "digest/tag.h"
#include "parsebson/parsebson.h"
#include "query/query.h"

namespace qm::mongo {

// The slow-query threshold in nanoseconds (initially 1 s). Read and replaced
// atomically from any thread.
base::Duration SlowQueryThreshold();
// Stores d and returns the previous threshold.
base::Duration SwapSlowQueryThreshold(base::Duration d);

// One decoded operation. Written by the connection decoder until it is put on
// the query-event queue; afterwards only Text() writes (its cache).
class QueryEvent final : public query::QueryEvent, public query::QueryEventInternal {
 public:
  uint64_t query = 0;
  std::string database;
  std::string collection;
  std::string origin;
  std::string user;
  std::string action;
  std::string verb;
  std::string text;
  std::string digest;
  std::string errors;
  std::vector<digest::Tag> tags;
  std::optional<parsebson::BsonStringer> uncookedText;  // held in place: no allocation per query
  base::Time timestamp;
  base::Duration duration;
  uint32_t warnings = 0;
  uint16_t flags = 0;
  bool truncated = false;
  bool itsAfind = false;
  bool replied = false;  // a reply answered it (else duration means nothing)
  std::string textEmptyReason;

  const std::string& Action() const override { return action; }
  uint64_t AffectedRows() const override { return 0; }
  const std::string& ApplicationName() const override { return query::NoText(); }
  bool BadIndexFlag() const override { return false; }
  const std::string& ConnectionId() const override { return query::NoText(); }
  const std::string& Database() const override { return database; }
  const std::string& Digest() const override { return digest; }
  bool DigestIsTruncated() const override { return truncated; }
  base::Duration Duration() const override { return duration; }
  const std::string& Error() const override { return errors; }
  uint64_t ExaminedRows() const override { return 0; }
  bool IsBlacklisted() const override { return false; }
  bool IsCursorOp() const override { return false; }
  base::Duration LockTime() const override { return {}; }
  bool NoIndexFlag() const override { return false; }
  const std::string& Origin() const override { return origin; }
  uint64_t QueryID() const override { return query; }
  uint64_t SentRows() const override { return 0; }
  bool SlowQueryFlag() const override { return SlowQueryThreshold() < duration; }
  const std::vector<digest::Tag>& Tags() const override { return tags; }
  std::string Text() override;
  const std::string& TextEmptyReason() const override { return textEmptyReason; }
  bool TextIsEmpty() const override { return !uncookedText && text.empty(); }
  base::Time Timestamp() const override { return timestamp; }
  const std::string& User() const override { return user; }
  const std::string& Verb() const override { return verb; }
  uint32_t Warnings() const override { return warnings; }

  std::unique_ptr<InternalMap> Internal() const override;

  // Makes the record what a new one is, keeping the buffers its texts grew
  // (a connection reuses a record once nobody holds it), except origin, user
  // and action: the connection sets those on every record it hands out.
  // *spareBin receives the sample bytes' buffer when it is the larger. A
  // buffer larger than maxKeptBuffer is let go.
  void Reset(std::string* spareBin);
};

// The largest buffer a connection keeps in its reused records: an idle
// connection (up to max-conn of them) holds a few of these at most.
inline constexpr size_t maxKeptBuffer = 4096;

}  // namespace qm::mongo
