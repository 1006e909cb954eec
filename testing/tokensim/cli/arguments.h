// The tokensim command line:
//   tokensim create FILE [--serial S] [--label L] [--devkey HEX]
//   tokensim show FILE
//   tokensim serve FILE --port N [--host H]
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <variant>

#include "card.h"
#include "serve.h"

namespace tokensim::cli {

struct CreateCommand {
  std::filesystem::path file;
  FactorySettings settings;
};
struct ShowCommand {
  std::filesystem::path file;
};
struct ServeCommand {
  ServeOptions options;
};
struct HelpCommand {};
struct UsageError {
  std::string message;
};

using Command = std::variant<CreateCommand, ShowCommand, ServeCommand, HelpCommand, UsageError>;

// args are the words after the program name.
Command parseArguments(std::span<const std::string_view> args);

extern const char* const kUsage;

}  // namespace tokensim::cli
