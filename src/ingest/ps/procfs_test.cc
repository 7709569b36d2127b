/*
 * Checks the reader of Linux's /proc against two kinds of tree: a stored one under kRoot, whose
 * process directories are picked by pid, and small ones that a test writes below the temporary
 * directory. The tests climb in the order the results build on each other: address fields, socket
 * table rows, listening sockets, container names, then bindings that join a name to its addresses,
 * and last the search for pids by binding. Container names and bindings need namespace support, so
 * those tests enable it or set the host namespace first. Failures are compared by their exact text
 * where callers get an error, and through captured logs where they get just an empty result.
 */
#include "ps/procfs.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "log/capture_test.h"

namespace qm::ps {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

const std::string kRoot = QM_TESTDATA "/proc";

// Returns a reader with namespace support on. A ProcFS built from kRoot alone answers "no NS
// support" for container names and yields no bindings, which the tests check separately.
ProcFS fixture() {
  ProcFS p(kRoot);
  p.EnableNamespaces();
  return p;
}

TEST(ParseTcpAddress, Fields) {
  struct Case {
    const char* in;
    const char* out;  // nullptr: error
  };
  const Case cases[] = {
      {"0100007F:6989", "127.0.0.1:27017"},
      {"0500000A:6989", "10.0.0.5:27017"},
      {"00000000:0050", "0.0.0.0:80"},
      {"0100007f:0", "127.0.0.1:0"},
      {"00000000000000000000000001000000:6989", "[::1]:27017"},
      {"00000000000000000000000000000000:698A", "[::]:27018"},
      {"0000000000000000FFFF00000500000A:6989", "10.0.0.5:27017"},
      {"B80D0120000000000000000005000000:6989", "[2001:db8::5]:27017"},
      {"0100007F", nullptr},
      {"0100007F:6989:1", nullptr},
      {"100007F:6989", nullptr},
      {"0100007G:6989", nullptr},
      {"0100007F:", nullptr},
      {"0100007F:10000", nullptr},
      {"0100007F:-1", nullptr},
      {"000000000000000000000000010000:6989", nullptr},
      {"", nullptr},
  };
  for (const auto& c : cases) {
    auto [addr, err] = parseTcpAddress(c.in);
    if (c.out) {
      EXPECT_TRUE(err.ok()) << c.in << ": " << err.String();
      EXPECT_EQ(addr.String(), c.out) << c.in;
    } else {
      EXPECT_FALSE(err.ok()) << c.in << " gave " << addr.String();
    }
  }
}

TEST(SocketTables, RowsOfBothTablesAndBadLines) {
  // Must be in place before the tables are read, since the message about the broken line is logged
  // during that call.
  log::testing::ScopedCapture logs;
  auto rows = fixture().GetProcessSocketData(100);
  // Four IPv4 rows, two IPv6 rows; the broken line, the empty line and "0 0" are no rows.
  ASSERT_EQ(rows.size(), 6u);
  // IPv4 rows come before IPv6 rows, so index 4 is the first IPv6 row. Column 1 is the local
  // address, 3 the state (0A is listening) and 9 the inode that ties a row to an open descriptor.
  // The size assertion above keeps these indexes in range.
  EXPECT_EQ(rows[0][1], "0100007F:6989");
  EXPECT_EQ(rows[0][3], "0A");
  EXPECT_EQ(rows[0][9], "5001");
  EXPECT_EQ(rows[4][1], "00000000000000000000000000000000:698A");
  EXPECT_EQ(rows[5][9], "5006");
  EXPECT_TRUE(logs.has("Error parsing " + kRoot + "/100/net/tcp line 6 [\"4: this line is broken\"]->"
                       "[4: this line is broken] with header [\"  sl  local_address"));
  // One message in total: the empty line and "0 0" are dropped without a log entry, unlike the
  // broken line.
  EXPECT_EQ(logs.snapshot().size(), 1u);

  // A process without tables contributes nothing.
  EXPECT_TRUE(fixture().GetProcessSocketData(999).empty());
}

TEST(ListeningSockets, MatchOpenSocketsToListeningRows) {
  ProcFS p = fixture();
  std::vector<std::string> got;
  for (const auto& s : p.getListeningSockets(100)) got.push_back(s.addr.String());
  // 5003 is not listening, 5004 is not open in the process, fd 9 repeats 5002.
  EXPECT_THAT(got, UnorderedElementsAre("10.0.0.5:27017", "10.0.0.5:27017", "127.0.0.1:27017", "[::]:27018",
                                        "10.0.0.5:27019"));

  // Two rows with one inode are ambiguous; a bad address field is skipped.
  EXPECT_TRUE(p.getListeningSockets(106).empty());

  log::testing::ScopedCapture logs;
  // A descriptor directory that cannot be opened gives an empty list, so the log entry is all that
  // tells this case from a process without listeners.
  EXPECT_TRUE(p.getListeningSockets(107).empty());
  EXPECT_TRUE(logs.has("Error opening  " + kRoot + "/107/fd/ :"));
}

TEST(ContainerName, FixtureProcesses) {
  ProcFS p = fixture();
  struct Case {
    int pid;
    const char* name;
    const char* err;
  };
  // The error text collects the reason of each source tried, joined by "; ". With a cgroup file
  // present both markers report their own failure; without one a single "cgroup not found"
  // replaces them.
  const Case cases[] = {
      {100, "HN=0123456789ab", nullptr},
      {101, "HN=fedcba987654", nullptr},
      {102, "LX=web1", nullptr},
      {105, nullptr, "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {999, nullptr, "environ not found; cgroup not found"},
  };
  for (const auto& c : cases) {
    auto [name, err] = p.getContainerName(c.pid);
    if (c.name) {
      EXPECT_TRUE(err.ok()) << c.pid << ": " << err.String();
      EXPECT_EQ(name, c.name) << c.pid;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.pid;
    }
  }
  ProcFS off(kRoot);  // namespace support not enabled
  // Pid 100 has a name in the table above, so the refusal here comes from the reader's state and
  // not from the process.
  EXPECT_EQ(off.getContainerName(100).second.Text(), "no NS support");
}

// Rules of the container name, one process directory per case.
TEST(ContainerName, Rules) {
  // 64 hex digits, partly in upper case. The expected name is the first 12 in lower case,
  // 0123456789ab, so these cases cover both the cut and the case folding.
  const std::string id64 = "0123456789ABCDEF0123456789abcdef0123456789abcdef0123456789abcdef";
  struct Case {
    const char* what;
    const char* environ;  // nullptr: no file
    std::string cgroup;   // "-": no file
    const char* name;
    std::string err;
  };
  // HOSTNAME is tried first, then /docker/, then /lxc/. The last case shows that this order beats
  // the order of lines: the lxc line comes first in the file, yet the docker id is chosen. The
  // number opening a cgroup line must be positive, so "x", "0" and "-4" all end in "parse LN".
  const Case cases[] = {
      {"hostname", "A=1\nHOSTNAME=0123456789AB", "-", "HN=0123456789ab", ""},
      {"hostname trimmed", "HOSTNAME= 0123456789ab \n", "-", "HN=0123456789ab", ""},
      {"hostname not hex", "HOSTNAME=web1", "-", nullptr, "invalid environ.HOSTNAME web1; cgroup not found"},
      {"hostname too long", "HOSTNAME=0123456789abc", "-", nullptr,
       "invalid environ.HOSTNAME 0123456789abc; cgroup not found"},
      {"nothing", nullptr, "-", nullptr, "environ not found; cgroup not found"},
      {"no markers", "PATH=/bin", "0::/\n", nullptr,
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found"},
      {"docker", nullptr, "3:cpu:/\n12:devices:/docker/" + id64 + "\n", "HN=0123456789ab", ""},
      {"docker first line", nullptr, "12:devices:/docker/" + id64 + "\n", "HN=0123456789ab", ""},
      {"docker line number", nullptr, "x:devices:/docker/" + id64 + "\n", nullptr,
       "environ not found; docker parse LN; /lxc/ not found"},
      {"docker line zero", nullptr, "0:devices:/docker/" + id64 + "\n", nullptr,
       "environ not found; docker parse LN; /lxc/ not found"},
      {"docker no line end", nullptr, "12:devices:/docker/" + id64, nullptr,
       "environ not found; docker parse EOL; /lxc/ not found"},
      {"docker short id", nullptr, "12:devices:/docker/abc\n", nullptr,
       "environ not found; docker id expected len 64: abc; /lxc/ not found"},
      {"docker bad hex", nullptr, "12:devices:/docker/" + id64.substr(0, 63) + "g\n", nullptr,
       "environ not found; docker id invalid hex: " + id64.substr(0, 63) + "g; /lxc/ not found"},
      {"lxc", nullptr, "4:devices:/lxc/web1/system.slice/mongod.service\n", "LX=web1", ""},
      {"lxc no suffix", nullptr, "4:devices:/lxc/web1\n", nullptr,
       "environ not found; /docker/ not found; lxc parse no '/' suffix: web1"},
      {"lxc bad suffix", nullptr, "4:devices:/lxc/web1/user.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc invalid suffix: /user.slice/x"},
      {"lxc bad name", nullptr, "4:devices:/lxc/a:b/system.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc invalid id: a:b suffix: /system.slice/x"},
      {"lxc localhost", nullptr, "4:devices:/lxc/localhost/system.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc invalid id: localhost suffix: /system.slice/x"},
      {"lxc machine name", nullptr, "4:devices:/lxc/db-host-1/system.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc invalid id: db-host-1 suffix: /system.slice/x"},
      {"lxc empty name", nullptr, "4:devices:/lxc//system.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc invalid id:  suffix: /system.slice/x"},
      {"lxc line number", nullptr, "-4:devices:/lxc/web1/system.slice/x\n", nullptr,
       "environ not found; /docker/ not found; lxc parse LN"},
      {"lxc no line end", nullptr, "4:devices:/lxc/web1/system.slice/x", nullptr,
       "environ not found; /docker/ not found; lxc parse EOL"},
      {"docker wins", "HOSTNAME=x", "4:devices:/lxc/web1/system.slice/x\n9:devices:/docker/" + id64 + "\n",
       "HN=0123456789ab", ""},
  };
  // The test's own pid in the path keeps parallel runs apart; the removal that follows clears what
  // an earlier run with the same pid may have left.
  fs::path root = fs::temp_directory_path() / ("qm-ps-cn-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sys/kernel");
  // Mixed case and a line end on purpose: the "lxc machine name" case uses db-host-1, which is
  // refused only if the comparison ignores both.
  std::ofstream(root / "sys/kernel/hostname") << "DB-Host-1\n";
  ProcFS p(root.string());
  // This tree has no ns files to take a namespace from, so a nonzero number is set directly; with
  // zero, each case would fail for lack of namespace support.
  p.setHostNetNamespace(1);
  int pid = 10;
  for (const auto& c : cases) {
    fs::path dir = root / std::to_string(++pid);
    fs::create_directories(dir);
    if (c.environ) {
      std::string env = c.environ;
      // Entries in environ are separated by NUL bytes, which would end the C strings of the table
      // early. They are therefore written as line ends there and swapped here, once the text is in
      // a std::string that knows its length.
      std::replace(env.begin(), env.end(), '\n', '\0');
      // The temporary stream closes at the end of the statement, so the bytes are on file before
      // getContainerName reads them.
      std::ofstream(dir / "environ", std::ios::binary) << env;
    }
    if (c.cgroup != "-") std::ofstream(dir / "cgroup", std::ios::binary) << c.cgroup;
    auto [name, err] = p.getContainerName(pid);
    if (c.name) {
      EXPECT_TRUE(err.ok()) << c.what << ": " << err.String();
      EXPECT_EQ(name, c.name) << c.what;
    } else {
      EXPECT_EQ(err.Text(), c.err) << c.what;
      EXPECT_EQ(name, "") << c.what;
    }
  }
  fs::remove_all(root);
}

TEST(ProcessBindings, ContainerProcessesOnly) {
  ProcFS p = fixture();
  // With a host namespace of zero no process would get bindings, and the negative checks below
  // would pass without testing anything.
  ASSERT_NE(p.HostNetNamespace(), 0u);
  auto b = p.getProcessBindings(100);
  ASSERT_TRUE(b);
  EXPECT_EQ(b->String(), "HN=0123456789ab@(10.0.0.5:27017,10.0.0.5:27019,127.0.0.1:27017,[::]:27018)");
  EXPECT_EQ(p.getProcessBindings(101)->String(), "HN=fedcba987654@(0.0.0.0:27017)");
  EXPECT_EQ(p.getProcessBindings(102)->String(), "LX=web1@(10.0.0.1:27017)");
  EXPECT_FALSE(p.getProcessBindings(103));  // host namespace
  EXPECT_FALSE(p.getProcessBindings(105));  // no container name
  EXPECT_FALSE(p.getProcessBindings(106));  // no usable listening socket
  EXPECT_FALSE(p.getProcessBindings(999));

  ProcFS off(kRoot);
  EXPECT_FALSE(off.getProcessBindings(100));
}

TEST(ProcessBindings, MatchingPids) {
  ProcFS p = fixture();
  struct Case {
    const char* binding;
    std::vector<int> pids;
  };
  const Case cases[] = {
      {"HN=0123456789ab@(10.0.0.5:27017)", {100}},
      {"HN=0123456789ab@(127.0.0.1:27017,10.0.0.5:27017,10.0.0.5:27019,[::]:27018)", {100}},  // resolved: sorted
      {"HN=0123456789ab@(127.0.0.1:27017)", {100, 104}},
      {"HN=fedcba987654@(0.0.0.0:27017)", {101}},
      {"LX=web1@(10.0.0.1:27017)", {102}},
      {"HN=0123456789ab@(10.0.0.9:27017)", {}},
      {"HN=ffffffffffff@(10.0.0.5:27017)", {}},
      {"127.0.0.1:27017", {}},  // the host's own process is never a candidate
  };
  for (const auto& c : cases) {
    auto b = ParseBindings(c.binding, true);
    ASSERT_TRUE(b) << c.binding;
    // Compares whole vectors, so the order counts too: 100 before 104.
    EXPECT_EQ(p.matchingPids(*b), c.pids) << c.binding;
  }
}

TEST(EnableNamespaces, NeedsKernel3AndProcessOne) {
  fs::path root = fs::temp_directory_path() / ("qm-ps-ns-" + std::to_string(::getpid()));
  fs::remove_all(root);
  fs::create_directories(root / "sys/kernel");
  fs::create_directories(root / "1/ns");
  // The content is irrelevant: the inode number of this file serves as the namespace number, so a
  // plain file can stand in for the kernel's entry.
  std::ofstream(root / "1/ns/net") << "x";
  struct Case {
    const char* release;
    bool on;
  };
  for (const Case& c : {Case{"2.6.32-754.el6.x86_64\n", false}, Case{"3.0.0\n", true}, Case{"6.1.0-18-amd64", true},
                        Case{"garbage\n", false}}) {
    std::ofstream(root / "sys/kernel/osrelease", std::ios::trunc) << c.release;
    // A new reader for each release, so that a namespace found in one round cannot carry over into
    // the next.
    ProcFS p(root.string());
    p.EnableNamespaces();
    EXPECT_EQ(p.HostNetNamespace() != 0, c.on) << c.release;
  }
  // Process 1 out of reach: this process's own namespace stands for the
  // host's; with neither, namespace support stays off.
  std::ofstream(root / "sys/kernel/osrelease", std::ios::trunc) << "6.1.0\n";
  fs::remove(root / "1/ns/net");
  fs::create_directories(root / "self/ns");
  std::ofstream(root / "self/ns/net") << "x";
  {
    struct stat st;
    ASSERT_EQ(::stat((root / "self/ns/net").c_str(), &st), 0);
    ProcFS p(root.string());
    p.EnableNamespaces();
    EXPECT_EQ(p.HostNetNamespace(), uint64_t(st.st_ino));
  }
  fs::remove(root / "self/ns/net");
  ProcFS p(root.string());
  p.EnableNamespaces();
  EXPECT_EQ(p.HostNetNamespace(), 0u);
  fs::remove_all(root);
}

TEST(Privileges, Modes) {
  ProcFS p(kRoot);
  struct Case {
    int mode;
    uid_t euid;
    int pid;
    bool want;
  };
  // Mode 0 and user 0 are accepted without regard to the process, as the missing pid 999 shows.
  // Another user passes only in mode 2 and only for certain processes: pid 200 is accepted there
  // but refused in modes 1 and 3.
  const Case cases[] = {
      {0, 1000, 999, true},  {1, 0, 999, true},     {2, 0, 201, true},     {2, 1000, 200, true},
      {1, 1000, 200, false}, {3, 1000, 200, false}, {2, 1000, 201, false}, {2, 1000, 202, false},
      {2, 1000, 203, false}, {2, 1000, 204, true},  {2, 1000, 205, false}, {2, 1000, 999, false},
  };
  for (const auto& c : cases)
    EXPECT_EQ(p.hasPrivileges(c.mode, c.euid, c.pid), c.want) << "mode " << c.mode << " euid " << c.euid << " pid "
                                                              << c.pid;
  EXPECT_TRUE(CurrentProcessHasPrivileges(0));
  // The result for mode 1 depends on who runs the test, so it is checked only for root.
  if (::geteuid() == 0) {
    EXPECT_TRUE(CurrentProcessHasPrivileges(1));
  }
}

TEST(Readlink, LongTargetsAndErrors) {
  fs::path dir = fs::temp_directory_path() / ("qm-ps-rl-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  // Longer than a 256-byte buffer: readlink(2) cuts a long target silently, so a reader that does
  // not retry with more room would return a shortened path. The target need not exist, as the link
  // is never followed.
  std::string target(300, 'a');
  fs::create_symlink(target, dir / "long");
  auto [got, err] = Readlink((dir / "long").string());
  EXPECT_TRUE(err.ok());
  EXPECT_EQ(got, target);
  auto [none, err2] = Readlink((dir / "missing").string());
  EXPECT_EQ(none, "");
  // Only the prefix is compared, because the rest is the system's own error text.
  EXPECT_THAT(err2.Text(), ::testing::StartsWith("readlink " + (dir / "missing").string() + ": "));
  fs::remove_all(dir);
}

}  // namespace
}  // namespace qm::ps
