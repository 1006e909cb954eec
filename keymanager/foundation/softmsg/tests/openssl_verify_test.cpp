/*
 * Checks digest and streamed signature verification against RSA and SM2 signatures made outside
 * the verifier: by the openssl command-line tool, by OpenSSL's API, and by Sm2Crafter, which
 * builds SM2 signatures whose DER length is chosen. VerifyTest creates the RSA and SM2 keys and
 * DER certificates once per suite in the tool's working directory. The fixture tests read those
 * files back through Cert and RsaSign, so the static tool and key must be set up before any test
 * body runs. Each case pairs a valid signature with a changed digest or signature and checks the
 * exact result code that COpenSSLDigestVerify::verify or COpenSSLMsgVerify returns.
 */
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/softmsg/openssl_msg_verify.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/crypto/software_keys.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/testkit/openssl_run.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/pem.h>
#include <openssl/rand.h>

#include <algorithm>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;
using testkit::Hex;
using testkit::MakeRsaCertificate;
using testkit::MakeSm2Certificate;
using testkit::OpenSslTool;
using Bytes = std::vector<uint8_t>;
using BnPtr = std::unique_ptr<BIGNUM, OpenSslDeleter<BN_clear_free>>;
using BnCtxPtr = std::unique_ptr<BN_CTX, OpenSslDeleter<BN_CTX_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, OpenSslDeleter<EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, OpenSslDeleter<EC_POINT_free>>;

// Random input of n bytes from OpenSSL's generator, used alike for content, digests and junk
// signatures.
Bytes Random(size_t n) {
  Bytes v(n);
  RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

// One-shot digest: the buffer is sized to EVP_MAX_MD_SIZE and then cut to the length EVP_Digest
// reports, for example 20 bytes for SHA-1 or 32 for SHA-256.
Bytes Sha(const EVP_MD* md, const Bytes& data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md, nullptr);
  out.resize(n);
  return out;
}

// Loads a PEM private key with no passphrase callback; a missing file gives a null key, which
// SetUpTestSuite asserts against.
EvpPkeyPtr ReadPemKey(const std::string& path) {
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return nullptr;
  EvpPkeyPtr key(PEM_read_PrivateKey(f, nullptr, nullptr, nullptr));
  fclose(f);
  return key;
}

// SM2 over a digest with OpenSSL: DER r, s.
Bytes Sm2SignDigest(EVP_PKEY* key, const Bytes& digest) {
  EvpPkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  // 80 bytes is more than an SM2 DER signature needs, which is at most 72; EVP_PKEY_sign lowers
  // len to the size it actually wrote.
  size_t len = 80;
  Bytes sig(len);
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_sign(ctx.get(), sig.data(), &len, digest.data(), digest.size()) != 1) {
    // An empty result means failure, and callers assert that the signature is not empty.
    return {};
  }
  sig.resize(len);
  return sig;
}

