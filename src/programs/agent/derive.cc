/*
 * Turns option text and numbers into the values that start-up works with. Apart from
 * limitProcessors, which changes the CPU masks of running threads, the code computes from its
 * arguments and keeps no changing state, so the calls need no order among themselves. The list
 * parsers share one splitter and one strict port reader. Bad input comes back as an error value, a
 * flag or a special code, which leaves the caller to decide whether to stop.
 */
#include "agent/derive.h"

#include <dirent.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"

namespace qm::agent {

namespace {

// Keeps empty pieces: "a,,b" gives three, and an empty text gives one empty piece. The result thus
// has at least one element, one more than the number of separators.
std::vector<std::string> split(const std::string& s, char sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t p = s.find(sep, start);
    out.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
    if (p == std::string::npos) break;
    start = p + 1;
  }
  return out;
}

bool decimal(const std::string& s, uint64_t max, uint64_t* out) {
  if (s.empty() || s.size() > 20) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + uint64_t(c - '0');
    // Tested after each digit, so v cannot wrap with the port limits used here. With max 65535,
    // "65536" reaches 6553, then 65536, and is refused.
    if (v > max) return false;
  }
  *out = v;
  return true;
}

// Lexical clean-up of a slash-separated path.
std::string cleanPath(const std::string& p) {
  if (p.empty()) return ".";
  const bool rooted = p[0] == '/';
  std::vector<std::string> out;
  for (const auto& e : split(p, '/')) {
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." removes the last kept name. At the root there is nothing to remove and it is
      // dropped, while a relative path keeps it: "/run/x/../../etc" becomes "/etc", but "../a"
      // stays as it is.
      if (!out.empty() && out.back() != "..") {
        out.pop_back();
      } else if (!rooted) {
        out.push_back("..");
      }
      continue;
    }
    out.push_back(e);
  }
  std::string r = rooted ? "/" : "";
  for (size_t i = 0; i < out.size(); i++) {
    if (i) r += '/';
    r += out[i];
  }
  return r.empty() ? "." : r;
}

}  // namespace

std::string ReplacePathPart(const std::string& path, const std::string& part, const std::string& replacement) {
  if (part.empty()) return path;
  size_t p = path.find(part);
  if (p == std::string::npos) return path;
  std::string joined;
  // The pieces are joined by a slash even where part stood inside a name: replacing "X" by "r" in
  // "aXb" gives "a/r/b". Doubled slashes that arise here are collapsed by cleanPath.
  for (const std::string& e : {path.substr(0, p), replacement, path.substr(p + part.size())}) {
    if (e.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined += e;
  }
  if (joined.empty()) return "";
  return cleanPath(joined);
}

std::vector<std::string> ReplacePathPartSlice(const std::vector<std::string>& paths, const std::string& part,
                                              const std::string& replacement) {
  std::vector<std::string> out;
  out.reserve(paths.size());
  for (const auto& p : paths) out.push_back(ReplacePathPart(p, part, replacement));
  return out;
}


int64_t digestLengthLimit(int64_t n) { return n < 1 || n > 65000 ? 65000 : n; }

int captureModeCode(const std::string& m) {
  if (m == "auto") return 2;
  if (m == "sync") return 0;
  if (m == "async") return 1;
  return -1;
}

uint64_t subsamplingScale(bool scaling, uint64_t n) {
  if (!scaling) return 1;
  // Shifting a 64-bit value by 64 or more is undefined in C++, hence the explicit 0.
  return n < 64 ? uint64_t(1) << n : 0;
}

bool ipv6Decision(const std::string& supportIpv6, const std::vector<std::string>& binds) {
  if (supportIpv6 == "true") return true;
  if (supportIpv6 == "false") return false;
  // Reached for any text other than "true" and "false". The opening bracket is what marks a bind
  // as an IPv6 literal.
  return std::any_of(binds.begin(), binds.end(), [](const std::string& b) { return !b.empty() && b[0] == '['; });
}

std::pair<std::string, base::Error> cleanBindings(const std::string& text) {
  const std::vector<std::string> elems = split(text, ',');
  if (elems.size() <= 1) return {text, {}};
  // Groups the ports by host, which sorts both and collapses duplicates.
  std::map<std::string, std::set<uint32_t>> ports;
  for (const auto& e : elems) {
    size_t colon = e.rfind(':');
    if (colon == std::string::npos || colon == 0) return {"", base::Errorf("invalid binding (%s)", e)};
    uint64_t port = 0;
    if (!decimal(e.substr(colon + 1), 65535, &port) || port < 1)
      return {"", base::Errorf("invalid binding port (%s)", e)};
    ports[e.substr(0, colon)].insert(uint32_t(port));
  }
  std::string result;
  for (const auto& [host, ps] : ports) {
    for (uint32_t p : ps) {
      // Adding 65536 first keeps the unsigned subtraction from wrapping below zero. The test is
      // against all listed ports, including dropped ones: of 1000, 2000 and 3000 on one host only
      // 1000 remains.
      if (ps.count((p + 65536 - 1000) % 65536)) continue;
      result += host + ":" + std::to_string(p) + ",";
    }
  }
  if (!result.empty()) result.pop_back();
  // Rebuilding can only shorten the text, so equal lengths mean that nothing was dropped. The
  // caller then gets its own order back instead of the sorted one.
  if (result.size() != text.size()) return {result, {}};
  return {text, {}};
}

std::vector<std::string> parseIfaceBinding(const std::string& text,
                                           const std::function<std::vector<std::string>(const std::string&)>& lookup,
                                           bool* invalid) {
  *invalid = false;
  std::vector<std::string> out;
  for (const auto& entry : split(text, ',')) {
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon == 0 || colon + 1 == entry.size()) {
      *invalid = true;
      continue;
    }
    const std::string pattern(base::TrimSpace(entry.substr(0, colon)));
    const std::string portText(base::TrimSpace(entry.substr(colon + 1)));
    uint64_t port = 0;
    // The highest port accepted here is 65534, one less than in cleanBindings. A bad entry sets
    // the flag and is skipped, and the remaining entries are still used.
    if (pattern.empty() || !decimal(portText, 65534, &port) || port < 1) {
      *invalid = true;
      continue;
    }
    for (const auto& addr : lookup(pattern)) {
      // A colon in the address marks it as IPv6; the brackets keep its colons apart from the one
      // before the port.
      std::string b = addr.find(':') != std::string::npos ? "[" + addr + "]:" + portText : addr + ":" + portText;
      if (std::find(out.begin(), out.end(), b) == out.end()) out.push_back(b);
    }
  }
  return out;
}

