/*
 * Reads a /proc tree to learn which container processes listen on which TCP addresses.
 * matchingPids walks the process directories and asks getProcessBindings about each, which filters
 * by network namespace and combines the name from getContainerName with the addresses from
 * getListeningSockets. Those addresses come from matching two sources by inode: the rows of the
 * socket tables and the links in the process's fd directory. hostNetNs_ has to be set first,
 * normally by EnableNamespaces, since names and bindings are refused while it is 0. A process may
 * end between two reads, so files that have vanished lead to skipped entries or empty results.
 */
#include "ps/procfs.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "base/strings.h"
#include "log/log.h"
#include "version/version.h"

namespace qm::ps {

namespace {

constexpr size_t kTableBuffer = 256 * 1024;   // socket tables are read through this
constexpr size_t kMaxSmallFile = 1024 * 1024;  // environ, cgroup, status
// Readlink gives up once a buffer of this size is filled.
constexpr size_t kMaxLink = 64 * 1024;
constexpr int kMaxBadLineWarnings = 10;  // per table file

// Takes the error number as an argument, so it no longer matters what building the text does to
// errno.
base::Error sysError(const char* op, const std::string& path, int err) {
  return base::Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Reads at most limit bytes of a file; reports whether it was cut.
base::Error readSmallFile(const std::string& path, std::string* out, bool* cut = nullptr) {
  out->clear();
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return sysError("open", path, errno);
  char buf[16384];
  base::Error err;
  // Files under /proc commonly report a size of 0, so the end is found only by reading until read
  // returns 0. On a read error, what came before it stays in out.
  while (out->size() < kMaxSmallFile) {
    ssize_t n = ::read(fd, buf, std::min(sizeof buf, kMaxSmallFile - out->size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      err = sysError("read", path, errno);
      break;
    }
    if (n == 0) break;
    out->append(buf, size_t(n));
  }
  // A file of exactly the limit also counts as cut, because the loop ends without looking for
  // more.
  if (cut) *cut = out->size() >= kMaxSmallFile;
  ::close(fd);
  return err;
}

// Splits at runs of whitespace, so no field is empty. The views point into s and are valid only as
// long as its text is.
std::vector<std::string_view> fields(std::string_view s) {
  std::vector<std::string_view> out;
  const char* ws = " \t\r\n\v\f";
  size_t i = 0;
  while (true) {
    i = s.find_first_not_of(ws, i);
    if (i == std::string_view::npos) break;
    size_t j = s.find_first_of(ws, i);
    if (j == std::string_view::npos) j = s.size();
    out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

// An empty string is not hexadecimal, which spares callers a separate check.
bool isHex(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!std::isxdigit(static_cast<unsigned char>(c))) return false;
  return true;
}

bool isDecimal(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// Expects a hexadecimal digit and checks nothing itself; callers run isHex first.
int hexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return c - 'A' + 10;
}

// A positive decimal line number (the hierarchy id of a cgroup line).
bool positiveNumber(std::string_view s) {
  // Nine digits at most keep std::stoi in range: 999999999 is below 2147483647, while a longer
  // number could make it throw.
  if (!isDecimal(s) || s.size() > 9) return false;
  return std::stoi(std::string(s)) > 0;
}

// Finds "N<marker>VALUE\n" in a cgroup file. On success value holds VALUE;
// otherwise the reason fragment is returned (prefix + " not found", "... parse
// LN", "... parse EOL").
std::string findCgroupLine(std::string_view cg, std::string_view marker, std::string_view notFound,
                           std::string_view kind, std::string_view* value) {
  // Only the first occurrence of the marker is examined. In "11:cpu:/x\n4:devices:/docker/ab\n"
  // the marker ":devices:/docker/" is found at 11, the line starts at 10, "4" passes as its
  // number, and the value "ab" starts at 11 + 17 = 28.
  size_t at = cg.find(marker);
  if (at == std::string_view::npos) return std::string(notFound);
  size_t lineStart = cg.rfind('\n', at);
  lineStart = lineStart == std::string_view::npos ? 0 : lineStart + 1;
  if (!positiveNumber(cg.substr(lineStart, at - lineStart))) return std::string(kind) + " parse LN";
  size_t from = at + marker.size();
  size_t eol = cg.find('\n', from);
  // A last line without a newline is refused, since its value may be incomplete.
  if (eol == std::string_view::npos) return std::string(kind) + " parse EOL";
  *value = cg.substr(from, eol - from);
  return "";
}

}  // namespace

std::pair<xnet::TCPAddr, base::Error> parseTcpAddress(std::string_view field) {
  auto bad = [&] { return std::make_pair(xnet::TCPAddr{}, base::Errorf("invalid TCP address field %q", field)); };
  size_t colon = field.find(':');
  if (colon == std::string_view::npos || field.find(':', colon + 1) != std::string_view::npos) return bad();
  std::string_view addr = field.substr(0, colon), port = field.substr(colon + 1);
  if ((addr.size() != 8 && addr.size() != 32) || !isHex(addr)) return bad();
  // Eight digits just fill the 32 bits of p, so the shifts below lose nothing and the comparison
  // with 0xffff sees the true value, leading zeros included.
  if (!isHex(port) || port.size() > 8) return bad();
  uint32_t p = 0;
  for (char c : port) p = p << 4 | uint32_t(hexVal(c));
  if (p > 0xffff) return bad();
  uint8_t bytes[16];
  size_t n = addr.size() / 2;
  for (size_t i = 0; i < n; i++) bytes[i] = uint8_t(hexVal(addr[2 * i]) << 4 | hexVal(addr[2 * i + 1]));
  // Each 32-bit word was printed in host (little-endian) order.
  for (size_t w = 0; w < n; w += 4) {
    std::swap(bytes[w], bytes[w + 3]);
    std::swap(bytes[w + 1], bytes[w + 2]);
  }
  xnet::IP ip = xnet::IP::FromBytes(bytes, n);
  xnet::IP v4 = ip.To4();
  // An address that has an IPv4 form is returned in that form, so rows of tcp6 and tcp can yield
  // equal addresses.
  return {xnet::TCPAddr{v4.Empty() ? ip : v4, int(p)}, base::Error()};
}

// readlink cuts a long target silently, so a completely filled buffer proves nothing and the call
// is repeated with twice the size. A target of 128 bytes fills the first buffer and is accepted
// with 256.
std::pair<std::string, base::Error> Readlink(const std::string& path) {
  for (size_t size = 128;; size *= 2) {
    std::string buf(size, '\0');
    ssize_t n = ::readlink(path.c_str(), buf.data(), size);
    if (n < 0) return {"", sysError("readlink", path, errno)};
    if (size_t(n) < size) {
      buf.resize(size_t(n));
      size_t zero = buf.find('\0');
      if (zero != std::string::npos) buf.resize(zero);
      return {buf, base::Error()};
    }
    if (size >= kMaxLink) return {"", sysError("readlink", path, ENAMETOOLONG)};
  }
}

ProcFS::ProcFS(std::string root) : root_(std::move(root)) {
  for (const char* n : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                        "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
                        "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters"})
    localHostNames_.insert(n);
  // An unreadable or blank hostname file adds nothing; the fixed names above still count.
  std::string host;
  if (readSmallFile(root_ + "/sys/kernel/hostname", &host).ok()) {
    std::string h = base::Lower(base::TrimSpace(host));
    if (!h.empty()) localHostNames_.insert(h);
  }
}

// Each early return leaves hostNetNs_ untouched, so support stays off unless a value was set
// before.
void ProcFS::EnableNamespaces() {
  auto [rel, err] = GetOsRelease();
  if (!err.ok()) {
    log::Debugln("namespace support off:", err);
    return;
  }
  // A release that cannot be parsed is treated like one that is too old.
  auto [v, verr] = version::NewGeneric(rel);
  if (!verr.ok() || version::Compare(v, version::Version("3.0.0")) < 0) {
    log::Debugf("namespace support off: kernel release %q", rel);
    return;
  }
  hostNetNs_ = netNamespaceInode(1);
  if (hostNetNs_ != 0) return;
  // Process 1 may be out of reach (a sandbox's own init, /proc mounted with
  // hidepid): the agent's own namespace then stands for the host's.
  struct stat st;
  // If this fails too, hostNetNs_ keeps the 0 just stored and support stays off.
  if (::stat((root_ + "/self/ns/net").c_str(), &st) == 0) hostNetNs_ = uint64_t(st.st_ino);
  log::Debugln("process 1's net namespace is unreadable; the host's is taken to be this process's:", hostNetNs_);
}

std::pair<std::string, base::Error> ProcFS::GetOsRelease() const { return version::GetOsRelease(root_); }

// stat follows the link, so processes that share a namespace get the same number.
uint64_t ProcFS::netNamespaceInode(int pid) const {
  struct stat st;
  if (::stat((pidDir(pid) + "/ns/net").c_str(), &st) != 0) return 0;
  return uint64_t(st.st_ino);
}

std::vector<SocketRow> ProcFS::GetProcessSocketData(int pid) const { return readSocketTables(pidDir(pid) + "/net"); }

// Reads each table in blocks and hands complete lines to handle, carrying an unfinished line over
// to the next read. A table that cannot be opened is skipped, and a read error keeps the rows
// gathered so far.
std::vector<SocketRow> ProcFS::readSocketTables(const std::string& dir) const {
  std::vector<SocketRow> rows;
  for (const char* name : {"/tcp", "/tcp6"}) {
    std::string path = dir + name;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      log::Debugln("Warning: unable to open", path, ":", sysError("open", path, errno));
      continue;
    }
    std::string buf;
    buf.reserve(kTableBuffer);
    std::string header;
    int lineNo = 0, warnings = 0;
    base::Error readErr;
    bool eof = false;
    auto handle = [&](std::string_view raw) {
      lineNo++;
      if (lineNo == 1) {
        header = std::string(raw);
        return;
      }
      std::string_view line = base::TrimSpace(raw);
      auto f = fields(line);
      // Ten fields are the least that make row[9], the inode, exist. getListeningSockets indexes
      // rows without checking, so nothing shorter may get through.
      if (f.size() > 9) {
        // Copies the fields, because the views point into a buffer that the next read overwrites.
        rows.emplace_back(f.begin(), f.end());
        return;
      }
      if (f.empty()) return;
      // Lines of just one or two zeros are dropped without a warning.
      if (f.size() <= 2 && std::all_of(f.begin(), f.end(), [](std::string_view x) { return x == "0"; })) return;
      if (warnings++ < kMaxBadLineWarnings) {
        std::vector<std::string> fs(f.begin(), f.end());
        log::Warnf("Error parsing %s line %d [%q]->%v with header [%q]: %v", path, lineNo, std::string(line), fs,
                   header, readErr);
      }
    };
    while (!eof) {
      size_t old = buf.size();
      // Here old is the length of the unfinished line. Without this stop a full buffer would leave
      // room for 0 bytes, and the resulting read of 0 would look like the end of the file.
      if (old >= kTableBuffer) {
        readErr = base::Errorf("%s: line %d longer than %d bytes", path, lineNo + 1, int(kTableBuffer));
        log::Warnln("Error reading", path, ":", readErr);
        break;
      }
      buf.resize(kTableBuffer);
      ssize_t n = ::read(fd, buf.data() + old, kTableBuffer - old);
      if (n < 0 && errno == EINTR) {
        buf.resize(old);
        continue;
      }
      if (n < 0) {
        readErr = sysError("read", path, errno);
        log::Warnln("Error reading", path, ":", readErr);
        buf.resize(old);
        break;
      }
      // Cuts the buffer back to the bytes really read, so the search for newlines never runs into
      // the zero filling.
      buf.resize(old + size_t(n));
      eof = n == 0;
      size_t start = 0;
      while (true) {
        size_t nl = buf.find('\n', start);
        if (nl == std::string::npos) break;
        handle(std::string_view(buf).substr(start, nl - start));
        start = nl + 1;
      }
      // The last line may lack its newline; at the end of the file it is handled as it stands.
      if (eof && start < buf.size()) {
        handle(std::string_view(buf).substr(start));
        start = buf.size();
      }
      // Only the unfinished tail stays: after a block ending in "...\n 12: 01" the buffer holds "
      // 12: 01", and the next read continues behind it.
      buf.erase(0, start);
    }
    ::close(fd);
  }
  return rows;
}

// The socket tables cover the whole network namespace, not one process, so the rows are narrowed
// to those whose inode also appears among the process's open descriptors. State 0A is the kernel's
// code for a listening socket.
std::vector<ListeningSocket> ProcFS::getListeningSockets(int pid) const {
  std::vector<SocketRow> listening;
  for (auto& row : GetProcessSocketData(pid))
    if (row[3] == "0A") listening.push_back(std::move(row));

  std::vector<ListeningSocket> out;
  std::string dirPath = pidDir(pid) + "/fd/";
  DIR* dir = ::opendir(dirPath.c_str());
  if (!dir) {
    log::Warnln("Error opening ", dirPath, ":", sysError("open", dirPath, errno));
    return out;
  }
  std::vector<std::string> names;
  while (dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0) continue;
    names.emplace_back(e->d_name);
  }
  ::closedir(dir);
  // Comes after the directory has been opened, so an unreadable fd directory is reported even when
  // nothing listens.
  if (listening.empty()) return out;

