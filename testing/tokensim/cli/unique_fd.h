// Owner of one file descriptor: the platform's, under the emulator's name.
#pragma once

#include "velk/unique_fd.h"

namespace tokensim::cli {

using UniqueFd = velk::UniqueFd;

}  // namespace tokensim::cli
