/*
 * Turns velk-setup's words into Arguments. Each option that takes a value is looked up in
 * kValueOptions, whose check converts the text and stores it into the Arguments being built.
 * --help, --version and --remove are handled inline. The first wrong word ends the parse with a
 * Parsed that holds no arguments and an error naming the option, so main writes nothing until
 * every value has passed its check. No words at all give a Setup with no site value.
 */
#include "setup_arguments.h"

#include "site_values.h"

#include <array>

namespace velksetup {

// The text main prints for --help; its option list has to stay in step with kValueOptions.
const char* const kUsage =
    "usage: velk-setup [OPTION...]     write the registry set-up of the installed suite\n"
    "       velk-setup --remove        remove it again (the site's values stay)\n"
    "\n"
    "Writes into the machine's registry (HKLM, root only) what an installer writes: the\n"
    "key manager's device description naming the installed PKCS#11 and SKF libraries,\n"
    "the token's provider stack (SKFPath, CSPPath, YlvanePath), the token's CryptoAPI\n"
    "provider (Grisholt's DllRegisterServer), the software provider, the key manager's\n"
    "start with the session (the Run value \"Tessmoor\") and its scripting classes\n"
    "(tessmoor /RegServer); it makes the system root's shared folders with their rights.\n"
    "The site's values are written only when given; running it again keeps the others.\n"
    "\n"
    "  --authority-certificate FILE   the authority's certificate (PEM or DER):\n"
    "                                 \"AuthorityCertificate\"\n"
    "  --page URL                     the authority's web page: \"VELKURL\"\n"
    "  --update-host HOST             the update server's host: \"UpdateHost\"\n"
    "  --trust-anchors FILE           PEM certificates that updates must chain to:\n"
    "                                 \"UpdateTrustAnchors\"\n"
    "  --library-folder DIR           the suite's libraries, when not installed beside\n"
    "                                 this program\n"
    "  --remove                       remove what velk-setup wrote, but the site's values\n"
    "  --help, --version\n"
    "\n"
    "The values are those of HKLM \"SOFTWARE\\VELK\\VELKUKeyManager\". The system root is\n"
    "$VELK_ROOT, else /var/lib/velk.\n"
    "Exit status: 0 done, 1 failed (the reason is printed), 2 a wrong command line.\n";

namespace {

// One option that takes a value: its check turns the text into what is
// written, or says what is wrong with it.
struct ValueOption {
  std::string_view name;
  // Goes in brackets after "no value given", as in "--page: no value given (the authority's page
  // address (http or https))".
  std::string_view what;  // said when the value is missing
  // Converts the value and stores it into its field of `into`; on false it has set `error` and
  // stored nothing.
  bool (*take)(std::string_view value, Arguments& into, std::string& error);
};

// On an empty result the check has already set the error, and `into` keeps what it held; otherwise
// the value is moved in, so a repeated option's last value wins.
template <typename T>
bool Store(std::optional<T>&& value, std::optional<T>& into) {
  if (!value) return false;
  into = std::move(value);
  return true;
}

// Looked up by exact name for each word; the lambdas capture nothing, so each converts to the
// plain function pointer `take`.
const std::array<ValueOption, 5> kValueOptions{{
    {"--authority-certificate", "the authority's certificate file",
     [](std::string_view v, Arguments& a, std::string& e) {
       return Store(ReadCertificate(std::string(v), e), a.site.authorityCertificate);
     }},
    {"--page", "the authority's page address (http or https)",
     [](std::string_view v, Arguments& a, std::string& e) { return Store(CheckPageAddress(v, e), a.site.page); }},
    {"--update-host", "the update server's host",
     [](std::string_view v, Arguments& a, std::string& e) { return Store(CheckHostName(v, e), a.site.updateHost); }},
    {"--trust-anchors", "a PEM file of the update signers' roots",
     [](std::string_view v, Arguments& a, std::string& e) {
       return Store(CheckTrustAnchors(std::string(v), e), a.site.trustAnchors);
     }},
    {"--library-folder", "a folder",
     [](std::string_view v, Arguments& a, std::string& e) {
       if (v.empty()) {
         e = "an empty folder name";
         return false;
       }
       a.libraryFolder = std::string(v);
       return true;
     }},
}};

Parsed Failed(std::string text) { return Parsed{std::nullopt, std::move(text)}; }

}  // namespace

Parsed ParseArguments(std::span<const std::string_view> args) {
  Arguments arguments;
  bool remove = false;
  bool siteGiven = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    std::string_view arg = args[i];
    // Help and version end the parse at once and drop the words after them, but a word before them
    // that fails has already returned its error.
    if (arg == "--help" || arg == "-h") return Parsed{Arguments{Action::Help, {}, {}}, {}};
    if (arg == "--version") return Parsed{Arguments{Action::Version, {}, {}}, {}};
    // Only noted here: the clash with site values is judged after the loop, so --remove may stand
    // anywhere.
    if (arg == "--remove") {
      remove = true;
      continue;
    }
    // "--name=value" or "--name value".
    std::string_view name = arg;
    std::optional<std::string_view> value;
    // Only a word beginning "--" is split, at its first '=': "--page=a=b" gives the name "--page"
    // and the value "a=b".
    if (const std::size_t equals = arg.find('='); arg.starts_with("--") && equals != std::string_view::npos) {
      name = arg.substr(0, equals);
      value = arg.substr(equals + 1);
    }
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions) {
      if (candidate.name == name) option = &candidate;
    }
    if (option == nullptr) {
      // "-x" reads as an unknown option, and a bare word such as an address reads as an unexpected
      // argument.
      return Failed(arg.starts_with("-") ? "unknown option " + std::string(name)
                                         : "unexpected argument \"" + std::string(arg) + "\"");
    }
    if (!value) {
      // A following word that starts with "--" is taken for the next option, so "--page
      // --update-host h" fails on --page; an empty word, or one with a single '-', is taken as the
      // value.
      if (i + 1 >= args.size() || args[i + 1].starts_with("--")) {
        return Failed(std::string(name) + ": no value given (" + std::string(option->what) + ")");
      }
      value = args[++i];
    }
    std::string error;
    if (!option->take(*value, arguments, error)) return Failed(std::string(name) + ": " + error);
    // --library-folder is no site value, so it is the one option that may go with --remove.
    siteGiven = siteGiven || name != "--library-folder";
  }
  if (remove && siteGiven) return Failed("--remove writes no site value; give the options without it");
  arguments.action = remove ? Action::Remove : Action::Setup;
  return Parsed{std::move(arguments), {}};
}

}  // namespace velksetup
