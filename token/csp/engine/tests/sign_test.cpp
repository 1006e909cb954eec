// Signing and verification through Dornfel's exports, with OpenSSL as the
// outside judge of the token's signatures.
#include "engine_fixture.h"

#include "velk/openssl_owner.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace {

using namespace enginetest;
using PkeyPtr = velk::OpenSslPtr<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxPtr = velk::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;

// Little-endian DWORD at `at`; the top byte is widened to uint32 before the shift so bytes of 0x80
// and up do not overflow an int.
std::uint32_t Le(const Bytes& b, std::size_t at) {
  return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | std::uint32_t{b[at + 3]} << 24;
}

// An OpenSSL key from an engine PUBLICKEYBLOB.
PkeyPtr KeyOf(const Bytes& blob) {
  // The magic at offset 8 picks the branch. RSA1 builds an RSA key from the modulus at offset 20,
  // reversed into the big-endian order BN_bin2bn reads, with the exponent at 16. Otherwise the 64
  // bytes from offset 20 are the X and Y of an SM2 point.
  OSSL_PARAM_BLD* builder = OSSL_PARAM_BLD_new();
  const bool rsa = Le(blob, 8) == RSA1_MAGIC;
  BIGNUM* n = nullptr;
  BIGNUM* e = nullptr;
  Bytes point;
  if (rsa) {
    Bytes modulus(blob.begin() + 20, blob.end());
    std::reverse(modulus.begin(), modulus.end());
    n = BN_bin2bn(modulus.data(), static_cast<int>(modulus.size()), nullptr);
    e = BN_new();
    BN_set_word(e, Le(blob, 16));
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_N, n);
    OSSL_PARAM_BLD_push_BN(builder, OSSL_PKEY_PARAM_RSA_E, e);
  } else {
    // 0x04 marks an uncompressed point, X followed by Y, as SEC 1 encodes it.
    point.push_back(0x04);
    point.insert(point.end(), blob.begin() + 20, blob.end());
    OSSL_PARAM_BLD_push_utf8_string(builder, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
    OSSL_PARAM_BLD_push_octet_string(builder, OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size());
  }
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(builder);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, rsa ? "RSA" : "SM2", nullptr));
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(ctx.get());
  EVP_PKEY_fromdata(ctx.get(), &key, EVP_PKEY_PUBLIC_KEY, params);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(builder);
  // n and e stay null on the SM2 branch, and BN_free does nothing with null.
  BN_free(n);
  BN_free(e);
  return PkeyPtr(key);
}

// OpenSSL's verdict on a PKCS#1 v1.5 signature (big-endian) over `tbs`:
// with `md` the DigestInfo is expected, without it the bare data.
bool RsaVerifies(EVP_PKEY* key, const Bytes& signature, const Bytes& tbs, const EVP_MD* md) {
  // With md set, OpenSSL treats tbs as a digest and expects its DigestInfo inside the padding.
  // Without md, the decoded block must equal tbs itself, which is how a bare-hash signature is
  // told apart.
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING);
  if (md != nullptr) EVP_PKEY_CTX_set_signature_md(ctx.get(), md);
  return EVP_PKEY_verify(ctx.get(), signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
}

bool Sm2Verifies(EVP_PKEY* key, const Bytes& rs, const Bytes& digest) {
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // rs holds r then s, 32 bytes each, big-endian. ECDSA_SIG_set0 takes ownership of both numbers,
  // which are freed with sig, and the verify call needs them DER-encoded.
  ECDSA_SIG_set0(sig, BN_bin2bn(rs.data(), 32, nullptr), BN_bin2bn(rs.data() + 32, 32, nullptr));
  unsigned char* der = nullptr;
  const int length = i2d_ECDSA_SIG(sig, &der);
  ECDSA_SIG_free(sig);
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(key, nullptr));
  EVP_PKEY_verify_init(ctx.get());
  // EVP_PKEY_verify receives digest as an already computed hash value and does not hash it again.
  const bool ok = EVP_PKEY_verify(ctx.get(), der, static_cast<std::size_t>(length), digest.data(),
                                  digest.size()) == 1;
  OPENSSL_free(der);
  return ok;
}

