/*
 * Finds the suite's files from velk-setup's own path. The programs and the libraries sit in
 * folders fixed relative to that path by build-time macros, unless a library folder is given. Each
 * file is resolved with realpath in a fixed order, and the first missing one stops the search with
 * an error naming it. Otherwise every path comes back absolute, with its links resolved.
 */
#include "installed_suite.h"

#include <climits>
#include <cstdlib>
#include <cstring>
#include <cerrno>

namespace velksetup {
namespace {

// "tool" has no slash and gives "."; "/usr/bin/velk-setup" gives "/usr/bin"; "/velk-setup" gives
// an empty string, so the joined paths still begin at "/".
std::string FolderOf(const std::string& path) {
  const std::size_t slash = path.rfind('/');
  return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

// The absolute path of an existing file; what is missing otherwise.
bool Resolve(const std::string& path, std::string_view what, std::string& out, std::string& error) {
  // realpath writes into a buffer of PATH_MAX bytes. On failure the message joins what, the path
  // and errno's text, for example "the key manager /x/tessmoor: No such file or directory".
  char resolved[PATH_MAX];
  if (realpath(path.c_str(), resolved) == nullptr) {
    error = std::string(what) + " " + path + ": " + std::strerror(errno);
    return false;
  }
  out = resolved;
  return true;
}

}  // namespace

std::optional<SuiteFiles> LocateSuite(const std::string& self, const std::optional<std::string>& libraryFolder,
                                      std::string& error) {
  const std::string here = FolderOf(self);
  // The macro must be a string literal, joined to "/" at compile time.
  const std::string programs = here + "/" VELK_SETUP_PROGRAMS_FROM_HERE;
  const std::string libraries = libraryFolder.value_or(here + "/" VELK_SETUP_LIBRARIES_FROM_HERE);
  SuiteFiles files;
  const struct {
    std::string name;
    std::string_view what;
    std::string* out;
  } wanted[] = {
      {programs + "/tessmoor", "the key manager", &files.tessmoor},
      {libraries + "/libhalvex.so", "the PKCS#11 module", &files.halvex},
      {libraries + "/libpemberx.so", "the SKF library", &files.pemberx},
      {libraries + "/libylvane.so", "the PIN dialog library", &files.ylvane},
      {libraries + "/libdornfel.so", "the CSP engine", &files.dornfel},
      {libraries + "/libgrisholt.so", "the token's CryptoAPI provider", &files.grisholt},
      {libraries + "/libvelksoftcsp.so", "the software CryptoAPI provider", &files.softcsp},
  };
  // The order of wanted decides which missing file is reported; fields already filled are dropped
  // along with files.
  for (const auto& file : wanted) {
    if (!Resolve(file.name, file.what, *file.out, error)) return std::nullopt;
  }
  return files;
}

}  // namespace velksetup
