// The CSV query log: one record per newly seen query, written through a
// buffer that the run sequence flushes once a second.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::agent {

class QueryLog {
 public:
  // Opens path for appending (created with permissions 0640). bufferSize < 1
  // means 4096; below 4096 a second 4096-byte buffer sits in front of it.
  static std::pair<std::unique_ptr<QueryLog>, base::Error> Open(const std::string& path, int64_t bufferSize);
  ~QueryLog();

  // Appends one CSV record (fields quoted when they hold the separator, a
  // quote, a line break or start with a blank; quotes doubled).
  void Write(const std::vector<std::string>& fields);
  // Writes the buffered bytes to the file.
  base::Error Flush();
  void Close();

  // CSV text of one record, with its line end.
  static std::string Record(const std::vector<std::string>& fields);

 private:
  QueryLog(int fd, size_t bufferSize);
  base::Error writeOut(std::string_view b);

  std::mutex mu_;
  int fd_;
  size_t cap_;
  std::string buf_;
};

}  // namespace qm::agent
