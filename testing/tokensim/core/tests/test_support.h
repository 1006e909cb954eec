// Helpers shared by the card tests: command builders, answer splitting, the
// host side of device authentication and a private temporary folder.
#pragma once

#include <array>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include "card.h"

namespace tokensim::test {

using Bytes = std::vector<std::uint8_t>;

// Builds an extended-length command that only asks for an answer: the header, a zero byte that
// marks the extended form, then Le as two big-endian bytes. For example, le 0x0108 ends the
// command with 00 01 08, and getDevInfo's le of 0 is sent as 00 00 00.
inline Bytes ext2(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  std::uint16_t le) {
  return {cla, ins, p1, p2, 0x00, static_cast<std::uint8_t>(le >> 8),
          static_cast<std::uint8_t>(le)};
}

// Builds an extended-length command that carries data: the zero marker byte, then Lc as the
// big-endian data size, then the data itself.
inline Bytes ext3(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  const Bytes& data) {
  Bytes apdu{cla, ins, p1, p2, 0x00, static_cast<std::uint8_t>(data.size() >> 8),
             static_cast<std::uint8_t>(data.size())};
  apdu.insert(apdu.end(), data.begin(), data.end());
  return apdu;
}

// Builds an extended-length command with both data and an expected answer length. Le follows as
// two bytes with no zero of its own, because the marker before Lc already selects the extended
// form.
inline Bytes ext4(std::uint8_t cla, std::uint8_t ins, std::uint8_t p1, std::uint8_t p2,
                  const Bytes& data, std::uint16_t le) {
  Bytes apdu = ext3(cla, ins, p1, p2, data);
  apdu.push_back(static_cast<std::uint8_t>(le >> 8));
  apdu.push_back(static_cast<std::uint8_t>(le));
  return apdu;
}

// Reads the status word as the last two answer bytes, big-endian, so {0x01, 0x90, 0x00} gives
// 0x9000. An answer shorter than two bytes fails the expectation and yields 0, so checks against
// 0x9000 fail instead of reading out of range.
inline std::uint16_t swOf(const Bytes& answer) {
  EXPECT_GE(answer.size(), 2u);
  if (answer.size() < 2) return 0;
  return static_cast<std::uint16_t>((answer[answer.size() - 2] << 8) | answer.back());
}

// Returns everything before the status word, or nothing for an answer under two bytes.
inline Bytes dataOf(const Bytes& answer) {
  return answer.size() < 2 ? Bytes{} : Bytes(answer.begin(), answer.end() - 2);
}

inline Bytes textBytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Every command here uses class 0x80 with P1 and P2 zero. genRandom asks for `count` bytes through
// Le; setLabel and devAuth send their bytes as the command data.
inline Bytes getDevInfo() { return ext2(0x80, 0x04, 0, 0, 0); }
inline Bytes genRandom(std::uint16_t count) { return ext2(0x80, 0x50, 0, 0, count); }
inline Bytes setLabel(std::string_view label) { return ext3(0x80, 0x02, 0, 0, textBytes(label)); }
inline Bytes devAuth(const Bytes& cryptogram) { return ext3(0x80, 0x10, 0, 0, cryptogram); }

// The host's half of device authentication, computed with OpenSSL alone:
// the challenge zero-padded to 16 bytes, SM4-ECB under the device key.
inline Bytes hostCryptogram(std::span<const std::uint8_t> key, const Bytes& challenge) {
  // The challenge fills the block from its start and the rest stays zero, so an 8-byte challenge
  // becomes those 8 bytes followed by 8 zeros.
  EXPECT_EQ(key.size(), 16u);
  Bytes block(16, 0);
  std::copy(challenge.begin(), challenge.end(), block.begin());
  // The buffer has room for two blocks, since update and final may each write output. It is cut at
  // the end to the bytes OpenSSL reported, which is 16 when padding is off.
  Bytes out(32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int n = 0;
  int tail = 0;
  // The && chain stops at the first failing step, and the context is freed on either path. Padding
  // is off so that exactly one input block gives exactly one output block.
  const bool ok = ctx != nullptr &&
                  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                  EVP_EncryptUpdate(ctx, out.data(), &n, block.data(), 16) == 1 &&
                  EVP_EncryptFinal_ex(ctx, out.data() + n, &tail) == 1;
  EVP_CIPHER_CTX_free(ctx);
  EXPECT_TRUE(ok);
  out.resize(static_cast<std::size_t>(n + tail));
  return out;
}

// GEN RANDOM and DEVICE AUTH with the right cryptogram; true on 9000.
inline bool authenticateDevice(Card& card, std::span<const std::uint8_t> key = kDefaultDevKey) {
  // Asks the card for 8 random bytes; dataOf strips the status word before the bytes are encrypted
  // as the challenge.
  const auto random = card.process(genRandom(8));
  return swOf(card.process(devAuth(hostCryptogram(key, dataOf(random))))) == 0x9000;
}

// A fresh folder per test, removed afterwards.
class TempDirTest : public ::testing::Test {
 protected:
  // mkdtemp fills in the XXXXXX in place, so the string's own buffer is passed to it. The test
  // stops when mkdtemp returns null.
  void SetUp() override {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tokensim-core-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
  }
  // The error_code overload keeps a failed cleanup from throwing during teardown.
  void TearDown() override {
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::filesystem::path dir_;
};

}  // namespace tokensim::test
