/*
 * Takes an exclusive lock on a named file so that a second process using the same directory and
 * name is refused. tryLockProcess creates the directory, checks it through an open descriptor,
 * opens the file relative to that descriptor and locks it, recording the stage in *failure as it
 * goes. LockProcess ends the program on directory failures and returns the other errors.
 */
#include "lock/lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/format.h"
#include "log/log.h"

namespace qm::lock {

namespace {

std::string errnoText(int e) { return std::strerror(e); }

// mkdir -p with the given mode for every created element.
base::Error mkdirAll(const std::string& path, mode_t mode) {
  if (path.empty()) return base::Error("empty path");
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Errorf("mkdir %s: not a directory", path);
  }
  // Trailing slashes are skipped so that the search finds the real parent: "/a/b/" gives "/a", not
  // "/a/b".
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') end--;
  size_t slash = path.rfind('/', end - 1);
  if (slash != std::string::npos && slash > 0) {
    if (base::Error e = mkdirAll(path.substr(0, slash), mode)) return e;
  }
  // EEXIST is accepted because another process may create the directory between the stat and this
  // call.
  if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) return base::Errorf("mkdir %s: %s", path, errnoText(errno));
  return {};
}

}  // namespace

bool IsSupervisorChild() {
  // Evaluated once, on the first call; later changes to the environment have no effect.
  static const bool child = [] {
    const char* v = ::getenv("__QM_SUPERVISOR");
    bool c = v != nullptr && *v != '\0';
    log::Debugf("IsSupervisorChild %v", c);
    return c;
  }();
  return child;
}

base::Error LockFile_NoBlock(int fd) {
  while (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EINTR) continue;
    return base::Error(errnoText(errno));
  }
  return {};
}

// *failure is set before each stage starts, so an early return already names the right one.
base::Error tryLockProcess(const std::string& directory, const std::string& name, LockFailure* failure) {
  *failure = LockFailure::Directory;
  if (base::Error e = mkdirAll(directory, 0755)) return e;
  *failure = LockFailure::UnsafeDirectory;
  // The directory itself, never a symlink planted in its place.
  int dfd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (dfd < 0) return base::Errorf("open: %s", errnoText(errno));
  struct stat st;
  // Examines the opened directory rather than the path, which could by now name something else.
  if (::fstat(dfd, &st) != 0) {
    // Saved first, because close may overwrite errno.
    int e = errno;
    ::close(dfd);
    return base::Errorf("stat: %s", errnoText(e));
  }
  if (!S_ISDIR(st.st_mode)) {
    ::close(dfd);
    return base::Error("not a directory");
  }
  if (st.st_uid != 0 && st.st_uid != ::geteuid()) {
    ::close(dfd);
    return base::Errorf("owned by uid %d, neither root nor this user", st.st_uid);
  }
  if (st.st_mode & (S_IWGRP | S_IWOTH)) {
    ::close(dfd);
    return base::Errorf("writable by group or others (mode %04o)", st.st_mode & 07777);
  }

  *failure = LockFailure::Lock;
  // Resolved against dfd, so the file lands in the directory just checked even if the path has
  // been replaced since.
  int fd = ::openat(dfd, name.c_str(), O_RDONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0400);
  const int openErr = errno;
  ::close(dfd);
  if (fd < 0) return base::Errorf("open %s/%s: %s", directory, name, errnoText(openErr));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Errorf("open %s/%s: not a regular file", directory, name);
  }
  // The lock belongs to the open file, so closing fd on success would release it.
  if (base::Error e = LockFile_NoBlock(fd)) {
    ::close(fd);
    return e;
  }
  *failure = LockFailure::None;
  return {};  // fd stays open until the process ends
}

base::Error LockProcess(const std::string& directory, const std::string& name) {
  LockFailure f = LockFailure::None;
  base::Error e = tryLockProcess(directory, name, &f);
  if (f == LockFailure::Directory) log::Fatalf("error creating locking directory (%s): %s", directory, e);
  if (f == LockFailure::UnsafeDirectory) log::Fatalf("unsafe locking directory (%s): %s", directory, e);
  return e;
}

}  // namespace qm::lock
