/*
 * Reduces names and addresses to forms that stay the same while numbers and ids in them vary, and
 * hashes finished digests to 64-bit ids. Two flags decide whether tag names and values go through
 * DigestString or ScrubMetricNameComponent. A setter that succeeds adds one to the settings epoch,
 * so a cache keyed by it stops matching texts made under older settings.
 */
#include "mongodigest/mongodigest.h"

#include <openssl/md5.h>

#include <atomic>

#include "base/format.h"
#include "base/slotcache.h"
#include "base/strings.h"
#include "log/log.h"

namespace qm::mongodigest {

namespace {

std::vector<std::string> collapsePrefixes;
bool digestNames = true;
bool digestValues = true;
int maxDigestLength = DefaultMaxDigestLength;
// Relaxed order is enough to count changes, but it does not publish the plain settings above to
// other threads.
std::atomic<uint64_t> settingsEpoch{0};

inline bool isSep(char c) { return c == '_' || c == '-' || c == ':' || c == '$' || c == '.'; }
inline bool isLower(char c) { return c >= 'a' && c <= 'z'; }
inline bool isUpper(char c) { return c >= 'A' && c <= 'Z'; }
inline bool isLetter(char c) { return isLower(c) || isUpper(c); }
inline bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// After a separator at input index i was written (out[0, w) is the output so
// far): true when a collapse prefix matched; the '?' has then been written and
// the digest ends.
bool prefixCollapsed(char* out, size_t& w, size_t i, size_t n) {
  // A separator in the last position has nothing after it to collapse. The test also keeps the
  // added '?' inside the buffer, which is only as long as the input.
  if (collapsePrefixes.empty() || i + 1 >= n) return false;
  std::string_view o(out, w);
  for (const auto& p : collapsePrefixes) {
    // A prefix is compared with the end of the output so far, so it can match in the middle of a
    // name: "tmp_" also collapses "my_tmp_orders" to "my_tmp_?".
    if (o.size() >= p.size() && o.substr(o.size() - p.size()) == p) {
      out[w++] = '?';
      return true;
    }
  }
  return false;
}

}  // namespace

std::string DigestString(std::string_view in) {
  // The output is never longer than the input: write in place, then cut.
  const size_t n = in.size();
  std::string result(n, '\0');
  char* out = result.data();
  size_t w = 0;
  bool afterSep = false;
  size_t i = 0;
  while (i < n) {
    char c = in[i];
    if (afterSep) {
      if (isSep(c)) {
        out[w++] = c;
        if (prefixCollapsed(out, w, i, n)) break;
        i++;
        continue;
      }
      size_t j = i;
      while (j < n && isHex(in[j])) j++;
      // A hex run counts only when no letter follows it. "log.5f3a9c" becomes "log.?", but in
      // "log.deleted" the run "de" stops at 'l', so 'd' is copied as an ordinary letter.
      if (j > i && (j == n || !isLetter(in[j]))) {
        out[w++] = '?';
        // Staying in this state across a separator lets runs chain: "a.1.2" gives "a.?.?".
        afterSep = j < n && isSep(in[j]);
        i = j;
        continue;
      }
      // An empty run, or one followed by a letter: an ordinary byte.
    }
    if (isLower(c)) {
      out[w++] = c;
      afterSep = false;
    } else if (isUpper(c)) {
      out[w++] = char(c - 'A' + 'a');
      afterSep = false;
    } else if (isSep(c)) {
      out[w++] = c;
      if (prefixCollapsed(out, w, i, n)) break;
      // One leading '_' does not start a hex run: "_feed" stays as it is, while "$feed" becomes
      // "$?".
      afterSep = !(c == '_' && w == 1);
    } else {
      // Digits outside a run after a separator end up here too, and the rest of the input is
      // dropped: "12abc" gives "?". No second '?' is written right after one.
      if (w == 0 || out[w - 1] != '?') out[w++] = '?';
      break;
    }
    i++;
  }
  result.resize(w);
  return result;
}

// An underscore in the input is treated like other separators, so "a_-b" gives "a_b". A run at the
// end still leaves one '_'.
std::string ScrubMetricNameComponent(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if ((c >= '0' && c <= '9') || isLower(c) || c == '?') {
      out += c;
    } else if (isUpper(c)) {
      out += char(c - 'A' + 'a');
    } else if (!out.empty() && out.back() != '_') {
      out += '_';
    }
  }
  return out;
}

