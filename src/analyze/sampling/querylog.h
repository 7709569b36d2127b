// The CSV query log: one record per newly seen digest, written through a
// buffer that the run sequence flushes once a second.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qm::sampling {

class QueryLog {
 public:
  // Opens path for appending, creating it with permissions 0640. The path
  // must not be a symbolic link and must name a regular file; an existing
  // file is set to 0640. bufferSize < 1 means 4096; below 4096 a second
  // 4096-byte buffer sits in front of it.
  static std::pair<std::unique_ptr<QueryLog>, base::Error> Open(const std::string& path, int64_t bufferSize);
  ~QueryLog();

  // Appends one CSV record. The error is that of a write of the buffer that
  // this record made full.
  base::Error Write(const std::vector<std::string>& fields);
  // Writes the buffered bytes to the file.
  base::Error Flush();
  void Close();

  // CSV text of one record, with its line end: a field is quoted (inner quotes
  // doubled) when it holds the separator, a quote, a carriage return or a line
  // feed, begins with a blank or a tab, or is exactly `\.`; empty fields never.
  static std::string Record(const std::vector<std::string>& fields);
  // The fields of one query: timestamp (local time, "2006-01-02
  // 15:04:05.999999999 -0700 MST"), query id in decimal, digest, sample text.
  static std::vector<std::string> QueryFields(base::Time ts, uint64_t queryId, const std::string& digest,
                                              const std::string& text);

 private:
  QueryLog(int fd, size_t bufferSize);
  base::Error writeOut(std::string_view b);

  std::mutex mu_;
  int fd_;
  size_t cap_;
  std::string buf_;
};

}  // namespace qm::sampling
