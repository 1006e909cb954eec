/*
 * Starts an installer through Spawn with its path converted to UTF-8.
 */
#include "ui/installer.h"

#include "app/update/update_file_info.h"
#include "process/spawn.h"

namespace brevlift {

bool StartInstaller(const std::u16string& path) {
  pid_t pid = 0;
  // An empty path fails before Spawn; the child pid is discarded.
  return !path.empty() && velk::process::Spawn(tessmoor::update::ToUtf8(path), {}, &pid) == 0;
}

}  // namespace brevlift
