// The signature holder: form detection from the bytes, and what it answers
// for each form.
#include "foundation/signeddata/signed_data.h"
#include "foundation/testkit/pki.h"

#include <gtest/gtest.h>

#include <cstdlib>

namespace tessmoor {
namespace {

using namespace testkit;

// Byte i is (seed + 7 * i) mod 256, so seed 1 gives 1, 8, 15, 22 and on; the same seed and length
// always give the same bytes.
Bytes Pattern(size_t length, uint8_t seed) {
  Bytes b(length);
  for (size_t i = 0; i < length; ++i) b[i] = static_cast<uint8_t>(seed + i * 7);
  return b;
}

// The table maps lengths to forms: below 128 is SM2 DER, 128 is SM2 raw or RSA-1024 P1 by its zero
// padding, 256 is P1, and 129, 200 and 257 are RSA P7 even when they decode as nothing.
TEST(SignedDataDetection, FormAndAlgorithmFromTheBytes) {
  // Bytes 0 to 31 and 64 to 95 stay zero, as for r and s of 32 bytes each left-padded to 64.
  Bytes sm2Raw(128, 0);
  for (size_t i = 32; i < 64; ++i) sm2Raw[i] = static_cast<uint8_t>(i);
  for (size_t i = 96; i < 128; ++i) sm2Raw[i] = static_cast<uint8_t>(i * 3);
  Bytes almostSm2 = sm2Raw;
  almostSm2[70] = 1;  // differs inside bytes 64 to 95
  // The two header bytes give the 256 bytes a DER start, so this case shows that the length alone
  // decides.
  Bytes der256 = Pattern(256, 0);
  der256[0] = 0x30;
  der256[1] = 0x82;
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t type;
    uint32_t alg;
  } cases[] = {
      {"1 byte", Bytes(1, 0x30), SIGNATURE_SM2_DER, ALG_KEY_SM2},
      {"64 bytes", Pattern(64, 1), SIGNATURE_SM2_DER, ALG_KEY_SM2},
      {"127 bytes", Pattern(127, 2), SIGNATURE_SM2_DER, ALG_KEY_SM2},
      {"SM2 raw", sm2Raw, SIGNATURE_SM2_RAW, ALG_KEY_SM2},
      {"all zero 128", Bytes(128, 0), SIGNATURE_SM2_RAW, ALG_KEY_SM2},
      {"RSA-1024", almostSm2, SIGNATURE_P1, ALG_KEY_RSA},
      {"256 bytes even if DER", der256, SIGNATURE_P1, ALG_KEY_RSA},
      {"129 bytes", Pattern(129, 3), SIGNATURE_P7, ALG_KEY_RSA},
      {"200 bytes not PKCS#7", Pattern(200, 4), SIGNATURE_P7, ALG_KEY_RSA},
      {"257 bytes", Pattern(257, 5), SIGNATURE_P7, ALG_KEY_RSA},
  };
  for (const Case& c : cases) {
    CSignedData holder;
    ASSERT_EQ(holder.SetSignature(c.bytes.data(), static_cast<uint32_t>(c.bytes.size())), KMR_SUCCESS) << c.name;
    // Starting from 99 shows whether the getters write their outputs at all.
    uint32_t type = 99, alg = 99;
    ASSERT_EQ(holder.GetSignType(&type), KMR_SUCCESS);
    ASSERT_EQ(holder.GetAlgId(&alg), KMR_SUCCESS);
    EXPECT_EQ(type, c.type) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
    // What the holder answers for a form without a PKCS#7 decoding.
    uint32_t length = 77;
    // Pattern bytes not framed as signed data answer success with length 0, unlike the
    // key-identifier case further down.
    EXPECT_EQ(holder.GetOrgData(nullptr, &length), KMR_SUCCESS) << c.name;
    EXPECT_EQ(length, 0u) << c.name;
    // No digest algorithm; for undecodable P7 bytes the wrapper's failure.
    uint32_t digest = 77;
    // Comparing two booleans expects success for the SM2 and P1 forms and failure for the P7
    // cases, whose bytes do not decode; the digest comes back 0 either way.
    EXPECT_EQ(holder.GetDigestAlg(&digest) == KMR_SUCCESS, c.type != SIGNATURE_P7) << c.name;
    EXPECT_EQ(digest, 0u) << c.name;
  }
}

// Builds the PKI once for the suite in one scratch directory read through the static dir_: RSA and
// SM2 self-signed certificates, the content file and three RSA PKCS#7 files from the openssl
// command line.
class SignedDataP7 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    ASSERT_TRUE(MakeSelfSigned(dir_->path(), "rsa", "rsa", "/CN=RSA Signer"));
    ASSERT_TRUE(MakeSelfSigned(dir_->path(), "sm2", "sm2", "/CN=SM2 Signer"));
    ASSERT_TRUE(WriteText(*dir_ / "data.bin", "signed content"));
    // Attached content with SHA-256 and default signed attributes, so content, certificate,
    // signing time and digest can all be read back.
    ASSERT_TRUE(Sh(dir_->path(), "openssl smime -sign -binary -nodetach -md sha256 -outform DER -signer rsa.pem "
                                 "-inkey rsa.key.pem -in data.bin -out attached.p7"));
    // Without -nodetach the content is left out; SHA-1 gives a second digest to read back.
    ASSERT_TRUE(Sh(dir_->path(), "openssl smime -sign -binary -md sha1 -outform DER -signer rsa.pem "
                                 "-inkey rsa.key.pem -in data.bin -out detached.p7"));
    // -noattr drops the signed attributes and with them the signing time.
    ASSERT_TRUE(Sh(dir_->path(), "openssl smime -sign -binary -nodetach -md sha256 -outform DER -signer rsa.pem "
                                 "-inkey rsa.key.pem -in data.bin -noattr -out noattr.p7"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }
  static Bytes File(const std::string& name) { return ReadFile(*dir_ / name); }
  static void Set(CSignedData& holder, const Bytes& bytes) {
    ASSERT_EQ(holder.SetSignature(bytes.data(), static_cast<uint32_t>(bytes.size())), KMR_SUCCESS);
  }
  static ScratchDir* dir_;
};

ScratchDir* SignedDataP7::dir_ = nullptr;

TEST_F(SignedDataP7, AttachedSignatureGivesContentCertificateTimeAndDigest) {
  CSignedData holder;
  Set(holder, File("attached.p7"));
  uint32_t type = 0, alg = 0, digest = 0;
  holder.GetSignType(&type);
  holder.GetAlgId(&alg);
  EXPECT_EQ(type, SIGNATURE_P7);
  EXPECT_EQ(alg, ALG_KEY_RSA);
  ASSERT_EQ(holder.GetDigestAlg(&digest), KMR_SUCCESS);
  EXPECT_EQ(digest, ALG_DIGEST_SHA256);

  uint32_t length = 0;
  ASSERT_EQ(holder.GetOrgData(nullptr, &length), KMR_SUCCESS);
  ASSERT_EQ(length, File("data.bin").size());
  // Short buffers are refused with the length needed, nothing written.
  Bytes small(length - 1 + 4, 0xCC);
  uint32_t smallLen = length - 1;
  EXPECT_EQ(holder.GetOrgData(small.data(), &smallLen), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallLen, length);
  for (uint8_t b : small) ASSERT_EQ(b, 0xCC);
  Bytes content(length);
  ASSERT_EQ(holder.GetOrgData(content.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(content, File("data.bin"));

  // What comes back must match rsa.der byte for byte, the signer's certificate itself.
  ASSERT_EQ(holder.GetCertificate(nullptr, &length), KMR_SUCCESS);
  smallLen = 10;
  EXPECT_EQ(holder.GetCertificate(small.data(), &smallLen), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(smallLen, length);
  Bytes cert(length);
  ASSERT_EQ(holder.GetCertificate(cert.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(cert, File("rsa.der"));

  // Signing happened moments before in SetUpTestSuite, so only the year against the local clock
  // and the month range are checked.
  SYSTEMTIME when{};
  ASSERT_EQ(holder.GetLocalTime(&when), KMR_SUCCESS);
  const std::time_t now = std::time(nullptr);
  std::tm local{};
  localtime_r(&now, &local);
  EXPECT_EQ(when.wYear, local.tm_year + 1900);
  EXPECT_GE(when.wMonth, 1);
  EXPECT_LE(when.wMonth, 12);

  length = 0;
  // GetSignature gives back the whole PKCS#7 as set, not the value inside it.
  ASSERT_EQ(holder.GetSignature(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, File("attached.p7").size());
}

TEST_F(SignedDataP7, DetachedUndecodableAndAttributeLessAnswers) {
  CSignedData holder;
  Set(holder, File("detached.p7"));
  uint32_t length = 55;
  EXPECT_EQ(holder.GetOrgData(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, 0u);
  uint32_t digest = 0;
  ASSERT_EQ(holder.GetDigestAlg(&digest), KMR_SUCCESS);
  EXPECT_EQ(digest, ALG_DIGEST_SHA1);

  // Setting again replaces the bytes; with no signing time the answer is KMR_FAILED, not
  // KMR_MISSING_STATE.
  Set(holder, File("noattr.p7"));
  SYSTEMTIME when{};
  EXPECT_EQ(holder.GetLocalTime(&when), KMR_FAILED);

  // 200 pattern bytes are P7 by length but do not decode: the certificate query still succeeds
  // with length 0, while time and digest fail.
  const Bytes garbage = Pattern(200, 9);
  Set(holder, garbage);
  length = 55;
  EXPECT_EQ(holder.GetCertificate(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, 0u);
  EXPECT_EQ(holder.GetLocalTime(&when), KMR_FAILED);
  EXPECT_NE(holder.GetDigestAlg(&digest), KMR_SUCCESS);  // the wrapper's failure
  EXPECT_EQ(digest, 0u);
}

TEST_F(SignedDataP7, Sm2SignerMakesAlgorithmSm2AndReplacingDropsTheDecoding) {
  // An SM2 PKCS#7 made by the wrapper around an outside signature.
  const Bytes cert = File("sm2.der");
  // The order here is signer with SM3, the 72-byte pattern as signature value, then the
  // certificate; encode runs once for the size and once to fill.
  COpenSSLPKCS7 p7;
  ASSERT_EQ(p7.create(), KMR_SUCCESS);
  ASSERT_EQ(p7.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), ALG_DIGEST_SM3), KMR_SUCCESS);
  const Bytes sig = Pattern(72, 3);
  ASSERT_EQ(p7.set_signature(sig.data(), static_cast<uint32_t>(sig.size())), KMR_SUCCESS);
  ASSERT_EQ(p7.add_cert(cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
  uint32_t length = 0;
  ASSERT_EQ(p7.encode(nullptr, &length), KMR_SUCCESS);
  Bytes der(length);
  ASSERT_EQ(p7.encode(der.data(), &length), KMR_SUCCESS);
  // Above 256 bytes the length already says P7, so what is tested is the SM2 algorithm and SM3
  // digest read from the signer.
  ASSERT_GT(der.size(), 256u);

  CSignedData holder;
  Set(holder, der);
  uint32_t alg = 0, digest = 0;
  holder.GetAlgId(&alg);
  EXPECT_EQ(alg, ALG_KEY_SM2);
  ASSERT_EQ(holder.GetDigestAlg(&digest), KMR_SUCCESS);
  EXPECT_EQ(digest, ALG_DIGEST_SM3);

  // Replacing with 256 pattern bytes makes a P1 and drops the decoding: certificate and time now
  // answer KMR_MISSING_STATE, and the length is still zeroed.
  Set(holder, Pattern(256, 1));
  uint32_t type = 0;
  holder.GetSignType(&type);
  EXPECT_EQ(type, SIGNATURE_P1);
  length = 5;
  EXPECT_EQ(holder.GetCertificate(nullptr, &length), KMR_MISSING_STATE);
  EXPECT_EQ(length, 0u);
  SYSTEMTIME when{};
  EXPECT_EQ(holder.GetLocalTime(&when), KMR_MISSING_STATE);
}

// A signer named by its key identifier: bytes framed as signed data that
// the holder cannot read fail with the decoding error, never "nothing".
TEST_F(SignedDataP7, KeyIdentifierSignerIsAnErrorNotNothing) {
  for (const char* detach : {"-nodetach", ""}) {
    SCOPED_TRACE(*detach ? "attached" : "detached");
    // -keyid names the signer by key identifier instead of issuer and serial number.
    ASSERT_TRUE(Sh(dir_->path(), std::string("openssl cms -sign -keyid -binary -md sha256 -outform DER ") + detach +
                                     " -signer rsa.pem -inkey rsa.key.pem -in data.bin -out keyid.p7"));
    CSignedData holder;
    Set(holder, File("keyid.p7"));
    uint32_t type = 0;
    holder.GetSignType(&type);
    EXPECT_EQ(type, SIGNATURE_P7);
    uint32_t length = 77;
    // Content and certificate both fail this way, and each still zeroes the length it was given.
    EXPECT_EQ(holder.GetOrgData(nullptr, &length), KMR_PKCS7_DECODE_FAILED);
    EXPECT_EQ(length, 0u);
    length = 77;
    EXPECT_EQ(holder.GetCertificate(nullptr, &length), KMR_PKCS7_DECODE_FAILED);
    EXPECT_EQ(length, 0u);
  }
  // The same signer by issuer and serial number reads as before.
  ASSERT_TRUE(Sh(dir_->path(), "openssl cms -sign -binary -md sha256 -outform DER -nodetach "
                               "-signer rsa.pem -inkey rsa.key.pem -in data.bin -out issuer.p7"));
  CSignedData holder;
  Set(holder, File("issuer.p7"));
  uint32_t length = 0;
  ASSERT_EQ(holder.GetOrgData(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, File("data.bin").size());
  ASSERT_EQ(holder.GetCertificate(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, File("rsa.der").size());
}

// SM2 signed data from the wrapper, without certificates, its signature
// value as long as it takes for the whole to be `length` bytes.
Bytes Sm2P7OfLength(const Bytes& cert, size_t length) {
  // Makes one SM2 PKCS#7 signed with SM3 around a pattern value of the given length, or empty
  // bytes if any wrapper call fails.
  const auto build = [&](size_t signatureLength) {
    COpenSSLPKCS7 p7;
    const Bytes sig = Pattern(signatureLength, 5);
    uint32_t size = 0;
    if (p7.create() != KMR_SUCCESS ||
        p7.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), ALG_DIGEST_SM3) != KMR_SUCCESS ||
        p7.set_signature(sig.data(), static_cast<uint32_t>(sig.size())) != KMR_SUCCESS ||
        p7.encode(nullptr, &size) != KMR_SUCCESS) {
      return Bytes{};
    }
    Bytes der(size);
    if (p7.encode(der.data(), &size) != KMR_SUCCESS) return Bytes{};
    der.resize(size);
    return der;
  };
  // A first build with a 72-byte value measures the overhead, first.size() minus 72, that the rest
  // of the structure adds.
  const Bytes first = build(72);
  // Refused when the value would be under 1 or over 120 bytes: with an overhead of 160, 256 needs
  // 96 bytes and is built, 128 is refused. Callers check the size, since outer DER lengths can
  // still shift.
  if (first.empty() || first.size() - 72 + 1 > length || length - (first.size() - 72) > 120) return {};
  return build(length - (first.size() - 72));
}

// Bytes that decode as signed data are P7 even at 256 or 128 bytes, where the length table would
// say P1 or raw.
TEST_F(SignedDataP7, SignedDataIsP7WhateverItsLength) {
  // The lengths that also name a raw or P1 signature.
  ASSERT_TRUE(WriteText(*dir_ / "short.bin", "abc"));
  const Bytes rsa256 = MakeRsaP7OfLength(dir_->path(), 1024, "short.bin", 256);
  ASSERT_EQ(rsa256.size(), 256u);
  const Bytes rsaCert = File("p7len.der");
  const Bytes sm2_256 = Sm2P7OfLength(File("sm2.der"), 256);
  ASSERT_EQ(sm2_256.size(), 256u);
  const Bytes sm2_128 = Sm2P7OfLength(File("sm2.der"), 128);
  struct Case {
    const char* name;
    Bytes bytes;
    uint32_t alg;
    uint32_t digest;
  };
  std::vector<Case> cases = {{"RSA 256", rsa256, ALG_KEY_RSA, ALG_DIGEST_SHA256},
                             {"SM2 256", sm2_256, ALG_KEY_SM2, ALG_DIGEST_SM3}};
  // The 128-byte case runs only when Sm2P7OfLength could reach exactly that size.
  if (sm2_128.size() == 128) cases.push_back({"SM2 128", sm2_128, ALG_KEY_SM2, ALG_DIGEST_SM3});
  for (const Case& c : cases) {
    CSignedData holder;
    Set(holder, c.bytes);
    uint32_t type = 0, alg = 0, digest = 0;
    holder.GetSignType(&type);
    holder.GetAlgId(&alg);
    EXPECT_EQ(type, SIGNATURE_P7) << c.name;
    EXPECT_EQ(alg, c.alg) << c.name;
    ASSERT_EQ(holder.GetDigestAlg(&digest), KMR_SUCCESS) << c.name;
    EXPECT_EQ(digest, c.digest) << c.name;
  }
  // Another content type in the same bytes: the length table decides.
  Bytes notP7 = rsa256;
  notP7[5] ^= 0x01;  // inside the content type's OID
  // No longer signed data, the 256 bytes fall back to P1 by length.
  CSignedData holder;
  Set(holder, notP7);
  uint32_t type = 0;
  holder.GetSignType(&type);
  EXPECT_EQ(type, SIGNATURE_P1);
}

// An empty holder answers KMR_MISSING_STATE; SetSignedData then takes 256 bytes, which read as P1.
TEST(SignedDataFailures, SettersAndEmptyHolder) {
  CSignedData holder;
  uint32_t length = 0;
  EXPECT_EQ(holder.GetSignature(nullptr, &length), KMR_MISSING_STATE);
  SYSTEMTIME when{};
  EXPECT_EQ(holder.GetLocalTime(&when), KMR_MISSING_STATE);
  const Bytes p1 = Pattern(256, 2);
  ASSERT_EQ(holder.SetSignedData(p1.data(), 256), KMR_SUCCESS);
  // A failed setter leaves everything as it was.
  EXPECT_EQ(holder.SetSignature(nullptr, 10), KMR_BAD_ARGUMENT);
  EXPECT_EQ(holder.SetSignature(p1.data(), 0), KMR_BAD_ARGUMENT);
  uint32_t type = 0;
  holder.GetSignType(&type);
  EXPECT_EQ(type, SIGNATURE_P1);
  // One byte short is refused with the 256 needed; the exact size then returns the bytes that were
  // set.
  Bytes out(255);
  length = 255;
  EXPECT_EQ(holder.GetSignature(out.data(), &length), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  out.resize(256);
  ASSERT_EQ(holder.GetSignature(out.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(out, p1);
}

}  // namespace
}  // namespace tessmoor