// SM2 signatures made here by the textbook formulas, so that their DER
// length can be chosen: r = (e + x1) mod n for the nonce's point, s =
// (1 + d)^-1 (k - r d) mod n.
class Sm2Crafter {
 public:
  // Reads the private scalar d from the key; if the key does not give it, d_ stays null and both
  // generators return an empty Signature at once, because their loops test d_.
  explicit Sm2Crafter(EVP_PKEY* key) : group_(EC_GROUP_new_by_curve_name(NID_sm2)), ctx_(BN_CTX_new()) {
    BIGNUM* d = nullptr;
    if (EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_PRIV_KEY, &d) == 1) d_.reset(d);
  }

  // digest is the 32-byte big-endian e that the signature is valid for, and der is the SEQUENCE of
  // r and s; both are empty when generation fails.
  struct Signature {
    Bytes digest;
    Bytes der;
  };

  // r of rLen DER bytes is picked first and the digest made to fit it
  // (e = r - x1); nonces are tried until s has sLen DER bytes.
  Signature WithChosenR(size_t rLen, size_t sLen) {
    // The attempt cap bounds the search, since the length of s is a matter of chance; if no
    // attempt matches, an empty Signature comes back.
    for (int attempt = 0; attempt < 20000 && d_; ++attempt) {
      // 33 DER bytes: a 32-byte value with its top bit set, below n.
      Bytes rb = Random(std::min<size_t>(rLen, 32));
      // For rLen 33, bit 7 is set and bit 6 cleared, so the first byte is at most 0xBF; otherwise
      // bit 6 is set and bit 7 cleared, so the value fills rLen bytes with no sign padding. For
      // example, rLen 20 gives a 20-byte INTEGER with 20 content bytes.
      rb[0] = rLen == 33 ? static_cast<uint8_t>(0x80 | (rb[0] & 0x3F)) : static_cast<uint8_t>((rb[0] & 0x7F) | 0x40);
      BnPtr r(BN_bin2bn(rb.data(), static_cast<int>(rb.size()), nullptr));
      BnPtr x1 = NonceX();
      BnPtr e(BN_new());
      // e = (r - x1) mod n, so the verifier's (e + x1) mod n gives back exactly the chosen r.
      BN_mod_sub(e.get(), r.get(), x1.get(), Order(), ctx_.get());
      BnPtr sv = S(r.get());
      // Only s varies from attempt to attempt here; once it matches, the DER length is 6 + rLen +
      // sLen.
      if (IntegerLength(sv.get()) == sLen) return Make(e.get(), r.get(), sv.get());
    }
    return {};
  }

  // The digest is given; nonces are tried until the DER signature is derLen
  // bytes long.
  Signature ForDigest(const Bytes& digest, size_t derLen) {
    // The digest is read as a big-endian integer e; the sum with x1 below is reduced mod n.
    BnPtr e(BN_bin2bn(digest.data(), static_cast<int>(digest.size()), nullptr));
    for (int attempt = 0; attempt < 20000 && d_; ++attempt) {
      BnPtr x1 = NonceX();
      BnPtr r(BN_new());
      BN_mod_add(r.get(), e.get(), x1.get(), Order(), ctx_.get());
      BnPtr sv = S(r.get());
      // 6 counts the SEQUENCE tag and length plus the two INTEGER tags and lengths, all in short
      // form. For example, r of 32 and s of 33 content bytes give 71.
      if (6 + IntegerLength(r.get()) + IntegerLength(sv.get()) == derLen) return Make(e.get(), r.get(), sv.get());
    }
    return {};
  }

 private:
  // DER INTEGER content length of a non-negative value: one leading zero byte is added when the
  // top bit is set, so a full 256-bit value takes 33 bytes. Zero has 0 bits, which is 0 % 8, so it
  // gets 0 + 1 = 1 byte.
  static size_t IntegerLength(const BIGNUM* v) {
    return static_cast<size_t>(BN_num_bytes(v)) + (BN_num_bits(v) % 8 == 0 ? 1 : 0);
  }
  const BIGNUM* Order() const { return EC_GROUP_get0_order(group_.get()); }

  // A fresh nonce k (kept for S) and the x of kG.
  BnPtr NonceX() {
    // k_ is overwritten on every call and read by S, so S must follow the NonceX whose x1 went
    // into r.
    k_.reset(BN_new());
    BN_rand_range(k_.get(), Order());
    PointPtr kg(EC_POINT_new(group_.get()));
    BnPtr x1(BN_new());
    EC_POINT_mul(group_.get(), kg.get(), k_.get(), nullptr, nullptr, ctx_.get());
    EC_POINT_get_affine_coordinates(group_.get(), kg.get(), x1.get(), nullptr, ctx_.get());
    return x1;
  }

  // Uses the latest k_; t holds r·d first and is then reused for 1 + d before the inversion.
  BnPtr S(const BIGNUM* r) {
    BnPtr t(BN_new()), s(BN_new()), inv(BN_new());
    BN_mod_mul(t.get(), r, d_.get(), Order(), ctx_.get());
    BN_mod_sub(s.get(), k_.get(), t.get(), Order(), ctx_.get());
    BN_copy(t.get(), d_.get());
    BN_add_word(t.get(), 1);
    BN_mod_inverse(inv.get(), t.get(), Order(), ctx_.get());
    BN_mod_mul(s.get(), s.get(), inv.get(), Order(), ctx_.get());
    return s;
  }

  // e, r and s are written as 32-byte big-endian values; r and s go at offset 32, the last 32
  // bytes of the blob's 64-byte fields, which i2d_SM2Signature encodes from.
  Signature Make(const BIGNUM* e, const BIGNUM* r, const BIGNUM* s) {
    Signature out;
    out.digest.resize(32);
    BN_bn2binpad(e, out.digest.data(), 32);
    Sm2SignatureBlob blob;
    BN_bn2binpad(r, blob.r.data() + 32, 32);
    BN_bn2binpad(s, blob.s.data() + 32, 32);
    if (COpenSSLASN1::i2d_SM2Signature(blob, out.der) != KMR_SUCCESS) return {};
    return out;
  }

  GroupPtr group_;
  BnCtxPtr ctx_;
  BnPtr d_;
  BnPtr k_;
};

// Takes the last field bytes of r and of s from the parsed blob: field 32 gives the 64-byte r||s
// layout, and field 64 gives the 128-byte layout with each value in a 64-byte field.
Bytes RawFromDer(const Bytes& der, size_t field) {
  Sm2SignatureBlob blob;
  if (COpenSSLASN1::d2i_SM2Signature(der, blob) != KMR_SUCCESS) return {};
  Bytes out;
  out.insert(out.end(), blob.r.end() - static_cast<std::ptrdiff_t>(field), blob.r.end());
  out.insert(out.end(), blob.s.end() - static_cast<std::ptrdiff_t>(field), blob.s.end());
  return out;
}

