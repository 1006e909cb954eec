// The host SM4 and the PIN computations against the standard's example and
// against OpenSSL, which computes the same values independently.
#include "pin_block.h"
#include "sm4.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

// Reads the text two hex digits at a time, so an odd trailing digit is dropped: "ABC" gives
// {0xAB}. std::stoul throws on a pair that is not hex.
Bytes Hex(const std::string& hex) {
  Bytes out;
  for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(std::stoul(hex.substr(i, 2), nullptr, 16)));
  return out;
}

// On failure of RAND_bytes a non-fatal test failure is recorded and the zero-filled bytes are
// still returned.
Bytes Random(std::size_t n) {
  Bytes b(n);
  EXPECT_EQ(RAND_bytes(b.data(), static_cast<int>(n)), 1);
  return b;
}

// OpenSSL's SM4 without padding, ECB (iv empty) or CBC.
Bytes OpenSslSm4(const Bytes& key, const Bytes& iv, const Bytes& in) {
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  const EVP_CIPHER* cipher = iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc();
  Bytes out(in.size() + 16);
  int len = 0;
  int tail = 0;
  EXPECT_EQ(EVP_EncryptInit_ex(ctx, cipher, nullptr, key.data(), iv.empty() ? nullptr : iv.data()), 1);
  // Padding is off, so the input must be a whole number of 16-byte blocks or the final call fails,
  // and the output has exactly the input's length.
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EXPECT_EQ(EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size())), 1);
  EXPECT_EQ(EVP_EncryptFinal_ex(ctx, out.data() + len, &tail), 1);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

Bytes Ecb(const Bytes& key, const Bytes& in, std::uint32_t* result = nullptr) {
  // The 0xEE fill and the 0xDEAD length make a call that never wrote its outputs visible in the
  // comparison.
  Bytes out(in.size() + 16, 0xEE);
  std::uint32_t outLen = 0xDEAD;
  std::uint32_t r = Kiv_Sm4EncryptEcb(key, in, out, outLen);
  if (result) *result = r;
  out.resize(outLen);
  return out;
}

TEST(Sm4, StandardExampleBlock) {
  const Bytes value = Hex("0123456789ABCDEFFEDCBA9876543210");
  // The key and the plaintext are the same 16 bytes here.
  EXPECT_EQ(Ecb(value, value), Hex("681EDF34D206965E86B3E94F536E4246"));
}

TEST(Sm4, EcbAndCbcMatchOpenSslOnRandomInputs) {
  for (int round = 0; round < 64; ++round) {
    SCOPED_TRACE(round);
    const Bytes key = Random(16);
    const Bytes iv = Random(16);
    // Lengths cycle from 1 to 7 blocks: round 13 gives 13 % 7 = 6, so 16 * 7 = 112 bytes.
    const Bytes in = Random(16 * static_cast<std::size_t>(1 + round % 7));
    EXPECT_EQ(Ecb(key, in), OpenSslSm4(key, {}, in));

    const Bytes ivBefore = iv;
    Bytes out(in.size());
    std::uint32_t outLen = 0;
    ASSERT_EQ(Kiv_Sm4EncryptCbc(key, iv, in, out, outLen), 0u);
    EXPECT_EQ(outLen, in.size());
    EXPECT_EQ(out, OpenSslSm4(key, iv, in));
    EXPECT_EQ(iv, ivBefore);
  }
}

