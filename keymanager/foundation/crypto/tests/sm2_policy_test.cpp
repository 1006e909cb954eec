/*
 * Tests the SM2 policy helpers. IsSm2Key is checked against SM2, P-256 and RSA keys. The sign and
 * verify context builders give an SM2 key kSm2DefaultUserId unless the caller passes an identity,
 * and need none for other keys. VerifyCertificateSignature and ApplySm2DefaultId bring that
 * default identity to certificates. Results are cross-checked with PlainSign and PlainVerify,
 * which set an identity only when one is passed, showing that OpenSSL's own default differs. The
 * fixture makes a fresh SM2 key for each test, and a derived fixture issues SM2-with-SM3
 * certificates signed through the policy path.
 */
#include "foundation/crypto/sm2_policy.h"
#include "openssl_helpers.h"

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/objects.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <string>
#include <vector>

namespace tessmoor {
namespace {

using namespace testing_openssl;

std::span<const uint8_t> Bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// This uses the two-call EVP_DigestSign: the first call gives the maximum size and the second may
// write fewer bytes, hence the resize. It returns an empty vector on failure.
std::vector<uint8_t> SignWith(DigestContext& ctx, std::span<const uint8_t> data) {
  size_t len = 0;
  if (EVP_DigestSign(ctx.mdCtx.get(), nullptr, &len, data.data(), data.size()) != 1) return {};
  std::vector<uint8_t> sig(len);
  if (EVP_DigestSign(ctx.mdCtx.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
  sig.resize(len);
  return sig;
}

// An empty userId lets the policy helper choose the identity. The tests below show this is the
// default identity.
bool OurVerify(EVP_PKEY* key, std::span<const uint8_t> data, std::span<const uint8_t> sig,
               std::span<const uint8_t> userId = {}) {
  DigestContext ctx;
  if (NewDigestVerifyContext(key, EVP_sm3(), userId, ctx) != KMR_SUCCESS) return false;
  return EVP_DigestVerify(ctx.mdCtx.get(), sig.data(), sig.size(), data.data(), data.size()) == 1;
}

// OpenSSL is initialised before any key is generated. Each test gets its own SM2 key.
class Sm2PolicyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(InitializeOpenSsl());
    key_ = NewSm2Key();
    ASSERT_TRUE(key_);
  }
  EvpPkeyPtr key_;
  const std::string data_ = "message digest";
};

TEST(OpenSslSetup, ProvidersAndSignatureAlgorithm) {
  // This checks that the initialisation loads the legacy provider, where single DES lives,
  // alongside the default one. It also checks that OpenSSL maps the dotted OID to SM2-with-SM3 and
  // that SM3 + SM2 map back to it.
  ASSERT_TRUE(InitializeOpenSsl());
  // Single DES lives in the legacy provider.
  EvpCipherPtr des(EVP_CIPHER_fetch(nullptr, "DES-CBC", nullptr));
  EXPECT_TRUE(des);
  EvpCipherPtr aes(EVP_CIPHER_fetch(nullptr, "AES-128-CBC", nullptr));
  EXPECT_TRUE(aes);

  EXPECT_EQ(OBJ_txt2nid("1.2.156.10197.1.501"), NID_SM2_with_SM3);
  int md = NID_undef, pkey = NID_undef;
  ASSERT_EQ(OBJ_find_sigid_algs(NID_SM2_with_SM3, &md, &pkey), 1);
  EXPECT_EQ(md, NID_sm3);
  EXPECT_EQ(pkey, NID_sm2);
  int sig = NID_undef;
  ASSERT_EQ(OBJ_find_sigid_by_algs(&sig, NID_sm3, NID_sm2), 1);
  EXPECT_EQ(sig, NID_SM2_with_SM3);
}

TEST_F(Sm2PolicyTest, KeysAreRecognisedByTypeName) {
  EXPECT_TRUE(IsSm2Key(key_.get()));
  // A P-256 key is of EC type but is not SM2. A null key gives false rather than failing.
  EvpPkeyPtr p256(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
  ASSERT_TRUE(p256);
  EXPECT_FALSE(IsSm2Key(p256.get()));
  EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(rsa);
  EXPECT_FALSE(IsSm2Key(rsa.get()));
  EXPECT_FALSE(IsSm2Key(nullptr));
}

// A signature made by OpenSSL with the default identity set explicitly
// verifies on our path and fails with OpenSSL's own empty identity; one
// made without an identity fails on our path.
TEST_F(Sm2PolicyTest, VerificationUsesTheDefaultIdentity) {
  const std::string_view defaultId = kSm2DefaultUserId;
  const std::string_view emptyId;
  const std::vector<uint8_t> withId = PlainSign(key_.get(), Bytes(data_), &defaultId);
  ASSERT_FALSE(withId.empty());
  EXPECT_TRUE(OurVerify(key_.get(), Bytes(data_), withId));
  // OpenSSL with no identity, or an empty one, computes another Z, so the same signature fails
  // there.
  EXPECT_FALSE(PlainVerify(key_.get(), Bytes(data_), withId, nullptr));
  EXPECT_FALSE(PlainVerify(key_.get(), Bytes(data_), withId, &emptyId));
  EXPECT_FALSE(OurVerify(key_.get(), Bytes("other data"), withId));

  const std::vector<uint8_t> withoutId = PlainSign(key_.get(), Bytes(data_), nullptr);
  ASSERT_FALSE(withoutId.empty());
  EXPECT_TRUE(PlainVerify(key_.get(), Bytes(data_), withoutId, nullptr));
  // Our path always hashes the default identity into Z, so a signature made without one does not
  // verify.
  EXPECT_FALSE(OurVerify(key_.get(), Bytes(data_), withoutId));
}

TEST_F(Sm2PolicyTest, SigningUsesTheDefaultIdentityUnlessGivenOne) {
  DigestContext ctx;
  // An empty identity makes the signing context use the default identity.
  ASSERT_EQ(NewDigestSignContext(key_.get(), EVP_sm3(), {}, ctx), KMR_SUCCESS);
  const std::vector<uint8_t> sig = SignWith(ctx, Bytes(data_));
  ASSERT_FALSE(sig.empty());
  const std::string_view defaultId = kSm2DefaultUserId;
  EXPECT_TRUE(PlainVerify(key_.get(), Bytes(data_), sig, &defaultId));
  EXPECT_FALSE(PlainVerify(key_.get(), Bytes(data_), sig, nullptr));

  // A caller's identity replaces the default. Verification must then be given the same identity.
  const std::string_view alice = "ALICE123@YAHOO.COM";
  DigestContext aliceCtx;
  ASSERT_EQ(NewDigestSignContext(key_.get(), EVP_sm3(), Bytes(alice), aliceCtx), KMR_SUCCESS);
  const std::vector<uint8_t> aliceSig = SignWith(aliceCtx, Bytes(data_));
  EXPECT_TRUE(PlainVerify(key_.get(), Bytes(data_), aliceSig, &alice));
  EXPECT_TRUE(OurVerify(key_.get(), Bytes(data_), aliceSig, Bytes(alice)));
  EXPECT_FALSE(OurVerify(key_.get(), Bytes(data_), aliceSig));

  // A context can be replaced by a new one.
  ctx = std::move(aliceCtx);
  // The context moved in is still usable for signing after replacing the old one.
  EXPECT_EQ(SignWith(ctx, Bytes(data_)).empty(), false);
}

TEST_F(Sm2PolicyTest, OtherKeysNeedNoIdentity) {
  EvpPkeyPtr rsa(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{1024}));
  ASSERT_TRUE(rsa);
  DigestContext sign;
  ASSERT_EQ(NewDigestSignContext(rsa.get(), EVP_sha256(), {}, sign), KMR_SUCCESS);
  // For a non-SM2 key no separate key context is kept.
  EXPECT_FALSE(sign.pkeyCtx);
  const std::vector<uint8_t> sig = SignWith(sign, Bytes(data_));
  // A 1024-bit RSA key gives a 128-byte signature.
  ASSERT_EQ(sig.size(), 128u);
  DigestContext verify;
  ASSERT_EQ(NewDigestVerifyContext(rsa.get(), EVP_sha256(), {}, verify), KMR_SUCCESS);
  EXPECT_EQ(EVP_DigestVerify(verify.mdCtx.get(), sig.data(), sig.size(),
                             reinterpret_cast<const uint8_t*>(data_.data()), data_.size()),
            1);

  DigestContext none;
  // A null key or a null digest is refused.
  EXPECT_EQ(NewDigestSignContext(nullptr, EVP_sm3(), {}, none), KMR_BAD_ARGUMENT);
  EXPECT_EQ(NewDigestVerifyContext(key_.get(), nullptr, {}, none), KMR_BAD_ARGUMENT);
}

// Certificates signed with SM2-with-SM3 by the default identity, as SM2
// authorities issue them.
class Sm2CertificateTest : public Sm2PolicyTest {
 protected:
  // Version value 2 is X.509 v3. The validity starts an hour ago and lasts a year. Serials count
  // up per fixture instance. Self-issued certificates get a critical CA:TRUE so they can anchor a
  // chain. Signing goes through NewDigestSignContext with no identity, so the default identity is
  // hashed in.
  X509Ptr MakeCertificate(const char* subject, const char* issuer, EVP_PKEY* subjectKey, EVP_PKEY* issuerKey) {
    X509Ptr cert(X509_new());
    X509_set_version(cert.get(), 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), ++serial_);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    auto setName = [](X509_NAME* name, const char* cn) {
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1, 0);
    };
    setName(X509_get_subject_name(cert.get()), subject);
    setName(X509_get_issuer_name(cert.get()), issuer);
    X509_set_pubkey(cert.get(), subjectKey);
    if (std::string_view(subject) == issuer) {
      X509V3_CTX v3;
      X509V3_set_ctx_nodb(&v3);
      X509V3_set_ctx(&v3, cert.get(), cert.get(), nullptr, nullptr, 0);
      X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, NID_basic_constraints, "critical,CA:TRUE");
      X509_add_ext(cert.get(), ext, -1);
      X509_EXTENSION_free(ext);
    }
    DigestContext ctx;
    EXPECT_EQ(NewDigestSignContext(issuerKey, EVP_sm3(), {}, ctx), KMR_SUCCESS);
    EXPECT_GT(X509_sign_ctx(cert.get(), ctx.mdCtx.get()), 0);
    return cert;
  }
  long serial_ = 0;
};

