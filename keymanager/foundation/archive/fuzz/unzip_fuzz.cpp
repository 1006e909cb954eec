// Zip archives from outside (an update package) unpacked below a target
// folder that holds a link to a folder beside it: whatever the archive,
// nothing is written outside the target, no link is made, and the limits
// on entries and unpacked bytes hold. The input is the archive.
#include "foundation/archive/zip_functions.h"

#include "private_root.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

namespace fs = std::filesystem;
using namespace tessmoor;

namespace {

constexpr UnzipLimits kLimits{64, 1024 * 1024};

fs::path g_scratch;

std::u16string Wide(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  g_scratch = fs::path(std::getenv("VELK_ROOT")) / "unzip";
  fs::create_directories(g_scratch / "outside");
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fs::path archive = g_scratch / "package.zip";
  const fs::path target = g_scratch / "target";
  fs::remove_all(target);
  fs::create_directories(target);
  fs::create_directory_symlink(g_scratch / "outside", target / "link");
  {
    std::ofstream out(archive, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    if (!out) abort();
  }
  UnZipToDirectory(Wide(archive.string()), Wide(target.string()), kLimits);

  // Beside the target only the archive and the folder the link points to,
  // which stays empty.
  for (const fs::directory_entry& entry : fs::directory_iterator(g_scratch)) {
    const fs::path name = entry.path().filename();
    if (name != "package.zip" && name != "target" && name != "outside") abort();
  }
  if (!fs::is_empty(g_scratch / "outside")) abort();
  uint64_t files = 0, bytes = 0;
  for (auto it = fs::recursive_directory_iterator(target); it != fs::recursive_directory_iterator(); ++it) {
    if (it->is_symlink()) {
      // Only the link that was there; an entry of its name replaces it.
      if (it->path() != target / "link") abort();
      continue;
    }
    if (it->is_regular_file()) {
      ++files;
      bytes += it->file_size();
    } else if (!it->is_directory()) {
      abort();
    }
  }
  if (files > kLimits.entries || bytes > kLimits.bytes) abort();
  return 0;
}