// Passes the vectors' sizes to the verifier as uint32_t lengths.
KeyManagerResult Verify(const Bytes& digest, uint32_t alg, const Bytes& sig, const Bytes& cert) {
  return COpenSSLDigestVerify::verify(digest.data(), static_cast<uint32_t>(digest.size()), alg, sig.data(),
                                      static_cast<uint32_t>(sig.size()), cert.data(),
                                      static_cast<uint32_t>(cert.size()));
}

class VerifyTest : public ::testing::Test {
 protected:
  // Runs once for the suite: it creates keys and DER certificates named rsa1024, rsa2048 and sm2
  // through the tool, and loads the SM2 private key for the signers that run in this process.
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpenSslTool>();
    ASSERT_TRUE(cli_->ok());
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa1024", 1024));
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa2048", 2048));
    ASSERT_TRUE(MakeSm2Certificate(*cli_, "sm2"));
    sm2Key_ = ReadPemKey(cli_->Path("sm2.key"));
    ASSERT_TRUE(sm2Key_);
  }
  static void TearDownTestSuite() {
    // Frees the key before the tool, the reverse of setup.
    sm2Key_.reset();
    cli_.reset();
  }
  static Bytes Cert(const std::string& name) { return cli_->Read(name + ".der"); }

  // "openssl pkeyutl -sign" over the given block: PKCS#1 v1.5 type 1 over
  // exactly these bytes, or over a DigestInfo when digestOpt is given.
  static Bytes RsaSign(const std::string& name, const Bytes& block, const std::string& digestOpt = "") {
    // The block goes in through block.bin and the signature comes back from sig.bin, so each call
    // overwrites the last one's files; an empty result means the tool failed.
    cli_->Write("block.bin", block);
    std::vector<std::string> args{"pkeyutl", "-sign", "-inkey", name + ".key", "-in", "block.bin", "-out", "sig.bin"};
    if (!digestOpt.empty()) args.insert(args.end(), {"-pkeyopt", "digest:" + digestOpt});
    if (!cli_->Run(args)) return {};
    return cli_->Read("sig.bin");
  }

  // Shared by every test in the suite, so the files the tests write in its directory are shared
  // too.
  static std::unique_ptr<OpenSslTool> cli_;
  static EvpPkeyPtr sm2Key_;
};
std::unique_ptr<OpenSslTool> VerifyTest::cli_;
EvpPkeyPtr VerifyTest::sm2Key_;

// Both RSA forms the verifier accepts, a signature over a DigestInfo and one over the bare digest,
// across key sizes and digests, plus the mismatch and unsupported cases.
TEST_F(VerifyTest, RsaForms) {
  struct Row {
    const char* cert;
    uint32_t alg;
    const EVP_MD* md;
    const char* opt;
  };
  const Row rows[] = {{"rsa1024", ALG_DIGEST_SHA1, EVP_sha1(), "sha1"},
                      {"rsa1024", ALG_DIGEST_MD5, EVP_md5(), "md5"},
                      {"rsa2048", ALG_DIGEST_SHA256, EVP_sha256(), "sha256"},
                      {"rsa2048", ALG_DIGEST_SHA1, EVP_sha1(), "sha1"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.opt);
    const Bytes cert = Cert(r.cert);
    // A digest of 100 fresh random bytes, so each row checks a new value.
    const Bytes digest = Sha(r.md, Random(100));
    const Bytes withInfo = RsaSign(r.cert, digest, r.opt);
    const Bytes bare = RsaSign(r.cert, digest);
    EXPECT_EQ(Verify(digest, r.alg, withInfo, cert), KMR_SUCCESS);
    EXPECT_EQ(Verify(digest, r.alg, bare, cert), KMR_SUCCESS);
    // Another digest, or a block with one byte more than the digest.
    Bytes other = digest;
    other[0] ^= 1;
    EXPECT_EQ(Verify(other, r.alg, withInfo, cert), KMR_RSA_SIGNATURE_MISMATCH);
    Bytes longer = digest;
    longer.push_back(0);
    // longer is signed as a bare block one byte longer than the digest, and it must not match the
    // digest alone.
    EXPECT_EQ(Verify(digest, r.alg, RsaSign(r.cert, longer), cert), KMR_RSA_SIGNATURE_MISMATCH);
    // A tampered signature does not open.
    Bytes bad = withInfo;
    // Flipping a bit in byte 10 changes the signature integer, so the recovered block no longer
    // matches.
    bad[10] ^= 0x40;
    EXPECT_EQ(Verify(digest, r.alg, bad, cert), KMR_RSA_SIGNATURE_MISMATCH);
  }
  // SM3 has no DigestInfo here; a 71-byte DER signature is no RSA form.
  const Bytes cert = Cert("rsa2048");
  const Bytes digest = Sha(EVP_sha256(), Random(10));
  EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, RsaSign("rsa2048", digest), cert), KMR_ALGORITHM_NOT_SUPPORTED);
  // r of 32 and s of 33 content bytes give 6 + 32 + 33 = 71 bytes, as the assertion below checks.
  Sm2Crafter::Signature der71 = Sm2Crafter(sm2Key_.get()).WithChosenR(32, 33);
  ASSERT_EQ(der71.der.size(), 71u);
  EXPECT_EQ(Verify(der71.digest, ALG_DIGEST_SM3, der71.der, cert), KMR_INVALID_DATA);
}