TEST_F(Sm2CertificateTest, SignatureChecksWithTheDefaultIdentity) {
  X509Ptr ca = MakeCertificate("SM2 CA", "SM2 CA", key_.get(), key_.get());
  EXPECT_EQ(X509_get_signature_nid(ca.get()), NID_SM2_with_SM3);
  EvpPkeyPtr userKey = NewSm2Key();
  X509Ptr user = MakeCertificate("user", "SM2 CA", userKey.get(), key_.get());

  // OpenSSL alone checks with an empty identity and fails.
  X509Ptr plain(X509_dup(user.get()));
  EXPECT_NE(X509_verify(plain.get(), key_.get()), 1);

  EXPECT_EQ(VerifyCertificateSignature(user.get(), key_.get()), KMR_SUCCESS);
  // The user's own key did not sign this certificate.
  EXPECT_EQ(VerifyCertificateSignature(user.get(), userKey.get()), KMR_CERTIFICATE_SIGNATURE_INVALID);
  EXPECT_EQ(VerifyCertificateSignature(nullptr, key_.get()), KMR_BAD_ARGUMENT);
}

TEST_F(Sm2CertificateTest, ChainVerifies) {
  X509Ptr ca = MakeCertificate("SM2 CA", "SM2 CA", key_.get(), key_.get());
  EvpPkeyPtr userKey = NewSm2Key();
  X509Ptr user = MakeCertificate("user", "SM2 CA", userKey.get(), key_.get());
  // The default identity is set on both certificates before X509_verify_cert, which otherwise
  // checks with OpenSSL's own identity and fails, as the previous test shows.
  ASSERT_TRUE(ApplySm2DefaultId(ca.get()));
  ASSERT_TRUE(ApplySm2DefaultId(user.get()));

  std::unique_ptr<X509_STORE, OpenSslDeleter<X509_STORE_free>> store(X509_STORE_new());
  ASSERT_EQ(X509_STORE_add_cert(store.get(), ca.get()), 1);
  std::unique_ptr<X509_STORE_CTX, OpenSslDeleter<X509_STORE_CTX_free>> ctx(X509_STORE_CTX_new());
  ASSERT_EQ(X509_STORE_CTX_init(ctx.get(), store.get(), user.get(), nullptr), 1);
  // On failure, OpenSSL's reason is printed.
  EXPECT_EQ(X509_verify_cert(ctx.get()), 1) << X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()));
}

// A certificate that already carries an identity keeps it.
TEST_F(Sm2CertificateTest, CallerIdentityIsKept) {
  X509Ptr ca = MakeCertificate("SM2 CA", "SM2 CA", key_.get(), key_.get());
  ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
  ASN1_OCTET_STRING_set(id, reinterpret_cast<const unsigned char*>("ALICE"), 5);
  // set0 hands ownership of id to the certificate, so it is not freed here.
  X509_set0_distinguishing_id(ca.get(), id);
  EXPECT_TRUE(ApplySm2DefaultId(ca.get()));
  // The same pointer is still set, so an identity already present is not replaced.
  EXPECT_EQ(X509_get0_distinguishing_id(ca.get()), id);
  // The signature was made with the default identity. Checking with the certificate's "ALICE"
  // fails, which shows the certificate's own identity is used when present.
  EXPECT_EQ(VerifyCertificateSignature(ca.get(), key_.get()), KMR_CERTIFICATE_SIGNATURE_INVALID);
}

}  // namespace
}  // namespace tessmoor
