// The software ciphers against OpenSSL's EVP ciphers: a table of mechanism
// and key length, each one-part and multi-part in uneven pieces, both
// directions; the padding checks; the length protocol.
#include "legacy_ciphers.h"
#include "mechanism_params.h"
#include "soft_cipher.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace halvex;
using halvextest::evpCipher;
using halvextest::randomBytes;
using Bytes = std::vector<uint8_t>;

// One row of the table: the PKCS#11 mechanism, the key length in bytes, and whether the expected
// output is padded. The pad flag is passed to OpenSSL so that the reference pads exactly when the
// mechanism does.
struct Case {
  CK_MECHANISM_TYPE mechanism;
  size_t keyLength;
  const char* evpName;  // the same cipher in OpenSSL
  bool pad;
};

// The padded rows name the same OpenSSL CBC cipher as their unpadded rows and differ only in pad.
// Sixteen-byte triple-DES keys are checked against OpenSSL's two-key EDE ciphers. The short keys
// (RC2 with 5 bytes, RC4 with 1) must also be accepted, since make expects CKR_OK for them.
const Case kCases[] = {
    {CKM_DES_ECB, 8, "DES-ECB", false},      {CKM_DES_CBC, 8, "DES-CBC", false},
    {CKM_DES_CBC_PAD, 8, "DES-CBC", true},   {CKM_DES3_ECB, 24, "DES-EDE3-ECB", false},
    {CKM_DES3_ECB, 16, "DES-EDE-ECB", false}, {CKM_DES3_CBC, 24, "DES-EDE3-CBC", false},
    {CKM_DES3_CBC, 16, "DES-EDE-CBC", false}, {CKM_DES3_CBC_PAD, 24, "DES-EDE3-CBC", true},
    {CKM_DES3_CBC_PAD, 16, "DES-EDE-CBC", true}, {CKM_RC2_ECB, 16, "RC2-ECB", false},
    {CKM_RC2_CBC, 16, "RC2-CBC", false},      {CKM_RC2_CBC_PAD, 5, "RC2-CBC", true},
    {CKM_RC4, 16, "RC4", false},              {CKM_RC4, 1, "RC4", false},
    {CKM_AES_ECB, 16, "AES-128-ECB", false},  {CKM_AES_ECB, 32, "AES-256-ECB", false},
    {CKM_AES_CBC, 24, "AES-192-CBC", false},  {CKM_AES_CBC_PAD, 16, "AES-128-CBC", true},
    {CKM_AES_CBC_PAD, 32, "AES-256-CBC", true},
};

// AES names give 16 and every other name gives 8. RC4 is never asked, since both callers rule it
// out first.
size_t blockSize(const Case& c) { return std::string(c.evpName).starts_with("AES") ? 16 : 8; }

// Each test instance takes one row of kCases as its parameter.
class SoftCipherTest : public ::testing::TestWithParam<Case> {};

