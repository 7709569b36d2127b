/*
 * Delivers byte buffers to an aggregator over UDP or a Unix stream socket, or keeps them in a
 * process-wide memory buffer. NewClient picks the transport from the network and address. The UDP
 * client resolves its destination and opens its socket at creation, while the Unix client connects
 * inside Write and drops the connection after a failure, so that a later Write starts a new one.
 * After a timeout it refuses to reconnect until a delay has passed, which keeps callers from
 * waiting on a stalled aggregator each time.
 */
#include "aggregator/client.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>

#include "base/format.h"
#include "log/log.h"

namespace qm::aggregator {

namespace {

base::Error sysError(const std::string& what, int e) {
  if (e == ESOCKTNOSUPPORT) return base::Error("socket type not supported by OS", e);
  return base::Error(what + ": " + base::ErrnoText(e), e);
}

timeval toTimeval(base::Duration d) {
  timeval tv{};
  if (d.ns <= 0) d = base::Duration(1000);  // 0 would mean "no limit"
  tv.tv_sec = d.ns / 1000000000;
  tv.tv_usec = (d.ns % 1000000000) / 1000;
  // A duration under 1000 ns truncates to zero microseconds, which would again mean no limit, so
  // 500 ns becomes 1 microsecond.
  if (tv.tv_sec == 0 && tv.tv_usec == 0) tv.tv_usec = 1;
  return tv;
}

// ---------------------------------------------------------------- udpclient

class UdpClient : public Client {
 public:
  UdpClient(int fd, sockaddr_storage dst, socklen_t len, std::string addr)
      : fd_(fd), dst_(dst), dstLen_(len), addr_(std::move(addr)) {}
  ~UdpClient() override {
    if (fd_ >= 0) ::close(fd_);
  }
  std::string Addr() override { return addr_; }
  base::Error Close() override {
    // Unlike the Unix client, a second Close here reports an error.
    if (fd_ < 0) return base::Error("close udp: use of closed network connection");
    ::close(fd_);
    fd_ = -1;
    return {};
  }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> b) override {
    if (fd_ < 0) return {0, base::Error("write udp: use of closed network connection")};
    for (;;) {
      // The socket is never connected, so each send names the destination, and one call carries
      // the whole buffer as one datagram.
      ssize_t n = ::sendto(fd_, b.data(), b.size(), MSG_NOSIGNAL, reinterpret_cast<const sockaddr*>(&dst_), dstLen_);
      if (n >= 0) return {size_t(n), {}};
      if (errno == EINTR) continue;
      return {0, sysError("write udp " + addr_, errno)};
    }
  }

 private:
  int fd_;
  sockaddr_storage dst_;
  socklen_t dstLen_;
  std::string addr_;
};

std::pair<ClientPtr, base::Error> newUdpClient(std::string_view network, std::string_view address) {
  const std::string addr(address);
  // Searching from the right skips the colons inside an IPv6 host: "[::1]:8125" splits into
  // "[::1]" and "8125", and the brackets are then removed.
  auto colon = addr.rfind(':');
  if (colon == std::string::npos) return {nullptr, base::Errorf("address %s: missing port in address", addr)};
  std::string host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
  int family = network == "udp4" ? AF_INET : network == "udp6" ? AF_INET6 : AF_UNSPEC;
  // An address such as ":8125" means this machine; IPv4 loopback is used unless udp6 was asked
  // for.
  if (host.empty()) host = family == AF_INET6 ? "::1" : "127.0.0.1";
  addrinfo hints{};
  hints.ai_family = family;
  hints.ai_socktype = SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res);
  if (rc != 0 || !res) {
    return {nullptr, base::Errorf("lookup %s: %s", addr, rc == EAI_SYSTEM ? base::ErrnoText(errno) : ::gai_strerror(rc))};
  }
  sockaddr_storage dst{};
  // Only the first resolved address is used, and it stays fixed for the client's lifetime, so a
  // later DNS change needs a new client.
  std::memcpy(&dst, res->ai_addr, res->ai_addrlen);
  socklen_t len = res->ai_addrlen;
  const int fam = res->ai_family;
  ::freeaddrinfo(res);