TEST_F(VerifyTest, Sm2RawAndDerForms) {
  const Bytes cert = Cert("sm2");
  // Every DER length 68 to 72, and shorter ones that still parse.
  const std::pair<size_t, size_t> lengths[] = {{31, 31}, {31, 32}, {32, 32}, {32, 33}, {33, 33}, {20, 32}, {1, 32}};
  // One crafter serves every row; each call draws its own nonces.
  Sm2Crafter crafter(sm2Key_.get());
  for (auto [rLen, sLen] : lengths) {
    const Sm2Crafter::Signature sig = crafter.WithChosenR(rLen, sLen);
    ASSERT_FALSE(sig.der.empty());
    SCOPED_TRACE(sig.der.size());
    EXPECT_EQ(sig.der.size(), 6 + rLen + sLen);
    EXPECT_EQ(Verify(sig.digest, ALG_DIGEST_SM3, sig.der, cert), KMR_SUCCESS);
    Bytes other = sig.digest;
    other[31] ^= 1;
    // A changed digest under a well-formed SM2 signature gives KMR_FAILED, not the RSA mismatch
    // code.
    EXPECT_EQ(Verify(other, ALG_DIGEST_SM3, sig.der, cert), KMR_FAILED);
  }
  // OpenSSL's own signatures, in DER and in the two raw layouts.
  for (int i = 0; i < 8; ++i) {
    const Bytes digest = Random(32);
    const Bytes der = Sm2SignDigest(sm2Key_.get(), digest);
    ASSERT_FALSE(der.empty());
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, der, cert), KMR_SUCCESS);
    // The same r and s repacked into the 64-byte and 128-byte raw layouts.
    const Bytes raw64 = RawFromDer(der, 32), raw128 = RawFromDer(der, 64);
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, raw64, cert), KMR_SUCCESS);
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, raw128, cert), KMR_SUCCESS);
    Bytes bad = raw64;
    // Byte 40 lies in s in the 64-byte layout, where s starts at byte 32.
    bad[40] ^= 1;
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, bad, cert), KMR_FAILED);
  }
  // 256 bytes is an RSA length: no SM2 raw form.
  EXPECT_EQ(Verify(Random(32), ALG_DIGEST_SM3, Random(256), cert), KMR_INVALID_DATA);
}

// PKCS#7 signed data from openssl smime, with and without authenticated attributes, checked
// against the SHA-256 of the content.
TEST_F(VerifyTest, Pkcs7FromOpenSsl) {
  const Bytes content = Random(300);
  cli_->Write("content.bin", content);
  const Bytes digest = Sha(EVP_sha256(), content);
  // smime takes the signer certificate in PEM.
  ASSERT_TRUE(cli_->Run({"x509", "-inform", "DER", "-in", "rsa2048.der", "-out", "rsa2048.pem"}));
  for (bool attributes : {false, true}) {
    SCOPED_TRACE(attributes ? "with attributes" : "without attributes");
    std::vector<std::string> args{"smime", "-sign", "-binary", "-in", "content.bin", "-signer", "rsa2048.pem",
                                  "-inkey", "rsa2048.key", "-md", "sha256", "-outform", "DER", "-out", "p7.der"};
    if (!attributes) args.push_back("-noattr");
    ASSERT_TRUE(cli_->Run(args));
    const Bytes p7 = cli_->Read("p7.der");
    const Bytes cert = Cert("rsa2048");
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SHA256, p7, cert), KMR_SUCCESS);
    Bytes other = digest;
    other[0] ^= 1;
    // The code depends on the form: with attributes, a wrong digest yields
    // KMR_P11_SIGNATURE_INVALID; without them, the RSA check itself reports the mismatch.
    EXPECT_EQ(Verify(other, ALG_DIGEST_SHA256, p7, cert),
              attributes ? KMR_P11_SIGNATURE_INVALID : KMR_RSA_SIGNATURE_MISMATCH);
    // The key is the given certificate's, not the one inside.
    EXPECT_EQ(Verify(digest, ALG_DIGEST_SHA256, p7, Cert("rsa1024")), KMR_RSA_SIGNATURE_MISMATCH);
  }
  // 65 bytes are neither raw nor DER: taken as PKCS#7, which they are not.
  EXPECT_EQ(Verify(digest, ALG_DIGEST_SHA256, Random(65), Cert("rsa2048")), KMR_PKCS7_DECODE_FAILED);
}

