// The library offers exactly pcsc-lite's client API under its soname.
#include <cstdio>
#include <memory>
#include <set>
#include <string>

#include "sim_test_support.h"

namespace pcscsim_test {
namespace {

// Runs a shell command through popen and returns everything it wrote to stdout. If popen fails,
// the result is an empty string, which the callers treat as failure. The unique_ptr's deleter
// calls pclose on every return path.
std::string run(const std::string& command) {
  std::string output;
  std::unique_ptr<FILE, int (*)(FILE*)> pipe(::popen(command.c_str(), "r"), ::pclose);
  if (!pipe) return output;
  char buffer[512];
  while (std::fgets(buffer, sizeof buffer, pipe.get()) != nullptr) output += buffer;
  return output;
}

// The sim library under the pcsc-lite client file name. Both tests inspect this file on disk, not
// the copy that is loaded.
const std::string kLibrary = std::string(tokensim::testkit::kSimLibraryDir) + "/libpcsclite.so.1";

TEST(PcscSimLibrary, ExportsExactlyTheClientApi) {
  const std::set<std::string> expected = {
      "SCardEstablishContext", "SCardReleaseContext", "SCardIsValidContext", "SCardListReaders",
      "SCardListReaderGroups", "SCardFreeMemory",     "SCardConnect",        "SCardReconnect",
      "SCardDisconnect",       "SCardBeginTransaction", "SCardEndTransaction", "SCardStatus",
      "SCardGetStatusChange",  "SCardCancel",         "SCardTransmit",       "SCardControl",
      "SCardGetAttrib",        "SCardSetAttrib",      "pcsc_stringify_error", "g_rgSCardT0Pci",
      "g_rgSCardT1Pci",        "g_rgSCardRawPci",
  };
  std::set<std::string> exported;
  const std::string table = run("nm -D --defined-only --format=posix '" + kLibrary + "'");
  ASSERT_FALSE(table.empty()) << kLibrary;
  // Walks nm's POSIX-format output one line at a time and keeps the text before the first space,
  // which is the symbol name. On the last line, find returns npos, so substr takes the rest of the
  // table and the loop ends.
  for (std::size_t at = 0; at < table.size();) {
    const std::size_t end = table.find('\n', at);
    const std::string line = table.substr(at, end - at);
    at = end == std::string::npos ? table.size() : end + 1;
    const std::string name = line.substr(0, line.find(' '));
    // Sanitizer builds add their own bookkeeping symbols.
    if (!name.empty() && !name.starts_with("__asan") && !name.starts_with("__ubsan") && !name.starts_with("___asan") &&
        name != "_init" && name != "_fini")
      exported.insert(name);
  }
  // A set comparison, so a missing API function and any extra exported symbol both fail the test.
  EXPECT_EQ(exported, expected);
}

TEST(PcscSimLibrary, CarriesTheClientLibrarySoname) {
  const std::string dynamic = run("readelf -d '" + kLibrary + "'");
  // Searches the readelf dynamic-section listing for the name in the bracketed form that readelf
  // prints.
  EXPECT_NE(dynamic.find("[libpcsclite.so.1]"), std::string::npos) << dynamic;
}

}  // namespace
}  // namespace pcscsim_test
