// One point flattened for the wire, and the two wire encodings of the
// aggregator protocol.
//
// Binary batch (big-endian): u16 total length, u16 count k, u64 host,
// u32 timestamp, then k records of f64 value, u8 type letter, u8 name length
// L, L name bytes. A batch is 16 + sum(10 + L) bytes.
//
// Plain line: ["<host> "]<name> <value> <type>, the value in the shortest
// decimal form that reads back as the same double, never in exponent form;
// type 't' writes value/1000 followed by "us".
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/sample.h"

namespace qm::telemetry {

struct Observation {
  uint64_t Host = 0;
  std::string_view Name;  // refers to the sample's point name: valid while the sample lives
  double Value = 0;
  uint8_t Type = TypeCount;
  uint32_t Timestamp = 0;
  double Rate = 0;  // not used by this agent
};

// Every point of the sample with the sample's host and timestamp (map order).
std::vector<Observation> Observations(const Sample& s);
void AppendObservations(const Sample& s, std::vector<Observation>& out);

// {"host":H,"name":"...","value":V,"ts":T}
std::string ObservationJSON(const Observation& o);

inline constexpr size_t BinHeaderLen = 16;
inline constexpr size_t BinRecordOverhead = 10;
inline constexpr size_t MaxBinNameLen = 255;
// Batch sizes: one datagram never exceeds 508 bytes; a stream batch 7735.
inline constexpr size_t MaxBinDatagram = 508;
inline constexpr size_t MaxBinStreamBatch = 7735;

// Appends one plain line (without newline) to buf.
void encodeObservation(const Observation& o, std::string& buf);
// Appends the shortest exact decimal text of v (no exponent; "NaN", "+Inf",
// "-Inf" for non-finite values).
void AppendPlainNumber(double v, std::string& buf);

// Writes into buf (cleared first) one batch holding the longest prefix of obs
// that fits in capacity bytes and returns how many observations it holds; 0
// (buf left empty) when not even the first fits. A name longer than 255 bytes
// never fits: the prefix stops before it.
size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::vector<uint8_t>& buf, size_t capacity);

}  // namespace qm::telemetry
