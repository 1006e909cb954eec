// The digest signer and verifier on an emulated token: every signature form
// checked by openssl and on the token, the verifier's form detection, and
// the checks that send nothing.
#include "devices/gm_digest_sign.h"
#include "devices/gm_digest_verify.h"
#include "devices/tests/gm_openssl_checks.h"
#include "devices/tests/gm_test_data.h"
#include "devices/tests/gm_token.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/digest_info.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/signeddata/openssl_pkcs7.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <algorithm>

namespace {

using namespace tessmoor;
using tessmoor::testing::Bytes;

// A 300-byte message with byte i equal to (i * 7 + 1) cut to 8 bits. For example, m[0] = 1, m[1] =
// 8 and m[37] = 260 & 0xFF = 4.
const Bytes kMessage = [] {
  Bytes m(300);
  for (size_t i = 0; i < m.size(); ++i) m[i] = static_cast<uint8_t>(i * 7 + 1);
  return m;
}();
using tessmoor::testing::kId;
using tessmoor::testing::kIdBytes;

// e = SM3(Z || M) in software, Z from the token key and the default id.
Bytes SoftwareE(const ECCPUBLICKEYBLOB& key, const Bytes& message) {
  // Returns the software value rather than filling an out-parameter, so it can initialise a const.
  Bytes e;
  tessmoor::testing::SoftwareSm3E(key, message, e);
  return e;
}

class GmDigest : public tessmoor::testing::GmToken {
 protected:
  // EXPECT rather than ASSERT: a failed parse is reported, but the certificate object is still
  // returned to the caller.
  std::unique_ptr<CX509Certificate> Cert(const std::string& name) {
    auto cert = std::make_unique<CX509Certificate>();
    const Bytes der = Der(name);
    EXPECT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
    return cert;
  }
  // Two calls: the length asked, then the signature.
  uint32_t Sign(HCONTAINER c, const CX509Certificate* signCert, uint32_t alg, const Bytes& digest,
                uint32_t digestAlg, uint32_t type, uint32_t flags, Bytes& out) {
    CGMDigestSign signer(&proxy_, dev_, c);
    signer.set_SignCert(signCert);
    uint32_t length = 0;
    uint32_t rc = signer.Sign(alg, digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, type, flags,
                              nullptr, 0, kId, nullptr, &length);
    if (rc != 0) return rc;
    out.assign(length, 0);
    rc = signer.Sign(alg, digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, type, flags, nullptr, 0,
                     kId, out.data(), &length);
    out.resize(length);
    return rc;
  }
  uint32_t Verify(const CX509Certificate& cert, const Bytes& digest, uint32_t digestAlg, const Bytes& sig) {
    CGMDigestVerify verifier(&proxy_, dev_, &cert);
    return verifier.Verify(digest.data(), static_cast<uint32_t>(digest.size()), digestAlg, sig.data(),
                           static_cast<uint32_t>(sig.size()), kId);
  }
};

// Each form is signed over e = SM3(Z || M). OpensslSignatureOf recovers the bytes that were signed
// and a DER signature. Those are checked by openssl with the public key PEM and on the token
// through Verify.
TEST_F(GmDigest, Sm2FormsVerifyWithOpensslAndOnTheToken) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER c = Sm2Container("sm2sign", &pub);
  auto cert = Cert("sm2sign");
  const Bytes e = SoftwareE(pub, kMessage);
  const std::string pem = dir_ / "sm2sign.pub.pem";

