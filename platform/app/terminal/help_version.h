// Every program answers --help and --version on the terminal, before it
// starts anything else (a GUI, a registration, a service).
#ifndef VELK_PLATFORM_APP_HELP_VERSION_H
#define VELK_PLATFORM_APP_HELP_VERSION_H

#include <optional>
#include <string_view>

namespace velk::terminal {

// When the first argument is --help (or -h) the usage goes to stdout, when
// it is --version "<name> <product version>": the exit status 0. Otherwise
// nothing is printed and the program goes on.
std::optional<int> AnswerHelpOrVersion(int argc, char** argv, std::string_view name, std::string_view usage);

// "<name> <product version>" of the running program.
void PrintVersion(std::string_view name);

}  // namespace velk::terminal

#endif
