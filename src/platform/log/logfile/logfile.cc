/*
 * Appends to a log file and, when a write would pass the size limit, first moves the file aside
 * under a time-stamped backup name. Write takes mu, checkFile makes sure fd is the file now at the
 * path, and writeAll sends the bytes. checkFile closes fd before it calls rotate, which prunes and
 * renames, and then opens the path again. Backup names are the only record of past rotations on
 * disk; listBackups reads them back so that numbering goes on after a restart.
 */
#include "log/logfile/logfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>

#include "base/files.h"
#include "base/format.h"

namespace qm::log::logfile {

namespace {

base::Error errnoError(const char* op, const std::string& path, int err) {
  return base::Errorf("%s %s: %s", op, path, std::strerror(err));
}

bool allDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses the part of a backup name after "<path>.": "YYYYMMDD.HHMM" with an
// optional ".<index>". False for anything else, or an index out of range.
bool parseSuffix(std::string_view rest, BackupInfo& out) {
  // The stamp is 8 digits, a dot and 4 digits, 13 characters. "20060102.1504" gives index 0 and
  // "20060102.1504.2" gives 2.
  if (rest.size() < 13 || rest[8] != '.') return false;
  if (!allDigits(rest.substr(0, 8)) || !allDigits(rest.substr(9, 4))) return false;
  int64_t index = 0;
  if (rest.size() > 13) {
    if (rest[13] != '.') return false;
    std::string_view idx = rest.substr(14);
    if (!allDigits(idx)) return false;
    auto [p, ec] = std::from_chars(idx.data(), idx.data() + idx.size(), index);
    if (ec != std::errc() || p != idx.data() + idx.size()) return false;
  }
  out.ts = std::string(rest.substr(0, 13));
  out.index = index;
  return true;
}

std::string backupName(const std::string& path, const BackupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index != 0) name += "." + std::to_string(b.index);
  return name;
}

void writeAll(int fd, std::string_view b, size_t& written, int& err) {
  written = 0;
  err = 0;
  while (written < b.size()) {
    ssize_t r = ::write(fd, b.data() + written, b.size() - written);
    if (r < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return;
    }
    written += size_t(r);
  }
}

}  // namespace

// Returns the backups newest first, which rotate relies on; a directory that cannot be opened
// gives an empty list.
std::vector<BackupInfo> Writer::listBackups(const std::string& path) {
  std::vector<BackupInfo> out;
  auto slash = path.rfind('/');
  std::string dir = slash == std::string::npos ? "." : (slash == 0 ? "/" : path.substr(0, slash));
  std::string prefix = (slash == std::string::npos ? path : path.substr(slash + 1)) + ".";
  DIR* d = ::opendir(dir.c_str());
  if (!d) return out;
  while (struct dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    if (name.size() <= prefix.size() || name.substr(0, prefix.size()) != prefix) continue;
    BackupInfo b;
    if (parseSuffix(name.substr(prefix.size()), b)) {
      b.file = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + std::string(name);
      out.push_back(std::move(b));
    }
  }
  ::closedir(d);
  // Stamps have a fixed width, so comparing them as text compares them by time; the index is
  // compared as a number, so 10 ranks above 9.
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Writer::Writer(std::string path, Options o) : fileName(std::move(path)), opts(o), now(base::Now) {}

Writer::~Writer() {
  if (fd >= 0) ::close(fd);
}

void Writer::SetClock(std::function<base::Time()> n) {
  std::lock_guard<std::mutex> g(mu);
  now = std::move(n);
}

// The caller holds mu. n is the size of the coming write: with MaxSize 4000 and 3950 bytes in the
// file, 50 more still fit and 51 rotate first.
base::Error Writer::checkFile(size_t n) {
  if (fd >= 0) {
    struct stat st {};
    if (::stat(fileName.c_str(), &st) != 0 || st.st_dev != dev || st.st_ino != ino) {
      // Moved away or deleted from outside: follow the path.
      ::close(fd);
      fd = -1;
    } else if (opts.MaxSize > 0 && int64_t(st.st_size) + int64_t(n) > opts.MaxSize) {
      ::close(fd);
      fd = -1;
      rotate();
    }
  }
  if (fd < 0) {
    auto [f, err] = base::OpenAppendRegular(fileName, O_WRONLY, 0640);
    if (err) return err;
    struct stat st {};
    if (::fstat(f, &st) != 0) {
      int err = errno;
      ::close(f);
      return errnoError("stat", fileName, err);
    }
    // fd is set only once fstat has succeeded; after a failure it stays negative and the next
    // Write tries again.
    fd = f;
    dev = st.st_dev;
    ino = st.st_ino;
    // Repeated at each reopening, since descriptors 1 and 2 would otherwise keep writing to the
    // renamed backup.
    if (opts.CaptureStderr) ::dup2(fd, 2);
    if (opts.CaptureStdout) ::dup2(fd, 1);
  }
  return {};
}

void Writer::rotate() {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (opts.MaxBackups >= 1) {
    backups = listBackups(fileName);
    listed = true;
    // Makes room for the backup about to be added: with MaxBackups 3 and five on disk, the two
    // newest stay and three go.
    for (size_t i = size_t(opts.MaxBackups) - 1; i < backups.size(); ++i)
      ::unlink(backups[i].file.c_str());  // a failure is ignored
  }
  std::string stamp = now().Format("20060102.1504", /*utc=*/true);
  if (!haveLastBackup) {
    if (!listed) backups = listBackups(fileName);
    if (!backups.empty()) lastBackup = backups.front();
    haveLastBackup = true;
  }
  // A second rotation within the same minute gets the next index, so "20060102.1504" is followed
  // by "20060102.1504.1".
  if (stamp == lastBackup.ts) {
    ++lastBackup.index;
  } else {
    lastBackup = BackupInfo{stamp, 0, {}};
  }
  // Never rename over an existing backup (the clock may have been set back).
  struct stat st {};
  for (int i = 0; i < 10000 && ::lstat(backupName(fileName, lastBackup).c_str(), &st) == 0; ++i) ++lastBackup.index;
  ::rename(fileName.c_str(), backupName(fileName, lastBackup).c_str());  // a failure is ignored
}

std::pair<size_t, base::Error> Writer::Write(std::string_view bytes) {
  std::lock_guard<std::mutex> g(mu);
  if (base::Error err = checkFile(bytes.size())) return {0, err};
  size_t written;
  int err;
  writeAll(fd, bytes, written, err);
  if (err) return {written, errnoError("write", fileName, err)};
  return {written, base::Error()};
}

// A second Close in a row is an error, but a later Write opens the file again through checkFile.
base::Error Writer::Close() {
  std::lock_guard<std::mutex> g(mu);
  if (fd < 0) return base::Error("invalid argument");
  int r = ::close(fd);
  fd = -1;
  if (r != 0) return errnoError("close", fileName, errno);
  return {};
}

std::pair<std::unique_ptr<Writer>, base::Error> New(const std::string& path, int64_t maxSize, int maxBackups,
                                                    bool captureStderr, bool captureStdout) {
  std::unique_ptr<Writer> w(new Writer(path, Options{maxSize, maxBackups, captureStderr, captureStdout}));
  base::Error err;
  {
    // checkFile needs mu held. The block frees the lock before a failed w, and the mutex in it, is
    // destroyed on return.
    std::lock_guard<std::mutex> g(w->mu);
    err = w->checkFile(0);
  }
  if (err) return {nullptr, err};
  return {std::move(w), base::Error()};
}

}  // namespace qm::log::logfile
