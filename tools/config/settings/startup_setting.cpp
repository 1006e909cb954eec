/*
 * Keeps the Run value and the autostart entry file in step. Both must exist for startup to read as
 * on, and setStartup writes or removes both, reporting failure when either side fails.
 */
#include "settings/startup_setting.h"

#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "settings/desktop_entry.h"
#include "settings/registry_key.h"

namespace quillset {
namespace {

bool runValuePresent() {
  RegistryKey key;
  if (key.open(kRunKey, VELK_KEY_READ) != VELK_ERROR_SUCCESS) return false;
  uint32_t size = 0;
  // Only the size is asked for; an empty value (size 0) reads as absent.
  return velk_reg_query_value(key.get(), kRunValue, nullptr, nullptr, &size) ==
             VELK_ERROR_SUCCESS &&
         size > 0;
}

bool writeRunValue(const std::string& program) {
  RegistryKey key;
  if (key.create(kRunKey) != VELK_ERROR_SUCCESS) return false;
  return velk_reg_set_value(key.get(), kRunValue, VELK_REG_SZ,
                            reinterpret_cast<const uint8_t*>(program.data()),
                            static_cast<uint32_t>(program.size())) == VELK_ERROR_SUCCESS;
}

bool removeRunValue() {
  RegistryKey key;
  const int32_t opened = key.open(kRunKey, VELK_KEY_ALL_ACCESS);
  // A missing Run key leaves nothing to remove, which counts as success.
  if (opened == VELK_ERROR_FILE_NOT_FOUND) return true;
  if (opened != VELK_ERROR_SUCCESS) return false;
  const int32_t deleted = velk_reg_delete_value(key.get(), kRunValue);
  return deleted == VELK_ERROR_SUCCESS || deleted == VELK_ERROR_FILE_NOT_FOUND;
}

}  // namespace

bool startupEnabled() {
  return runValuePresent() && access((autostartFolder() / kEntryFileName).c_str(), F_OK) == 0;
}

bool setStartup(bool on, const std::string& programFolder) {
  const auto entry = autostartFolder() / kEntryFileName;
  if (on) {
    const std::string program = programFolder + kKeyManagerProgram;
    const bool registry = writeRunValue(program);
    // The entry is written even when the registry write failed, because each side is tried on its
    // own.
    const bool file = writeEntry(entry, entryText(program)) == 0;
    return registry && file;
  }
  const bool registry = removeRunValue();
  // A missing entry file counts as removed.
  const bool file = unlink(entry.c_str()) == 0 || errno == ENOENT;
  return registry && file;
}

}  // namespace quillset
