/*
 * Appends one line to an existing trace file, opened afresh on each call: the direction, a space,
 * the bytes as uppercase hex, then a newline. A missing file, a failed open or a failed write
 * drops the line or its remainder silently.
 */
#include "trace_file.h"

#include <fcntl.h>
#include <unistd.h>

#include <string>

namespace pcscsim {

void traceLine(const std::string& file, char direction, std::span<const std::uint8_t> bytes) {
  // No O_CREAT: the file's presence is the switch.
  const int fd = ::open(file.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
  if (fd < 0) return;
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string line{direction, ' '};
  line.reserve(3 + 2 * bytes.size());
  for (const std::uint8_t b : bytes) {
    line += kHex[b >> 4];
    line += kHex[b & 0x0F];
  }
  line += '\n';
  std::size_t done = 0;
  while (done < line.size()) {
    const ssize_t n = ::write(fd, line.data() + done, line.size() - done);
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  ::close(fd);
}

}  // namespace pcscsim
