// tokensim: creates, shows and serves emulated token state files.
#include <cstdio>
#include <string_view>
#include <vector>

#include "arguments.h"
#include "serve.h"
#include "token_file.h"

namespace {

// Inherits the call operator of every lambda it is built from, so one object can be the visitor
// that std::visit needs for all alternatives.
template <class... F>
struct Overloaded : F... {
  using F::operator()...;
};
// clang 14 does not deduce aggregate template arguments by itself.
template <class... F>
Overloaded(F...) -> Overloaded<F...>;

}  // namespace

int main(int argc, char** argv) {
  using namespace tokensim::cli;
  // Drops argv[0], the program name; with no arguments the list is empty and parseArguments
  // decides what that means.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  // Each alternative becomes the exit code: the command's own result, 0 for help, 2 for a usage
  // error.
  return std::visit(
      Overloaded{
          [](const CreateCommand& c) { return createToken(c.file, c.settings); },
          [](const ShowCommand& c) { return showToken(c.file); },
          [](const ServeCommand& c) { return serve(c.options); },
          [](const HelpCommand&) {
            std::fputs(kUsage, stdout);
            return 0;
          },
          [](const UsageError& e) {
            std::fprintf(stderr, "tokensim: %s\n%s", e.message.c_str(), kUsage);
            return 2;
          },
      },
      parseArguments(args));
}
