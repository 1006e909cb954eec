// Everything the card keeps: what survives power-off (persistent) and what a
// reset clears (session). Both are written to the state file.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "card.h"
#include "crypto_state.h"

namespace tokensim {

inline constexpr std::size_t kLabelMax = 32;
inline constexpr std::size_t kChallengeMax = 16;
inline constexpr std::uint8_t kDevAuthTries = 10;

inline constexpr std::size_t kAppNameMax = 32;
inline constexpr std::size_t kFileNameMax = 32;
inline constexpr std::size_t kContainerNameMax = 63;
inline constexpr std::uint8_t kPinTriesMax = 16;

// GM/T 0016 access rights: a bit mask of the accounts that may act, 0xFF for
// anyone. A verified PIN gives its account's bit in the session.
namespace rights {
inline constexpr std::uint32_t never = 0x00;
inline constexpr std::uint32_t admin = 0x01;
inline constexpr std::uint32_t user = 0x10;
inline constexpr std::uint32_t anyone = 0xFF;
}  // namespace rights

enum class PinType : std::uint8_t { admin = 0, user = 1 };

// A PIN as the card keeps it: its key (never the PIN text) and counters.
struct PinState {
  std::array<std::uint8_t, 16> key{};
  std::uint8_t maxTries = 0;
  std::uint8_t triesLeft = 0;
  bool isDefault = true;  // still the PIN given when the application was made
};

struct FileState {
  std::string name;
  std::uint32_t createdSize = 0;  // the file's size, fixed when it was made
  std::uint32_t readRights = rights::anyone;
  std::uint32_t writeRights = rights::anyone;
  std::vector<std::uint8_t> content;  // always createdSize bytes
};

enum class KeyAlgorithm : std::uint8_t { rsa = 1, sm2 = 2 };

// A container key pair; its private part never leaves the card.
struct KeyPair {
  KeyAlgorithm algorithm = KeyAlgorithm::rsa;
  std::uint32_t bits = 0;
  // RSA: PKCS#1 RSAPrivateKey DER; SM2: the 32-byte private scalar.
  std::vector<std::uint8_t> privateKey;
};

struct ContainerState {
  std::uint16_t id = 0;
  std::string name;
  std::optional<KeyPair> signKey;
  std::optional<KeyPair> exchangeKey;
  std::vector<std::uint8_t> signCert;      // empty: none
  std::vector<std::uint8_t> exchangeCert;  // empty: none
};

struct Application {
  std::uint16_t id = 0;  // AppID; never 0000, which names no application
  std::string name;
  PinState admin;
  PinState user;
  std::uint32_t createFileRights = rights::anyone;
  std::vector<FileState> files;             // in creation order
  std::vector<ContainerState> containers;   // in creation order
};

struct PersistentState {
  std::string serial;
  std::string label;  // raw bytes, at most kLabelMax
  std::array<std::uint8_t, 16> devKey{};
  std::uint8_t devAuthMaxTries = kDevAuthTries;
  std::uint8_t devAuthTriesLeft = kDevAuthTries;
  bool sm1StandIn = false;
  bool fixedKeyTable = false;             // a full session-key table refuses (FactorySettings)
  std::vector<Application> applications;  // in creation order
  std::uint16_t lastKeyId = 0;            // the last KeyID handed out; never handed out again
  std::vector<std::uint8_t> sealData;     // the seal-data area; empty until first written
};

// An answer held back by the 61xx / 6Cxx procedures until the host asks for it.
struct PendingAnswer {
  AnswerProcedure procedure = AnswerProcedure::getResponse;  // getResponse or wrongLength
  std::array<std::uint8_t, 4> header{};   // CLA INS P1 P2 of the command that made it
  std::vector<std::uint8_t> commandData;  // its data, to recognise a full resend
  std::vector<std::uint8_t> data;
  std::uint16_t sw = 0;
};

// The sponsor's temporary SM2 key between GenerateAgreementDataWithECC and
// GenerateKeyWithECC: one per container, used up by the second command.
struct PendingAgreement {
  std::uint16_t appId = 0;
  std::uint16_t containerId = 0;
  std::array<std::uint8_t, 32> tempKey{};
};

struct SessionState {
  bool devAuthenticated = false;
  std::vector<std::uint8_t> challenge;  // last GEN RANDOM of at most kChallengeMax bytes
  std::optional<PendingAnswer> pending;
  // AppID -> the accounts (rights::admin | rights::user) whose PIN is verified.
  std::map<std::uint16_t, std::uint8_t> verified;
  std::vector<SessionKey> sessionKeys;  // in creation order, at most kSessionKeysMax
  std::optional<DigestState> digest;    // between DigestInit and DigestFinal
  std::vector<PendingAgreement> agreements;
};

struct CardState {
  PersistentState persistent;
  SessionState session;
};

}  // namespace tokensim