// The same check with openssl cms, for SHA-1 through SHA-512; for a changed digest, only failure
// is checked, not the exact code.
TEST_F(VerifyTest, RsaPkcs7WithEveryShaDigest) {
  const Bytes content = Random(123);
  cli_->Write("content.bin", content);
  // The PEM copy of the certificate is made here as well, so this test does not depend on
  // Pkcs7FromOpenSsl having run.
  ASSERT_TRUE(cli_->Run({"x509", "-inform", "DER", "-in", "rsa2048.der", "-out", "rsa2048.pem"}));
  struct Row {
    const char* md;
    const EVP_MD* evp;
    uint32_t alg;
  };
  const Row rows[] = {{"sha1", EVP_sha1(), ALG_DIGEST_SHA1},
                      {"sha256", EVP_sha256(), ALG_DIGEST_SHA256},
                      {"sha384", EVP_sha384(), ALG_DIGEST_SHA384},
                      {"sha512", EVP_sha512(), ALG_DIGEST_SHA512}};
  for (const Row& r : rows) {
    for (bool attributes : {false, true}) {
      SCOPED_TRACE(std::string(r.md) + (attributes ? " with attributes" : " without attributes"));
      std::vector<std::string> args{"cms", "-sign", "-binary", "-in", "content.bin", "-signer", "rsa2048.pem",
                                    "-inkey", "rsa2048.key", "-md", r.md, "-outform", "DER", "-out", "p7.der"};
      if (!attributes) args.push_back("-noattr");
      ASSERT_TRUE(cli_->Run(args));
      const Bytes p7 = cli_->Read("p7.der");
      const Bytes digest = Sha(r.evp, content);
      EXPECT_EQ(Verify(digest, r.alg, p7, Cert("rsa2048")), KMR_SUCCESS);
      Bytes other = digest;
      // The last byte is flipped, so a comparison over only a prefix of the longer digests would
      // be caught.
      other.back() ^= 1;
      EXPECT_NE(Verify(other, r.alg, p7, Cert("rsa2048")), KMR_SUCCESS);
    }
  }
}

// Signed data that is exactly 256 bytes long must still be handled as PKCS#7; the helper writes
// its own certificate as p7len.der in the scratch directory.
TEST_F(VerifyTest, Pkcs7OfARawSignatureLength) {
  // 256 bytes, the length of an RSA-2048 raw signature.
  testkit::ScratchDir dir;
  const Bytes content = Random(40);
  ASSERT_TRUE(testkit::WriteFile(dir / "content.bin", content));
  // Asks for a 1024-bit key and 256 bytes of DER output, which the next assertion checks.
  const Bytes p7 = testkit::MakeRsaP7OfLength(dir.path(), 1024, "content.bin", 256);
  ASSERT_EQ(p7.size(), 256u);
  const Bytes cert = testkit::ReadFile(dir / "p7len.der");
  const Bytes digest = Sha(EVP_sha256(), content);
  EXPECT_EQ(Verify(digest, ALG_DIGEST_SHA256, p7, cert), KMR_SUCCESS);
  Bytes other = digest;
  other[3] ^= 1;
  EXPECT_EQ(Verify(other, ALG_DIGEST_SHA256, p7, cert), KMR_RSA_SIGNATURE_MISMATCH);
  // The form is chosen by content, even though 256 bytes is also a raw length.
  EXPECT_EQ(SignatureFormOf(p7), SignatureForm::p7);
}

// Expected forms by length and content: 64, 128 and 256 random bytes are raw; a 71-byte SEQUENCE
// of two INTEGERs and 72 zero bytes are DER; 69 zero bytes and 300 random bytes are PKCS#7.
TEST(SignatureForms, ContentFirstThenLength) {
  // A SEQUENCE of two INTEGERs, 71 bytes long.
  Bytes der71(71, 0x11);
  // Header bytes at these offsets: a SEQUENCE of length 69 at 0, an INTEGER of 33 at 2, and a
  // second INTEGER of 32 at 37 (4 + 33). That makes 2 + 69 = 71 bytes.
  for (auto [at, value] : {std::pair{0, 0x30}, {1, 69}, {2, 0x02}, {3, 33}, {37, 0x02}, {38, 32}}) {
    der71[static_cast<size_t>(at)] = static_cast<uint8_t>(value);
  }
  const std::pair<Bytes, SignatureForm> rows[] = {
      {Random(64), SignatureForm::raw},  {Random(128), SignatureForm::raw}, {Random(256), SignatureForm::raw},
      {der71, SignatureForm::der},       {Bytes(72), SignatureForm::der},   {Bytes(69), SignatureForm::p7},
      {Random(300), SignatureForm::p7},
  };
  for (const auto& [bytes, form] : rows) EXPECT_EQ(SignatureFormOf(bytes), form) << bytes.size() << " bytes";
}

