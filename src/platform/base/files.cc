#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace qm::base {

std::pair<int, Error> OpenAppendRegular(const std::string& path, int access, mode_t mode) {
  // O_NONBLOCK: a FIFO planted at the path must not hang the caller; the file
  // type is checked right after.
  int fd = ::open(path.c_str(), access | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, mode);
  if (fd < 0) return {-1, Error("open " + path + ": " + std::strerror(errno))};
  auto fail = [&](const char* op, const std::string& reason) -> std::pair<int, Error> {
    ::close(fd);
    return {-1, Error(std::string(op) + " " + path + ": " + reason)};
  };
  struct stat st {};
  if (::fstat(fd, &st) != 0) return fail("stat", std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return fail("open", "not a regular file");
  if ((st.st_mode & 07777) != mode && ::fchmod(fd, mode) != 0) return fail("chmod", std::strerror(errno));
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) ::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return {fd, Error()};
}

}  // namespace qm::base
