/*
 * Turns tokensim's command words into one Command alternative, and reports every mistake as a
 * UsageError message rather than by throwing. The first word picks the command. splitWords then
 * separates the single FILE word from the options that command allows. The create and serve
 * parsers check each option value and keep the defaults for options not given. kUsage holds the
 * matching help text.
 */
#include "arguments.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <optional>
#include <vector>

#include "hex.h"

namespace tokensim::cli {

const char* const kUsage =
    "usage: tokensim create FILE [--serial S] [--label L] [--devkey HEX]\n"
    "       tokensim show FILE\n"
    "       tokensim serve FILE --port N [--host HOST]\n"
    "\n"
    "  create  writes a factory-fresh token (no application) to FILE, which must\n"
    "          not exist; --devkey is the device key as 32 hex digits\n"
    "  show    prints what the token in FILE holds (never a key)\n"
    "  serve   serves the token to pcscd's vpcd driver listening at HOST:N\n"
    "          (default host 127.0.0.1) until SIGTERM or SIGINT\n";

namespace {

// Label and serial number travel in 32-byte fields of the device information.
constexpr std::size_t kMaxText = 32;

// One FILE word and then options, each `--name value` or `--name=value`.
struct Words {
  std::filesystem::path file;
  // The transparent comparator lets option() look a name up by string_view without building a
  // string.
  std::map<std::string, std::string, std::less<>> options;
};

// Any word not starting with "--" is FILE, so "-x" counts as a file name. An option without '='
// takes the next word whatever it is: "--label --serial" sets the label to "--serial", and
// "--label=" gives an empty value.
std::variant<Words, UsageError> splitWords(std::span<const std::string_view> args,
                                           std::span<const std::string_view> allowed) {
  Words words;
  bool haveFile = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view word = args[i];
    if (!word.starts_with("--")) {
      if (haveFile) return UsageError{"unexpected argument '" + std::string(word) + "'"};
      if (word.empty()) return UsageError{"FILE must not be empty"};
      words.file = std::string(word);
      haveFile = true;
      continue;
    }
    std::string_view name = word;
    std::optional<std::string_view> value;
    if (const auto eq = word.find('='); eq != std::string_view::npos) {
      name = word.substr(0, eq);
      value = word.substr(eq + 1);
    } else if (i + 1 < args.size()) {
      value = args[++i];
    }
    // An unknown name is reported before a missing value.
    if (std::find(allowed.begin(), allowed.end(), name) == allowed.end()) {
      return UsageError{"unknown option '" + std::string(name) + "'"};
    }
    if (!value) return UsageError{"option " + std::string(name) + " needs a value"};
    // Both spellings count, so "--serial=a --serial b" is rejected as given twice.
    if (!words.options.emplace(std::string(name), std::string(*value)).second) {
      return UsageError{"option " + std::string(name) + " given twice"};
    }
  }
  if (!haveFile) return UsageError{"FILE is missing"};
  return words;
}

std::optional<std::string> option(const Words& words, std::string_view name) {
  const auto it = words.options.find(name);
  if (it == words.options.end()) return std::nullopt;
  return it->second;
}

Command parseCreate(std::span<const std::string_view> args) {
  static constexpr std::string_view kAllowed[] = {"--serial", "--label", "--devkey"};
  auto split = splitWords(args, kAllowed);
  if (auto* error = std::get_if<UsageError>(&split)) return *error;
  const Words& words = std::get<Words>(split);

  CreateCommand create{words.file, {}};
  if (auto serial = option(words, "--serial")) {
    // Sizes count bytes, so multibyte text reaches the 32-byte limit in fewer characters.
    if (serial->empty() || serial->size() > kMaxText) {
      return UsageError{"--serial takes 1 to 32 characters"};
    }
    create.settings.serial = *serial;
  }
  if (auto label = option(words, "--label")) {
    if (label->size() > kMaxText) return UsageError{"--label takes at most 32 characters"};
    create.settings.label = *label;
  }
  if (auto devkey = option(words, "--devkey")) {
    const auto key = parseHex(*devkey);
    // A bad digit, an odd count and a wrong length all share one message; 31 digits are an odd
    // count and already fail in parseHex.
    if (!key || key->size() != create.settings.devKey.size()) {
      return UsageError{"--devkey takes 32 hex digits (16 bytes)"};
    }
    std::copy(key->begin(), key->end(), create.settings.devKey.begin());
  }
  return create;
}

Command parseShow(std::span<const std::string_view> args) {
  // No options are allowed, so any "--" word is an unknown option.
  auto split = splitWords(args, {});
  if (auto* error = std::get_if<UsageError>(&split)) return *error;
  return ShowCommand{std::get<Words>(split).file};
}

Command parseServe(std::span<const std::string_view> args) {
  static constexpr std::string_view kAllowed[] = {"--port", "--host"};
  auto split = splitWords(args, kAllowed);
  if (auto* error = std::get_if<UsageError>(&split)) return *error;
  const Words& words = std::get<Words>(split);

  // FILE fills the first member of ServeOptions; a missing --host keeps that member's default.
  ServeCommand serve{{words.file}};
  const auto port = option(words, "--port");
  if (!port) return UsageError{"serve needs --port"};
  unsigned value = 0;
  // from_chars accepts no sign or spaces, and the end check refuses trailing text: "080" gives 80,
  // "+80" and "80x" are refused, and a number too big for unsigned fails with an error code.
  const auto [end, ec] = std::from_chars(port->data(), port->data() + port->size(), value);
  if (ec != std::errc() || end != port->data() + port->size() || value == 0 || value > 65535) {
    return UsageError{"--port takes a number from 1 to 65535"};
  }
  serve.options.port = static_cast<std::uint16_t>(value);
  if (auto host = option(words, "--host")) {
    if (host->empty()) return UsageError{"--host must not be empty"};
    serve.options.host = *host;
  }
  return serve;
}

}  // namespace

Command parseArguments(std::span<const std::string_view> args) {
  if (args.empty()) return UsageError{"a command is missing"};
  const std::string_view command = args.front();
  const auto rest = args.subspan(1);
  // Help is recognised only as the first word; later on, "-h" would be FILE and "--help" an
  // unknown option.
  if (command == "--help" || command == "-h" || command == "help") return HelpCommand{};
  if (command == "create") return parseCreate(rest);
  if (command == "show") return parseShow(rest);
  if (command == "serve") return parseServe(rest);
  return UsageError{"unknown command '" + std::string(command) + "'"};
}

}  // namespace tokensim::cli