  struct Case {
    uint32_t type;
    uint32_t flags;
  };
  // P7 uses flags 0x5, so the signer certificate (0x1) and the time attribute (0x4) are both
  // present for the checks below.
  for (const Case& k : {Case{GM_SIGN_RAW, 0}, Case{GM_SIGN_DER, 0}, Case{GM_SIGN_P1, 0}, Case{GM_SIGN_P7, 0x5}}) {
    SCOPED_TRACE(k.type);
    Bytes sig;
    ASSERT_EQ(Sign(c, cert.get(), SGD_SM2_1, e, ALG_DIGEST_SM3, k.type, k.flags, sig), 0u);
    Bytes der;
    Bytes signedBytes;
    ASSERT_NO_FATAL_FAILURE(
        tessmoor::testing::OpensslSignatureOf(dir_.path(), k.type, sig, kMessage, e, signedBytes, der));
    if (k.type == GM_SIGN_DER) {
      EXPECT_LE(sig.size(), 72u);
    } else if (k.type == GM_SIGN_P7) {
      COpenSSLPKCS7 p7;
      ASSERT_EQ(p7.decode(sig.data(), static_cast<uint32_t>(sig.size())), 0u);
      // The signer certificate and the time attribute (flags 0x1, 0x4).
      Bytes inside(4096);
      uint32_t insideLen = inside.size();
      EXPECT_EQ(p7.pkcs7_get_cert(inside.data(), &insideLen), 0u);
      uint64_t when = 0;
      EXPECT_EQ(p7.get_timestamp(&when), 0u);
    }
    EXPECT_TRUE(tessmoor::testing::OpensslVerifiesSm2(dir_.path(), pem, signedBytes, der));
    EXPECT_EQ(Verify(*cert, e, ALG_DIGEST_SM3, sig), 0u);

    // Flipping one bit of e must fail on the token, and flipping the last signed byte must fail in
    // openssl. Each side therefore really checks its own input.
    Bytes changed = e;
    changed[5] ^= 1;
    EXPECT_NE(Verify(*cert, changed, ALG_DIGEST_SM3, sig), 0u);
    Bytes otherMessage = signedBytes;
    otherMessage.back() ^= 1;
    EXPECT_FALSE(tessmoor::testing::OpensslVerifiesSm2(dir_.path(), pem, otherMessage, der));
  }
}

// RSA takes raw, P1 and P7 with flags 0x5. The two non-P7 signatures are 256 bytes, the RSA
// modulus length. Each must verify on the token and fail once the first digest byte changes.
TEST_F(GmDigest, RsaP1AndRawAndP7VerifyOnTheToken) {
  HCONTAINER c = RsaContainer("rsasign");
  auto cert = Cert("rsasign");
  Bytes digest(32, 0x3C);
  for (uint32_t type : {GM_SIGN_RAW, GM_SIGN_P1, GM_SIGN_P7}) {
    SCOPED_TRACE(type);
    Bytes sig;
    ASSERT_EQ(Sign(c, nullptr, SGD_RSA, digest, ALG_DIGEST_SHA256, type, 0x5, sig), 0u);
    if (type != GM_SIGN_P7) {
      EXPECT_EQ(sig.size(), 256u);
    }
    EXPECT_EQ(Verify(*cert, digest, ALG_DIGEST_SHA256, sig), 0u);
    Bytes changed = digest;
    changed[0] ^= 1;
    EXPECT_NE(Verify(*cert, changed, ALG_DIGEST_SHA256, sig), 0u);
  }
  // The P1 form is PKCS#1 v1.5 over the DigestInfo: openssl checks it.
  Bytes sig;
  // pkeyutl with digest:sha256 checks a PKCS#1 v1.5 signature over the SHA-256 DigestInfo of
  // d.bin.
  ASSERT_EQ(Sign(c, nullptr, SGD_RSA, digest, ALG_DIGEST_SHA256, GM_SIGN_P1, 0, sig), 0u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "d.bin", digest) && testkit::WriteFile(dir_ / "d.sig", sig));
  EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl pkeyutl -verify -pubin -inkey rsasign.pub.pem -pkeyopt "
                                       "digest:sha256 -in d.bin -sigfile d.sig"));
  // The DER form is SM2's alone.
  EXPECT_EQ(Sign(c, nullptr, SGD_RSA, digest, ALG_DIGEST_SHA256, GM_SIGN_DER, 0, sig), KMR_BAD_ARGUMENT);
}

