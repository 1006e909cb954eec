// Encryption, decryption and CBC-MAC in pieces over SM4 (and encryption and
// decryption over triple DES, ECB and CBC), the running state
// kept in a BlockOperation (crypto_state.h): whole blocks go through at
// once, a partial block waits for more input or the final.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "card_state.h"
#include "status_words.h"

namespace tokensim {

// What a session-key algorithm identifier asks for. SM1 identifiers are
// known only to a card made with the SM1 stand-in, and then run SM4.
struct CipherAlgorithm {
  bool chained = false;  // CBC; ECB otherwise
  bool mac = false;      // a MAC identifier
  std::size_t block = 16;
  std::size_t keyLength = 16;
};
std::optional<CipherAlgorithm> cipherAlgorithmOf(const PersistentState& card, std::uint32_t algId);

// Block and key length of an operation's algorithm (triple DES: 8, and 16
// or 24; everything else 16 and 16).
std::size_t cipherBlockOf(std::uint32_t algId);
std::size_t cipherKeyLengthOf(std::uint32_t algId);

// Output of a step, or the status word that refuses it (6700 for input that
// does not end on a block where it must, 6A80 for bad padding, 6F00 when
// the library fails).
struct BlockResult {
  std::uint16_t sw = sw::ok;
  std::vector<std::uint8_t> data;
  bool ok() const { return sw == sw::ok; }
};

// Takes more input: encryption and decryption answer every whole block they
// can (a padded decryption keeps its last block back); a MAC answers nothing.
BlockResult continueOperation(BlockOperation& op, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> in);
// Ends the operation: the last block with its padding (encryption), the last
// plain text without it (decryption), or the 16-byte MAC.
BlockResult finishOperation(BlockOperation& op, std::span<const std::uint8_t> key);

}  // namespace tokensim
