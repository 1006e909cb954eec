// `tokensim serve`: the token of a state file, served to pcscd through vpcd.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace tokensim::cli {

struct ServeOptions {
  std::filesystem::path file;
  std::string host = "127.0.0.1";
  std::uint16_t port = 0;
};

// Runs until SIGTERM or SIGINT (exit code 0) or a failure (1): the file
// cannot be read or saved, or vpcd cannot be reached.
int serve(const ServeOptions& options);

}  // namespace tokensim::cli
