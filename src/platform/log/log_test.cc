/*
 * Checks the process-wide logger by installing a destination, choosing a level, logging, and
 * comparing what arrived. The fixture's Capture takes the lines in the formatting tests; others
 * put a datagram socket or a rotated file in its place and read that back. Destination, level and
 * header flags are global, so TearDown restores the defaults. The exit tests run in child
 * processes and match their standard error.
 */
#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <sstream>
#include <thread>
#include <vector>

namespace qm::log {
namespace {

using ::testing::ContainsRegex;
using ::testing::MatchesRegex;

struct Capture : Output {
  std::mutex mu;
  std::vector<std::string> lines;
  void WriteLine(std::string_view l) override {
    std::lock_guard<std::mutex> g(mu);
    lines.emplace_back(l);
  }
};

// Restores the process logger after each test.
class LogTest : public ::testing::Test {
 protected:
  void SetUp() override { SetOutput(&cap); }
  void TearDown() override {
    // The logger holds only a raw pointer to cap, so it has to let go before cap is destroyed. A
    // file or syslog destination made by the test is released here too.
    SetOutput(nullptr);
    // This also clears the source flag that a SOURCE setting leaves on.
    SetLevel(INFO);
    SetDateTime(true);
  }
  // The lines written by fn at the given level setting.
  std::vector<std::string> linesAt(int level, const std::function<void()>& fn) {
    // Clearing first lets a test call this several times and see only the latest lines. The level
    // stays set on return, so GetLevel can be checked afterwards.
    cap.lines.clear();
    SetLevel(level);
    fn();
    return cap.lines;
  }
  Capture cap;
  std::string pid = std::to_string(::getpid());
};

// One row per (level setting, call): the exact body after the date and time,
// or nothing when the line is suppressed.
TEST_F(LogTest, LineFormatPerLevel) {
  // The pid part depends on the level setting, not on the line's own level: a WARN line has it at
  // INFO but not at WARN.
  const std::string P = "pid[" + std::to_string(::getpid()) + "] ";
  // Warn puts a blank only between two operands that are not texts, so "x", 1, 2, "y" gives "x1
  // 2y", while Println separates all of them.
  struct Case {
    const char* name;
    int level;
    std::function<void()> call;
    std::string body;  // empty: no line
  } cases[] = {
      {"info at info", INFO, [] { Printf("hello %d", 5); }, "[INFO] " + P + "hello 5\n"},
      {"println joins", INFO, [] { Println("a", 1, "b"); }, "[INFO] " + P + "a 1 b\n"},
      {"warn concatenates", INFO, [] { Warn("x", 1, 2, "y"); }, "[WARN] " + P + "x1 2y\n"},
      {"debug hidden at info", INFO, [] { Debugf("d"); }, ""},
      {"verbose hidden at info", INFO, [] { Writef(VERBOSE, "v"); }, ""},
      {"warn at warn has no pid", WARN, [] { Warnf("w %s", "x"); }, "[WARN] w x\n"},
      {"info hidden at warn", WARN, [] { Printf("i"); }, ""},
      {"debug hidden at warn", WARN, [] { Debugln("d"); }, ""},
      {"error at warn", WARN, [] { Writeln(ERROR, "e", 2); }, "[ERROR] e 2\n"},
      {"verbose at verbose", VERBOSE, [] { Writef(VERBOSE, "v"); }, "[VERBOSE] " + P + "v\n"},
      {"debug at debug", DEBUG, [] { Debugf("%q", "q"); }, "[DEBUG] " + P + "\"q\"\n"},
      {"level 0 under disabled", DISABLED, [] { Writef(DISABLED, "always"); }, "[DISABLED] always\n"},
      {"warn under disabled", DISABLED, [] { Warnf("w"); }, ""},
      {"logger adapter", INFO, [] { Logger{}.Warnf("a %s", "b"); }, "[WARN] " + P + "a b\n"},
      {"logger adapter at warn", WARN, [] { Logger{}.Printf("hidden"); }, ""},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    auto lines = linesAt(tc.level, tc.call);
    if (tc.body.empty()) {
      EXPECT_TRUE(lines.empty()) << lines[0];
      continue;
    }
    ASSERT_EQ(lines.size(), 1u);
    // The date takes 10 characters, the time 8, and each is followed by a blank: 20 in all.
    // Matching first keeps substr(20) from throwing on a shorter line.
    ASSERT_THAT(lines[0], MatchesRegex("[0-9]{4}/[0-9]{2}/[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2} .*"));
    EXPECT_EQ(lines[0].substr(20), tc.body);
  }
}

// A call whose only operand is a name logs it (it must not parse as the
// declaration of a new variable of that name).
TEST_F(LogTest, SingleNameOperandIsLogged) {
  std::string msg = "hello";
  base::Error err("broken pipe");
  auto lines = linesAt(INFO, [&] {
    {
      Println(msg);
      Warnln(err);
      Warn(msg);
      // Without operands the message is a lone newline; the logger adds none after it, so the line
      // ends in exactly one.
      Println();
    }
  });
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0].substr(20), "[INFO] pid[" + pid + "] hello\n");
  EXPECT_EQ(lines[1].substr(20), "[WARN] pid[" + pid + "] broken pipe\n");
  EXPECT_EQ(lines[2].substr(20), "[WARN] pid[" + pid + "] hello\n");
  EXPECT_EQ(lines[3].substr(20), "[INFO] pid[" + pid + "] \n");
}

