/*
 * Runs server and reader against each other on real sockets in a temporary directory. Serving
 * holds the server's thread, Fetch reads from the test thread, and scopes decide when the socket
 * goes away. The cases cover the socket's mode and removal, the replacement of a stale socket, and
 * the names that FindSockets accepts.
 */
#include "livewindow/socket.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>

#include "base/task.h"

namespace qm::livewindow {
namespace {

struct TempDir {
  std::string path;
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "qm-livewindow-XXXXXX").string();
    path = ::mkdtemp(t.data());
  }
  ~TempDir() { std::filesystem::remove_all(path); }
};

// Serves doc on path in a thread until the returned function is called.
struct Serving {
  std::unique_ptr<Server> server;
  base::Signal quit;
  std::thread th;
  Serving(std::unique_ptr<Server> s, std::string doc) : server(std::move(s)) {
    th = std::thread([this, doc] { server->Serve([doc] { return doc; }, quit); });
  }
  ~Serving() {
    // The thread must end before the members go: Serve uses quit and the server's descriptor until
    // it sees the signal, within about 250 ms when idle.
    quit.Raise();
    th.join();
  }
};

TEST(Socket, ServesTheDocumentOnAPrivateSocketAndRemovesIt) {
  TempDir dir;
  const std::string runDir = dir.path + "/run/";  // created when missing; the slash is trimmed
  const std::string path = SocketPath(runDir, 42);
  EXPECT_EQ(path, dir.path + "/run/qm-top_42.sock");
  auto [srv, err] = Server::Listen(path);
  ASSERT_FALSE(err) << err.Text();
  struct stat st{};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path + "/run"), {}), 1)
      << "the private directory it was bound in is gone";
  const std::string doc(300000, 'x');  // larger than a socket buffer
  {
    Serving s(std::move(srv), doc);
    for (int i = 0; i < 3; i++) {
      // Fetch reads at most 65536 bytes at a time, so 300000 bytes take at least five reads that
      // must join up without a gap.
      auto r = Fetch(path, 5 * base::Second);
      ASSERT_EQ(r.failure, FetchFailure::None) << r.err.Text();
      EXPECT_EQ(r.document, doc);
    }
    auto found = FindSockets(runDir);
    ASSERT_EQ(found.size(), 1u);
    EXPECT_EQ(found[0].first, 42u);
  }
  // Leaving the block ends the thread and then destroys the server, which unlinks the path.
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "the server removes its socket";
}

TEST(Socket, ReplacesAStaleSocketButNoOtherFile) {
  TempDir dir;
  const std::string path = SocketPath(dir.path, 1);
  {
    auto [srv, err] = Server::Listen(path);
    ASSERT_FALSE(err);
    // A socket left behind: nobody listens on it any more.
    int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    std::string stale = dir.path + "/stale.sock";
    std::memcpy(sa.sun_path, stale.c_str(), stale.size());
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    ::close(fd);
    std::filesystem::rename(stale, dir.path + "/qm-top_2.sock");
    auto r = Fetch(dir.path + "/qm-top_2.sock", base::Second);
    // Closing the descriptor left the file in place, so the connection is refused and Listen may
    // replace it.
    EXPECT_EQ(r.failure, FetchFailure::Refused) << r.err.Text();
    auto [again, err2] = Server::Listen(dir.path + "/qm-top_2.sock");
    EXPECT_FALSE(err2) << err2.Text();
    // The server must be running here: Listen finds out by a full Fetch, and a socket that just
    // listens would not answer.
    Serving serving(std::move(srv), "{}");
    auto [twice, err4] = Server::Listen(path);
    EXPECT_TRUE(err4) << "a socket that answers belongs to a running agent";
    EXPECT_EQ(Fetch(path, base::Second).document, "{}");
  }
  std::ofstream(dir.path + "/qm-top_3.sock") << "not a socket";
  auto [none, err3] = Server::Listen(dir.path + "/qm-top_3.sock");
  EXPECT_TRUE(err3);
  EXPECT_FALSE(none);
}

TEST(Socket, FetchNamesAnAbsentSocket) {
  TempDir dir;
  auto r = Fetch(dir.path + "/qm-top_9.sock", base::Second);
  EXPECT_EQ(r.failure, FetchFailure::Absent);
  EXPECT_TRUE(FindSockets(dir.path).empty());
  EXPECT_TRUE(FindSockets(dir.path + "/missing").empty());
  // In turn: nothing between prefix and suffix, a character that is no digit, a wrong ending, and
  // more than 20 digits.
  for (const char* junk : {"qm-top_.sock", "qm-top_x1.sock", "qm-top_1.sockx", "qm-top_99999999999999999999999.sock"})
    std::ofstream(dir.path + "/" + junk) << "";
  // A plain file is enough, as FindSockets judges the name and does not look at the file type.
  std::ofstream(dir.path + "/qm-top_5.sock") << "";
  auto found = FindSockets(dir.path);
  ASSERT_EQ(found.size(), 1u) << "only names of the socket's form with a host id";
  EXPECT_EQ(found[0].first, 5u);
}

}  // namespace
}  // namespace qm::livewindow
