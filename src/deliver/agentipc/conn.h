// A connected Unix-domain stream socket to the metrics agent.
//
// Shutdown wakes every task blocked in Read or Write on the connection (closing
// a descriptor does not, on Linux); the descriptor itself is closed only when
// the last holder drops the connection, so it can never be reused under a task
// that still reads it.
#pragma once

#include <atomic>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "agentipc/decoder.h"
#include "base/error.h"

namespace qm::agentipc {

// The kind of a dial error that refused a listening peer we do not trust.
inline constexpr int RefusedPeer = 2;

class Conn : public Source {
 public:
  Conn(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ~Conn() override;
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Reads what is there (at least one byte), or 0 bytes at the end of the stream.
  std::pair<size_t, base::Error> Read(char* p, size_t n) override;
  // Writes all of b. A peer that has gone gives an error, never SIGPIPE.
  base::Error Write(std::string_view b);
  // Ends both directions; blocked readers and writers return. Idempotent.
  void Shutdown();

  // Asks the connection loop to wait its redial pause before the next dial
  // (set when the peer broke the stream's format).
  void RequestRedialPause() { pause_.store(true); }
  bool RedialPauseRequested() const { return pause_.load(); }

  int fd() const { return fd_; }

 private:
  int fd_;
  std::string path_;
  std::atomic<bool> shut_{false};
  std::atomic<bool> pause_{false};
};

using ConnPtr = std::shared_ptr<Conn>;

// Connects to the Unix-domain stream socket at path. When checkPeer is set the
// listener is trusted only when it runs as root or as our own user and the
// socket's directory is not writable by group or others; otherwise the dial
// fails with an error of kind RefusedPeer.
std::pair<ConnPtr, base::Error> DialUnix(const std::string& path, bool checkPeer = true);

}  // namespace qm::agentipc
