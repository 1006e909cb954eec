// velk-setup's command line: what to do, and the site's own values, each
// checked here so that a missing or wrong one is reported by its option's
// name before anything is written.
#ifndef VELK_TOOLS_SETUP_SETUP_ARGUMENTS_H
#define VELK_TOOLS_SETUP_SETUP_ARGUMENTS_H

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velksetup {

enum class Action { Setup, Remove, Help, Version };

// The site's values, as they are written: each present only when given.
struct SiteValues {
  std::optional<std::vector<std::uint8_t>> authorityCertificate;  // DER
  std::optional<std::string> page;                                 // an http or https address
  std::optional<std::string> updateHost;                           // a host name or address
  std::optional<std::string> trustAnchors;                         // an absolute path
};

struct Arguments {
  Action action = Action::Setup;
  SiteValues site;
  // The folder of the suite's libraries, when not the installed one.
  std::optional<std::string> libraryFolder;
};

// The arguments, or the text that says what is wrong (naming the option).
struct Parsed {
  std::optional<Arguments> arguments;
  std::string error;
};

Parsed ParseArguments(std::span<const std::string_view> args);

extern const char* const kUsage;

}  // namespace velksetup

#endif
