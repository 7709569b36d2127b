/*
 * Sends log lines to the local syslog socket. Dial makes the first connection and fails if no path
 * accepts one; Write formats the message, then sends it, reconnecting when the socket is gone.
 * Both call connect with mu held, since it sets the shared fd; -1 there means not connected.
 */
#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace qm::log {

namespace {

int dialUnix(const std::string& path, int type) {
  struct sockaddr_un addr {};
  // The path must leave room for a terminating zero, which the zeroed addr supplies.
  if (path.size() >= sizeof(addr.sun_path)) return -1;
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof(addr)) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

}  // namespace

SyslogWriter::~SyslogWriter() {
  if (fd >= 0) ::close(fd);
}

base::Error SyslogWriter::connect() {
  for (const auto& p : paths) {
    // A socket accepts only connections of its own type, so both are tried on each path.
    for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
      int f = dialUnix(p, type);
      if (f >= 0) {
        fd = f;
        return {};
      }
    }
  }
  return base::Error("Unix syslog delivery error");
}

std::pair<std::unique_ptr<SyslogWriter>, base::Error> SyslogWriter::Dial(const std::string& tag,
                                                                         std::vector<std::string> paths) {
  std::unique_ptr<SyslogWriter> w(new SyslogWriter(tag, std::move(paths)));
  base::Error err;
  {
    std::lock_guard<std::mutex> g(w->mu);
    err = w->connect();
  }
  if (err) return {nullptr, err};
  return {std::move(w), base::Error()};
}

base::Error SyslogWriter::Write(std::string_view line) {
  time_t now = ::time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[32];
  strftime(stamp, sizeof stamp, "%b %e %H:%M:%S", &tm);
  std::string msg = base::Sprintf("<%d>%s %s[%d]: %s", priority, stamp, tag, int(::getpid()), line);
  if (msg.back() != '\n') msg += '\n';

  std::lock_guard<std::mutex> g(mu);
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (fd < 0) {
      if (base::Error err = connect()) return err;
    }
    // MSG_NOSIGNAL turns a vanished peer into an error instead of a SIGPIPE that could end the
    // process.
    ssize_t r = ::send(fd, msg.data(), msg.size(), MSG_NOSIGNAL);
    if (r == ssize_t(msg.size())) return {};
    // A short send does not set errno, so EIO stands in.
    int err = r < 0 ? errno : EIO;
    ::close(fd);
    fd = -1;
    if (attempt == 1) return base::Errorf("syslog: %s", std::strerror(err));
  }
  return {};
}

}  // namespace qm::log