// openssl makes a PKCS#7 exactly 256 bytes long. SignatureFormOf reports 256 zero bytes as raw,
// yet the verifier still accepts this PKCS#7 and rejects it once the digest changes.
TEST_F(GmDigest, Pkcs7OfTwoHundredFiftySixBytesVerifiesOnTheToken) {
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p7content.bin", kMessage));
  const Bytes p7 = testkit::MakeRsaP7OfLength(dir_.path(), 1024, "p7content.bin", 256);
  ASSERT_EQ(p7.size(), 256u);
  auto cert = Cert("p7len");
  Bytes digest(32);
  SHA256(kMessage.data(), kMessage.size(), digest.data());
  EXPECT_EQ(Verify(*cert, digest, ALG_DIGEST_SHA256, p7), 0u);
  digest[0] ^= 1;
  EXPECT_NE(Verify(*cert, digest, ALG_DIGEST_SHA256, p7), 0u);
}

// Length queries: 256 for raw, DER and P1, 4096 for P7 with flags 0, and 8192 for P7 with flag
// 0x1, which adds the signer certificate.
TEST_F(GmDigest, LengthsAskedAndShortBuffers) {
  HCONTAINER c = Sm2Container("sm2len");
  CGMDigestSign signer(&proxy_, dev_, c);
  const Bytes d(32, 1);
  struct Case {
    uint32_t type;
    uint32_t flags;
    uint32_t asked;
  };
  for (const Case& k : {Case{GM_SIGN_RAW, 0, 256}, Case{GM_SIGN_DER, 0, 256}, Case{GM_SIGN_P1, 0, 256},
                        Case{GM_SIGN_P7, 0, 4096}, Case{GM_SIGN_P7, 1, 8192}}) {
    uint32_t length = 0;
    EXPECT_EQ(signer.Sign(SGD_SM2_1, d.data(), 32, ALG_DIGEST_SM3, k.type, k.flags, nullptr, 0, kId, nullptr,
                          &length),
              0u);
    EXPECT_EQ(length, k.asked);
  }
  // 256 are asked although the SM2 record is 128 bytes.
  StartTrace();
  // A 200-byte buffer is below the 256 asked, so it is refused. The length is set to 256, the
  // amount needed.
  Bytes small(200);
  uint32_t length = small.size();
  EXPECT_EQ(signer.Sign(SGD_SM2_1, d.data(), 32, ALG_DIGEST_SM3, GM_SIGN_RAW, 0, nullptr, 0, kId, small.data(),
                        &length),
            KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);  // the length needed, not the capacity
  length = 256;
  Bytes out(256);
  // Signature type 9 is outside the known forms and gives KMR_INVALID_DATA. The trace is empty
  // afterwards, so neither refusal reached the token.
  EXPECT_EQ(signer.Sign(SGD_SM2_1, d.data(), 32, ALG_DIGEST_SM3, 9, 0, nullptr, 0, kId, out.data(), &length),
            KMR_INVALID_DATA);
  EXPECT_TRUE(Trace().empty());
}

// A 1024-bit key gives a 128-byte signature. For P1 with SHA-256, the outgoing signing command
// must carry the 19-byte DigestInfo prefix followed by the 32-byte digest, 51 bytes in all.
TEST_F(GmDigest, P1WithSha256SendsTheDigestInfo) {
  HCONTAINER c = RsaContainer("rsap1", 1024);
  auto cert = Cert("rsap1");
  const Bytes digest(32, 0x11);
  StartTrace();
  Bytes sig;
  ASSERT_EQ(Sign(c, nullptr, SGD_RSA, digest, ALG_DIGEST_SHA256, GM_SIGN_P1, 0, sig), 0u);
  EXPECT_EQ(sig.size(), 128u);
  // The card's signing command carries 19 + 32 bytes.
  bool found = false;
  for (const auto& line : Trace()) {
    const Bytes& b = line.bytes;
    if (line.direction != '>') continue;
    const auto at = std::search(b.begin(), b.end(), std::begin(kSha256DigestInfo), std::end(kSha256DigestInfo));
    // at points at the prefix. At least 51 bytes must remain from there, and the digest must start
    // 19 bytes after it.
    if (at != b.end() && b.end() - at >= 51 && std::equal(digest.begin(), digest.end(), at + 19)) found = true;
  }
  EXPECT_TRUE(found);
  EXPECT_EQ(Verify(*cert, digest, ALG_DIGEST_SHA256, sig), 0u);
}

