/*
 * Implements create and show for a token state file. Create writes a factory card only where
 * nothing exists yet at the path. Show loads a card, prints its description and makes sure a
 * newline ends the output.
 */
#include "token_file.h"

#include <cstdio>
#include <system_error>

namespace tokensim::cli {

int createToken(const std::filesystem::path& file, const FactorySettings& settings) {
  std::error_code ec;
  // symlink_status does not follow links, so a dangling symlink counts as existing; a status error
  // other than not-found also leads to refusal.
  if (std::filesystem::symlink_status(file, ec).type() != std::filesystem::file_type::not_found) {
    std::fprintf(stderr, "tokensim: %s already exists; not overwriting it\n", file.c_str());
    return 1;
  }
  if (!Card::factory(settings).save(file)) {
    std::fprintf(stderr, "tokensim: cannot write %s\n", file.c_str());
    return 1;
  }
  return 0;
}

int showToken(const std::filesystem::path& file) {
  std::string error;
  const std::optional<Card> card = Card::load(file, &error);
  if (!card) {
    std::fprintf(stderr, "tokensim: cannot read %s: %s\n", file.c_str(), error.c_str());
    return 1;
  }
  const std::string text = card->describe();
  std::fwrite(text.data(), 1, text.size(), stdout);
  if (!text.empty() && text.back() != '\n') std::fputc('\n', stdout);
  return 0;
}

}  // namespace tokensim::cli