TEST_F(LogTest, SourceLevelShowsCallerPositionAndDebugLines) {
  // expectedLine counts two back from where it is set, so no line may be added or removed between
  // the Debugf call and that statement.
  auto lines = linesAt(SOURCE, [] {
    Debugf("here");  // the line number below must be this one
  });
  int expectedLine = __LINE__ - 2;
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "log_test.cc:" + std::to_string(expectedLine) + ": [DEBUG] pid[" + pid + "] here\n");
  EXPECT_EQ(GetLevel(), DEBUG);
  // Every call form reports the line it is written on.
  lines = linesAt(SOURCE, [] {
    // These three calls must stay on consecutive lines, the first one four above the __LINE__
    // below.
    Writeln(ERROR, "e");
    Warnln("w", 1);
    Printf("%d", 2);
  });
  int first = __LINE__ - 4;
  ASSERT_EQ(lines.size(), 3u);
  // The 17 characters are "log_test.cc:" (12), a three-digit position (3) and ": " (2); the length
  // must change if the calls move to a position with fewer or more digits.
  for (int i = 0; i < 3; ++i)
    EXPECT_EQ(lines[i].substr(20, 17), "log_test.cc:" + std::to_string(first + i) + ": ") << lines[i];
  // Leaving SOURCE turns positions off again.
  lines = linesAt(DEBUG, [] { Debugf("x"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].substr(20), "[DEBUG] pid[" + pid + "] x\n");
}

// A message with bytes from the network (a command's name) makes no terminal
// act: its control characters show escaped, its line breaks stay.
TEST_F(LogTest, ControlCharactersInMessagesAreEscaped) {
  // The escape byte becomes the four characters \x1b and the carriage return \x0d. The inner line
  // break is kept, yet the message still reaches the output as one WriteLine.
  auto lines = linesAt(INFO, [] { Printf("Unknown method %s\nnext", "x\x1b[2J\ry"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_THAT(lines[0], ::testing::EndsWith("] Unknown method x\\x1b[2J\\x0dy\nnext\n"));
}

TEST_F(LogTest, SetLevelClamps) {
  // -3 is raised to 0 and 12 lowered to 7, which is stored as 6 with positions on. A plain 6
  // stores the same level, so only source tells them apart.
  struct {
    int in, stored;
    bool source;
  } cases[] = {{-3, DISABLED, false}, {0, DISABLED, false}, {4, INFO, false},
               {7, DEBUG, true},      {12, DEBUG, true},      {6, DEBUG, false}};
  for (auto tc : cases) {
    SCOPED_TRACE(tc.in);
    auto lines = linesAt(tc.in, [] { Writef(DISABLED, "x"); });
    EXPECT_EQ(GetLevel(), tc.stored);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0].find("log_test.cc:") != std::string::npos, tc.source);
  }
}

TEST_F(LogTest, DateTimeHeadersCanBeTurnedOff) {
  SetDateTime(false);
  auto lines = linesAt(WARN, [] { Warnln("plain"); });
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "[WARN] plain\n");
}

TEST(LogDeathTest, FatalExitsWithStatusOneEvenWhenDisabled) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(Fatalf("illegal value for --log-type: %s", "x"), ::testing::ExitedWithCode(1),
              "\\[FATAL\\] pid\\[[0-9]+\\] illegal value for --log-type: x");
  // The level is changed inside the child only, so the next check still runs at INFO and expects
  // the pid.
  EXPECT_EXIT(
      {
        SetLevel(DISABLED);
        Fatalln("gone");
      },
      ::testing::ExitedWithCode(1), ::testing::Not(::testing::HasSubstr("gone")));
  EXPECT_EXIT(Logger{}.Fatalln("via", "adapter"), ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] via adapter\n");
}