// A DER SM2 signature's length depends on how many bytes r and s take as INTEGERs. Each length
// from 68 to 72 is produced, and each must be read as DER and verified over e.
TEST_F(GmDigest, VerifyTakesSm2DerSignaturesOfEveryLength68To72) {
  CX509Certificate cert;
  Bytes certDer;
  testkit::PkeyPtr key;
  ASSERT_NO_FATAL_FAILURE(IssueSm2Signer("peer", cert, certDer, key));
  for (size_t length = 68; length <= 72; ++length) {
    SCOPED_TRACE(length);
    Bytes e;
    const Bytes sig = tessmoor::testing::Sm2SignatureOfLength(key.get(), length, e);
    ASSERT_EQ(sig.size(), length);
    // OpenSSL itself takes it as a signature over e.
    velk::OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free> vctx(EVP_PKEY_CTX_new(key.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_verify_init(vctx.get()), 1);
    EXPECT_EQ(EVP_PKEY_verify(vctx.get(), sig.data(), sig.size(), e.data(), e.size()), 1);
    EXPECT_EQ(SignatureFormOf(sig), SignatureForm::der);
    EXPECT_EQ(Verify(cert, e, ALG_DIGEST_SM3, sig), 0u);
    Bytes changed = e;
    changed[31] ^= 1;
    EXPECT_NE(Verify(cert, changed, ALG_DIGEST_SM3, sig), 0u);
  }
}

// Form detection. An 8-byte SEQUENCE of two INTEGERs (5 and 7) is DER. Zero-filled 64, 128 and 256
// bytes are raw, and 72 zero bytes count as DER. 69 zero bytes fall to p7 because they are not
// DER, and 100 bytes are p7.
TEST(SignatureForms, ToldByLengthAndShortDer) {
  const Bytes shortDer = {0x30, 0x06, 0x02, 0x01, 0x05, 0x02, 0x01, 0x07};
  EXPECT_EQ(SignatureFormOf(shortDer), SignatureForm::der);
  EXPECT_EQ(SignatureFormOf(Bytes(64)), SignatureForm::raw);
  EXPECT_EQ(SignatureFormOf(Bytes(128)), SignatureForm::raw);
  EXPECT_EQ(SignatureFormOf(Bytes(256)), SignatureForm::raw);
  EXPECT_EQ(SignatureFormOf(Bytes(72)), SignatureForm::der);
  EXPECT_EQ(SignatureFormOf(Bytes(69)), SignatureForm::p7);  // not DER bytes
  EXPECT_EQ(SignatureFormOf(Bytes(100)), SignatureForm::p7);
}

// The P7 is made over a 32-byte e. A 20-byte digest does not match the message digest inside it,
// so the signature check fails. 100 bytes of 0x30 are taken as p7 by length and then fail to
// decode.
TEST_F(GmDigest, P7ChecksMessageDigestAndSignatureLength) {
  HCONTAINER c = Sm2Container("sm2p7");
  auto cert = Cert("sm2p7");
  const Bytes e(32, 0x42);
  Bytes sig;
  ASSERT_EQ(Sign(c, cert.get(), SGD_SM2_1, e, ALG_DIGEST_SM3, GM_SIGN_P7, 0x4, sig), 0u);
  // A P7 whose message digest is not the digest given.
  const Bytes twenty(20, 0x42);
  EXPECT_EQ(Verify(*cert, twenty, ALG_DIGEST_SM3, sig), KMR_P11_SIGNATURE_INVALID);
  // A 100-byte value that is no PKCS#7.
  EXPECT_EQ(Verify(*cert, e, ALG_DIGEST_SM3, Bytes(100, 0x30)), KMR_PKCS7_DECODE_FAILED);
}

}  // namespace