// A cipher with its own state, as an operation context holds it.
class SoftCipher {
 public:
  // Looks up the algorithm and chaining mode for the mechanism and lets the algorithm's setup
  // check the key and parameter and fill the key schedule and IV members. It then builds the chain
  // from the block function and those members. The cipher is handed to out only once every step
  // has succeeded, so on any error out is left as it was.
  static CK_RV create(CK_MECHANISM_TYPE mechanism, const void* param, CK_ULONG paramLength,
                      const Bytes& key, bool encrypt, std::unique_ptr<SoftCipher>* out) {
    auto c = std::make_unique<SoftCipher>();
    ChainMode mode{};
    // An unknown mechanism stops here, before any key or parameter is looked at, as CKM_IDEA_ECB
    // does in the tests below.
    if (!softCipherMechanism(mechanism, &c->alg_, &mode)) return CKR_MECHANISM_INVALID;
    CK_RV rv = CKR_OK;
    // Left empty for RC4, which has no block function. The empty value is what keeps chain_ unset
    // below, so the data calls go to rc4Apply.
    BlockFunction block;
    switch (c->alg_) {
      case SoftAlgorithm::rc2:
        rv = rc2Setup(mechanism, param, paramLength, key, &c->rc2_, &c->iv_);
        block = rc2Block(&c->rc2_);
        break;
      case SoftAlgorithm::rc4:
        rv = rc4Setup(key, &c->rc4_);
        break;
      case SoftAlgorithm::des:
        // Single DES fills only the first of the three schedules.
        rv = desSetup(mechanism, param, paramLength, key, &c->des_[0], &c->iv_);
        block = desBlock(&c->des_[0]);
        break;
      case SoftAlgorithm::des3:
        rv = des3Setup(mechanism, param, paramLength, key, c->des_, &c->iv_);
        block = des3Block(c->des_);
        break;
      case SoftAlgorithm::aes:
        // AES keeps its IV in the 16-byte member; the tests below show an 8-byte IV refused here
        // with CKR_MECHANISM_PARAM_INVALID.
        rv = aesSetup(mechanism, param, paramLength, key, &c->aes_, &c->iv16_);
        block = aesBlock(&c->aes_);
        break;
    }
    if (rv != CKR_OK) return rv;
    // The chain gets the IV and carry of the cipher's block width: 16 bytes for AES and 8 for the
    // others.
    if (c->alg_ == SoftAlgorithm::aes) {
      c->chain_.emplace(block, mode, encrypt, c->iv16_, c->carry16_, c->carried_);
    } else if (block) {
      c->chain_.emplace(block, mode, encrypt, c->iv_, c->carry_, c->carried_);
    }
    *out = std::move(c);
    return CKR_OK;
  }
  // As runOnePart uses it, a null out asks only for the length in n, and a second call with a
  // buffer writes the output.
  CK_RV oneShot(std::span<const uint8_t> in, uint8_t* out, CK_ULONG* n) {
    return chain_ ? chain_->oneShot(in, out, n) : rc4Apply(&rc4_, in, out, n);
  }
  CK_RV update(std::span<const uint8_t> in, uint8_t* out, CK_ULONG* n) {
    return chain_ ? chain_->update(in, out, n) : rc4Apply(&rc4_, in, out, n);
  }
  // RC4 holds back no partial block, so its final has nothing to write.
  CK_RV final(uint8_t* out, CK_ULONG* n) {
    if (chain_) return chain_->final(out, n);
    *n = 0;
    return CKR_OK;
  }

 private:
  SoftAlgorithm alg_{};
  RC2_KEY rc2_{};
  RC4_KEY rc4_{};
  std::array<DES_key_schedule, 3> des_{};
  AesKey aes_;
  Block8 iv_{}, carry_{};
  Block16 iv16_{}, carry16_{};
  uint32_t carried_ = 0;
  // Unset for RC4, set for every block algorithm.
  std::optional<BlockChain> chain_;
};

// The parameter depends on the mechanism. RC2 CBC gets a CK_RC2_CBC_PARAMS with 1024 effective
// bits and the first 8 IV bytes. Other mechanisms with an IV get its raw bytes, and those without
// one (ECB and RC4) get a null parameter of length 0.
std::unique_ptr<SoftCipher> make(const Case& c, const Bytes& key, const Bytes& iv, bool encrypt) {
  std::unique_ptr<SoftCipher> cipher;
  CK_RC2_CBC_PARAMS rc2{1024, {}};
  const void* param = nullptr;
  CK_ULONG paramLength = 0;
  if (c.mechanism == CKM_RC2_CBC || c.mechanism == CKM_RC2_CBC_PAD) {
    std::memcpy(rc2.iv, iv.data(), 8);
    param = &rc2;
    paramLength = sizeof rc2;
  } else if (!iv.empty()) {
    param = iv.data();
    paramLength = iv.size();
  }
  EXPECT_EQ(SoftCipher::create(c.mechanism, param, paramLength, key, encrypt, &cipher), CKR_OK);
  return cipher;
}

