/*
 * Dials a Unix-domain stream socket and carries bytes over it. DialUnix wraps the descriptor in a
 * Conn before it connects, so that each failure after that closes it through the destructor, and
 * returns the Conn only once the peer has passed the checks asked for. Read and Write retry calls
 * interrupted by a signal, and another thread can end them with Shutdown while the descriptor
 * stays open.
 */
#include "agentipc/conn.h"

#include <cerrno>
#include <cstring>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "base/format.h"

namespace qm::agentipc {
namespace {

std::string dirOf(const std::string& path) {
  auto p = path.find_last_of('/');
  // A bare file name lies in the working directory, and "/a.sock" must give "/", not an empty
  // string that stat would refuse.
  if (p == std::string::npos) return ".";
  if (p == 0) return "/";
  return path.substr(0, p);
}

}  // namespace

Conn::~Conn() { ::close(fd_); }

std::pair<size_t, base::Error> Conn::Read(char* p, size_t n) {
  for (;;) {
    ssize_t k = ::recv(fd_, p, n, 0);
    // Zero bytes is not an error here; ReadMessage judges from its position whether the end is
    // clean.
    if (k >= 0) return {size_t(k), {}};
    if (errno == EINTR) continue;
    return {0, base::Errorf("read unix ->%s: %s", path_, base::ErrnoText(errno))};
  }
}

base::Error Conn::Write(std::string_view b) {
  while (!b.empty()) {
    ssize_t k = ::send(fd_, b.data(), b.size(), MSG_NOSIGNAL);
    if (k < 0) {
      if (errno == EINTR) continue;
      return base::Errorf("write unix ->%s: %s", path_, base::ErrnoText(errno));
    }
    // send may take only part of b, so the loop goes on with the rest.
    b.remove_prefix(size_t(k));
  }
  return {};
}

void Conn::Shutdown() {
  if (!shut_.exchange(true)) ::shutdown(fd_, SHUT_RDWR);
}

std::pair<ConnPtr, base::Error> DialUnix(const std::string& path, bool checkPeer) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The >= leaves room for the closing NUL, which the zeroed addr supplies. A NUL inside the path
  // would cut it short and dial another socket.
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos)
    return {nullptr, base::Errorf("dial unix %s: invalid socket path", path)};
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, base::Errorf("dial unix %s: socket: %s", path, base::ErrnoText(errno))};
  auto c = std::make_shared<Conn>(fd, path);
  int r;
  do {
    r = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), socklen_t(sizeof addr));
  } while (r < 0 && errno == EINTR);
  if (r < 0) return {nullptr, base::Errorf("dial unix %s: connect: %s", path, base::ErrnoText(errno))};
  if (!checkPeer) return {c, {}};

  // The peer receives full query texts and can change the slow-query
  // threshold: it must be root or ourselves, in a directory nobody else can
  // put a socket into.
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0)
    return {nullptr, base::Error(base::Sprintf("dial unix %s: peer credentials: %s", path, base::ErrnoText(errno)), RefusedPeer)};
  const uid_t self = ::geteuid();
  if (cred.uid != 0 && cred.uid != self)
    return {nullptr, base::Error(base::Sprintf("dial unix %s: refusing a listener run by uid %d (not root, not uid %d)", path,
                                               cred.uid, self),
                                 RefusedPeer)};
  const std::string dir = dirOf(path);
  struct stat st{};
  if (::stat(dir.c_str(), &st) != 0)
    return {nullptr, base::Error(base::Sprintf("dial unix %s: stat %s: %s", path, dir, base::ErrnoText(errno)), RefusedPeer)};
  // Mode 0755 passes; 0775 is refused, and so is 1777, as the sticky bit makes no exception.
  if (st.st_mode & (S_IWGRP | S_IWOTH))
    return {nullptr, base::Error(base::Sprintf("dial unix %s: refusing a socket in %s, writable by group or others (mode %04o)",
                                               path, dir, st.st_mode & 07777),
                                 RefusedPeer)};
  return {c, {}};
}

}  // namespace qm::agentipc
