/*
 * Exercises the rotating log writer on real files in a temporary directory, comparing file names,
 * contents and permissions after each step. The fixture creates a directory for each test and
 * removes it afterwards. Its open helper hands the writer a clock that reads a fixture member, so
 * backup names are predictable and a test can move time forward. Table-driven tests empty and
 * recreate the directory before each case, because a backup left from one case would change the
 * index chosen in the next.
 */
#include "log/logfile/logfile.h"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>

namespace qm::log::logfile {
namespace {

namespace fs = std::filesystem;

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// proves that the file exists.
std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

// Replaces whatever the file held. The stream is closed on return, so a writer opened next finds
// the full size on disk.
void writeFile(const std::string& p, const std::string& content) {
  std::ofstream f(p, std::ios::binary);
  f << content;
}

class LogfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/qm-rotate-XXXXXX";
    dir = ::mkdtemp(tmpl);
    path = dir + "/qm-docdb-query_1.log";
  }
  void TearDown() override { fs::remove_all(dir); }

  // The names in dir, without the directory.
  std::set<std::string> files() {
    // Directory iteration has no defined order; the set makes listings comparable.
    std::set<std::string> out;
    for (auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
  }
  // The lambda reads the clock member at each call, so a later change to it reaches the writer at
  // once. It holds a pointer to the fixture, which must therefore outlive the writer.
  std::unique_ptr<Writer> open(int64_t maxSize, int maxBackups) {
    auto [w, err] = New(path, maxSize, maxBackups, false, false);
    EXPECT_FALSE(err) << err.Text();
    if (w) w->SetClock([this] { return clock; });
    return w;
  }
  // Uses non-fatal checks, so after an error or a short count the test goes on to its checks of
  // the files.
  void write(Writer& w, const std::string& s) {
    auto [n, err] = w.Write(s);
    EXPECT_FALSE(err) << err.Text();
    EXPECT_EQ(n, s.size());
  }

  std::string dir, path;
  // 2026-12-15 03:04:30 UTC: stamp "20261215.0304".
  base::Time clock = base::Time::Unix(1797303870, 0);
  // Must match the file name that SetUp puts into path. The member does not hide the namespace of
  // the same name: before "::" only namespaces, types and templates are looked up, so base::Error
  // still works inside the tests.
  const std::string base = "qm-docdb-query_1.log";
};

TEST_F(LogfileTest, CreatesTheFileWithRestrictedPermissions) {
  auto w = open(0, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits that st_mode also carries.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  write(*w, "a\n");
  write(*w, "b\n");
  EXPECT_EQ(readFile(path), "a\nb\n");
  // The parent directories do not exist and are not created, so the open fails and no writer is
  // returned.
  auto [bad, err] = New(dir + "/no/such/dir.log", 0, 0, false, false);
  EXPECT_TRUE(err);
  EXPECT_EQ(bad, nullptr);
}

// The log opens as the query log does: not through a symbolic link, not a
// FIFO or anything but a regular file (without blocking), permissions 0640.
TEST_F(LogfileTest, OpensOnlyARegularFileAndNeverThroughALink) {
  const std::string target = dir + "/elsewhere";
  writeFile(target, "keep\n");
  ASSERT_EQ(::symlink(target.c_str(), path.c_str()), 0);
  auto [viaLink, e1] = New(path, 0, 0, false, false);
  EXPECT_TRUE(e1);
  // The unchanged content shows that the refused open neither truncated nor extended the link's
  // target.
  EXPECT_EQ(readFile(target), "keep\n");
  // unlink removes the link itself, not the file it points to, which frees the path for the next
  // step.
  ASSERT_EQ(::unlink(path.c_str()), 0);

  ASSERT_EQ(::mkfifo(path.c_str(), 0600), 0);
  auto [fifo, e2] = New(path, 0, 0, false, false);
  EXPECT_TRUE(e2);  // no reader: refused at the open already, without blocking
  ASSERT_EQ(::unlink(path.c_str()), 0);

  writeFile(path, "old\n");
  // Sets the mode explicitly because the one given by writeFile depends on the umask. Opening must
  // then narrow an existing file from 0666 to 0640.
  ASSERT_EQ(::chmod(path.c_str(), 0666), 0);
  auto w = open(0, 0);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

// The size rule: the file rotates only when its size plus the line would
// exceed MaxSize.
TEST_F(LogfileTest, SizeRule) {
  struct {
    size_t existing, line;
    // The limit is 100: 90 + 10 just reaches it and stays, 90 + 11 = 101 rotates. In the last case
    // the line fills a fresh file exactly, but 1 + 100 is too much for the old one.
    bool rotates;
  } cases[] = {{90, 10, false}, {90, 11, true}, {99, 1, false}, {100, 1, true}, {1, 100, true}};
  for (auto tc : cases) {
    SCOPED_TRACE(std::to_string(tc.existing) + "+" + std::to_string(tc.line));
    fs::remove_all(dir);
    fs::create_directory(dir);
    // Filled before the writer opens it, so the bytes already on disk have to count towards the
    // limit.
    writeFile(path, std::string(tc.existing, 'o'));
    auto w = open(100, 0);
    write(*w, std::string(tc.line, 'n'));
    if (tc.rotates) {
      EXPECT_EQ(files(), (std::set<std::string>{base, base + ".20261215.0304"}));
      EXPECT_EQ(readFile(path + ".20261215.0304"), std::string(tc.existing, 'o'));
      EXPECT_EQ(readFile(path), std::string(tc.line, 'n'));
    } else {
      EXPECT_EQ(files(), (std::set<std::string>{base}));
      EXPECT_EQ(readFile(path), std::string(tc.existing, 'o') + std::string(tc.line, 'n'));
    }
  }
}

TEST_F(LogfileTest, RotationsWithinOneMinuteGetIndexes) {
  // Stamps are in UTC whatever the local zone.
  std::string oldTz = getenv("TZ") ? getenv("TZ") : "";
  bool hadTz = getenv("TZ") != nullptr;
  // In POSIX notation this zone lies 5:30 east of UTC, so a stamp in local time would read
  // 20261215.0834 instead of 20261215.0304.
  setenv("TZ", "XYZ-5:30", 1);
  tzset();
  auto w = open(10, 0);
  // With a limit of 10, each 8-byte write after the first would make 16 bytes, so four writes
  // cause three rotations.
  for (char c : std::string("abcd")) write(*w, std::string(8, c));
  EXPECT_EQ(files(), (std::set<std::string>{base, base + ".20261215.0304", base + ".20261215.0304.1",
                                            base + ".20261215.0304.2"}));
  EXPECT_EQ(readFile(path + ".20261215.0304"), std::string(8, 'a'));
  EXPECT_EQ(readFile(path + ".20261215.0304.1"), std::string(8, 'b'));
  EXPECT_EQ(readFile(path + ".20261215.0304.2"), std::string(8, 'c'));
  EXPECT_EQ(readFile(path), std::string(8, 'd'));
  // The next minute starts without an index again.
  clock = clock.Add(base::Minute);
  write(*w, std::string(8, 'e'));
  EXPECT_EQ(readFile(path + ".20261215.0305"), std::string(8, 'd'));
  // Four backups and the current file.
  EXPECT_EQ(files().size(), 5u);
  // The environment is shared by the whole process, so the zone is put back for the tests that
  // follow.
  if (hadTz)
    setenv("TZ", oldTz.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

TEST_F(LogfileTest, RestartContinuesFromTheNewestBackup) {
  // In the first case the new index follows the largest one found, 3, giving 4; the gap at 2 is
  // not filled. Backups of other minutes do not affect the index.
  struct {
    const char* name;
    std::vector<std::string> existing;
    std::string expectNew;
  } cases[] = {
      {"same minute", {".20261215.0304", ".20261215.0304.1", ".20261215.0304.3"}, ".20261215.0304.4"},
      {"index 0 only", {".20261215.0304"}, ".20261215.0304.1"},
      {"older minute", {".20261215.0303.7", ".20261214.2359"}, ".20261215.0304"},
      {"none", {}, ".20261215.0304"},
      // The clock was set back: the older backup of this minute is kept.
      {"clock set back", {".20261215.0305", ".20261215.0304"}, ".20261215.0304.1"},
  };
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    fs::remove_all(dir);
    fs::create_directory(dir);
    std::set<std::string> expect{base, base + tc.expectNew};
    for (auto& s : tc.existing) {
      writeFile(path + s, "old");
      expect.insert(base + s);
    }
    // These 7 bytes already exceed the limit of 5, so the next write must rotate whatever its
    // length.
    writeFile(path, "current");
    auto w = open(5, 0);
    write(*w, "next");
    EXPECT_EQ(files(), expect);
    EXPECT_EQ(readFile(path + tc.expectNew), "current");
  }
}

TEST_F(LogfileTest, PruningKeepsMaxBackups) {
  // Listed from oldest to newest. With the backup made by the test there are eight, so a limit of
  // 5 removes three.
  const std::vector<std::string> seven = {".20261213.1200", ".20261214.0900", ".20261214.0900.1", ".20261214.0900.2",
                                          ".20261214.0900.10", ".20261215.0100", ".20261215.0304"};
  struct {
    int maxBackups;
    std::set<std::string> left;  // suffixes after the rotation
  } cases[] = {
      // The three oldest go (index 10 is newer than index 2), the new backup comes.
      {5, {".20261214.0900.2", ".20261214.0900.10", ".20261215.0100", ".20261215.0304", ".20261215.0304.1"}},
      {1, {".20261215.0304.1"}},
      // 0 or less: every backup is kept.
      {0, {".20261213.1200", ".20261214.0900", ".20261214.0900.1", ".20261214.0900.2", ".20261214.0900.10",
           ".20261215.0100", ".20261215.0304", ".20261215.0304.1"}},
      {-1, {".20261213.1200", ".20261214.0900", ".20261214.0900.1", ".20261214.0900.2", ".20261214.0900.10",
            ".20261215.0100", ".20261215.0304", ".20261215.0304.1"}},
  };
  // Names that are not backups of this log: never counted, never deleted.
  const std::vector<std::string> foreign = {base + ".old", base + ".20261215.0304.x", base + ".2026121.03040",
                                            base + ".20261215.0304.1.gz", base + ".20261215-0304",
                                            "other.log.20261213.1200", base + ".20261213.1200.99999999999999999999"};
  for (auto& tc : cases) {
    SCOPED_TRACE(tc.maxBackups);
    fs::remove_all(dir);
    fs::create_directory(dir);
    // Each backup is created with its own suffix as content.
    for (auto& s : seven) writeFile(path + s, s);
    for (auto& f : foreign) writeFile(dir + "/" + f, "keep");
    writeFile(path, "current");
    auto w = open(5, tc.maxBackups);
    write(*w, "next");
    std::set<std::string> expect{base};
    for (auto& s : tc.left) expect.insert(base + s);
    for (auto& f : foreign) expect.insert(f);
    EXPECT_EQ(files(), expect);
    // The new backup has index 1 in every case, even with a limit of 1, where the earlier backup
    // of that minute ends up deleted.
    EXPECT_EQ(readFile(path + ".20261215.0304.1"), "current");
  }
}

TEST_F(LogfileTest, ListingSortsNewestFirst) {
  for (const char* s : {".20261214.0900.2", ".20261215.0100", ".20261214.0900", ".20261214.0900.10", ".20261214.0900.x"})
    writeFile(path + s, "");
  // The files were created in mixed order, so the sorting has to come from the listing. The name
  // ending in "x" has no numeric index and is left out.
  auto list = Writer::listBackups(path);
  std::vector<std::pair<std::string, int64_t>> got;
  for (auto& b : list) got.emplace_back(b.ts, b.index);
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"20261215.0100", 0}, {"20261214.0900", 10}, {"20261214.0900", 2}, {"20261214.0900", 0}}));
  // A directory that does not exist gives an empty list, not a failure.
  EXPECT_TRUE(Writer::listBackups(dir + "/none/x.log").empty());
}

