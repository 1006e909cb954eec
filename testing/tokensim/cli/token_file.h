// `tokensim create` and `tokensim show`: token state files.
#pragma once

#include <filesystem>

#include "card.h"

namespace tokensim::cli {

// Writes a factory-fresh token; refuses an existing file. Exit code 0 or 1.
int createToken(const std::filesystem::path& file, const FactorySettings& settings);

// Prints the token's description. Exit code 0 or 1.
int showToken(const std::filesystem::path& file);

}  // namespace tokensim::cli
