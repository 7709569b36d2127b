#include "telemetry/observation.h"

#include <charconv>
#include <cmath>
#include <cstring>

#include "base/json.h"

namespace qm::telemetry {

void AppendObservations(const Sample& s, std::vector<Observation>& out) {
  out.reserve(out.size() + s.Points.size());
  for (const auto& [name, sp] : s.Points) {
    out.push_back(Observation{s.Host, name, sp.Value, sp.Type, s.Timestamp, 0});
  }
}

std::vector<Observation> Observations(const Sample& s) {
  std::vector<Observation> out;
  AppendObservations(s, out);
  return out;
}

void AppendPlainNumber(double v, std::string& buf) {
  if (std::isnan(v)) {
    buf += "NaN";
    return;
  }
  if (std::isinf(v)) {
    buf += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  // Fixed notation with the fewest digits that read back as v: at most 309
  // integer digits (1.8e308) or 1074 fractional ones (the smallest subnormal).
  char tmp[1100];
  auto r = std::to_chars(tmp, tmp + sizeof tmp, v, std::chars_format::fixed);
  buf.append(tmp, r.ptr);
}

void encodeObservation(const Observation& o, std::string& buf) {
  if (o.Host != 0) {
    char tmp[24];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Host);
    buf.append(tmp, r.ptr);
    buf.push_back(' ');
  }
  buf.append(o.Name);
  buf.push_back(' ');
  if (o.Type == TypeTiming) {
    AppendPlainNumber(o.Value / 1000, buf);
    buf += "us";
  } else {
    AppendPlainNumber(o.Value, buf);
  }
  buf.push_back(' ');
  buf.push_back(static_cast<char>(o.Type));
}

std::string ObservationJSON(const Observation& o) {
  std::string out = "{\"host\":";
  out += std::to_string(o.Host);
  out += ",\"name\":";
  base::AppendJSONString(out, o.Name);
  out += ",\"value\":";
  if (std::isfinite(o.Value)) {
    char tmp[32];
    auto r = std::to_chars(tmp, tmp + sizeof tmp, o.Value);
    out.append(tmp, r.ptr);
  } else {
    out += "null";
  }
  out += ",\"ts\":";
  out += std::to_string(o.Timestamp);
  out += "}";
  return out;
}

namespace {
void put16(uint8_t* p, uint16_t v) {
  p[0] = uint8_t(v >> 8);
  p[1] = uint8_t(v);
}
void put32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (24 - 8 * i));
}
void put64(uint8_t* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = uint8_t(v >> (56 - 8 * i));
}
}  // namespace

size_t encodeObservationsBinbuf(std::span<const Observation> obs, std::vector<uint8_t>& buf, size_t capacity) {
  buf.clear();
  // The length and count fields are 16 bits wide.
  if (capacity > 0xFFFF) capacity = 0xFFFF;
  size_t len = BinHeaderLen;
  size_t k = 0;
  for (const Observation& o : obs) {
    if (o.Name.size() > MaxBinNameLen) break;
    const size_t rec = BinRecordOverhead + o.Name.size();
    if (len + rec > capacity || k == 0xFFFF) break;
    len += rec;
    ++k;
  }
  if (k == 0) return 0;
  buf.resize(len);
  uint8_t* p = buf.data();
  put16(p, uint16_t(len));
  put16(p + 2, uint16_t(k));
  put64(p + 4, obs[0].Host);
  put32(p + 12, obs[0].Timestamp);
  p += BinHeaderLen;
  for (size_t i = 0; i < k; ++i) {
    const Observation& o = obs[i];
    uint64_t bits;
    static_assert(sizeof bits == sizeof o.Value);
    std::memcpy(&bits, &o.Value, sizeof bits);
    put64(p, bits);
    p[8] = o.Type;
    p[9] = uint8_t(o.Name.size());
    std::memcpy(p + 10, o.Name.data(), o.Name.size());
    p += BinRecordOverhead + o.Name.size();
  }
  return k;
}

}  // namespace qm::telemetry
