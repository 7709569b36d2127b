// Extended-JSON text of decoded values.
#include <cmath>
#include <cstring>

#include "base/format.h"
#include "base/utf8.h"
#include "bson/bson.h"

namespace qm::bson {

namespace {

// Upper limit for the bare form of $numberLong in appendValue: 2^53 = 9007199254740992, up to
// which a double holds each whole number exactly. 9007199254740993 has no double of its own, so it
// is written in quotes and a reader that parses JSON numbers as doubles does not round it.
constexpr int64_t twoTo53 = int64_t(1) << 53;
const char hexDigits[] = "0123456789abcdef";

void appendBase64(std::string& out, std::string_view in) {
  static const char tbl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* p = reinterpret_cast<const uint8_t*>(in.data());
  size_t n = in.size(), i = 0;
  // Each started group of three input bytes becomes four characters: for n = 4 this reserves (4 +
  // 2) / 3 * 4 = 8.
  out.reserve(out.size() + (n + 2) / 3 * 4);
  for (; i + 3 <= n; i += 3) {
    // Three bytes form one 24-bit number that is cut into four 6-bit table indexes. "Man" is
    // 0x4D616E, which gives 19, 22, 5, 46 and so "TWFu".
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8 | p[i + 2];
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += tbl[v & 63];
  }
  // The loop leaves zero, one or two bytes. The missing low bits count as zero and '=' fills the
  // group up to four characters: "M" becomes "TQ==" and "Ma" becomes "TWE=".
  if (n - i == 1) {
    uint32_t v = uint32_t(p[i]) << 16;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += "==";
  } else if (n - i == 2) {
    uint32_t v = uint32_t(p[i]) << 16 | uint32_t(p[i + 1]) << 8;
    out += tbl[v >> 18];
    out += tbl[(v >> 12) & 63];
    out += tbl[(v >> 6) & 63];
    out += '=';
  }
}

void appendBinary(std::string& out, std::string_view data, uint8_t subtype) {
  out += "{\"$binary\":\"";
  appendBase64(out, data);
  out += "\",\"$type\":\"0x";
  // The high digit is left out when it is zero: subtype 5 reads 0x5, subtype 128 reads 0x80.
  if (subtype >= 16) out += hexDigits[subtype >> 4];
  out += hexDigits[subtype & 15];
  out += "\"}";
}

void appendPad(std::string& out, int64_t v, int width) {
  // A minus sign would count towards the width and end up behind the zeros (-5 at width 4 gives
  // 00-5), so appendDate writes the sign of a year itself. A number wider than the width is
  // written in full.
  std::string s = std::to_string(v);
  for (int i = int(s.size()); i < width; i++) out += '0';
  out += s;
}

// Days since 1970-01-01 to a civil date (proleptic Gregorian), valid for the
// whole range of int64 milliseconds.
void civilFromDays(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
  // Counts from 0000-03-01 instead, so that a leap day is the last day of its year and the month
  // formula needs no leap-year case. Day 0 becomes 719468: era 4, day 135080 of the era, year 369
  // of the era, day 306 of that year, which comes out as 1970-01-01.
  z += 719468;
  // Rounds towards minus infinity, where plain division would round towards zero. For z = -1 the
  // era is -1 and doe is 146096, so doe stays within 0 to 146096 and fits the unsigned arithmetic
  // below.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const unsigned doe = unsigned(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  y = int64_t(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  d = doy - (153 * mp + 2) / 5 + 1;
  m = mp < 10 ? mp + 3 : mp - 9;
  // January and February close a year that began in March, so they belong to the next calendar
  // year.
  if (m <= 2) y++;
}

void appendDate(std::string& out, int64_t millis) {
  int64_t days = millis / 86400000;
  int64_t rem = millis % 86400000;
  // Division truncates towards zero, so a time before 1970 is moved to the day it falls in: -1 ms
  // gives day -1 and 86399999 ms, that is 1969-12-31T23:59:59.999.
  if (rem < 0) {
    rem += 86400000;
    days--;
  }
  int64_t y;
  unsigned mo, d;
  civilFromDays(days, y, mo, d);
  out += "{\"$date\":\"";
  if (y < 0) {
    out += '-';
    appendPad(out, -y, 4);
  } else {
    appendPad(out, y, 4);
  }
  out += '-';
  appendPad(out, mo, 2);
  out += '-';
  appendPad(out, d, 2);
  out += 'T';
  appendPad(out, rem / 3600000, 2);
  out += ':';
  appendPad(out, rem / 60000 % 60, 2);
  out += ':';
  appendPad(out, rem / 1000 % 60, 2);
  int ms = int(rem % 1000);
  // A whole second gets no fraction. Otherwise trailing zeros are dropped: 120 ms gives .12 and 5
  // ms gives .005. The loop stops in time because a nonzero ms has a nonzero digit.
  if (ms) {
    char buf[4] = {char('0' + ms / 100), char('0' + ms / 10 % 10), char('0' + ms % 10), 0};
    int len = 3;
    while (buf[len - 1] == '0') len--;
    out += '.';
    out.append(buf, size_t(len));
  }
  out += "Z\"}";
}

bool appendValue(std::string& out, const Value& v, int depth);

bool appendElemsAsObject(std::string& out, const std::vector<Elem>& elems, int depth) {
  out += '{';
  for (size_t i = 0; i < elems.size(); i++) {
    if (i) out += ',';
    AppendJSONString(out, elems[i].name);
    out += ':';
    if (!appendValue(out, elems[i].value, depth + 1)) return false;
  }
  out += '}';
  return true;
}

bool appendDocument(std::string& out, const Document& d, int depth) {
  // An array of pairs, because a JSON object would not reliably keep order or repeated names: a
  // field a with the value 1 becomes [{"Name":"a","Value":1}].
  out += '[';
  for (size_t i = 0; i < d.elems.size(); i++) {
    if (i) out += ',';
    out += "{\"Name\":";
    AppendJSONString(out, d.elems[i].name);
    out += ",\"Value\":";
    if (!appendValue(out, d.elems[i].value, depth + 1)) return false;
    out += '}';
  }
  out += ']';
  return true;
}

bool appendValue(std::string& out, const Value& v, int depth) {
  if (depth > 4 * MaxNesting) return false;  // only reachable with values built in code
  switch (v.kind()) {
    case Kind::Null: out += "null"; return true;
    case Kind::Bool: out += *v.get<bool>() ? "true" : "false"; return true;
    case Kind::Int32: out += std::to_string(*v.get<int32_t>()); return true;
    case Kind::Int64: {
      int64_t n = *v.get<int64_t>();
      if (n <= twoTo53) {
        out += "{\"$numberLong\":";
        out += std::to_string(n);
        out += '}';
      } else {
        out += "{\"$numberLong\":\"";
        out += std::to_string(n);
        out += "\"}";
      }
      return true;
    }
    case Kind::Double: {
      double d = *v.get<double>();
      // JSON has no notation for NaN or infinity. The false travels up through the enclosing
      // containers and stops the whole conversion.
      if (!std::isfinite(d)) return false;
      out += base::FormatFloat(d, 'g', -1, 64);
      return true;
    }
    case Kind::String: AppendJSONString(out, *v.str()); return true;
    case Kind::Symbol: AppendJSONString(out, v.get<Symbol>()->text); return true;
    case Kind::Document: return appendDocument(out, *v.doc(), depth);
    case Kind::Map: return appendElemsAsObject(out, v.get<Map>()->elems, depth);
    case Kind::Array: {
      const auto& a = *v.get<Array>();
      out += '[';
      for (size_t i = 0; i < a.size(); i++) {
        if (i) out += ',';
        if (!appendValue(out, a[i], depth + 1)) return false;
      }
      out += ']';
      return true;
    }
    case Kind::Bytes: appendBinary(out, v.get<Bytes>()->data, 0); return true;
    case Kind::Binary: appendBinary(out, v.get<Binary>()->data, v.get<Binary>()->subtype); return true;
    case Kind::ObjectId:
      out += "{\"$oid\":\"";
      out += v.get<ObjectId>()->Hex();
      out += "\"}";
      return true;
    case Kind::DateTime: appendDate(out, v.get<DateTime>()->millis); return true;
    case Kind::Regex:
      out += "{\"$regex\":";
      AppendJSONString(out, v.regex()->pattern);
      out += ",\"$options\":";
      AppendJSONString(out, v.regex()->options);
      out += '}';
      return true;
    case Kind::DBPointer:
      out += "{\"Namespace\":";
      AppendJSONString(out, v.dbPointer()->ns);
      out += ",\"Id\":{\"$oid\":\"";
      out += v.dbPointer()->id.Hex();
      out += "\"}}";
      return true;
    case Kind::Code: {
      const Code* c = v.code();
      out += "{\"Code\":";
      AppendJSONString(out, c->code);
      out += ",\"Scope\":";
      if (c->scope) {
        if (!appendElemsAsObject(out, c->scope->elems, depth)) return false;
      } else {
        out += "null";
      }
      out += '}';
      return true;
    }
    case Kind::Timestamp: {
      // The two halves are written apart: 0x0000000500000002 gives t = 5 and i = 2.
      uint64_t t = v.get<Timestamp>()->value;
      out += "{\"$timestamp\":{\"t\":";
      out += std::to_string(t >> 32);
      out += ",\"i\":";
      out += std::to_string(t & 0xFFFFFFFFu);
      out += "}}";
      return true;
    }
    case Kind::Decimal128: out += "{}"; return true;
    case Kind::Undefined: out += "{\"$undefined\":true}"; return true;
    case Kind::MinKey: out += "{\"$minKey\":1}"; return true;
    case Kind::MaxKey: out += "{\"$maxKey\":1}"; return true;
  }
  return false;
}

const base::Error& errUnsupported() {
  static const base::Error e("json: unsupported value: NaN or infinite float");
  return e;
}

}  // namespace

// When the result is false, out still holds the text written up to the failing value; the caller
// has to discard it. MarshalJSON does so itself by returning an empty string with the error.
bool AppendJSON(std::string& out, const Value& v) { return appendValue(out, v, 0); }
bool AppendJSON(std::string& out, const Document& d) { return appendDocument(out, d, 0); }

std::pair<std::string, base::Error> MarshalJSON(const Value& v) {
  std::string out;
  if (!appendValue(out, v, 0)) return {std::string(), errUnsupported()};
  out += '\n';
  return {std::move(out), {}};
}

std::pair<std::string, base::Error> MarshalJSON(const Document& d) {
  std::string out;
  if (!appendDocument(out, d, 0)) return {std::string(), errUnsupported()};
  out += '\n';
  return {std::move(out), {}};
}

}  // namespace qm::bson