// The second call can report fewer bytes than the first, as when decryption strips padding, so the
// output is cut to that length.
Bytes runOnePart(SoftCipher& cipher, const Bytes& in) {
  CK_ULONG length = 0;
  EXPECT_EQ(cipher.oneShot(in, nullptr, &length), CKR_OK);
  Bytes out(length);
  EXPECT_EQ(cipher.oneShot(in, out.data(), &length), CKR_OK);
  out.resize(length);
  return out;
}

// Pieces of 1, 7, 8, 13, ... bytes, each update asked for its length first.
Bytes runMultiPart(SoftCipher& cipher, const Bytes& in) {
  Bytes out;
  // The pieces cycle and cross block boundaries. For 100 bytes they are 1, 7, 8, 13, 3, 40, 1, 7,
  // 8, and a last piece cut from 13 to 12.
  const size_t pieces[] = {1, 7, 8, 13, 3, 40};
  size_t off = 0;
  // Empty input makes no update at all, leaving everything to final.
  for (size_t i = 0; off < in.size(); ++i) {
    const size_t n = std::min(pieces[i % 6], in.size() - off);
    std::span<const uint8_t> part(in.data() + off, n);
    CK_ULONG length = 0;
    EXPECT_EQ(cipher.update(part, nullptr, &length), CKR_OK);
    Bytes chunk(std::max<CK_ULONG>(length, 1));  // a real buffer, also for 0 bytes
    EXPECT_EQ(cipher.update(part, chunk.data(), &length), CKR_OK);
    // Only the first length bytes of the chunk are output; the rest is spare buffer.
    out.insert(out.end(), chunk.begin(), chunk.begin() + length);
    off += n;
  }
  CK_ULONG length = 0;
  // Final follows the same two-call length protocol, with a buffer of at least one byte.
  EXPECT_EQ(cipher.final(nullptr, &length), CKR_OK);
  Bytes last(std::max<CK_ULONG>(length, 1));
  EXPECT_EQ(cipher.final(last.data(), &length), CKR_OK);
  out.insert(out.end(), last.begin(), last.begin() + length);
  return out;
}

TEST_P(SoftCipherTest, MatchesOpenSslBothWaysOneAndMultiPart) {
  const Case& c = GetParam();
  const Bytes key = randomBytes(c.keyLength);
  // Only CBC cases get a random IV of one block. ECB and RC4 get none, so make passes no parameter
  // for them.
  const bool chained = c.mechanism != CKM_RC4 && std::string(c.evpName).find("CBC") != std::string::npos;
  const Bytes iv = chained ? randomBytes(blockSize(c)) : Bytes();
  for (size_t length : {0, 8, 21, 64, 100}) {
    // Unpadded block ciphers take only whole blocks. For DES, 21 and 100 are skipped; for AES, 8
    // is skipped as well, leaving 0 and 64. Padded cases and RC4 take every length.
    if (!c.pad && c.mechanism != CKM_RC4 && length % blockSize(c) != 0) continue;
    const Bytes plain = randomBytes(length);
    const Bytes expected = evpCipher(c.evpName, key, iv, plain, true, c.pad);
    // Each run gets a fresh cipher from make, so no run starts from state another run left behind.
    EXPECT_EQ(runOnePart(*make(c, key, iv, true), plain), expected) << length;
    EXPECT_EQ(runMultiPart(*make(c, key, iv, true), plain), expected) << length;
    EXPECT_EQ(runOnePart(*make(c, key, iv, false), expected), plain) << length;
    if (!(c.pad && expected.empty())) {
      EXPECT_EQ(runMultiPart(*make(c, key, iv, false), expected), plain) << length;
    }
  }
}

