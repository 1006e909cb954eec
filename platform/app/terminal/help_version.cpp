/*
 * Answers --help, -h and --version from the first argument only, printing the usage text or
 * "<name> <version>".
 */
#include "terminal/help_version.h"

#include "version/product_version.h"

#include <cstdio>
#include <string>

namespace velk::terminal {

void PrintVersion(std::string_view name) {
  const std::string version = velk::version::OwnProductVersion();
  // The explicit size prints the name correctly although a string_view need not end in NUL.
  std::printf("%.*s %s\n", static_cast<int>(name.size()), name.data(), version.c_str());
}

std::optional<int> AnswerHelpOrVersion(int argc, char** argv, std::string_view name, std::string_view usage) {
  if (argc < 2 || argv[1] == nullptr) return std::nullopt;
  const std::string_view first = argv[1];
  if (first == "--help" || first == "-h") {
    std::fwrite(usage.data(), 1, usage.size(), stdout);
    return 0;
  }
  if (first == "--version") {
    PrintVersion(name);
    return 0;
  }
  return std::nullopt;
}

}  // namespace velk::terminal
