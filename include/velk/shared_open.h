// Opening a file that another account may have made, or that only root or
// the system root's owner makes (a sticky lock or log folder, the root's
// lock files).
// Debian sets fs.protected_regular=2, under which an open with O_CREAT of an
// existing file of another account in such a folder fails with EACCES, even
// for root. So the file is opened without O_CREAT first, and made with
// O_CREAT|O_EXCL only when it is missing; one that another process makes or
// removes in between is simply tried again.
#pragma once

#include "velk/unique_fd.h"

#include <fcntl.h>

#include <cerrno>
#include <utility>

namespace velk {

struct SharedOpen {
  UniqueFd fd;
  bool created = false;  // this call made the file
  int error = 0;         // errno of the failure when there is no descriptor
};

// `open(extraFlags)` opens the file with the caller's own flags plus
// `extraFlags` (0, or O_CREAT | O_EXCL) and answers the descriptor, or -1
// with errno set. Without `create` a missing file is a failure (ENOENT).
template <class Open>
SharedOpen openShared(Open&& open, bool create = true) {
  // Each round that fails lost a race with another process's create and
  // remove; a handful of them means something keeps doing it.
  constexpr int kRounds = 8;
  int error = EEXIST;
  for (int round = 0; round < kRounds; ++round) {
    if (UniqueFd fd(open(0)); fd) return {std::move(fd), false, 0};
    error = errno;
    if (error != ENOENT || !create) break;
    if (UniqueFd fd(open(O_CREAT | O_EXCL)); fd) return {std::move(fd), true, 0};
    error = errno;
    if (error != EEXIST) break;
  }
  return {UniqueFd(), false, error};
}

}  // namespace velk