// Test names may hold only letters, digits and underscores, so the dashes become underscores. The
// index keeps names apart; for example, the CKM_DES3_CBC_PAD row with a 16-byte key becomes
// DES_EDE_CBC_16_pad_8.
INSTANTIATE_TEST_SUITE_P(Mechanisms, SoftCipherTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<Case>& info) {
                           std::string name = info.param.evpName;
                           std::replace(name.begin(), name.end(), '-', '_');
                           return name + "_" + std::to_string(info.param.keyLength) +
                                  (info.param.pad ? "_pad" : "") + "_" + std::to_string(info.index);
                         });

TEST(SoftCipher, ParametersKeysAndLengths) {
  std::unique_ptr<SoftCipher> c;
  const Bytes k8 = randomBytes(8), k16 = randomBytes(16), iv7 = randomBytes(7), iv8 = randomBytes(8);
  // A DES IV must be exactly one 8-byte block; a short one and a missing one are both refused.
  EXPECT_EQ(SoftCipher::create(CKM_DES_CBC, iv7.data(), 7, k8, true, &c), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(SoftCipher::create(CKM_DES_CBC, nullptr, 0, k8, true, &c), CKR_MECHANISM_PARAM_INVALID);
  // Key lengths are checked per algorithm: 16 bytes is too long for single DES and 8 is too short
  // for triple DES.
  EXPECT_EQ(SoftCipher::create(CKM_DES_ECB, nullptr, 0, k16, true, &c), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(SoftCipher::create(CKM_DES3_ECB, nullptr, 0, k8, true, &c), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(SoftCipher::create(CKM_RC4, nullptr, 0, Bytes(), true, &c), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(SoftCipher::create(CKM_RC2_ECB, nullptr, 0, Bytes(), true, &c), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(SoftCipher::create(CKM_IDEA_ECB, nullptr, 0, k16, true, &c), CKR_MECHANISM_INVALID);
  EXPECT_EQ(SoftCipher::create(CKM_AES_ECB, nullptr, 0, k8, true, &c), CKR_KEY_SIZE_RANGE);
  EXPECT_EQ(SoftCipher::create(CKM_AES_CBC, iv8.data(), 8, k16, true, &c), CKR_MECHANISM_PARAM_INVALID);
  CK_RC2_PARAMS bits = 40;
  // The RC2 parameter length must equal the structure's size; the same 40 bits pass further down
  // when given with sizeof bits.
  EXPECT_EQ(SoftCipher::create(CKM_RC2_ECB, &bits, 4, k16, true, &c), CKR_MECHANISM_PARAM_INVALID);
  CK_RC2_CBC_PARAMS cbc{64, {}};
  // Likewise, 12 bytes for the CBC structure is refused and its full size is accepted.
  EXPECT_EQ(SoftCipher::create(CKM_RC2_CBC, &cbc, 12, k16, true, &c), CKR_MECHANISM_PARAM_INVALID);
  EXPECT_EQ(SoftCipher::create(CKM_RC2_CBC, &cbc, sizeof cbc, k16, true, &c), CKR_OK);

  // RC2 with 40 effective bits differs from 1024 and matches OpenSSL's.
  ASSERT_EQ(SoftCipher::create(CKM_RC2_ECB, &bits, sizeof bits, k16, true, &c), CKR_OK);
  const Bytes plain = randomBytes(8);
  Bytes out(8);
  CK_ULONG n = 8;
  ASSERT_EQ(c->oneShot(plain, out.data(), &n), CKR_OK);
  // The reference context is set up twice. The first call gives the cipher only, so the key length
  // and effective bits can be set before the key. The second gives the key with -1, which keeps
  // the direction chosen first.
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  EVP_CIPHER* rc2 = EVP_CIPHER_fetch(nullptr, "RC2-ECB", nullptr);
  ASSERT_NE(rc2, nullptr);
  EVP_CipherInit_ex2(ctx, rc2, nullptr, nullptr, 1, nullptr);
  EVP_CIPHER_CTX_set_key_length(ctx, 16);
  EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_SET_RC2_KEY_BITS, 40, nullptr);
  EVP_CipherInit_ex2(ctx, nullptr, k16.data(), nullptr, -1, nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  // Only the first 8 bytes are compared; with padding off, one block in gives one block out.
  Bytes ref(16);
  int m = 0;
  EVP_CipherUpdate(ctx, ref.data(), &m, plain.data(), 8);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(rc2);
  EXPECT_EQ(Bytes(ref.begin(), ref.begin() + 8), out);

  // DES-ECB multi-part: 5 bytes give 0, 11 more give 16, 3 left fail the final.
  ASSERT_EQ(SoftCipher::create(CKM_DES_ECB, nullptr, 0, k8, true, &c), CKR_OK);
  Bytes buffer(32);
  // n is set back to 32 before each update because each call replaces it with the bytes written.
  n = 32;
  EXPECT_EQ(c->update(Bytes(5), buffer.data(), &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = 32;
  EXPECT_EQ(c->update(Bytes(11), buffer.data(), &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  n = 32;
  EXPECT_EQ(c->update(Bytes(3), buffer.data(), &n), CKR_OK);
  // The 3 held bytes are less than a block, and ECB without padding cannot finish them.
  EXPECT_EQ(c->final(buffer.data(), &n), CKR_DATA_LEN_RANGE);
  // One-part input not a multiple of the block; a buffer one byte short.
  ASSERT_EQ(SoftCipher::create(CKM_DES_CBC_PAD, iv8.data(), 8, k8, true, &c), CKR_OK);
  // With padding, 8 bytes encrypt to 16, since a full block of padding is added. So 15 is one
  // short, and n comes back as the 16 needed.
  n = 15;
  EXPECT_EQ(c->oneShot(Bytes(8), buffer.data(), &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  ASSERT_EQ(SoftCipher::create(CKM_DES_CBC_PAD, iv8.data(), 8, k8, false, &c), CKR_OK);
  n = 32;
  // Ciphertext for a padded CBC mode must be whole blocks, and 12 bytes is not.
  EXPECT_EQ(c->oneShot(Bytes(12), buffer.data(), &n), CKR_DATA_LEN_RANGE);
}

// checkBlockPadding gives the number of data bytes before the padding, which is the block size
// less the last byte, or -1 when the padding is bad. For example, {..., 3, 3, 3} gives 8 - 3 = 5.
TEST(SoftCipher, PaddingChecks) {
  using B = std::array<uint8_t, 8>;
  EXPECT_EQ(checkBlockPadding(B{1, 2, 3, 4, 5, 6, 7, 1}), 7);
  EXPECT_EQ(checkBlockPadding(B{8, 8, 8, 8, 8, 8, 8, 8}), 0);
  EXPECT_EQ(checkBlockPadding(B{1, 2, 3, 4, 5, 3, 3, 3}), 5);
  EXPECT_EQ(checkBlockPadding(B{1, 2, 3, 4, 5, 6, 7, 0}), -1);  // pad byte 0
  EXPECT_EQ(checkBlockPadding(B{1, 2, 3, 4, 5, 6, 7, 9}), -1);  // above 8
  EXPECT_EQ(checkBlockPadding(B{1, 2, 3, 4, 5, 2, 3, 3}), -1);  // unequal pad bytes
  // The last byte claims 8 pad bytes, but the first byte is 7, so the block is refused.
  EXPECT_EQ(checkBlockPadding(B{7, 8, 8, 8, 8, 8, 8, 8}), -1);
  // An AES block pads up to 16.
  std::array<uint8_t, 16> wide{};
  wide.fill(16);
  EXPECT_EQ(checkBlockPadding(wide), 0);
  wide.fill(9);
  EXPECT_EQ(checkBlockPadding(wide), 7);
  wide.fill(17);
  EXPECT_EQ(checkBlockPadding(wide), -1);
}

}  // namespace