  int fd = ::socket(fam, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {nullptr, sysError("listen " + std::string(network), errno)};
  // An ephemeral local port of the destination's family.
  sockaddr_storage local{};
  local.ss_family = sa_family_t(fam);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&local), fam == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6)) < 0) {
    // Saved first because close may overwrite errno.
    int e = errno;
    ::close(fd);
    return {nullptr, sysError("listen " + std::string(network), e)};
  }
  char h[NI_MAXHOST], p[NI_MAXSERV];
  std::string text = addr;
  if (::getnameinfo(reinterpret_cast<sockaddr*>(&dst), len, h, sizeof h, p, sizeof p, NI_NUMERICHOST | NI_NUMERICSERV) == 0) {
    // Addr then reports the resolved numeric address, with brackets for IPv6; if the conversion
    // fails, the caller's text stays.
    text = fam == AF_INET6 ? base::Sprintf("[%s]:%s", h, p) : base::Sprintf("%s:%s", h, p);
  }
  return {ClientPtr(new UdpClient(fd, dst, len, text)), base::Error()};
}

// --------------------------------------------------------------- unixclient

class UnixClient : public Client {
 public:
  UnixClient(std::string path, base::Duration connectTimeout, base::Duration writeTimeout, base::Duration retryDelay)
      : path_(std::move(path)), connectTimeout_(connectTimeout), writeTimeout_(writeTimeout), retryDelay_(retryDelay) {}
  // Takes no lock, so no other thread may still be using the client.
  ~UnixClient() override { dropLocked(); }

  std::string Addr() override {
    std::lock_guard g(mu_);
    return closed_ ? "<nil>" : path_;
  }
  // Final, unlike Reset: closed_ stays set and later Writes fail. Repeated calls do no harm.
  base::Error Close() override {
    std::lock_guard g(mu_);
    dropLocked();
    closed_ = true;
    return {};
  }
  bool IsPacketOriented() override { return false; }
  void Reset() override {
    std::lock_guard g(mu_);
    dropLocked();
  }

  // Holds the mutex for the whole call, including connecting and waiting, so concurrent buffers
  // never interleave on the stream, but Addr, Reset and Close wait too.
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> b) override {
    std::lock_guard g(mu_);
    if (closed_) return {0, base::Error("UnixClient.Write: closed")};
    if (fd_ < 0) {
      // During the delay the call fails at once without touching the socket.
      if (base::MonoNow() < retryAfter_) return {0, base::Error("UnixClient.Write: cannot connect")};
      base::Error err = connectLocked();
      if (err) {
        log::Debugf("UnixClient.Write: cannot connect to %s: %v", path_, err);
        return {0, base::Error("UnixClient.Write: cannot connect", err.Kind())};
      }
    }
    size_t done = 0;
    while (done < b.size()) {
      // A stream send may accept part of the buffer, so the loop continues from done. MSG_NOSIGNAL
      // turns a vanished peer into an error instead of a SIGPIPE that could end the process.
      ssize_t n = ::send(fd_, b.data() + done, b.size() - done, MSG_NOSIGNAL);
      if (n > 0) {
        done += size_t(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      base::Error err;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // SO_SNDTIMEO expired: the aggregator does not read.
        err = base::Error(base::Sprintf("write unix %s: i/o timeout", path_), EAGAIN);
        retryAfter_ = base::MonoNow() + retryDelay_.ns;
      } else if (n < 0) {
        err = sysError("write unix " + path_, errno);
      } else {
        err = base::Errorf("UnixClient.Write: Write returned with nr=%d for write len=%d", done, b.size());
      }
      // Part of the buffer may already be sent, so reusing the stream would append the next buffer
      // to a broken one. The returned count tells the caller how much was accepted.
      dropLocked();
      return {done, err};
    }
    if (b.empty()) dropLocked();  // an empty write (the probe) leaves the client unconnected
    return {done, {}};
  }

 private:
  // Runs with mu_ held and sets fd_ only on success; each failure path closes the local
  // descriptor. Timeouts also start the retry delay, while other errors, such as a refused
  // connection, let the next Write try at once.
  base::Error connectLocked() {
    // The strict bound leaves room for the terminating zero, which the zeroed sockaddr_un
    // supplies.
    if (path_.size() >= sizeof(sockaddr_un{}.sun_path)) return base::Errorf("dial unix %s: invalid argument", path_);
    // Non-blocking during the connect, so that waiting is bounded by the deadline rather than by
    // the kernel.
    int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) return sysError("dial unix " + path_, errno);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::memcpy(sa.sun_path, path_.data(), path_.size());
    const int64_t deadline = base::MonoNow() + connectTimeout_.ns;
    for (;;) {
      if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0) break;
      int e = errno;
      if (e == EINTR) continue;
      if (e == EINPROGRESS) {
        pollfd p{fd, POLLOUT, 0};
        // Clamped at zero because poll treats a negative timeout as no limit.
        int left = int(std::max<int64_t>(0, (deadline - base::MonoNow()) / 1000000));
        int rc = ::poll(&p, 1, left);
        int soerr = 0;
        socklen_t sl = sizeof soerr;
        // A failed connect also makes the socket writable, so SO_ERROR decides whether it
        // succeeded.
        if (rc > 0 && ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &soerr, &sl) == 0 && soerr == 0) break;
        ::close(fd);
        if (rc == 0) {
          retryAfter_ = base::MonoNow() + retryDelay_.ns;
          return base::Error(base::Sprintf("dial unix %s: i/o timeout", path_), ETIMEDOUT);
        }
        return sysError("dial unix " + path_ + ": connect", rc > 0 ? soerr : errno);
      }
      if (e == EAGAIN) {
        // The listener's backlog is full: try again until the deadline.
        if (base::MonoNow() >= deadline) {
          ::close(fd);
          retryAfter_ = base::MonoNow() + retryDelay_.ns;
          return base::Error(base::Sprintf("dial unix %s: i/o timeout", path_), ETIMEDOUT);
        }
        base::Sleep(5 * base::Millisecond);
        continue;
      }
      ::close(fd);
      return sysError("dial unix " + path_ + ": connect", e);
    }
    // Writes wait, but no longer than the write time limit.
    int flags = ::fcntl(fd, F_GETFL);
    ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    // The limit applies to each send call, so a Write needing several sends can take longer in
    // total.
    timeval tv = toTimeval(writeTimeout_);
    ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
    fd_ = fd;
    return {};
  }

  // Callers hold mu_, except the destructor. Resetting fd_ to -1 makes repeated calls harmless and
  // tells Write to reconnect.
  void dropLocked() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

  std::mutex mu_;
  std::string path_;
  base::Duration connectTimeout_, writeTimeout_, retryDelay_;
  int fd_ = -1;
  bool closed_ = false;
  int64_t retryAfter_ = 0;  // monotonic ns before which no connection is tried
};