std::string DigestNumbers(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool inRun = false;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (!inRun) out += '?';
      inRun = true;
    } else {
      out += c;
      inRun = false;
    }
  }
  return out;
}

std::string ScrubOriginTag(std::string_view s) {
  // Each pass trims spaces and peels one pair of equal quotes, so nested quoting comes off layer
  // by layer. A lone quote is left alone by the size test.
  for (;;) {
    s = base::TrimSpace(s);
    if (s.size() < 2 || s.front() != s.back()) break;
    char q = s.front();
    if (q != '"' && q != '\'' && q != '`') break;
    s = s.substr(1, s.size() - 2);
  }
  if (s.empty()) return std::string();
  // Brackets protect the colons of an IPv6 address: "[fe80::1]:27017" keeps "fe80::1" and gives
  // "fe80_1", while the bare "fe80::1" is cut at its first colon to "fe80".
  if (s.front() == '[') {
    size_t close = s.find(']', 1);
    if (close != std::string_view::npos) s = s.substr(1, close - 1);
    else if (size_t colon = s.find(':'); colon != std::string_view::npos) s = s.substr(0, colon);
  } else if (size_t colon = s.find(':'); colon != std::string_view::npos) {
    s = s.substr(0, colon);
  }
  return ScrubMetricNameComponent(s);
}

void SetCollapsePrefixes(const std::vector<std::string>& configured) {
  std::vector<std::string> list;
  bool invalid = false;
  for (const auto& p : configured) {
    if (p.empty()) continue;
    if (isSep(p.back()))
      list.push_back(p);
    else
      invalid = true;
  }
  if (invalid) log::Warnf("invalid collapsible prefix in %v", configured);
  // The new list replaces the old one whole, so an empty configuration turns collapsing off.
  collapsePrefixes = std::move(list);
  settingsEpoch.fetch_add(1, std::memory_order_relaxed);
}

const std::vector<std::string>& CollapsePrefixes() { return collapsePrefixes; }

base::Error SetTagDigesters(std::string_view mode) {
  if (mode == "both") {
    digestNames = digestValues = true;
  } else if (mode == "no") {
    digestNames = digestValues = false;
  } else if (mode == "name") {
    digestNames = true;
    digestValues = false;
  } else if (mode == "value") {
    digestNames = false;
    digestValues = true;
  } else {
    // An unknown mode leaves both flags and the epoch as they were.
    return base::Errorf("invalid digest-tags value %q", mode);
  }
  settingsEpoch.fetch_add(1, std::memory_order_relaxed);
  return {};
}

std::string DigestTagName(std::string_view s) { return digestNames ? DigestString(s) : ScrubMetricNameComponent(s); }
std::string DigestTagValue(std::string_view s) { return digestValues ? DigestString(s) : ScrubMetricNameComponent(s); }

void SetMaxDigestLength(int n) {
  maxDigestLength = (n < 1 || n > UnlimitedDigestLength) ? UnlimitedDigestLength : n;
  settingsEpoch.fetch_add(1, std::memory_order_relaxed);
}

uint64_t SettingsEpoch() { return settingsEpoch.load(std::memory_order_relaxed); }
int MaxDigestLength() { return maxDigestLength; }

namespace {

uint64_t md5ID(std::string_view digest) {
  unsigned char md[MD5_DIGEST_LENGTH];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
  MD5(reinterpret_cast<const unsigned char*>(digest.data()), digest.size(), md);
#pragma GCC diagnostic pop
  uint64_t id = 0;
  // Shifting puts md[0] in the top byte whatever the host's byte order.
  for (int i = 0; i < 8; i++) id = id << 8 | md[i];
  return id;
}

// Identifiers of recently seen digests, per thread: the same queries repeat,
// and comparing the text costs far less than MD5. Holds at most 256 digests
// of up to 512 bytes each.
using IDCache = base::SlotCache<uint64_t, 256, 512>;

}  // namespace

uint64_t QueryID(std::string_view digest) {
  // Texts too long for the cache are hashed on every call.
  if (digest.size() > IDCache::kMaxKey) return md5ID(digest);
  // One cache per thread needs no lock. An id depends on the text alone, so entries stay right
  // when settings change.
  thread_local IDCache cache;
  if (const uint64_t* id = cache.Find(digest)) return *id;
  const uint64_t id = md5ID(digest);
  cache.Put(digest, id);
  return id;
}

}  // namespace qm::mongodigest
