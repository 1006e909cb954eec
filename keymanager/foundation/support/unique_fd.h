// Owner of a POSIX file descriptor: the platform's, under the key
// manager's name.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_UNIQUE_FD_H
#define TESSMOOR_FOUNDATION_SUPPORT_UNIQUE_FD_H

#include "velk/unique_fd.h"

namespace tessmoor {

using UniqueFd = velk::UniqueFd;

}  // namespace tessmoor

#endif