// -------------------------------------------------------------- dummyClient

std::mutex dummyMu;
// Shared by all dummy clients and guarded by dummyMu.
std::string dummyBuf;

class DummyClient : public Client {
 public:
  std::string Addr() override { return "dummy"; }
  base::Error Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  std::pair<size_t, base::Error> Write(std::span<const uint8_t> b) override {
    std::lock_guard g(dummyMu);
    dummyBuf.append(reinterpret_cast<const char*>(b.data()), b.size());
    // Ends each write as a line, so "a" then "b" are stored as "a\nb\n". The trimming below relies
    // on this final newline.
    if (dummyBuf.empty() || dummyBuf.back() != '\n') dummyBuf.push_back('\n');
    if (dummyBuf.size() > DummyBufferCap) {
      // Drop the oldest whole lines so that at most the cap remains.
      size_t start = dummyBuf.size() - DummyBufferCap;
      // If the cut falls right after a newline, a whole line already starts there. Otherwise the
      // partial line goes too: with a cap of 7, "aaaa\nbbb\nccc\n" gives start 6, moved to 9,
      // leaving "ccc\n". A single line longer than the cap empties the buffer.
      if (dummyBuf[start - 1] != '\n') {
        size_t nl = dummyBuf.find('\n', start);
        start = nl == std::string::npos ? dummyBuf.size() : nl + 1;
      }
      dummyBuf.erase(0, start);
    }
    return {b.size(), {}};
  }
};

}  // namespace

std::pair<ClientPtr, base::Error> NewClient(std::string_view network, std::string_view address) {
  if (address == DummyAddress) {
    std::lock_guard g(dummyMu);
    // Each new dummy client discards what earlier ones wrote.
    dummyBuf.clear();
    return {ClientPtr(new DummyClient()), base::Error()};
  }
  if (network == "auto") network = (!address.empty() && address[0] == '/') ? "unix" : "udp";
  if (network == "udp" || network == "udp4" || network == "udp6") return newUdpClient(network, address);
  // Succeeds even when nobody listens on the path, since connection errors first appear in Write.
  if (network == "unix") return {NewUnixClient(std::string(address), UnixConnectTimeout, UnixWriteTimeout), base::Error()};
  // An unknown network throws instead of filling the error half of the pair.
  throw base::Panic("unsupported network type: " + std::string(network));
}

ClientPtr NewUnixClient(std::string path, base::Duration connectTimeout, base::Duration writeTimeout,
                        base::Duration retryDelay) {
  return std::make_unique<UnixClient>(std::move(path), connectTimeout, writeTimeout, retryDelay);
}

std::string DummyBuffer() {
  std::lock_guard g(dummyMu);
  // Copied while the lock is held, so later writes don't change the result.
  return dummyBuf;
}

}  // namespace qm::aggregator
