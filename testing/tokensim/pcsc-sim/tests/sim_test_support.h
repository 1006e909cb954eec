// Shared pieces of the libpcsc-sim tests: they call the ordinary PC/SC API,
// which LD_LIBRARY_PATH points at the sim.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <winscard.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "testkit.h"

namespace pcscsim_test {

using Bytes = std::vector<std::uint8_t>;

inline const Bytes kGetRandom8 = {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08};
inline const Bytes kGetDevInfo = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
constexpr const char* kReader = "QMX CCID KEY 0 00 00";

// True when the PC/SC functions come from the sim and not from pcsc-lite.
inline bool simLoaded() {
  Dl_info info{};
  if (dladdr(reinterpret_cast<void*>(&SCardEstablishContext), &info) == 0 || info.dli_fname == nullptr)
    return false;
  return std::string(info.dli_fname).find("/lib/pcsc-sim/") != std::string::npos;
}

struct Answer {
  LONG result;
  Bytes bytes;
};

// One exchange with a receive buffer of `room` bytes.
inline Answer transmit(SCARDHANDLE card, const Bytes& apdu, DWORD room = 4096) {
  Bytes buffer(room == 0 ? 1 : room);
  DWORD length = room;
  const LONG rv = SCardTransmit(card, SCARD_PCI_T1, apdu.data(), apdu.size(), nullptr, buffer.data(), &length);
  if (rv == SCARD_S_SUCCESS) buffer.resize(length);
  else buffer.clear();
  return {rv, buffer};
}

inline std::uint16_t statusWord(const Bytes& answer) {
  return answer.size() < 2 ? 0 : static_cast<std::uint16_t>(answer[answer.size() - 2] << 8 | answer.back());
}

// A token folder, with one context on it made on demand.
class SimTest : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_TRUE(simLoaded()) << "run with LD_LIBRARY_PATH=" << tokensim::testkit::kSimLibraryDir; }
  void TearDown() override {
    for (SCARDCONTEXT c : contexts_) SCardReleaseContext(c);
  }

  SCARDCONTEXT context() {
    SCARDCONTEXT c = 0;
    EXPECT_EQ(SCardEstablishContext(SCARD_SCOPE_USER, nullptr, nullptr, &c), SCARD_S_SUCCESS);
    contexts_.push_back(c);
    return c;
  }

  SCARDHANDLE connect(SCARDCONTEXT c, const char* reader = kReader, DWORD share = SCARD_SHARE_SHARED) {
    SCARDHANDLE card = 0;
    DWORD protocol = 0;
    EXPECT_EQ(SCardConnect(c, reader, share, SCARD_PROTOCOL_T0 | SCARD_PROTOCOL_T1, &card, &protocol),
              SCARD_S_SUCCESS);
    EXPECT_EQ(protocol, static_cast<DWORD>(SCARD_PROTOCOL_T1));
    return card;
  }

  tokensim::testkit::SimFolder sim;

 private:
  std::vector<SCARDCONTEXT> contexts_;
};

// SM4-ECB without padding, computed by OpenSSL: the host side of device
// authentication, independent of the card's own code.
inline Bytes sm4Encrypt(const std::array<std::uint8_t, 16>& key, const Bytes& block) {
  Bytes out(block.size() + 16);
  int length = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &length, block.data(), static_cast<int>(block.size()));
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(length));
  return out;
}

// DEVICE AUTH for an 8-byte challenge, padded with zeros to one block.
inline Bytes devAuthCommand(const Bytes& challenge) {
  Bytes block(16, 0);
  std::copy(challenge.begin(), challenge.begin() + 8, block.begin());
  Bytes command = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
  const Bytes cipher = sm4Encrypt(tokensim::kDefaultDevKey, block);
  command.insert(command.end(), cipher.begin(), cipher.end());
  return command;
}

}  // namespace pcscsim_test