// Each case gets exactly one length wrong. The call must return 1, set the length to 0 and leave
// the output's 0xEE fill untouched.
TEST(Sm4, RefusesWrongLengths) {
  struct Case {
    const char* name;
    std::size_t keyLen, ivLen, inLen, outLen;
  };
  const Case cases[] = {
      {"data_15", 16, 16, 15, 32},
      {"data_17", 16, 16, 17, 32},
      {"key_24", 24, 16, 16, 16},
      {"key_15", 15, 16, 16, 16},
      {"iv_8", 16, 8, 16, 16},
      {"out_short", 16, 16, 32, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Bytes key(c.keyLen, 1), iv(c.ivLen, 2), in(c.inLen, 3);
    Bytes out(c.outLen, 0xEE);
    std::uint32_t outLen = 77;
    EXPECT_EQ(Kiv_Sm4EncryptCbc(key, iv, in, out, outLen), 1u);
    EXPECT_EQ(outLen, 0u);
    // ECB takes no IV, so the iv_8 case would be valid input for it and is tried only with CBC.
    if (c.ivLen == 16) {
      outLen = 77;
      EXPECT_EQ(Kiv_Sm4EncryptEcb(key, in, out, outLen), 1u);
      EXPECT_EQ(outLen, 0u);
    }
    EXPECT_EQ(out, Bytes(c.outLen, 0xEE));
  }
}

// ---- PIN computations ------------------------------------------------------

TEST(PinBlock, KeyIsTheFirst16BytesOfSha1) {
  pemberx::PinKey key;
  // The PIN's six bytes are hashed without a terminator, the same as the SHA1 call below.
  Kiv_PinToKey(std::string_view("123456"), key);
  std::uint8_t sha[SHA_DIGEST_LENGTH];
  SHA1(reinterpret_cast<const std::uint8_t*>("123456"), 6, sha);
  EXPECT_EQ(Bytes(key.data(), key.data() + 16), Bytes(sha, sha + 16));
}

// The block as the card expects it, built by hand and encrypted by OpenSSL.
Bytes ExpectedBlock(const Bytes& data, const Bytes& key) {
  // Layout: the data length as two bytes, low byte first, then the data, then 0x80, then zeros up
  // to a multiple of 16. For 14 bytes: 2 + 14 + 1 = 17, padded to 32.
  Bytes plain(data.size() + 3, 0);
  plain[0] = static_cast<std::uint8_t>(data.size());
  plain[1] = static_cast<std::uint8_t>(data.size() >> 8);
  std::copy(data.begin(), data.end(), plain.begin() + 2);
  plain[data.size() + 2] = 0x80;
  while (plain.size() % 16 != 0) plain.push_back(0);
  return OpenSslSm4(key, {}, plain);
}

TEST(PinBlock, PaddingAndLengths) {
  struct Case {
    std::size_t dataLen;
    std::size_t blockLen;
  };
  // 14 bytes: length field and data fill one block, a whole padding block follows.
  const Case cases[] = {{0, 16}, {8, 16}, {13, 16}, {14, 32}, {15, 32}, {29, 32}, {30, 48}, {109, 112}};
  const Bytes key = Random(16);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.dataLen);
    const Bytes data = Random(c.dataLen);
    EXPECT_EQ(pemberx::PinBlockLength(c.dataLen), c.blockLen);
    Bytes out(128, 0xEE);
    std::uint32_t outLen = 0;
    ASSERT_EQ(Kiv_EncryptPinBlock(data, std::span<const std::uint8_t, 16>(key.data(), 16), out, outLen), 0u);
    ASSERT_EQ(outLen, c.blockLen);
    EXPECT_EQ(Bytes(out.begin(), out.begin() + outLen), ExpectedBlock(data, key));
    EXPECT_EQ(out[outLen], 0xEE);
  }
  // 14 bytes need 32 bytes of block, so a 16-byte buffer must be refused with the length set to 0.
  Bytes small(16);
  std::uint32_t outLen = 9;
  EXPECT_EQ(Kiv_EncryptPinBlock(Bytes(14, 1), std::span<const std::uint8_t, 16>(key.data(), 16), small, outLen), 1u);
  EXPECT_EQ(outLen, 0u);
}

TEST(PinMac, LastBlockOfCbcOverPaddedData) {
  const Bytes key = Random(16);
  Bytes iv = Random(8);
  // The data always gets at least the 0x80 byte of padding: 25 bytes pad to 32, 39 to 48, and 0 to
  // 16.
  iv.resize(16, 0);  // challenge, then eight zero bytes
  // 32 bytes: a whole padding block, the MAC comes from the third block.
  for (std::size_t len : {std::size_t{32}, std::size_t{25}, std::size_t{39}, std::size_t{0}}) {
    SCOPED_TRACE(len);
    const Bytes data = Random(len);
    Bytes padded = data;
    padded.push_back(0x80);
    while (padded.size() % 16 != 0) padded.push_back(0);
    const Bytes cipher = OpenSslSm4(key, iv, padded);
    std::uint8_t mac[4] = {};
    Kiv_CalcPinMac(data, std::span<const std::uint8_t, 16>(key.data(), 16),
                   std::span<const std::uint8_t, 16>(iv.data(), 16), mac);
    // The MAC is the first four bytes of the last CBC block.
    EXPECT_EQ(Bytes(mac, mac + 4), Bytes(cipher.end() - 16, cipher.end() - 12));
    if (len == 32) {
      EXPECT_EQ(cipher.size(), 48u);
    }
  }
}

}  // namespace
