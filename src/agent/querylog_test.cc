/*
 * Checks the CSV text of single records and, on a temporary file, when records reach the disk and
 * that earlier content is kept.
 */
#include "agent/querylog.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <sstream>

namespace qm::agent {
namespace {

std::string readFile(const std::string& p) {
  std::ifstream f(p);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

TEST(QueryLog, CsvQuotingFollowsTheCsvRules) {
  // The empty last field still gets its separator, hence the comma before the line end.
  EXPECT_EQ(QueryLog::Record({"a", "b c", "x,y", "say \"hi\"", " lead", "two\nlines", ""}),
            "a,b c,\"x,y\",\"say \"\"hi\"\"\",\" lead\",\"two\nlines\",\n");
}

TEST(QueryLog, RecordsReachTheFileOnlyOnFlushAndAreAppended) {
  // A writable array, since mkstemp replaces the X characters in place.
  char tmpl[] = "/tmp/qlogXXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  ::write(fd, "old\n", 4);
  ::close(fd);
  {
    // Size 0 selects the 4096-byte buffer, so the 7 bytes of "1,find" and its line end stay in
    // memory until Flush.
    auto [q, err] = QueryLog::Open(tmpl, 0);
    ASSERT_FALSE(err) << err.Text();
    q->Write({"1", "find"});
    EXPECT_EQ(readFile(tmpl), "old\n");
    EXPECT_FALSE(q->Flush());
    EXPECT_EQ(readFile(tmpl), "old\n1,find\n");
    // a record larger than the buffer goes straight through, after what was buffered
    q->Write({"2"});
    q->Write({std::string(5000, 'x')});
    EXPECT_EQ(readFile(tmpl), "old\n1,find\n2\n" + std::string(5000, 'x') + "\n");
  }
  auto [q2, err2] = QueryLog::Open("/nonexistent-dir/q.csv", 0);
  EXPECT_TRUE(err2);
  EXPECT_EQ(q2, nullptr);
  ::unlink(tmpl);
}

}  // namespace
}  // namespace qm::agent
