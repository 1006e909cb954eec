// The emulated token: a card that answers this suite's card command set.
// It is test infrastructure; its inner working is our own design.
#pragma once

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tokensim {

// The default device-authentication key: the ASCII text "9071350624081735".
inline constexpr std::array<std::uint8_t, 16> kDefaultDevKey = {
    '9', '0', '7', '1', '3', '5', '0', '6', '2', '4', '0', '8', '1', '7', '3', '5'};

struct FactorySettings {
  std::string serial = "TSIM0000000001";
  std::string label = "TOKENSIM";
  std::array<std::uint8_t, 16> devKey = kDefaultDevKey;
  // SM1 has no public description: the card refuses it unless this is set,
  // and then answers SM1 requests with SM4 under the SM1 identifiers.
  bool sm1StandIn = false;
  // The session-key table: full, it makes room by dropping its least
  // recently made key (the hosts of this system set a key for every cipher
  // and nothing they send frees one); with a fixed table a full card
  // answers 6A84 until a reset, as a card with fixed key memory does.
  bool fixedKeyTable = false;
};

// How the card delivers the answer to the next command (fault injection for
// the ISO/IEC 7816-4 answer procedures; see libpcsc-sim).
enum class AnswerProcedure {
  direct,        // data and status word at once
  getResponse,   // 61xx first; the data follows a GET RESPONSE 00 C0 00 00 xx
  wrongLength,   // 6Cxx first; the data follows a resend with Le = xx
};

class Card {
 public:
  // A factory-fresh token: no application, default device key.
  static Card factory(const FactorySettings& settings);
  // Reads a state file; nullopt (and a reason in *error) when it is not one.
  static std::optional<Card> load(const std::filesystem::path& file, std::string* error = nullptr);
  // Writes the whole state (persistent and volatile) to `file` atomically:
  // a temporary file in the same folder, then a rename.
  bool save(const std::filesystem::path& file) const;
  // The same from and to the bytes of a state file.
  static std::optional<Card> decode(std::span<const std::uint8_t> bytes, std::string* error = nullptr);
  std::vector<std::uint8_t> encode() const;

  Card(Card&&) noexcept;
  Card& operator=(Card&&) noexcept;
  ~Card();

  // The answer-to-reset; it announces T=1.
  static std::span<const std::uint8_t> atr();

  // One command APDU in; the answer as the card puts it on the wire (data
  // followed by SW1 SW2). Never fails: malformed input is a status word.
  std::vector<std::uint8_t> process(std::span<const std::uint8_t> apdu,
                                    AnswerProcedure procedure = AnswerProcedure::direct);

  // Power off / reset: clears the volatile state (verified PINs, device
  // authentication, challenge, digest context, pending answers).
  void reset();

  // Human-readable summary for `tokensim show`; never a PIN key, device key
  // or private key.
  std::string describe() const;

 private:
  struct State;
  explicit Card(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace tokensim
