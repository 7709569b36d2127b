/*
 * Turns query fields into CSV records and gathers them in memory, so that a record that fits the
 * buffer costs no system call. Write formats its record before it takes the mutex, to keep the
 * lock short, and the bytes reach the file when a later record would not fit or when Flush is
 * called. Write, Flush and Close hold the same mutex, and writeOut relies on its caller holding
 * it.
 */
#include "sampling/querylog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace qm::sampling {

std::pair<std::unique_ptr<QueryLog>, base::Error> QueryLog::Open(const std::string& path, int64_t bufferSize) {
  auto [fd, err] = base::OpenAppendRegular(path, O_RDWR, 0640);
  if (err) return {nullptr, err};
  // A small buffer gets a 4096-byte one in front of it: the larger wins.
  size_t size = bufferSize < 1 ? 4096 : size_t(bufferSize);
  if (size < 4096) size = 4096;
  return {std::unique_ptr<QueryLog>(new QueryLog(fd, size)), base::Error()};
}

QueryLog::QueryLog(int fd, size_t bufferSize) : fd_(fd), cap_(bufferSize) { buf_.reserve(cap_); }

QueryLog::~QueryLog() { Close(); }

std::string QueryLog::Record(const std::vector<std::string>& fields) {
  std::string out;
  for (size_t i = 0; i < fields.size(); ++i) {
    if (i > 0) out += ',';
    const std::string& f = fields[i];
    bool quote = !f.empty() && (f == "\\." || f.find_first_of(",\"\r\n") != std::string::npos || f[0] == ' ' ||
                                f[0] == '\t');
    if (!quote) {
      out += f;
      continue;
    }
    out += '"';
    // The field say "hi" leaves as "say ""hi""", the outer pair coming from the lines around this
    // loop.
    for (char c : f) {
      if (c == '"') out += '"';
      out += c;
    }
    out += '"';
  }
  out += '\n';
  return out;
}

std::vector<std::string> QueryLog::QueryFields(base::Time ts, uint64_t queryId, const std::string& digest,
                                               const std::string& text) {
  return {ts.String(), std::to_string(queryId), digest, text};
}

base::Error QueryLog::Write(const std::vector<std::string>& fields) {
  std::string rec = Record(fields);
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0) return base::Error("query log closed");
  base::Error err;
  // With a capacity of 4096, 4000 bytes held and a record of 100, the 4000 are written first and
  // the record starts the emptied buffer.
  if (buf_.size() + rec.size() > cap_) {
    err = writeOut(buf_);
    // Cleared after a failed write too: those records are not tried again, and the buffer stays
    // within cap_.
    buf_.clear();
  }
  if (rec.size() > cap_) {
    if (base::Error e = writeOut(rec)) err = e;
  } else {
    buf_ += rec;
  }
  return err;
}

base::Error QueryLog::Flush() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ < 0 || buf_.empty()) return base::Error();
  base::Error e = writeOut(buf_);
  buf_.clear();
  return e;
}

void QueryLog::Close() {
  std::lock_guard<std::mutex> g(mu_);
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

base::Error QueryLog::writeOut(std::string_view b) {
  while (!b.empty()) {
    ssize_t n = ::write(fd_, b.data(), b.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Error(std::string("write query log: ") + std::strerror(errno));
    }
    // write may take only part of the bytes; the loop goes on with the rest.
    b.remove_prefix(size_t(n));
  }
  return base::Error();
}

}  // namespace qm::sampling