bool refusedFromApi(const std::string& name) {
  static const std::set<std::string> refused = {
      "pcap-helper", "dump-file",   "query-log", "log-dir",          "lock-dir",       "run-dir",
      "config-file", "parameter-store-prefix", "api-uri", "api-token", "proxy-uri", "override-os-certs",
      "skip-certs"};
  return refused.count(name) > 0 || isInformationOption(name);
}

bool isInformationOption(const std::string& name) {
  static const std::set<std::string> info = {"help", "h", "help-json", "help-secret", "version", "build-version",
                                             "license"};
  return info.count(name) > 0;
}

std::pair<int, base::Error> limitProcessors(int64_t n) {
  cpu_set_t cur;
  CPU_ZERO(&cur);
  if (sched_getaffinity(0, sizeof cur, &cur) != 0) return {0, base::Errorf("sched_getaffinity: %s", std::strerror(errno))};
  // Nothing to restrict: the masks are left untouched and the current count is returned.
  if (n < 1 || n >= CPU_COUNT(&cur)) return {CPU_COUNT(&cur), {}};
  cpu_set_t want;
  CPU_ZERO(&want);
  int64_t kept = 0;
  // Takes the lowest-numbered CPUs of the current mask: with CPUs 2, 3 and 5 allowed and n = 2, it
  // keeps 2 and 3.
  for (int c = 0; c < CPU_SETSIZE && kept < n; c++) {
    if (CPU_ISSET(c, &cur)) {
      CPU_SET(c, &want);
      kept++;
    }
  }
  // Every thread that exists now; threads started later inherit the mask of
  // the thread that starts them.
  base::Error err;
  if (DIR* d = opendir("/proc/self/task")) {
    while (dirent* e = readdir(d)) {
      if (e->d_name[0] == '.') continue;
      pid_t tid = pid_t(std::strtol(e->d_name, nullptr, 10));
      // ESRCH means that the thread ended after it was listed, which is no failure. Any other
      // error is remembered once, and the loop goes on to limit the remaining threads.
      if (sched_setaffinity(tid, sizeof want, &want) != 0 && errno != ESRCH && !err)
        err = base::Errorf("sched_setaffinity: %s", std::strerror(errno));
    }
    closedir(d);
  }
  // Thread id 0 means the calling thread, so it is limited even if /proc/self/task could not be
  // opened.
  if (sched_setaffinity(0, sizeof want, &want) != 0 && !err)
    err = base::Errorf("sched_setaffinity: %s", std::strerror(errno));
  return {int(kept), err};
}

}  // namespace qm::agent
