// Whole reads and writes on a file descriptor: the system moves fewer bytes
// than asked, or is interrupted, and the loop goes on.
#ifndef TESSMOOR_FOUNDATION_SUPPORT_FD_IO_H
#define TESSMOOR_FOUNDATION_SUPPORT_FD_IO_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace tessmoor {

// Writes every byte; false with errno set when the system refuses (the
// bytes written before that stay written).
bool WriteAll(int fd, std::span<const uint8_t> bytes);

// Reads until the buffer is full or the end of the file: the count read,
// or -1 with errno set.
ssize_t ReadUpTo(int fd, std::span<uint8_t> buffer);

}  // namespace tessmoor

#endif
