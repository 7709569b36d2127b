// The process lock, which keeps a second agent for the same host from
// running, and the supervisor check that replaces it.
//
//   if (!lock::IsSupervisorChild())
//     if (auto err = lock::LockProcess(lockDir, name)) { ...another instance... }
#pragma once

#include <string>

#include "base/error.h"

namespace qm::lock {

// True when the environment variable "__QM_SUPERVISOR" is set to a non-empty
// value: a supervising parent then keeps only one instance running. The first
// call writes DEBUG "IsSupervisorChild <value>".
bool IsSupervisorChild();

// How LockProcess failed.
enum class LockFailure {
  None,
  Directory,        // the directory could not be created
  UnsafeDirectory,  // a symlink, not ours or root's, or writable by group or others
  Lock,       // the file could not be opened or is locked by another process
};

// Creates the directory (0755, with parents), checks that it is a real
// directory owned by this user or root and not writable by group or others,
// opens directory/name without following a symlink (created 0400 when
// missing, read-only, close-on-exec), requires a regular file and takes an
// exclusive non-waiting whole-file lock. The descriptor stays open, and the
// lock held, until the process ends.
base::Error tryLockProcess(const std::string& directory, const std::string& name, LockFailure* failure);

// tryLockProcess; a directory failure is FATAL (status 1) naming the directory:
// "error creating locking directory (%s): %s" or "unsafe locking directory
// (%s): %s". An error means that the lock was not acquired.
base::Error LockProcess(const std::string& directory, const std::string& name);

// Exclusive, non-waiting lock on the whole open file.
base::Error LockFile_NoBlock(int fd);

}  // namespace qm::lock
