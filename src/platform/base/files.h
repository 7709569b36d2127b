// Opening files the agent writes (its log, the query log) where a path may
// have been prepared by someone else.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>

#include "base/error.h"

namespace qm::base {

// Opens path for appending (access: O_WRONLY or O_RDWR), creating it with
// mode: never through a symbolic link, a regular file only (a FIFO or device
// planted at the path is refused without blocking), its permissions set to
// mode. Returns the close-on-exec descriptor, or -1 and an error
// ("open|stat|chmod PATH: reason").
std::pair<int, Error> OpenAppendRegular(const std::string& path, int access, mode_t mode);

}  // namespace qm::base
