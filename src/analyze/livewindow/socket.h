// The live window's Unix socket: where it lives in the run directory, the
// agent's side (answers every connection with the document, then closes) and
// the reader's side (qm-top).
//
//   auto [srv, err] = livewindow::Server::Listen(livewindow::SocketPath(runDir, hostId));
//   srv->Serve([&] { return window->Document(); }, quit);   // until quit
//
//   auto [doc, ferr] = livewindow::Fetch(path, 2 * base::Second);
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/error.h"
#include "base/time.h"

namespace qm::livewindow {

// run-dir/qm-top_<host-id>.sock
std::string SocketPath(const std::string& runDir, uint64_t hostId);

// The sockets of the run directory by host id (sorted); empty when the
// directory holds none or cannot be read.
std::vector<std::pair<uint64_t, std::string>> FindSockets(const std::string& runDir);

class Server {
 public:
  // Creates the run directory when missing and puts a listening socket at
  // path, mode 0600 from the first moment (bound in a private directory,
  // then renamed into place). A stale socket there is replaced; a socket
  // that still answers, or any other file, is an error.
  static std::pair<std::unique_ptr<Server>, base::Error> Listen(const std::string& path);
  ~Server();  // closes and removes the socket
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Until quit is raised: each connection of this user (or root) gets
  // document() and is closed; a reader that does not take it within 2 s is
  // dropped.
  void Serve(const std::function<std::string()>& document, const base::Signal& quit);

 private:
  Server(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_;
  std::string path_;
};

// How Fetch failed.
enum class FetchFailure { None, Absent, Refused, Permission, Other };

// Reads the whole document (at most 64 MiB, within timeout).
struct FetchResult {
  std::string document;
  FetchFailure failure = FetchFailure::None;
  base::Error err;
};
FetchResult Fetch(const std::string& path, base::Duration timeout);

}  // namespace qm::livewindow
