// Files as the update engine places them: a private folder for downloads,
// and a destination replaced whole (a temporary file in the same folder,
// fsync, rename), so a running program keeps its old file and the next
// start finds the new one.
#ifndef VELK_PLATFORM_APP_FILE_REPLACE_H
#define VELK_PLATFORM_APP_FILE_REPLACE_H

#include <filesystem>
#include <optional>
#include <string_view>

namespace velk::files {

// A new folder "<prefix>XXXXXX" in the temporary folder ($TMPDIR, else
// /tmp), mode 0700; nullopt (errno set) when it cannot be made.
std::optional<std::filesystem::path> MakePrivateFolder(std::string_view prefix);

// Copies every byte of src_fd (from its start) to dest through a temporary
// file in dest's folder, fsync and rename. The mode is dest's when it
// exists, else the source's permission bits. When src_fd is dest itself
// nothing is written. 0 on success, else the errno of the failed step;
// dest is then untouched and no temporary file is left.
int ReplaceFile(int src_fd, const std::filesystem::path& dest);

}  // namespace velk::files

#endif