// A fresh OpenSSL RSA key of `bits` bits and public exponent `e`.
PkeyPtr NewRsaKey(unsigned bits, unsigned long e) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "RSA", nullptr));
  BIGNUM* exponent = BN_new();
  BN_set_word(exponent, e);
  EVP_PKEY* key = nullptr;
  // If any setup step fails, key stays null, which the callers assert against.
  if (EVP_PKEY_keygen_init(ctx.get()) == 1 &&
      EVP_PKEY_CTX_set_rsa_keygen_bits(ctx.get(), static_cast<int>(bits)) == 1 &&
      EVP_PKEY_CTX_set1_rsa_keygen_pubexp(ctx.get(), exponent) == 1)
    EVP_PKEY_generate(ctx.get(), &key);
  BN_free(exponent);
  return PkeyPtr(key);
}

// The key as a CryptoAPI PRIVATEKEYBLOB: header, "RSA2", bit length,
// exponent, then n, p, q, dP, dQ, qInv and d, least significant byte first.
Bytes PrivateKeyBlob(EVP_PKEY* key, ALG_ID algorithm) {
  const auto bits = static_cast<std::uint32_t>(EVP_PKEY_get_bits(key));
  // n is the modulus length in bytes and each CRT part takes n/2. For 1024 bits, n and d take 128
  // bytes each and the five others 64 each: 20 + 2*128 + 5*64 = 596, the 20 + 9*bits/16 the tests
  // check.
  const int n = static_cast<int>(bits / 8);
  // Blob type, version 2 and two reserved zeros; the ALG_ID follows as the header's second DWORD.
  Bytes blob = {PRIVATEKEYBLOB, 2, 0, 0};
  const auto put = [&blob](std::uint32_t v) {
    for (int shift = 0; shift < 32; shift += 8) blob.push_back(static_cast<std::uint8_t>(v >> shift));
  };
  BIGNUM* e = nullptr;
  EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
  put(algorithm);
  put(RSA2_MAGIC);
  put(bits);
  put(static_cast<std::uint32_t>(BN_get_word(e)));
  BN_free(e);
  const std::pair<const char*, int> parts[] = {
      {OSSL_PKEY_PARAM_RSA_N, n},           {OSSL_PKEY_PARAM_RSA_FACTOR1, n / 2},
      {OSSL_PKEY_PARAM_RSA_FACTOR2, n / 2}, {OSSL_PKEY_PARAM_RSA_EXPONENT1, n / 2},
      {OSSL_PKEY_PARAM_RSA_EXPONENT2, n / 2}, {OSSL_PKEY_PARAM_RSA_COEFFICIENT1, n / 2},
      {OSSL_PKEY_PARAM_RSA_D, n}};
  for (const auto& [name, length] : parts) {
    BIGNUM* value = nullptr;
    EVP_PKEY_get_bn_param(key, name, &value);
    const std::size_t at = blob.size();
    blob.resize(at + static_cast<std::size_t>(length));
    // BN_bn2lebinpad writes each value little-endian, zero-padded to its fixed slot, and
    // BN_clear_free wipes the private values before freeing them.
    BN_bn2lebinpad(value, blob.data() + at, length);
    BN_clear_free(value);
  }
  return blob;
}

