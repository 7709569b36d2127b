// Test peers of the aggregator clients: a Unix stream listener that reads
// (or accepts and never reads), used by the client and sender tests.
#pragma once

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace qm::aggregator {

// A Unix stream listener on a path; accepts and reads in a thread unless stalled.
struct UnixListener {
  UnixListener(const UnixListener&) = delete;
  std::string path;
  int fd = -1;
  std::atomic<bool> stop{false};
  std::thread th;
  std::mutex mu;
  std::string received;
  std::atomic<int> accepted{0};
  std::vector<int> held;  // connections kept open without reading

  explicit UnixListener(std::string p, bool read = true, int backlog = 16) : path(std::move(p)) {
    ::unlink(path.c_str());
    fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::strcpy(sa.sun_path, path.c_str());
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    EXPECT_EQ(::listen(fd, backlog), 0);
    if (backlog >= 0 && read) {
      th = std::thread([this] { run(); });
    } else if (!read) {
      th = std::thread([this] { acceptOnly(); });
    }
  }
  void run() {
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c < 0) continue;
      ++accepted;
      ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      char buf[65536];
      for (;;) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n > 0) {
          std::lock_guard g(mu);
          received.append(buf, size_t(n));
          continue;
        }
        if (n == 0 || stop) break;
      }
      ::close(c);
    }
  }
  void acceptOnly() {
    timeval tv{0, 50000};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    while (!stop) {
      int c = ::accept(fd, nullptr, nullptr);
      if (c >= 0) {
        ++accepted;
        held.push_back(c);
      }
    }
  }
  std::string got() {
    std::lock_guard g(mu);
    return received;
  }
  ~UnixListener() {
    stop = true;
    if (th.joinable()) th.join();
    for (int c : held) ::close(c);
    ::close(fd);
    ::unlink(path.c_str());
  }
};


}  // namespace qm::aggregator
