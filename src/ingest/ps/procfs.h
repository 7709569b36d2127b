// Discovery of server processes through a /proc tree: socket tables, listening
// sockets, container names and the bindings of a process.
//
// Everything is read below a root directory ("/proc" on a live system) so that
// the same code runs against fixture trees in tests. Every file read here is
// outside input: sizes are capped and malformed content is skipped or
// reported, never trusted.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "ps/bindings.h"
#include "xnet/xnet.h"

namespace qm::ps {

// One row of /proc/<pid>/net/tcp or tcp6: its whitespace-separated fields
// (1: local address, 3: state, 9: inode).
using SocketRow = std::vector<std::string>;

// A listening socket of a process: its table row and parsed local address.
struct ListeningSocket {
  SocketRow row;
  xnet::TCPAddr addr;
};

// Parses an address field of the socket tables: hexadecimal address (8 digits
// for IPv4, 32 for IPv6, stored as 32-bit words in host order) ":" hexadecimal
// port.
std::pair<xnet::TCPAddr, base::Error> parseTcpAddress(std::string_view field);

// The target of a symbolic link (cut at a zero byte); the error names
// "readlink" and the path.
std::pair<std::string, base::Error> Readlink(const std::string& path);

class ProcFS {
 public:
  explicit ProcFS(std::string root = "/proc");

  const std::string& Root() const { return root_; }

  // Turns namespace support on when the kernel release is at least 3.0.0, by
  // remembering the network namespace of process 1.
  void EnableNamespaces();
  uint64_t HostNetNamespace() const { return hostNetNs_; }
  void setHostNetNamespace(uint64_t inode) { hostNetNs_ = inode; }

  std::pair<std::string, base::Error> GetOsRelease() const;

  // Rows of <root>/<pid>/net/tcp followed by those of tcp6.
  std::vector<SocketRow> GetProcessSocketData(int pid) const;
  // Rows of <dir>/tcp followed by <dir>/tcp6 (dir: a process's "net" directory).
  std::vector<SocketRow> readSocketTables(const std::string& dir) const;

  // The TCP sockets the process listens on, found through its open files.
  std::vector<ListeningSocket> getListeningSockets(int pid) const;

  // "HN=<12 hex>" for a Docker container, "LX=<name>" for an LXC container;
  // otherwise an error listing why each rule did not apply.
  std::pair<std::string, base::Error> getContainerName(int pid) const;

  // The bindings of a process in a container namespace other than the host's
  // (binds sorted, each once); none for host processes, processes without a container
  // name and processes that listen on nothing.
  std::optional<Bindings> getProcessBindings(int pid) const;

  // The PIDs (> 1) whose bindings contain b.
  std::vector<int> matchingPids(const Bindings& b) const;

  // Inode of <root>/<pid>/ns/net, 0 when it cannot be read.
  uint64_t netNamespaceInode(int pid) const;

  // The empty name, the usual localhost names and this machine's host name.
  bool isLocalHostName(std::string_view name) const { return localHostNames_.count(std::string(name)) > 0; }

  // Whether a process with effective user id euid may capture: mode 0 always,
  // root always, mode 2 when CAP_NET_RAW is in the effective capability set of
  // <root>/<pid>/status.
  bool hasPrivileges(int mode, uid_t euid, int pid) const;

 private:
  std::string pidDir(int pid) const { return root_ + "/" + std::to_string(pid); }

  std::string root_;
  uint64_t hostNetNs_ = 0;  // 0: namespace support off
  std::set<std::string> localHostNames_;
};

// The live /proc tree shared by the process (namespace support is decided once
// at start by EnableNamespaces).
ProcFS& DefaultProcFS();

void EnableNamespaces();
std::vector<SocketRow> GetProcessSocketData(int pid);
std::pair<std::string, base::Error> GetOsRelease();
// Whether this process may capture packets (modes as for ProcFS::hasPrivileges).
bool CurrentProcessHasPrivileges(int mode);

}  // namespace qm::ps