class SignTest : public KeyPairTest {
 protected:
  // Uses EXPECT rather than ASSERT because it returns a value. The hash is left open, so more data
  // can still be added.
  HCRYPTHASH HashOf(HCRYPTPROV prov, ALG_ID algorithm, const std::string& text) {
    HCRYPTHASH hash = 0;
    EXPECT_TRUE(KivCPCreateHash(prov, algorithm, 0, 0, &hash));
    EXPECT_TRUE(KivCPHashData(prov, hash, reinterpret_cast<const BYTE*>(text.data()),
                              static_cast<DWORD>(text.size()), 0));
    return hash;
  }
  // Signs; the signature in CryptoAPI order, empty on failure.
  Bytes Sign(HCRYPTPROV prov, HCRYPTHASH hash, DWORD spec, DWORD flags = 0) {
    DWORD length = 0;
    if (!KivCPSignHash(prov, hash, spec, nullptr, flags, nullptr, &length)) return {};
    Bytes signature(length);
    if (!KivCPSignHash(prov, hash, spec, nullptr, flags, signature.data(), &length)) return {};
    signature.resize(length);
    return signature;
  }
  // Counts the PIN dialogs answered so far, so a step's effect shows as a difference between two
  // counts.
  std::size_t PinDialogs() const {
    const std::vector<std::string> lines = Transcript();
    return static_cast<std::size_t>(std::count(lines.begin(), lines.end(), "GetUserPin -> pin"));
  }
};

