// Reads MetricAgentData records from the typed record stream the metrics
// agent writes (Go's encoding/gob). The stream is hostile input: every
// message, count and definition is checked before anything is allocated.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "agentipc/metricagentdata.h"
#include "base/error.h"

namespace qm::agentipc {

// Limits on what one stream may make us hold.
inline constexpr size_t MaxMessageSize = 1 << 20;  // one message, far above any real record
inline constexpr size_t MaxTypeDefinitions = 64;
inline constexpr size_t MaxStructFields = 256;
inline constexpr size_t MaxNameLength = 1024;
inline constexpr int MaxNesting = 16;

// The kind of every error that reports bytes breaking the stream's format
// (as opposed to a failed read or the end of the stream).
inline constexpr int MalformedStream = 1;

// A byte stream (a connection, a test buffer). Read returns at least one byte,
// or 0 bytes and no error at the end of the stream.
class Source {
 public:
  virtual ~Source() = default;
  virtual std::pair<size_t, base::Error> Read(char* p, size_t n) = 0;
};

// Reads one message (its length, then its bytes) into msg. The error is "EOF"
// when the stream ends before the message starts, "unexpected EOF" inside it;
// a length above MaxMessageSize is refused before anything is read.
base::Error ReadMessage(Source& src, std::string& msg);

class RecordDecoder {
 public:
  enum class Kind { Definition, Value };

  // Decodes one message (without its length). A value message fills out.
  std::pair<Kind, base::Error> Message(std::string_view msg, MetricAgentData& out);

  // Reads messages from src until one carries a record.
  base::Error Next(Source& src, MetricAgentData& out);

 private:
  struct Field {
    std::string name;
    int64_t id = 0;
  };
  enum class TypeKind { Array, Slice, Struct, Map, External };
  struct Type {
    TypeKind kind = TypeKind::Struct;
    int64_t elem = 0, key = 0, len = 0;
    std::vector<Field> fields;
  };
  // How each field of a received struct lands in a MetricAgentData.
  enum class Target : uint8_t { Ignore, Type, Name, Value };
  struct Plan {
    std::vector<Target> targets;
  };

  base::Error define(int64_t id, std::string_view body);
  base::Error value(int64_t id, std::string_view body, MetricAgentData& out);
  base::Error plan(int64_t id, const Type& t, const Plan** out);

  std::unordered_map<int64_t, Type> types_;
  std::unordered_map<int64_t, Plan> plans_;
  std::string buf_;
};

}  // namespace qm::agentipc
