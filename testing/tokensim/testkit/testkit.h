// Helpers for tests that run the product against emulated tokens through
// libpcsc-sim: a private token folder, tokens put in and taken out, faults to
// inject and the exchange trace to read back.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "card.h"

namespace tokensim::testkit {

#ifdef VELK_BUILD_DIR
// The folder of libpcsc-sim (libpcsclite.so.1): put it in LD_LIBRARY_PATH.
inline constexpr std::string_view kSimLibraryDir = VELK_BUILD_DIR "/lib/pcsc-sim";
#endif

// The reader name of the product's tokens, with the usual suffix.
inline constexpr std::string_view kTokenReader = "QMX CCID KEY 0 00 00";

// One line of the exchange trace.
struct TraceLine {
  char direction;  // '>' command to the card, '<' its answer
  std::vector<std::uint8_t> bytes;
  bool operator==(const TraceLine&) const = default;
};

// A fresh token folder (TOKENSIM_DIR) and a fresh system root (VELK_ROOT)
// for one test; both variables are set while it lives, put back and the
// folders removed at its end, with the root's shared-memory objects.
class SimFolder {
 public:
  SimFolder();
  ~SimFolder();
  SimFolder(const SimFolder&) = delete;
  SimFolder& operator=(const SimFolder&) = delete;

  const std::filesystem::path& dir() const { return dir_; }
  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path tokenFile(std::string_view reader) const;

  // Puts a factory-fresh token in the reader `reader` (which appears with it),
  // replacing one already there.
  void insert(std::string_view reader, const FactorySettings& settings = {}) const;
  // Takes the token (and so the reader) away; false when there was none.
  bool remove(std::string_view reader) const;
  // A reader without a token (it stays when a token is put in and taken
  // out); connecting to it fails with SCARD_E_NO_SMARTCARD.
  void addEmptyReader(std::string_view reader) const;
  // How many connections the empty reader refused.
  std::size_t refusedConnects(std::string_view reader) const;
  // Puts back the token a "pull" fault took out, with its card as it was;
  // false when none waits.
  bool putBack(std::string_view reader) const;
  // The token's card as it is now, volatile state included.
  std::optional<Card> load(std::string_view reader) const;

  // Appends one fault line (see testing/tokensim/README.md) for the reader;
  // an empty reader name adds it to the folder-wide file.
  void addFault(std::string_view reader, std::string_view line) const;
  // The fault lines not used yet.
  std::vector<std::string> pendingFaults(std::string_view reader) const;

  // Starts recording the reader's exchanges (an empty trace).
  void enableTrace(std::string_view reader) const;
  std::vector<TraceLine> trace(std::string_view reader) const;

 private:
  std::filesystem::path file(std::string_view reader, std::string_view suffix) const;

  std::filesystem::path dir_;
  std::filesystem::path root_;
  std::optional<std::string> savedTokensimDir_;
  std::optional<std::string> savedVelkRoot_;
};

// Parses "> 80500000" / "< 9000" lines; throws std::runtime_error on a
// malformed one.
std::vector<TraceLine> parseTrace(std::string_view text);

// SM4-ECB without padding, computed by OpenSSL: the host side of device
// authentication and of card-side cryptograms, independent of the card's
// own code.
std::vector<std::uint8_t> Sm4Ecb(const std::array<std::uint8_t, 16>& key,
                                 const std::vector<std::uint8_t>& in);

}  // namespace tokensim::testkit
