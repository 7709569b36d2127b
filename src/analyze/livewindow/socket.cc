/*
 * Hands a document from an agent to local readers over a Unix socket. Listen puts the socket in
 * place, Serve answers one connection at a time on the calling thread, and the destructor removes
 * the file. There is no request and no length: a connection by itself asks for the document, and
 * closing it marks the end, which Fetch relies on. Listen also uses Fetch to find out whether an
 * existing socket is still served. SocketPath and FindSockets share one naming scheme, so readers
 * can find sockets by host id.
 */
#include "livewindow/socket.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include "base/format.h"
#include "log/log.h"

namespace qm::livewindow {

namespace {

constexpr const char* kPrefix = "qm-top_";
constexpr const char* kSuffix = ".sock";
constexpr size_t kMaxDocument = 64u << 20;

std::string trimSlash(std::string dir) {
  while (dir.size() > 1 && dir.back() == '/') dir.pop_back();
  return dir;
}

base::Error errnoError(const char* what, const std::string& path, int e) {
  return base::Errorf("%s %s: %s", what, path, std::strerror(e));
}

bool fillAddress(const std::string& path, sockaddr_un& sa) {
  std::memset(&sa, 0, sizeof sa);
  sa.sun_family = AF_UNIX;
  // The path must be shorter than the field, so that the zeroed buffer still ends it with a NUL.
  if (path.size() >= sizeof sa.sun_path) return false;
  std::memcpy(sa.sun_path, path.data(), path.size());
  return true;
}

struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void setTimeout(int fd, int opt, base::Duration d) {
  timeval tv{};
  tv.tv_sec = d.ns / 1000000000;
  tv.tv_usec = (d.ns % 1000000000) / 1000;
  ::setsockopt(fd, SOL_SOCKET, opt, &tv, sizeof tv);
}

}  // namespace

std::string SocketPath(const std::string& runDir, uint64_t hostId) {
  std::string dir = trimSlash(runDir);
  return (dir == "/" ? "" : dir) + "/" + kPrefix + std::to_string(hostId) + kSuffix;
}

std::vector<std::pair<uint64_t, std::string>> FindSockets(const std::string& runDir) {
  std::vector<std::pair<uint64_t, std::string>> out;
  DIR* d = ::opendir(runDir.c_str());
  if (!d) return out;
  const size_t pre = std::strlen(kPrefix), suf = std::strlen(kSuffix);
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    // The length test keeps prefix and suffix from overlapping and leaves at least one character
    // between them: qm-top_42.sock has 14, less 7 and 5, so 2 remain.
    if (name.size() <= pre + suf || name.compare(0, pre, kPrefix) != 0 ||
        name.compare(name.size() - suf, suf, kSuffix) != 0)
      continue;
    std::string digits = name.substr(pre, name.size() - pre - suf);
    if (digits.empty() || digits.size() > 20 || !std::all_of(digits.begin(), digits.end(), ::isdigit)) continue;
    // strtoull reports overflow through errno, which it does not clear. Twenty nines pass the
    // digit count but exceed 64 bits and are skipped here.
    errno = 0;
    unsigned long long id = std::strtoull(digits.c_str(), nullptr, 10);
    if (errno != 0) continue;
    out.emplace_back(uint64_t(id), SocketPath(runDir, uint64_t(id)));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

std::pair<std::unique_ptr<Server>, base::Error> Server::Listen(const std::string& path) {
  const std::string dir = std::filesystem::path(path).parent_path().string();
  std::error_code ec;
  std::filesystem::create_directories(dir.empty() ? "." : dir, ec);
  if (ec) return {nullptr, base::Errorf("creating run directory %s: %s", dir, ec.message())};

  struct stat st{};
  // lstat does not follow links, so a symbolic link at path is refused even when it leads to a
  // socket.
  if (::lstat(path.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return {nullptr, base::Errorf("%s exists and is not a socket", path)};
    // Left by an agent that did not end cleanly, unless one still answers
    // there (an agent for the same host with another lock directory).
    FetchResult r = Fetch(path, base::Second);
    if (r.failure == FetchFailure::None) return {nullptr, base::Errorf("another agent serves %s", path)};
    if (::unlink(path.c_str()) != 0) return {nullptr, errnoError("removing stale socket", path, errno)};
  }

  // Bound inside a directory only this user can enter, made 0600 there, then
  // renamed into place: nobody else can connect in between.
  std::string tmpl = (dir.empty() ? "." : dir) + "/.qm-top-XXXXXX";
  // The directory lies beside the target because rename cannot cross file systems; mkdtemp gives
  // it mode 0700 and fills in the name.
  if (!::mkdtemp(tmpl.data())) return {nullptr, errnoError("creating a private directory in", dir, errno)};
  const std::string tmpPath = tmpl + "/s";
  auto cleanup = [&] {
    ::unlink(tmpPath.c_str());
    ::rmdir(tmpl.c_str());
  };
  sockaddr_un sa;
  if (!fillAddress(tmpPath, sa) || path.size() >= sizeof sa.sun_path) {
    cleanup();
    return {nullptr, base::Errorf("socket path %s is too long", path)};
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.fd < 0) {
    cleanup();
    return {nullptr, errnoError("creating socket for", path, errno)};
  }
  // The order matters: rename comes last, so the name appears at path once the socket has its mode
  // and is listening.
  if (::bind(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 || ::chmod(tmpPath.c_str(), 0600) != 0 ||
      ::listen(fd.fd, 16) != 0 || ::rename(tmpPath.c_str(), path.c_str()) != 0) {
    int e = errno;
    cleanup();
    return {nullptr, errnoError("listening on", path, e)};
  }
  // The rename took the socket away, so the unlink finds nothing and rmdir removes the empty
  // directory.
  cleanup();
  return {std::unique_ptr<Server>(new Server(fd.release(), path)), base::Error()};
}

Server::~Server() {
  ::close(fd_);
  ::unlink(path_.c_str());
}

void Server::Serve(const std::function<std::string()>& document, const base::Signal& quit) {
  const uid_t self = ::geteuid();
  while (!quit.Raised()) {
    pollfd p{fd_, POLLIN, 0};
    // The wait ends after about 250 ms at the latest, which bounds how long a raised quit goes
    // unnoticed between connections.
    int n = ::poll(&p, 1, 250);
    if (n <= 0) continue;
    Fd c(::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC));
    if (c.fd < 0) continue;
    ucred cred{};
    socklen_t len = sizeof cred;
    if (::getsockopt(c.fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || (cred.uid != self && cred.uid != 0)) {
      log::Debugf("live window: connection of uid %d refused", int64_t(cred.uid));
      continue;
    }
    // Linux does not pass the listener's non-blocking mode on to accepted sockets, so send waits
    // for the reader, and this bounds the wait.
    setTimeout(c.fd, SO_SNDTIMEO, 2 * base::Second);
    const std::string doc = document();
    size_t off = 0;
    while (off < doc.size()) {
      // MSG_NOSIGNAL turns a reader that has gone into an EPIPE error instead of a SIGPIPE, which
      // would end the process by default. A send may take just part of the data, hence off.
      ssize_t w = ::send(c.fd, doc.data() + off, doc.size() - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) break;
      off += size_t(w);
    }
  }
}

// On failure document may hold a partial read, so callers must look at failure first.
FetchResult Fetch(const std::string& path, base::Duration timeout) {
  FetchResult r;
  sockaddr_un sa;
  if (!fillAddress(path, sa)) {
    r.failure = FetchFailure::Other;
    r.err = base::Errorf("socket path %s is too long", path);
    return r;
  }
  Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (fd.fd < 0) {
    r.failure = FetchFailure::Other;
    r.err = errnoError("creating socket for", path, errno);
    return r;
  }
  setTimeout(fd.fd, SO_RCVTIMEO, timeout);
  if (::connect(fd.fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    const int e = errno;
    // Refused means that the file exists but nothing listens behind it, as after an agent that
    // died.
    r.failure = e == ENOENT || e == ENOTDIR ? FetchFailure::Absent
                : e == ECONNREFUSED          ? FetchFailure::Refused
                : e == EACCES || e == EPERM  ? FetchFailure::Permission
                                             : FetchFailure::Other;
    r.err = errnoError("connecting to", path, e);
    return r;
  }
  const int64_t deadline = base::MonoNow() + timeout.ns;
  char buf[65536];
  for (;;) {
    ssize_t n = ::recv(fd.fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR && base::MonoNow() < deadline) continue;
    if (n < 0) {
      r.failure = FetchFailure::Other;
      r.err = errno == EAGAIN || errno == EWOULDBLOCK ? base::Errorf("reading %s: no answer within %v", path, timeout)
                                                      : errnoError("reading", path, errno);
      return r;
    }
    if (n == 0) break;
    if (r.document.size() + size_t(n) > kMaxDocument) {
      r.failure = FetchFailure::Other;
      r.err = base::Errorf("reading %s: the document is larger than %d bytes", path, int64_t(kMaxDocument));
      return r;
    }
    r.document.append(buf, size_t(n));
    // The receive timeout bounds one recv, this check the total: with 2 s and pieces arriving
    // every 1.5 s, no recv times out, but the second piece ends the read at 3 s.
    if (base::MonoNow() > deadline) {
      r.failure = FetchFailure::Other;
      r.err = base::Errorf("reading %s: no complete answer within %v", path, timeout);
      return r;
    }
  }
  return r;
}

}  // namespace qm::livewindow
