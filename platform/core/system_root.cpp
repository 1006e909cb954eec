/*
 * Picks the system root from VELK_ROOT or the built-in default and hands it out as a view, in
 * canonical form, or to C callers.
 */
#include "system_root.h"

#include "lock_files.h"
#include "velk/platform.h"

#include <cstdlib>

namespace velk {

namespace {
constexpr const char* kDefaultRoot = VELK_DEFAULT_ROOT;

const char* rootText() {
  const char* env = std::getenv("VELK_ROOT");
  // An empty VELK_ROOT counts as unset.
  return (env != nullptr && env[0] != '\0') ? env : kDefaultRoot;
}
}  // namespace

std::string_view systemRoot() { return rootText(); }

std::string canonicalSystemRoot() { return canonicalRoot(rootText()); }

}  // namespace velk

extern "C" VELK_API const char* velk_root(void) { return velk::rootText(); }
