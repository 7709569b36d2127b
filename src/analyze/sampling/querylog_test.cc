/*
 * Checks the CSV quoting and the field layout as plain functions, then the buffering, permissions
 * and refusals of Open on real files. Each file test works in its own TempDir, which is removed
 * when the test ends. The time test changes the TZ of the whole process and puts it back.
 */
#include "sampling/querylog.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <ctime>
#include <fstream>
#include <sstream>

namespace qm::sampling {
namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

struct TempDir {
  std::string path;
  TempDir() {
    // mkdtemp writes the chosen name over the X's, so the template must be a writable array.
    char tmpl[] = "/tmp/qlogdirXXXXXX";
    path = mkdtemp(tmpl);
  }
  ~TempDir() { std::system(("rm -rf " + path).c_str()); }
};

TEST(QueryLog, CsvQuotingFollowsTheCsvRules) {
  const std::pair<std::vector<std::string>, std::string> cases[] = {
      {{"a", "b c", "x,y", "say \"hi\"", " lead", "two\nlines", ""}, "a,b c,\"x,y\",\"say \"\"hi\"\"\",\" lead\",\"two\nlines\",\n"},
      {{"\\.", "\\.x", "a\\."}, "\"\\.\",\\.x,a\\.\n"},
      {{"\ttab", "cr\r", "trail "}, "\"\ttab\",\"cr\r\",trail \n"},
      {{""}, "\n"},
  };
  for (const auto& [fields, want] : cases) EXPECT_EQ(QueryLog::Record(fields), want);
}

TEST(QueryLog, QueryFieldsUseTheLocalTimeLayout) {
  const char* old = std::getenv("TZ");
  // Copied because the setenv calls below may invalidate the pointer that getenv returned.
  std::string saved = old ? old : "";
  setenv("TZ", "UTC", 1);
  tzset();
  // 570000 ns print as .00057, without trailing zeros; the id is the largest uint64_t, which a
  // signed conversion would print as -1.
  auto f = QueryLog::QueryFields(base::Time::Unix(1765800000, 570000), 18446744073709551615ull, "find(a)", "c.find({})");
  ASSERT_EQ(f.size(), 4u);
  EXPECT_EQ(f[0], "2025-12-15 12:00:00.00057 +0000 UTC");
  EXPECT_EQ(f[1], "18446744073709551615");
  EXPECT_EQ(QueryLog::QueryFields(base::Time::Unix(1765800000, 0), 1, "", "")[0], "2025-12-15 12:00:00 +0000 UTC");
  setenv("TZ", "Asia/Kolkata", 1);
  tzset();
  EXPECT_EQ(QueryLog::QueryFields(base::Time::Unix(1765800000, 0), 1, "", "")[0], "2025-12-15 17:30:00 +0530 IST");
  if (old) setenv("TZ", saved.c_str(), 1); else unsetenv("TZ");
  tzset();
}

TEST(QueryLog, RecordsReachTheFileOnlyOnFlushAndAreAppended) {
  TempDir d;
  std::string p = d.path + "/q.csv";
  {
    // The unnamed stream closes at the end of the statement, so the line is in the file before
    // Open.
    std::ofstream(p) << "old\n";
  }
  ::chmod(p.c_str(), 0666);
  {
    auto [q, err] = QueryLog::Open(p, 0);
    ASSERT_FALSE(err) << err.Text();
    EXPECT_FALSE(q->Write({"1", "find"}));
    // The 7 bytes of the record are far below the 4096 of the buffer, so the file has not changed
    // yet.
    EXPECT_EQ(readFile(p), "old\n");
    EXPECT_FALSE(q->Flush());
    EXPECT_EQ(readFile(p), "old\n1,find\n");
    // a record larger than the buffer goes straight through, after what was buffered
    q->Write({"2"});
    // With its line end the record has 5001 bytes, more than 4096: Write sends the waiting "2"
    // first, then this record, without a Flush.
    q->Write({std::string(5000, 'x')});
    EXPECT_EQ(readFile(p), "old\n1,find\n2\n" + std::string(5000, 'x') + "\n");
    q->Close();
    EXPECT_TRUE(q->Write({"3"}));
  }
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);  // an existing file is made 0640
}

TEST(QueryLog, NewFilesAre0640WhateverTheUmask) {
  TempDir d;
  std::string p = d.path + "/new.csv";
  // A umask of 0 takes no bits away, so the mode seen below is the one Open itself gave.
  mode_t old = ::umask(0);
  auto [q, err] = QueryLog::Open(p, 100);
  ::umask(old);
  ASSERT_FALSE(err) << err.Text();
  struct stat st {};
  ASSERT_EQ(::stat(p.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

TEST(QueryLog, RefusesLinksAndFilesThatAreNotRegular) {
  TempDir d;
  std::string target = d.path + "/target";
  {
    std::ofstream(target) << "keep\n";
  }
  ::chmod(target.c_str(), 0600);
  std::string link = d.path + "/link.csv";
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  std::string fifo = d.path + "/fifo.csv";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // In turn: a symbolic link, a FIFO, a directory, and a path whose parent does not exist.
  for (const std::string& p : {link, fifo, d.path, std::string("/nonexistent-dir/q.csv")}) {
    auto [q, err] = QueryLog::Open(p, 0);
    EXPECT_TRUE(err) << p;
    EXPECT_EQ(q, nullptr) << p;
  }
  struct stat st {};
  ASSERT_EQ(::stat(target.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);  // the link's target is untouched
  EXPECT_EQ(readFile(target), "keep\n");
}

}  // namespace
}  // namespace qm::sampling