TEST_F(LogfileTest, FollowsThePathAfterOutsideDeletionOrMove) {
  auto w = open(0, 0);
  write(*w, "one\n");
  // Only the name goes away: the writer's descriptor still refers to the deleted file, and without
  // the check of the path "two" would be written where nobody can read it.
  ASSERT_EQ(::unlink(path.c_str()), 0);
  write(*w, "two\n");
  EXPECT_EQ(readFile(path), "two\n");
  // An outside rotation: the moved file keeps what it had, new lines go to the path.
  fs::rename(path, path + ".moved");
  write(*w, "three\n");
  EXPECT_EQ(readFile(path + ".moved"), "two\n");
  EXPECT_EQ(readFile(path), "three\n");
}

TEST_F(LogfileTest, CloseWithoutOpenFileIsInvalid) {
  auto w = open(0, 0);
  // The first Close has an open file and succeeds; the second finds none.
  EXPECT_FALSE(w->Close());
  base::Error err = w->Close();
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid argument");
  // A later write opens the path again.
  write(*w, "again\n");
  EXPECT_EQ(readFile(path), "again\n");
}

// Standard error and output follow the current file, also after a rotation.
TEST_F(LogfileTest, CapturesStandardErrorAndOutput) {
  // Capturing redirects descriptors 1 and 2 for the whole process, so copies are kept to restore
  // them once the writer is gone.
  int savedOut = ::dup(1), savedErr = ::dup(2);
  ASSERT_GE(savedOut, 0);
  ASSERT_GE(savedErr, 0);
  {
    // Calls New directly because the open helper leaves both captures off.
    auto [w, err] = New(path, 30, 0, true, true);
    ASSERT_FALSE(err);
    w->SetClock([this] { return clock; });
    // Writes to the raw descriptors, past any stdio buffer, so the bytes are in the file before
    // the size is next checked.
    ASSERT_EQ(::write(2, "err1\n", 5), 5);
    ASSERT_EQ(::write(1, "out1\n", 5), 5);
    w->Write(std::string(25, 'x'));  // 10 + 25 > 30: rotates first
    ASSERT_EQ(::write(2, "err2\n", 5), 5);
  }
  ::dup2(savedOut, 1);
  ::dup2(savedErr, 2);
  ::close(savedOut);
  ::close(savedErr);
  EXPECT_EQ(readFile(path + ".20261215.0304"), "err1\nout1\n");
  // "err2" was written after the rotation, so finding it here shows that descriptor 2 was moved to
  // the fresh file.
  EXPECT_EQ(readFile(path), std::string(25, 'x') + "err2\n");
}

}  // namespace
}  // namespace qm::log::logfile