  for (const auto& name : names) {
    auto [target, err] = Readlink(dirPath + name);
    // The descriptor may have been closed since the directory was listed.
    if (!err.ok()) continue;
    // "socket:[<inode>]"
    std::string_view t = target;
    if (t.substr(0, 8) != "socket:[") continue;
    size_t close = t.find(']', 8);
    if (close == std::string_view::npos || !isDecimal(t.substr(8, close - 8))) continue;
    std::string inode(t.substr(8, close - 8));
    const SocketRow* match = nullptr;
    int count = 0;
    for (const auto& row : listening) {
      if (row[9] == inode) {
        match = &row;
        count++;
      }
    }
    if (count == 0) continue;
    log::Debugf("GLS pid %d has %d sockets matching inode %s", pid, count, inode);
    // An inode found in several listening rows does not tell which address is meant, so that
    // descriptor is skipped.
    if (count != 1) continue;
    auto [addr, perr] = parseTcpAddress((*match)[1]);
    if (!perr.ok()) {
      log::Debugf("GLS error parsing TCP address: %v", perr);
      continue;
    }
    log::Debugf("GLS pid %d socket binding for inode %s: '%s'", pid, inode, addr.String());
    out.push_back(ListeningSocket{*match, addr});
  }
  return out;
}

// Tries the HOSTNAME variable, then a Docker cgroup line, then an LXC one, and the first that fits
// wins. Each rule that fails adds its reason, and the joined reasons become the error.
std::pair<std::string, base::Error> ProcFS::getContainerName(int pid) const {
  if (hostNetNs_ == 0) return {"", base::Error("no NS support")};
  std::vector<std::string> reasons;

  // A Docker container's HOSTNAME is its short id.
  std::string env;
  if (!readSmallFile(pidDir(pid) + "/environ", &env).ok()) {
    reasons.push_back("environ not found");
  } else {
    std::string_view rest = env;
    bool found = false;
    while (!rest.empty()) {
      size_t z = rest.find('\0');
      // When no zero byte is left, z is npos and substr takes the whole rest, so an unterminated
      // last entry is still read.
      std::string_view entry = rest.substr(0, z);
      rest = z == std::string_view::npos ? std::string_view() : rest.substr(z + 1);
      if (entry.substr(0, 9) != "HOSTNAME=") continue;
      found = true;
      std::string_view value = base::TrimSpace(entry.substr(9));
      if (value.size() == 12 && isHex(value)) return {"HN=" + base::Lower(value), base::Error()};
      reasons.push_back("invalid environ.HOSTNAME " + std::string(value));
      // Only the first HOSTNAME entry counts; if its value does not fit, the search goes on with
      // the cgroup file.
      break;
    }
    if (!found) reasons.push_back("environ.HOSTNAME not found ");
  }

  std::string cg;
  if (!readSmallFile(pidDir(pid) + "/cgroup", &cg).ok()) {
    reasons.push_back("cgroup not found");
  } else {
    // N:devices:/docker/<64 hex>
    std::string_view id;
    std::string why = findCgroupLine(cg, ":devices:/docker/", "/docker/ not found", "docker", &id);
    if (why.empty()) {
      if (id.size() != 64)
        why = "docker id expected len 64: " + std::string(id);
      else if (!isHex(id))
        why = "docker id invalid hex: " + std::string(id);
      else
        return {"HN=" + base::Lower(id.substr(0, 12)), base::Error()};
    }
    reasons.push_back(why);

    // N:devices:/lxc/<name>/system.slice/...
    std::string_view line;
    why = findCgroupLine(cg, ":devices:/lxc/", "/lxc/ not found", "lxc", &line);
    if (why.empty()) {
      size_t slash = line.find('/');
      if (slash == std::string_view::npos) {
        why = "lxc parse no '/' suffix: " + std::string(line);
      } else {
        // For "web1/system.slice/x" the slash is at 4, which gives the name "web1" and the suffix
        // "/system.slice/x".
        std::string_view name = line.substr(0, slash), suffix = line.substr(slash);
        // The name becomes part of a binding text, so one containing the separators @ = : or , is
        // refused. An empty name is refused as well, since the local host names include the empty
        // one.
        if (suffix.substr(0, 14) != "/system.slice/")
          why = "lxc invalid suffix: " + std::string(suffix);
        else if (name.find_first_of("@=:,") != std::string_view::npos || isLocalHostName(name))
          why = "lxc invalid id: " + std::string(name) + " suffix: " + std::string(suffix);
        else
          return {"LX=" + std::string(name), base::Error()};
      }
    }
    reasons.push_back(why);
  }

  std::string text;
  for (size_t i = 0; i < reasons.size(); i++) {
    if (i) text += "; ";
    text += reasons[i];
  }
  return {"", base::Error(text)};
}

std::optional<Bindings> ProcFS::getProcessBindings(int pid) const {
  if (hostNetNs_ == 0) return std::nullopt;
  uint64_t ns = netNamespaceInode(pid);
  // A process in the host's own namespace is left out here, before the costlier reads of its
  // environment, socket tables and descriptors.
  if (ns == 0 || ns == hostNetNs_) return std::nullopt;
  auto [name, err] = getContainerName(pid);
  if (!err.ok()) return std::nullopt;
  auto socks = getListeningSockets(pid);
  if (socks.empty()) return std::nullopt;
  std::vector<std::string> texts;
  for (const auto& s : socks) texts.push_back(xnet::BindStr(s.addr.ip, s.addr.port));
  std::vector<std::string_view> views(texts.begin(), texts.end());
  auto binds = normalizeBinds(views, false);
  if (!binds || binds->empty()) return std::nullopt;
  // The order of open files says nothing, and a socket may sit behind several
  // descriptors: sorted, unique binds compare equal to a configured (sorted)
  // binding with the same addresses.
  std::sort(binds->begin(), binds->end());
  binds->erase(std::unique(binds->begin(), binds->end()), binds->end());
  return Bindings{std::move(*binds), std::move(name)};
}

std::vector<int> ProcFS::matchingPids(const Bindings& b) const {
  std::vector<int> pids;
  DIR* dir = ::opendir(root_.c_str());
  if (!dir) return pids;
  std::vector<int> all;
  while (dirent* e = ::readdir(dir)) {
    std::string_view n = e->d_name;
    // Skips entries that are not process directories; the limit of nine digits keeps std::stoi in
    // range.
    if (!isDecimal(n) || n.size() > 9) continue;
    int pid = std::stoi(std::string(n));
    if (pid > 1) all.push_back(pid);
  }
  ::closedir(dir);
  // readdir promises no order; sorting makes the result ascending and repeatable.
  std::sort(all.begin(), all.end());
  for (int pid : all) {
    auto pb = getProcessBindings(pid);
    // A process that has ended since the listing has no bindings and simply drops out.
    if (pb && pb->Contains(b)) pids.push_back(pid);
  }
  return pids;
}

bool ProcFS::hasPrivileges(int mode, uid_t euid, int pid) const {
  if (mode == 0 || euid == 0) return true;
  // Modes other than 0 and 2 are open to root alone.
  if (mode != 2) return false;
  std::string status;
  if (!readSmallFile(pidDir(pid) + "/status", &status).ok()) return false;
  std::string_view rest = status;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.substr(0, 7) != "CapEff:") continue;
    std::string_view hex = base::TrimSpace(line.substr(7));
    if (hex.size() % 2 != 0 || !isHex(hex)) return false;
    // Big-endian hexadecimal: bit 13 (CAP_NET_RAW) is in the second-to-last byte.
    constexpr int kCapNetRaw = 13;
    // Each digit holds four bits, so bit 13 is bit 1 of the digit at position 3 from the right,
    // and at least four digits are needed. In "0000000000002000" the index is 16 - 1 - 3 = 12, the
    // digit is 2, and 2 >> 1 gives 1: the capability is present.
    if (hex.size() <= size_t(kCapNetRaw / 4)) return false;
    size_t digit = hex.size() - 1 - kCapNetRaw / 4;
    return (hexVal(hex[digit]) >> (kCapNetRaw % 4)) & 1;
  }
  // Reached when the status file has no CapEff line, which counts as not privileged.
  return false;
}

ProcFS& DefaultProcFS() {
  static ProcFS* fs = new ProcFS("/proc");  // never destroyed: read by tasks until the process ends
  return *fs;
}

// Sets hostNetNs_ without a lock, so it belongs at start, before other threads use the shared
// instance.
void EnableNamespaces() { DefaultProcFS().EnableNamespaces(); }
std::vector<SocketRow> GetProcessSocketData(int pid) { return DefaultProcFS().GetProcessSocketData(pid); }
std::pair<std::string, base::Error> GetOsRelease() { return DefaultProcFS().GetOsRelease(); }
// The user id and the status file are read anew at each call, so a change of user or capabilities
// shows in the next answer.
bool CurrentProcessHasPrivileges(int mode) { return DefaultProcFS().hasPrivileges(mode, ::geteuid(), ::getpid()); }

}  // namespace qm::ps