// A unix datagram socket standing in for the system-log service.
struct FakeSyslog {
  std::string dir, path;
  int fd = -1;
  FakeSyslog() {
    char tmpl[] = "/tmp/qm-syslog-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/log";
    fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    struct sockaddr_un a {};
    a.sun_family = AF_UNIX;
    std::snprintf(a.sun_path, sizeof a.sun_path, "%s", path.c_str());
    // bind creates the socket file at path. From then on datagrams queue in the kernel, so a test
    // can log first and call recv later.
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    struct timeval tv {5, 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  }
  ~FakeSyslog() {
    ::close(fd);
    std::filesystem::remove_all(dir);
  }
  std::string recv() {
    char buf[4096];
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
  }
};

TEST_F(LogTest, SyslogLinesCarryPriorityTagAndNoDateHeader) {
  FakeSyslog srv;
  ASSERT_FALSE(detail::useSyslog("qm-docdb-query_7", {"/nonexistent/log", srv.path}));
  Printf("started %d", 1);
  std::string got = srv.recv();
  EXPECT_THAT(got, MatchesRegex("<6>[A-Z][a-z]{2} [ 0-9][0-9] [0-9]{2}:[0-9]{2}:[0-9]{2} qm-docdb-query_7\\[" + pid +
                                "\\]: \\[INFO\\] pid\\[" + pid + "\\] started 1\n"));
  // A service that is not there: an error, and the destination is unchanged.
  SetOutput(&cap);
  cap.lines.clear();
  EXPECT_TRUE(detail::useSyslog("t", {"/nonexistent/log"}));
  Printf("still here");
  EXPECT_EQ(cap.lines.size(), 1u);
}

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST_F(LogTest, LogfileBecomesTheDestination) {
  char tmpl[] = "/tmp/qm-logfile-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  FileOptions o;
  EXPECT_TRUE(UseLogfile(dir + "/missing/agent.log", &o));  // cannot be created
  cap.lines.clear();
  Printf("to capture");
  EXPECT_EQ(cap.lines.size(), 1u);

  std::string path = dir + "/agent.log";
  ASSERT_FALSE(UseLogfile(path, &o));
  Printf("to file %d", 1);
  Warnln("second");
  // The file can be read while the logger still has it open, because Writer passes each line
  // straight to write(2) without a buffer of its own.
  std::string content = readFile(path);
  EXPECT_THAT(content, MatchesRegex("[0-9/]{10} [0-9:]{8} \\[INFO\\] pid\\[" + pid + "\\] to file 1\n"
                                    "[0-9/]{10} [0-9:]{8} \\[WARN\\] pid\\[" + pid + "\\] second\n"));
  std::filesystem::remove_all(dir);
}

// Lines of many tasks never interleave, also across rotations.
TEST_F(LogTest, ConcurrentLinesStayWhole) {
  char tmpl[] = "/tmp/qm-logfile-XXXXXX";
  std::string dir = ::mkdtemp(tmpl);
  std::string path = dir + "/agent.log";
  FileOptions o;
  // A line averages 75 bytes or more, so the 1200 lines come to at least some 90000 bytes and
  // force over twenty rotations while the tasks are writing.
  o.MaxSize = 4000;
  ASSERT_FALSE(UseLogfile(path, &o));
  constexpr int kTasks = 4, kLines = 300;
  std::vector<std::thread> ts;
  for (int t = 0; t < kTasks; ++t)
    ts.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) Printf("task %d line %d %s", t, i, std::string(size_t(i % 50), 'x'));
    });
  // The tasks must end before the destination is replaced; a line logged after that would go to
  // standard error and be missing from the count.
  for (auto& th : ts) th.join();
  SetOutput(nullptr);
  int count = 0;
  for (auto& e : std::filesystem::directory_iterator(dir)) {
    std::istringstream in(readFile(e.path()));
    for (std::string line; std::getline(in, line);) {
      ++count;
      EXPECT_THAT(line, MatchesRegex("[0-9/]{10} [0-9:]{8} \\[INFO\\] pid\\[[0-9]+\\] task [0-9] line [0-9]+ x*"));
    }
  }
  // 4 tasks of 300 lines must give 1200: rotation may neither lose a line nor overwrite a backup
  // made in the same minute.
  EXPECT_EQ(count, kTasks * kLines);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace qm::log