// SM3 with Z over the bytes, for the default identity and the key.
Bytes Sm3WithZ(EVP_PKEY* key, const Bytes& data) {
  // The point's first byte is skipped, and X and Y are taken as the two 32-byte halves after it,
  // so the point must be at least 65 bytes long.
  const Bytes point = EcPublicPoint(key);
  COpenSSLMsgHash h;
  h.set_UseZ(true);
  h.set_PublicKey(std::span<const uint8_t, 32>(point.data() + 1, 32), std::span<const uint8_t, 32>(point.data() + 33, 32));
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>("1234567812345678"), 16);
  Bytes out(32);
  uint32_t len = 32;
  // Any failing step returns an empty vector; callers check its size.
  if (h.Init(ALG_DIGEST_SM3, id) != KMR_SUCCESS || h.Update(data) != KMR_SUCCESS ||
      h.Final(out.data(), &len) != KMR_SUCCESS) {
    return {};
  }
  return out;
}

// SM2 signed data as the token signing paths build it, with the signature
// made by OpenSSL (derLen 0) or crafted to a chosen DER length; a given
// signature value replaces it.
Bytes BuildSm2P7(EVP_PKEY* key, const Bytes& cert, const Bytes& digest, bool attributes, size_t derLen,
                 const Bytes& forced = {}) {
  // EXPECT_ is used rather than ASSERT_ because this function returns a value; a failing step is
  // recorded and the build goes on.
  COpenSSLPKCS7 p7;
  EXPECT_EQ(p7.create(), KMR_SUCCESS);
  EXPECT_EQ(p7.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), ALG_DIGEST_SM3), KMR_SUCCESS);
  Bytes signedDigest = digest;
  // With attributes, add_timestamp is given the caller's digest, and the signature covers the
  // authenticated attributes instead. Their bytes are fetched by a size call and then a fill call,
  // and hashed with SM3 and Z.
  if (attributes) {
    EXPECT_EQ(p7.add_timestamp(nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size())), KMR_SUCCESS);
    uint32_t len = 0;
    EXPECT_EQ(p7.get_auth_attr(nullptr, &len), KMR_SUCCESS);
    Bytes attrs(len);
    EXPECT_EQ(p7.get_auth_attr(attrs.data(), &len), KMR_SUCCESS);
    signedDigest = Sm3WithZ(key, attrs);
  }
  Bytes sig = forced;
  // derLen 0 has OpenSSL sign; any other value has the crafter aim for that DER length, 69 to 72
  // in the tests.
  if (sig.empty()) sig = derLen == 0 ? Sm2SignDigest(key, signedDigest) : Sm2Crafter(key).ForDigest(signedDigest, derLen).der;
  EXPECT_FALSE(sig.empty());
  EXPECT_EQ(p7.set_signature(sig.data(), static_cast<uint32_t>(sig.size())), KMR_SUCCESS);
  EXPECT_EQ(p7.add_cert(cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
  uint32_t len = 0;
  // encode works by size then fill: a null buffer reports the needed length, and the final resize
  // keeps only what the second call wrote.
  EXPECT_EQ(p7.encode(nullptr, &len), KMR_SUCCESS);
  Bytes der(len);
  EXPECT_EQ(p7.encode(der.data(), &len), KMR_SUCCESS);
  der.resize(len);
  return der;
}

// Signed data from the builder, with OpenSSL's own signature and with crafted ones of each DER
// length from 69 to 72, with and without attributes.
TEST_F(VerifyTest, Sm2Pkcs7FromTheBuilder) {
  const Bytes cert = Cert("sm2");
  const Bytes digest = Sm3WithZ(sm2Key_.get(), Random(200));
  ASSERT_EQ(digest.size(), 32u);
  for (bool attributes : {true, false}) {
    for (size_t derLen : {size_t{0}, size_t{69}, size_t{70}, size_t{71}, size_t{72}}) {
      SCOPED_TRACE(std::string(attributes ? "attributes, " : "no attributes, ") + std::to_string(derLen));
      const Bytes p7 = BuildSm2P7(sm2Key_.get(), cert, digest, attributes, derLen);
      EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, p7, cert), KMR_SUCCESS);
      Bytes other = digest;
      other[5] ^= 1;
      // As with RSA signed data, attributes change the code that a wrong digest gives.
      EXPECT_EQ(Verify(other, ALG_DIGEST_SM3, p7, cert), attributes ? KMR_P11_SIGNATURE_INVALID : KMR_FAILED);
    }
  }
  // A signature value of 75 bytes is no form the verifier knows.
  const Bytes p7 = BuildSm2P7(sm2Key_.get(), cert, digest, false, 0, Random(75));
  EXPECT_EQ(Verify(digest, ALG_DIGEST_SM3, p7, cert), KMR_BAD_ARGUMENT);
}

