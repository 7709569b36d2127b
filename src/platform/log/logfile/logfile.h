// A log file rotated by size, with a bounded number of time-stamped backups.
//
// Before every write the path is checked: when the file was moved away or
// deleted from outside it is reopened under the path; when the write would
// take it above MaxSize it is renamed to "<path>.<YYYYMMDD.HHMM>" (UTC; a
// second backup within the same minute gets ".1", then ".2", ...) and a fresh
// file is opened. Standard error and standard output can be made to follow the
// current file, so that whatever the process writes there lands in the log.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/time.h"

namespace qm::log::logfile {

struct Options {
  int64_t MaxSize = 0;     // bytes; 0 or less: never rotate
  int MaxBackups = 0;      // 0 or less: keep every backup
  bool CaptureStderr = false;
  bool CaptureStdout = false;
};

// One backup's time stamp ("YYYYMMDD.HHMM") and index (0 for the first of a minute).
struct BackupInfo {
  std::string ts;
  int64_t index = 0;
  std::string file;  // the backup's path as found on disk (empty for one not made yet)
};

class Writer {
 public:
  ~Writer();
  Writer(const Writer&) = delete;
  Writer& operator=(const Writer&) = delete;

  // Appends bytes (one unit: concurrent writes never interleave). Returns the
  // count written; on an error the bytes are lost and the next write retries.
  std::pair<size_t, base::Error> Write(std::string_view bytes);
  // Closes the open file; "invalid argument" when none is open. A later Write
  // opens the path again.
  base::Error Close();

  // The clock whose UTC time stamps the backups (tests).
  void SetClock(std::function<base::Time()> now);

  // The backups of path, newest first (larger stamp, then larger index).
  static std::vector<BackupInfo> listBackups(const std::string& path);

 private:
  friend std::pair<std::unique_ptr<Writer>, base::Error> New(const std::string&, int64_t, int, bool, bool);
  Writer(std::string path, Options opts);

  base::Error checkFile(size_t n);  // with mu held
  void rotate();                    // with mu held, no file open

  std::mutex mu;
  std::string fileName;
  int fd = -1;
  dev_t dev = 0;
  ino_t ino = 0;
  Options opts;
  bool haveLastBackup = false;
  BackupInfo lastBackup;
  std::function<base::Time()> now;
};

// Opens (creating with permissions 0640) the log file at path for appending.
std::pair<std::unique_ptr<Writer>, base::Error> New(const std::string& path, int64_t maxSize, int maxBackups,
                                                    bool captureStderr, bool captureStdout);

}  // namespace qm::log::logfile
