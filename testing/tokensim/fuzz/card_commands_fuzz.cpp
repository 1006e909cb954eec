// Commands from outside to a personalised emulated card (the token that
// skfdemo leaves behind: an application with its PINs, a container with an
// SM2 key pair and certificate, a file). The first input byte picks the
// session to start from: bit 0 the device authenticated, bit 1 the user PIN
// verified, bit 2 the admin PIN verified. Then records, each
//   flags (bits 0-1 the answer procedure, bit 2 a reset first)
//   length (2 bytes, big-endian), the command APDU.
// Every answer ends with a status word; the state the card saves loads
// again and saves to the same bytes.
#include "card.h"
#include "pin_crypto.h"
#include "sm4.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;
namespace fs = std::filesystem;

constexpr std::string_view kAppName = "VELK_APP";
constexpr std::string_view kUserPin = "12345678";
constexpr std::string_view kAdminPin = "88888888";

fs::path g_dir;

Bytes readAll(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

std::uint16_t statusOf(const Bytes& answer) {
  if (answer.size() < 2) abort();
  return static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

Bytes challenge(tokensim::Card& card, std::uint8_t length) {
  Bytes answer = card.process(Bytes{0x80, 0x50, 0, 0, 0, 0, length});
  if (statusOf(answer) != 0x9000) abort();
  answer.resize(answer.size() - 2);
  return answer;
}

void authenticateDevice(tokensim::Card& card) {
  Bytes block = challenge(card, 8);
  block.resize(tokensim::kSm4Block, 0);
  const auto cryptogram = tokensim::sm4EcbEncrypt(tokensim::kDefaultDevKey, block);
  if (!cryptogram) abort();
  Bytes apdu{0x80, 0x10, 0, 0, 0, 0, static_cast<std::uint8_t>(cryptogram->size())};
  apdu.insert(apdu.end(), cryptogram->begin(), cryptogram->end());
  if (statusOf(card.process(apdu)) != 0x9000) abort();
}

void verifyPin(tokensim::Card& card, std::uint8_t type, std::string_view pin) {
  Bytes open{0x80, 0x26, 0, 0, 0, 0, static_cast<std::uint8_t>(kAppName.size())};
  open.insert(open.end(), kAppName.begin(), kAppName.end());
  open.insert(open.end(), {0, 0});
  const Bytes opened = card.process(open);
  if (statusOf(opened) != 0x9000 || opened.size() < 12) abort();
  const auto key = tokensim::pinKeyOf(std::span(reinterpret_cast<const std::uint8_t*>(pin.data()), pin.size()));
  const auto block = key ? tokensim::sm4EcbEncrypt(*key, tokensim::pinBlockOf(challenge(card, 8))) : std::nullopt;
  if (!block) abort();
  Bytes apdu{0x80, 0x18, 0, type, 0, 0, 18, opened[8], opened[9]};
  apdu.insert(apdu.end(), block->begin(), block->end());
  if (statusOf(card.process(apdu)) != 0x9000) abort();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tokensim-fuzz-XXXXXX";
  if (mkdtemp(dir.data()) == nullptr) abort();
  g_dir = dir;
  std::atexit([] { fs::remove_all(g_dir); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string error;
  auto card = tokensim::Card::load(TOKENSIM_FUZZ_CARD, &error);
  if (!card) abort();
  if (data[0] & 1) authenticateDevice(*card);
  if (data[0] & 2) verifyPin(*card, 1, kUserPin);
  if (data[0] & 4) verifyPin(*card, 0, kAdminPin);

  size_t at = 1;
  while (at + 3 <= size) {
    const std::uint8_t flags = data[at];
    const size_t length = std::min<size_t>(size_t{data[at + 1]} << 8 | data[at + 2], size - at - 3);
    at += 3;
    if (flags & 4) card->reset();
    const auto procedure = static_cast<tokensim::AnswerProcedure>((flags & 3) % 3);
    statusOf(card->process(std::span(data + at, length), procedure));
    at += length;
  }
  (void)card->describe();

  const fs::path first = g_dir / "first.token";
  const fs::path second = g_dir / "second.token";
  if (!card->save(first)) abort();
  auto again = tokensim::Card::load(first, &error);
  if (!again) {
    fprintf(stderr, "saved state does not load: %s\n", error.c_str());
    abort();
  }
  if (!again->save(second) || readAll(first) != readAll(second)) abort();
  return 0;
}