// Null digest, signature or certificate pointers are rejected even with a 1-byte certificate
// length, while 50 random bytes fail to decode as a certificate.
TEST_F(VerifyTest, ArgumentErrors) {
  const Bytes cert = Cert("sm2"), d = Random(32), sig = Random(64);
  const uint8_t* none = nullptr;
  EXPECT_EQ(COpenSSLDigestVerify::verify(none, 32, ALG_DIGEST_SM3, sig.data(), 64, cert.data(), 1), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLDigestVerify::verify(d.data(), 32, ALG_DIGEST_SM3, none, 64, cert.data(), 1), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLDigestVerify::verify(d.data(), 32, ALG_DIGEST_SM3, sig.data(), 64, none, 1), KMR_BAD_ARGUMENT);
  EXPECT_EQ(Verify(d, ALG_DIGEST_SM3, sig, Random(50)), KMR_CERT_DECODE_FAILED);
}

// Streamed data: the handler hashes (SM3 with Z for the caller's
// identity) and checks a signature OpenSSL made over the data.
TEST_F(VerifyTest, StreamedVerification) {
  const std::string id = "ALICE123@YAHOO.COM";
  const std::string_view idView = id;
  const Bytes data = Random(5000);
  // Given the identity, PlainSign signs for the same identity the verifier uses; the nullptr call
  // in the last row gives a signature over a different digest.
  const Bytes sm2Sig = PlainSign(sm2Key_.get(), data, &idView);
  ASSERT_FALSE(sm2Sig.empty());
  cli_->Write("data.bin", data);
  // openssl dgst signs the SHA-256 of the data with the RSA key; the streamed RSA rows check this
  // signature.
  ASSERT_TRUE(cli_->Run({"dgst", "-sha256", "-sign", "rsa2048.key", "-out", "data.sig", "data.bin"}));
  const Bytes rsaSig = cli_->Read("data.sig");

  struct Row {
    const char* name;
    uint32_t flags;
    const char* cert;
    Bytes sig;
    KeyManagerResult expected;
  };
  // The third row sets both the SHA-1 and SHA-256 bits; the expected mismatch shows SHA-1 is the
  // one used for hashing.
  const Row rows[] = {
      {"SM3 with SM2", ALG_KEY_SM2 | ALG_DIGEST_SM3, "sm2", sm2Sig, KMR_SUCCESS},
      {"SHA-256 with RSA", ALG_KEY_RSA | ALG_DIGEST_SHA256, "rsa2048", rsaSig, KMR_SUCCESS},
      {"SHA-1 chosen over SHA-256", ALG_KEY_RSA | ALG_DIGEST_SHA1 | ALG_DIGEST_SHA256, "rsa2048", rsaSig,
       KMR_RSA_SIGNATURE_MISMATCH},
      {"wrong identity is another digest", ALG_KEY_SM2 | ALG_DIGEST_SM3, "sm2", PlainSign(sm2Key_.get(), data, nullptr),
       KMR_FAILED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    COpenSSLMsgVerify v;
    v.set_VerifyCert(Cert(r.cert));
    ASSERT_EQ(v.Init(r.flags, {reinterpret_cast<const uint8_t*>(id.data()), id.size()}, 0, nullptr), KMR_SUCCESS);
    const std::span<const uint8_t> all(data);
    // The data goes in two pieces: 1000 bytes, then the other 4000 with the last flag set.
    ASSERT_EQ(v.Update(all.first(1000), false), KMR_SUCCESS);
    ASSERT_EQ(v.Update(all.subspan(1000), true), KMR_SUCCESS);
    uint32_t len = 0;
    // A null buffer only reports the 4-byte verdict size; the operation stays open, because the
    // next call still verifies.
    ASSERT_EQ(v.Final(r.sig, nullptr, &len), KMR_SUCCESS);
    EXPECT_EQ(len, 4u);
    // Pre-filled with 0xEE, so a success must overwrite all four bytes with 1, 0, 0, 0.
    uint8_t verdict[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(v.Final(r.sig, verdict, &len), r.expected);
    if (r.expected == KMR_SUCCESS) {
      EXPECT_EQ(Bytes(verdict, verdict + 4), (Bytes{1, 0, 0, 0}));
    }
    // Finished either way: nothing more to feed.
    EXPECT_EQ(v.Update(all.first(1), true), KMR_MISSING_STATE);
  }
}

// Call-order and argument rules of the streamed verifier, in the order a caller meets them.
TEST_F(VerifyTest, StreamedStateAndArgumentErrors) {
  const uint8_t piece[1] = {1};
  const Bytes sig = Random(64);
  const std::span<const uint8_t> id(reinterpret_cast<const uint8_t*>("id"), 2);
  COpenSSLMsgVerify v;
  EXPECT_EQ(v.Update(piece, true), KMR_MISSING_STATE);
  EXPECT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, id, 0, nullptr), KMR_MISSING_STATE);  // no certificate
  v.set_VerifyCert(Cert("sm2"));
  EXPECT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, {}, 0, nullptr), KMR_BAD_ARGUMENT);  // no identity
  EXPECT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SHA384, id, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_EQ(v.Init(ALG_DIGEST_SHA256, id, 0, nullptr), KMR_BAD_ARGUMENT);  // no key type
  ASSERT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, id, 0, nullptr), KMR_SUCCESS);
  // A second Init after a successful one is refused.
  EXPECT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, id, 0, nullptr), KMR_MISSING_STATE);
  EXPECT_EQ(v.Update({}, false), KMR_BAD_ARGUMENT);
  ASSERT_EQ(v.Update(piece, true), KMR_SUCCESS);
  uint32_t len = 4;
  uint8_t out[4];
  EXPECT_EQ(v.Final({}, out, &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(v.Final(sig, out, nullptr), KMR_BAD_ARGUMENT);
  // Three bytes are one short of the 4-byte verdict.
  len = 3;
  EXPECT_EQ(v.Final(sig, out, &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(v.Final(sig, out, &len), KMR_MISSING_STATE);  // the short buffer ended it
}

// The certificate given as an object: read when the handler needs it; an
// object without a certificate fails where the bytes are needed.
TEST_F(VerifyTest, CertificateObjectForm) {
  const std::string id = "ALICE123@YAHOO.COM";
  const std::string_view idView = id;
  const std::span<const uint8_t> idBytes(reinterpret_cast<const uint8_t*>(id.data()), id.size());
  const Bytes data = Random(300);
  const Bytes sig = PlainSign(sm2Key_.get(), data, &idView);
  ASSERT_FALSE(sig.empty());
  const Bytes der = Cert("sm2");
  CX509Certificate cert;
  // Parses the DER into the object that the verifier reads from.
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
  {
    COpenSSLMsgVerify v;
    v.set_VerifyCert(&cert);
    ASSERT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, idBytes, 0, nullptr), KMR_SUCCESS);
    ASSERT_EQ(v.Update(data, true), KMR_SUCCESS);
    uint8_t verdict[4] = {0xEE, 0xEE, 0xEE, 0xEE};
    uint32_t len = 4;
    EXPECT_EQ(v.Final(sig, verdict, &len), KMR_SUCCESS);
    EXPECT_EQ(Bytes(verdict, verdict + 4), (Bytes{1, 0, 0, 0}));
  }
  {
    // The object replaces bytes set before it; a signature over other data fails.
    COpenSSLMsgVerify v;
    v.set_VerifyCert(Cert("rsa2048"));
    v.set_VerifyCert(&cert);
    ASSERT_EQ(v.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, idBytes, 0, nullptr), KMR_SUCCESS);
    ASSERT_EQ(v.Update(Random(300), true), KMR_SUCCESS);
    uint8_t verdict[4] = {};
    uint32_t len = 4;
    EXPECT_NE(v.Final(sig, verdict, &len), KMR_SUCCESS);
    // verdict started at zero, and its first byte stays 0 on failure.
    EXPECT_EQ(verdict[0], 0);
  }
  CX509Certificate empty;
  COpenSSLMsgVerify sm3;
  sm3.set_VerifyCert(&empty);
  // For SM2 the certificate is needed already at Init, so an empty object fails there; the RSA
  // path below gets through Init and Update and fails only at Final.
  EXPECT_EQ(sm3.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, idBytes, 0, nullptr), KMR_MISSING_STATE);
  COpenSSLMsgVerify sha;
  sha.set_VerifyCert(&empty);
  // An empty identity is accepted for RSA, unlike for SM2 in the state test.
  ASSERT_EQ(sha.Init(ALG_KEY_RSA | ALG_DIGEST_SHA256, {}, 0, nullptr), KMR_SUCCESS);
  ASSERT_EQ(sha.Update(data, true), KMR_SUCCESS);
  uint8_t verdict[4] = {};
  uint32_t len = 4;
  EXPECT_EQ(sha.Final(Random(256), verdict, &len), KMR_MISSING_STATE);
  EXPECT_EQ(verdict[0], 0);
}

}  // namespace
}  // namespace tessmoor