TEST_F(SignTest, RsaSignatureOpenSslAcceptsAndTheEngineVerifies) {
  Script({"pin 1234", "pin 1234", "pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_SIGNATURE, 0, &pair));
  const std::size_t afterGeneration = PinDialogs();
  const HCRYPTHASH hash = HashOf(prov_, CALG_SHA1, "abc");
  // A size query asks no PIN and leaves the hash open.
  DWORD length = 0;
  ASSERT_TRUE(KivCPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  // 128 bytes for the default 1024-bit key.
  EXPECT_EQ(length, 128u);
  EXPECT_EQ(PinDialogs(), afterGeneration);
  const BYTE more = 'd';
  // The hash still takes data after the size query, so the signature below covers "abcd".
  ASSERT_TRUE(KivCPHashData(prov_, hash, &more, 1, 0));
  const Bytes signature = Sign(prov_, hash, AT_SIGNATURE);
  ASSERT_EQ(signature.size(), 128u);
  EXPECT_EQ(PinDialogs(), afterGeneration + 1);
  // OpenSSL: the reversed signature over SHA-1("abcd") with its DigestInfo.
  const PkeyPtr key = KeyOf(PublicBlob(pair));
  // Signatures come out least significant byte first, and OpenSSL reads them big-endian.
  Bytes bigEndian = signature;
  std::reverse(bigEndian.begin(), bigEndian.end());
  Bytes digest(20);
  unsigned int digestLength = 0;
  EVP_Digest("abcd", 4, digest.data(), &digestLength, EVP_sha1(), nullptr);
  EXPECT_TRUE(RsaVerifies(key.get(), bigEndian, digest, EVP_sha1()));
  // The engine: the container's key accepts it, a changed byte does not.
  EXPECT_TRUE(KivCPVerifySignature(prov_, hash, signature.data(), 128, pair, nullptr, 0));
  Bytes changed = signature;
  changed[5] ^= 1;
  velk_set_last_error(0);
  EXPECT_FALSE(KivCPVerifySignature(prov_, hash, changed.data(), 128, pair, nullptr, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_SIGNATURE);
  Bytes longer = signature;
  longer.push_back(0);
  // A 129-byte signature with a trailing zero is refused, not trimmed.
  EXPECT_FALSE(KivCPVerifySignature(prov_, hash, longer.data(), 129, pair, nullptr, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_SIGNATURE);
  // A second signature asks again.
  EXPECT_EQ(Sign(prov_, hash, AT_SIGNATURE), signature);
  EXPECT_EQ(PinDialogs(), afterGeneration + 2);
}

// The token receives the whole PKCS#1 type-1 block of modulus length: 00 01,
// FF padding, 00, then the 35 bytes of SHA-1's DigestInfo and hash.
TEST_F(SignTest, CardTraceShowsTheSignedBlock) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_SIGNATURE, 0, &pair));
  const HCRYPTHASH hash = HashOf(prov_, CALG_SHA1, "abc");
  sim_.enableTrace(Reader(0));
  const Bytes signature = Sign(prov_, hash, AT_SIGNATURE);
  ASSERT_EQ(signature.size(), 128u);
  Bytes digest(20);
  unsigned int digestLength = 0;
  EVP_Digest("abc", 3, digest.data(), &digestLength, EVP_sha1(), nullptr);
  // The 15-byte SHA-1 DigestInfo prefix and the 20-byte hash make 35 bytes. With 00 01 in front
  // and a 00 separator, that leaves 128 - 3 - 35 = 90 bytes of FF.
  const Bytes digestInfo = {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2B, 0x0E,
                            0x03, 0x02, 0x1A, 0x05, 0x00, 0x04, 0x14};
  Bytes block = {0x00, 0x01};
  block.insert(block.end(), 128 - 3 - 35, 0xFF);
  block.push_back(0x00);
  block.insert(block.end(), digestInfo.begin(), digestInfo.end());
  block.insert(block.end(), digest.begin(), digest.end());
  ASSERT_EQ(block.size(), 128u);
  std::vector<Bytes> signCommands;
  Bytes answer;
  // Sign commands are picked by the APDU's second byte; the first answer after the single sign
  // command is taken as its reply.
  for (const auto& line : sim_.trace(Reader(0))) {
    if (line.direction == '>' && line.bytes.size() > 1 && line.bytes[1] == 0xF3) {
      signCommands.push_back(line.bytes);
    } else if (line.direction == '<' && signCommands.size() == 1 && answer.empty()) {
      answer = line.bytes;
    }
  }
  ASSERT_EQ(signCommands.size(), 1u);
  const Bytes& command = signCommands.front();
  ASSERT_GE(command.size(), block.size());
  EXPECT_NE(std::search(command.begin(), command.end(), block.begin(), block.end()), command.end());
  // The card answers the signature most significant byte first; CryptoAPI
  // hands it out reversed.
  ASSERT_GE(answer.size(), 130u);
  // The answer must hold the 128 signature bytes plus at least two status bytes, hence the check
  // for 130.
  Bytes reversed(answer.begin(), answer.begin() + 128);
  std::reverse(reversed.begin(), reversed.end());
  EXPECT_EQ(reversed, signature);
}

// A card that forgets the PIN between its check and the signature answers
// 6982: the engine asks for the PIN a second time and signs once more.
TEST_F(SignTest, NotLoggedInAfterAVerifiedPinAsksAgainOnce) {
  Script({"pin 1234", "pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_SIGNATURE, 0, &pair));
  const HCRYPTHASH hash = HashOf(prov_, CALG_SHA_256, "abc");
  const std::size_t before = PinDialogs();
  sim_.enableTrace(Reader(0));
  // Makes the simulator answer the next 0xF3 command with status 6982.
  sim_.addFault(Reader(0), "answer status 6982 F3");
  const Bytes signature = Sign(prov_, hash, AT_SIGNATURE);
  ASSERT_EQ(signature.size(), 128u);
  // Two more dialogs than before: the first PIN and the one asked after 6982.
  EXPECT_EQ(PinDialogs(), before + 2);
  std::size_t verifies = 0, signs = 0;
  for (const auto& line : sim_.trace(Reader(0))) {
    if (line.direction != '>' || line.bytes.size() < 2) continue;
    // The PIN check and the sign command each go out twice, so the retry repeats the whole
    // sequence.
    verifies += line.bytes[1] == 0x18 ? 1 : 0;
    signs += line.bytes[1] == 0xF3 ? 1 : 0;
  }
  EXPECT_EQ(verifies, 2u);
  EXPECT_EQ(signs, 2u);
  // No pending fault remains, so the injected 6982 was consumed.
  EXPECT_TRUE(sim_.pendingFaults(Reader(0)).empty());
  EXPECT_TRUE(KivCPVerifySignature(prov_, hash, signature.data(), 128, pair, nullptr, 0));
  // Twice in a row: the second attempt's 6982 is the caller's failure.
  sim_.addFault(Reader(0), "answer status 6982 F3");
  sim_.addFault(Reader(0), "answer status 6982 F3");
  Script({"pin 1234", "pin 1234"});
  velk_set_last_error(0);
  EXPECT_TRUE(Sign(prov_, hash, AT_SIGNATURE).empty());
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
}

TEST_F(SignTest, NoHashOidSignsTheBareHash) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_KEYEXCHANGE, 0, &pair));
  const HCRYPTHASH hash = HashOf(prov_, CALG_SHA_256, "abc");
  // CRYPT_NOHASHOID leaves out the DigestInfo, so only the raw 32-byte SHA-256 digest sits in the
  // padded block.
  Bytes signature = Sign(prov_, hash, AT_KEYEXCHANGE, CRYPT_NOHASHOID);
  ASSERT_EQ(signature.size(), 128u);
  std::reverse(signature.begin(), signature.end());
  Bytes digest(32);
  unsigned int digestLength = 0;
  EVP_Digest("abc", 3, digest.data(), &digestLength, EVP_sha256(), nullptr);
  const PkeyPtr key = KeyOf(PublicBlob(pair));
  // Accepted as bare data, and rejected once OpenSSL expects the SHA-256 DigestInfo.
  EXPECT_TRUE(RsaVerifies(key.get(), signature, digest, nullptr));
  EXPECT_FALSE(RsaVerifies(key.get(), signature, digest, EVP_sha256()));
}

TEST_F(SignTest, Sm2SignatureWithSm3) {
  Script({"pin 1234", "pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(sm2Prov_, CALG_SM2_SIGN, 0, &pair));
  const HCRYPTHASH hash = HashOf(sm2Prov_, CALG_SM3, "abc");
  // SM2 signatures hold r and s of 32 bytes each, 64 in all, in the order Sm2Verifies reads them.
  const Bytes signature = Sign(sm2Prov_, hash, CALG_SM2_SIGN);
  ASSERT_EQ(signature.size(), 64u);
  EXPECT_TRUE(KivCPVerifySignature(sm2Prov_, hash, signature.data(), 64, pair, nullptr, 0));
  Bytes digest(32);
  unsigned int digestLength = 0;
  EVP_Digest("abc", 3, digest.data(), &digestLength, EVP_sm3(), nullptr);
  const PkeyPtr key = KeyOf(PublicBlob(pair));
  EXPECT_TRUE(Sm2Verifies(key.get(), signature, digest));
  Bytes changed = signature;
  // Byte 40 lies inside s.
  changed[40] ^= 0x80;
  velk_set_last_error(0);
  EXPECT_FALSE(KivCPVerifySignature(sm2Prov_, hash, changed.data(), 64, pair, nullptr, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_SIGNATURE);
  // A 63-byte length also fails with NTE_BAD_SIGNATURE.
  EXPECT_FALSE(KivCPVerifySignature(sm2Prov_, hash, signature.data(), 63, pair, nullptr, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_SIGNATURE);
}

// A key made by OpenSSL goes into the exchange slot; the token signs with it
// and OpenSSL verifies. The exponent is the key's own, both ways.
TEST_F(SignTest, PrivateKeyBlobOfAnOpenSslKeySigns) {
  struct Case {
    unsigned bits;
    unsigned long exponent;
    ALG_ID algorithm;
  };
  // The 2048-bit case uses exponent 3 under CALG_RSA_SIGN, yet its key is still found in the
  // exchange slot below.
  const Case cases[] = {{1024, 65537, CALG_RSA_KEYX}, {2048, 3, CALG_RSA_SIGN}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.bits);
    const PkeyPtr openSslKey = NewRsaKey(c.bits, c.exponent);
    ASSERT_NE(openSslKey.get(), nullptr);
    const Bytes blob = PrivateKeyBlob(openSslKey.get(), c.algorithm);
    // 20 + 9*bits/16 gives 596 bytes for 1024 bits and 1172 for 2048.
    ASSERT_EQ(blob.size(), 20 + 9 * c.bits / 16);
    Script({"pin 1234", "pin 1234"});
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(KivCPImportKey(prov_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &imported))
        << std::hex << velk_get_last_error();
    // The object and the container's exchange key carry the same public key.
    const Bytes publicBlob = PublicBlob(imported);
    ASSERT_EQ(publicBlob.size(), 20 + c.bits / 8);
    EXPECT_EQ(Le(publicBlob, 16), c.exponent);
    // From offset 16 both blobs hold the exponent and then the modulus, so the public blob must
    // match the private blob's start over its own length.
    EXPECT_TRUE(std::equal(publicBlob.begin() + 16, publicBlob.end(), blob.begin() + 16));
    HCRYPTKEY exchange = 0;
    ASSERT_TRUE(KivCPGetUserKey(prov_, AT_KEYEXCHANGE, &exchange));
    const Bytes exchangeBlob = PublicBlob(exchange);
    ASSERT_EQ(exchangeBlob.size(), publicBlob.size());
    // Offset 8 skips the header, whose algorithm id may differ between the imported object and the
    // slot's key.
    EXPECT_TRUE(std::equal(publicBlob.begin() + 8, publicBlob.end(), exchangeBlob.begin() + 8));
    const HCRYPTHASH hash = HashOf(prov_, CALG_SHA_256, "abc");
    Bytes signature = Sign(prov_, hash, AT_KEYEXCHANGE);
    ASSERT_EQ(signature.size(), c.bits / 8);
    std::reverse(signature.begin(), signature.end());
    Bytes digest(32);
    unsigned int digestLength = 0;
    EVP_Digest("abc", 3, digest.data(), &digestLength, EVP_sha256(), nullptr);
    EXPECT_TRUE(RsaVerifies(openSslKey.get(), signature, digest, EVP_sha256()));
    KivCPDestroyHash(prov_, hash);
    KivCPDestroyKey(prov_, exchange);
    KivCPDestroyKey(prov_, imported);
  }
}

// Malformed blobs, refused flags and a verify context change nothing on the
// token: the container keeps having no exchange key.
TEST_F(SignTest, PrivateKeyBlobRefusals) {
  const PkeyPtr openSslKey = NewRsaKey(1024, 65537);
  ASSERT_NE(openSslKey.get(), nullptr);
  // 596 bytes for 1024 bits, as PrivateKeyBlob computes.
  const Bytes good = PrivateKeyBlob(openSslKey.get(), CALG_RSA_KEYX);
  ASSERT_EQ(good.size(), 596u);
  HCRYPTPROV verify = 0;
  ASSERT_EQ(Acquire(&verify, nullptr, CRYPT_VERIFYCONTEXT), 0u);
  struct Case {
    const char* what;
    Bytes blob;
    DWORD flags;
    HCRYPTPROV prov;
    std::uint32_t error;
  };
  Bytes longer = good;
  longer.push_back(0);
  Bytes claims2048 = good;
  // Byte 13 raises the bit length at offset 12 to 0x0800 = 2048, while the body stays sized for
  // 1024.
  claims2048[13] = 0x08;  // 2048 bits on a 1024-bit body
  Bytes bits512 = good;
  bits512[13] = 0x02;
  // Cut to 20 + 288 = 308 bytes so the body matches the claimed 512 bits.
  bits512.resize(20 + 9 * 512 / 16);
  Bytes sm2 = good;
  sm2[4] = 0x00, sm2[5] = 0xAE;
  Bytes version = good;
  version[1] = 3;
  const std::vector<Case> cases = {
      {"header only", Bytes(good.begin(), good.begin() + 8), 0, prov_, NTE_BAD_DATA},
      {"short by one", Bytes(good.begin(), good.end() - 1), 0, prov_, NTE_BAD_DATA},
      {"long by one", longer, 0, prov_, NTE_BAD_DATA},
      {"2048 bits claimed", claims2048, 0, prov_, NTE_BAD_DATA},
      {"512 bits", bits512, 0, prov_, NTE_BAD_DATA},
      {"SM2 algorithm", sm2, 0, prov_, NTE_BAD_ALGID},
      {"version 3", version, 0, prov_, NTE_BAD_VER},
      {"unknown flag", good, CRYPT_USER_PROTECTED, prov_, NTE_BAD_FLAGS},
      {"verify context", good, 0, verify, NTE_PERM},
  };
  for (const Case& c : cases) {
    // Preset to 0x99 so a refusal is seen to leave the output handle untouched.
    HCRYPTKEY key = 0x99;
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPImportKey(c.prov, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0,
                                c.flags, &key))
        << c.what;
    EXPECT_EQ(velk_get_last_error(), c.error) << c.what;
    EXPECT_EQ(key, 0x99u) << c.what;
  }
  HCRYPTKEY exchange = 0;
  // Still no exchange key and no dialog, so every refusal came before the PIN and before the token
  // was touched.
  EXPECT_FALSE(KivCPGetUserKey(prov_, AT_KEYEXCHANGE, &exchange));
  EXPECT_TRUE(Transcript().empty());
  KivCPReleaseContext(verify, 0);
}

TEST_F(SignTest, Refusals) {
  const HCRYPTHASH hash = HashOf(prov_, CALG_SHA1, "abc");
  // Preset to 77 so a refusal can be seen to set it to 0.
  DWORD length = 77;
  struct Case {
    const char* what;
    DWORD spec;
    DWORD flags;
    std::uint32_t error;
  };
  // X9.31 format, an unknown flag and an unknown key spec all fail with NTE_BAD_FLAGS, and each
  // resets the length to 0.
  for (const Case& c : {Case{"X9.31 format", AT_SIGNATURE, CRYPT_X931_FORMAT, NTE_BAD_FLAGS},
                        Case{"unknown flag", AT_SIGNATURE, 8, NTE_BAD_FLAGS},
                        Case{"unknown key spec", 3, 0, NTE_BAD_FLAGS}}) {
    length = 77;
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPSignHash(prov_, hash, c.spec, nullptr, c.flags, nullptr, &length)) << c.what;
    EXPECT_EQ(velk_get_last_error(), c.error) << c.what;
    EXPECT_EQ(length, 0u) << c.what;
  }
  // The exchange SM2 key does not sign: the PIN is asked, then refused.
  Script({"pin 1234"});
  length = 0;
  // The size query succeeds with 64 and asks nothing; the real call asks for the PIN and then
  // fails with NTE_FAIL.
  EXPECT_TRUE(KivCPSignHash(sm2Prov_, hash, CALG_SM2_KEYX, nullptr, 0, nullptr, &length));
  EXPECT_EQ(length, 64u);
  Bytes signature(64);
  EXPECT_FALSE(KivCPSignHash(sm2Prov_, hash, CALG_SM2_KEYX, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  EXPECT_EQ(Transcript(), std::vector<std::string>{"GetUserPin -> pin"});
  // A short buffer.
  Script({"pin 1234"});
  HCRYPTKEY pair = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, AT_SIGNATURE, 0, &pair));
  // 127 bytes, one short of a 1024-bit signature: the call fails with ERROR_MORE_DATA and reports
  // 128.
  length = 127;
  EXPECT_FALSE(KivCPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, signature.data(), &length));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  EXPECT_EQ(length, 128u);
  // A cancelled PIN dialog.
  Script({"cancel"});
  Bytes full(128);
  length = 128;
  EXPECT_FALSE(KivCPSignHash(prov_, hash, AT_SIGNATURE, nullptr, 0, full.data(), &length));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
}

}  // namespace
