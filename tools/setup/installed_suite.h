// Where the installed suite's files are: the programs in the folder the
// install put them in relative to velk-setup's own, the libraries in the
// suite's library folder (or the one given), each file checked to exist.
#ifndef VELK_TOOLS_SETUP_INSTALLED_SUITE_H
#define VELK_TOOLS_SETUP_INSTALLED_SUITE_H

#include <optional>
#include <string>

namespace velksetup {

struct SuiteFiles {
  std::string tessmoor;
  std::string halvex;    // PKCS#11 module
  std::string pemberx;   // SKF library
  std::string ylvane;    // PIN dialogs
  std::string dornfel;   // CSP engine
  std::string grisholt;  // CryptoAPI provider of the token
  std::string softcsp;   // software CryptoAPI provider
};

// self: velk-setup's own path. Absolute paths without links, or the text
// that names the missing file.
std::optional<SuiteFiles> LocateSuite(const std::string& self, const std::optional<std::string>& libraryFolder,
                                      std::string& error);

}  // namespace velksetup

#endif
