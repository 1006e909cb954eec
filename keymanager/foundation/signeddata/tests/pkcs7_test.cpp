// PKCS#7 signed data built around an outside signature and read back, with
// the openssl tool and OpenSSL's own verification as the reference.
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/testkit/pki.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <ctime>

namespace tessmoor {
namespace {

using namespace testkit;

class Pkcs7 : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new ScratchDir();
    // The subject names only label the certificates. Every openssl call below passes -noverify, so
    // the self-signed chain is never checked.
    ASSERT_TRUE(MakeSelfSigned(dir_->path(), "rsa", "rsa", "/CN=RSA Signer/O=Velk Test"));
    ASSERT_TRUE(MakeSelfSigned(dir_->path(), "sm2", "sm2", "/CN=SM2 Signer/O=Velk Test"));
    ASSERT_TRUE(WriteText(*dir_ / "data.bin", "the content that was signed\n"));
  }
  static void TearDownTestSuite() {
    delete dir_;
    dir_ = nullptr;
  }

  static Bytes File(const std::string& name) { return ReadFile(*dir_ / name); }

  // Builds a signature the way a token signing path does: signer, signed
  // attributes over the content digest, the outside signature of the
  // attributes, the certificate and (attached) the content.
  static Bytes Build(const std::string& signer, AlgorithmFlags digestFlag, const EVP_MD* md, bool attach) {
    // The calls must run in this order. add_signer comes before add_timestamp and get_auth_attr,
    // because without a signer those fail with KMR_PKCS7_SIGNER_FAILED. The attributes must be
    // final before they are signed.
    const Bytes cert = File(signer + ".der");
    const Bytes data = File("data.bin");
    PkeyPtr key = LoadKey(*dir_ / (signer + ".key.pem"));
    COpenSSLPKCS7 p7;
    EXPECT_EQ(p7.create(), KMR_SUCCESS);
    EXPECT_EQ(p7.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), digestFlag), KMR_SUCCESS);
    // The content digest goes into the message-digest attribute. The signature below covers the
    // attribute bytes, not the content itself.
    const Bytes digest = Digest(md, data);
    EXPECT_EQ(p7.add_timestamp(nullptr, 0, digest.data(), static_cast<uint32_t>(digest.size())), KMR_SUCCESS);
    uint32_t length = 0;
    // Two-call rule: a null buffer returns the exact attribute length, which sizes the second
    // call.
    EXPECT_EQ(p7.get_auth_attr(nullptr, &length), KMR_SUCCESS);
    Bytes attrs(length);
    EXPECT_EQ(p7.get_auth_attr(attrs.data(), &length), KMR_SUCCESS);
    const Bytes signature = SignData(key.get(), md, attrs);
    EXPECT_FALSE(signature.empty());
    EXPECT_EQ(p7.set_signature(signature.data(), static_cast<uint32_t>(signature.size())), KMR_SUCCESS);
    EXPECT_EQ(p7.add_cert(cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
    if (attach) {
      EXPECT_EQ(p7.add_content(data.data(), static_cast<uint32_t>(data.size())), KMR_SUCCESS);
    }
    EXPECT_EQ(p7.encode(nullptr, &length), KMR_SUCCESS);
    Bytes der(length);
    EXPECT_EQ(p7.encode(der.data(), &length), KMR_SUCCESS);
    // Trimmed to the length the filling call reports, so no trailing bytes reach the verifier.
    der.resize(length);
    return der;
  }

  static ScratchDir* dir_;
};

ScratchDir* Pkcs7::dir_ = nullptr;

TEST_F(Pkcs7, RsaDetachedAndAttachedPassOpenSslVerification) {
  const Bytes detached = Build("rsa", ALG_DIGEST_SHA256, EVP_sha256(), false);
  ASSERT_TRUE(WriteFile(*dir_ / "detached.p7", detached));
  // For the detached form the content is supplied separately with -content, and the recovered
  // output must equal data.bin byte for byte.
  EXPECT_TRUE(Sh(dir_->path(), "openssl smime -verify -inform DER -in detached.p7 -binary -noverify "
                               "-content data.bin -out detached.out"));
  EXPECT_EQ(File("detached.out"), File("data.bin"));

  // The attached form uses SHA-1, so both a SHA-256 and a SHA-1 signer path are checked against
  // OpenSSL.
  const Bytes attached = Build("rsa", ALG_DIGEST_SHA1, EVP_sha1(), true);
  ASSERT_TRUE(WriteFile(*dir_ / "attached.p7", attached));
  EXPECT_TRUE(Sh(dir_->path(), "openssl smime -verify -inform DER -in attached.p7 -binary -noverify -out attached.out"));
  EXPECT_EQ(File("attached.out"), File("data.bin"));

  // Read back: the attached content is there, the detached one is not.
  COpenSSLPKCS7 p7;
  ASSERT_EQ(p7.decode(attached.data(), static_cast<uint32_t>(attached.size())), KMR_SUCCESS);
  uint32_t length = 0;
  ASSERT_EQ(p7.pkcs7_get_content(nullptr, &length), KMR_SUCCESS);
  Bytes content(length);
  ASSERT_EQ(p7.pkcs7_get_content(content.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(content, File("data.bin"));
  char oid[kPkcs7OidRequest];
  uint32_t oidLen = sizeof oid;
  ASSERT_EQ(p7.get_sign_alg(oid, &oidLen), KMR_SUCCESS);
  EXPECT_STREQ(oid, "1.2.840.113549.1.1.1");

  // decode replaces the structure the same object held before. A detached structure refuses even
  // the length query with KMR_INVALID_DATA.
  ASSERT_EQ(p7.decode(detached.data(), static_cast<uint32_t>(detached.size())), KMR_SUCCESS);
  EXPECT_EQ(p7.pkcs7_get_content(nullptr, &length), KMR_INVALID_DATA);
}

TEST_F(Pkcs7, Sm2SignatureVerifiesOverSm3OfZAndTheAttributes) {
  const Bytes der = Build("sm2", ALG_DIGEST_SM3, EVP_sm3(), true);
  COpenSSLPKCS7 p7;
  ASSERT_EQ(p7.decode(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
  char oid[kPkcs7OidRequest];
  uint32_t oidLen = sizeof oid;
  ASSERT_EQ(p7.get_sign_alg(oid, &oidLen), KMR_SUCCESS);
  EXPECT_STREQ(oid, "1.2.156.10197.1.301");
  oidLen = sizeof oid;
  ASSERT_EQ(p7.get_digest_alg(oid, &oidLen), KMR_SUCCESS);
  EXPECT_STREQ(oid, "1.2.156.10197.1.401");

  uint32_t length = 0;
  ASSERT_EQ(p7.get_auth_attr(nullptr, &length), KMR_SUCCESS);
  Bytes attrs(length);
  ASSERT_EQ(p7.get_auth_attr(attrs.data(), &length), KMR_SUCCESS);
  // Sized to the fixed 256-byte request, then trimmed to the real SM2 signature length that
  // get_signature writes back.
  Bytes signature(kPkcs7SignatureRequest);
  length = kPkcs7SignatureRequest;
  ASSERT_EQ(p7.get_signature(signature.data(), &length), KMR_SUCCESS);
  signature.resize(length);
  // The certificate inside the structure carries the key that verifies.
  ASSERT_EQ(p7.pkcs7_get_cert(nullptr, &length), KMR_SUCCESS);
  Bytes certDer(length);
  ASSERT_EQ(p7.pkcs7_get_cert(certDer.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(certDer, File("sm2.der"));
  CertPtr cert = LoadCert(certDer);
  ASSERT_NE(cert, nullptr);
  EXPECT_TRUE(VerifyData(X509_get0_pubkey(cert.get()), EVP_sm3(), attrs, signature));
  Bytes tampered = attrs;
  // Flipping one bit of the attributes must make verification fail, which shows the signature
  // covers exactly these attribute bytes.
  tampered.back() ^= 1;
  EXPECT_FALSE(VerifyData(X509_get0_pubkey(cert.get()), EVP_sm3(), tampered, signature));

  Bytes digest(kPkcs7DigestRequest);
  length = kPkcs7DigestRequest;
  ASSERT_EQ(p7.get_message_digest(digest.data(), &length), KMR_SUCCESS);
  digest.resize(length);
  EXPECT_EQ(digest, Digest(EVP_sm3(), File("data.bin")));
}

TEST_F(Pkcs7, OpenSslMadeSignatureReadsBack) {
  // -nodetach makes OpenSSL embed the content, and OpenSSL adds its own signing-time attribute.
  // The wrapper must read both from a structure it did not build.
  ASSERT_TRUE(Sh(dir_->path(), "openssl smime -sign -binary -nodetach -md sha256 -outform DER -signer rsa.pem "
                               "-inkey rsa.key.pem -in data.bin -out made.p7"));
  const Bytes der = File("made.p7");
  COpenSSLPKCS7 p7;
  ASSERT_EQ(p7.decode(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);

  uint32_t length = 0;
  ASSERT_EQ(p7.pkcs7_get_content(nullptr, &length), KMR_SUCCESS);
  Bytes content(length);
  ASSERT_EQ(p7.pkcs7_get_content(content.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(content, File("data.bin"));

  ASSERT_EQ(p7.pkcs7_get_cert(nullptr, &length), KMR_SUCCESS);
  Bytes cert(length);
  ASSERT_EQ(p7.pkcs7_get_cert(cert.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(cert, File("rsa.der"));

  char oid[kPkcs7OidRequest];
  uint32_t oidLen = sizeof oid;
  ASSERT_EQ(p7.get_digest_alg(oid, &oidLen), KMR_SUCCESS);
  EXPECT_STREQ(oid, "2.16.840.1.101.3.4.2.1");

  Bytes digest(kPkcs7DigestRequest);
  length = kPkcs7DigestRequest;
  ASSERT_EQ(p7.get_message_digest(digest.data(), &length), KMR_SUCCESS);
  digest.resize(length);
  EXPECT_EQ(digest, Digest(EVP_sha256(), File("data.bin")));

  Bytes signature(kPkcs7SignatureRequest);
  length = kPkcs7SignatureRequest;
  ASSERT_EQ(p7.get_signature(signature.data(), &length), KMR_SUCCESS);
  // The test expects the RSA signer's signature to be 256 bytes, which is exactly the fixed
  // request length, so one call suffices.
  EXPECT_EQ(length, 256u);

  uint64_t when = 0;
  ASSERT_EQ(p7.get_timestamp(&when), KMR_SUCCESS);
  const auto now = static_cast<int64_t>(std::time(nullptr));
  // The signing time was written moments earlier. Ten minutes of slack absorbs clock and
  // test-runner delays.
  EXPECT_LE(std::llabs(now - static_cast<int64_t>(when)), 600);

  // The attributes' bytes are what the signer signed.
  ASSERT_EQ(p7.get_auth_attr(nullptr, &length), KMR_SUCCESS);
  Bytes attrs(length);
  ASSERT_EQ(p7.get_auth_attr(attrs.data(), &length), KMR_SUCCESS);
  CertPtr x509 = LoadCert(cert);
  signature.resize(256);
  EXPECT_TRUE(VerifyData(X509_get0_pubkey(x509.get()), EVP_sha256(), attrs, signature));
}

// No real key signs here: a 512-byte signature and a 64-byte digest are placed as plain bytes,
// because only the length answers are tested.
TEST_F(Pkcs7, ReadersCheckTheCallersLength) {
  // A 512-byte signature (RSA-4096) and a 64-byte digest (SHA-512) exceed
  // the fixed length answers.
  const Bytes cert = File("rsa.der");
  const Bytes digest64(64, 0x5A);
  const Bytes signature512(512, 0xA5);
  Bytes der;
  {
    COpenSSLPKCS7 builder;
    ASSERT_EQ(builder.create(), KMR_SUCCESS);
    ASSERT_EQ(builder.add_signer(cert.data(), static_cast<uint32_t>(cert.size()), ALG_DIGEST_SHA256), KMR_SUCCESS);
    ASSERT_EQ(builder.add_timestamp(nullptr, 0, digest64.data(), 64), KMR_SUCCESS);
    ASSERT_EQ(builder.set_signature(signature512.data(), 512), KMR_SUCCESS);
    ASSERT_EQ(builder.add_cert(cert.data(), static_cast<uint32_t>(cert.size())), KMR_SUCCESS);
    uint32_t size = 0;
    ASSERT_EQ(builder.encode(nullptr, &size), KMR_SUCCESS);
    der.resize(size);
    ASSERT_EQ(builder.encode(der.data(), &size), KMR_SUCCESS);
  }
  COpenSSLPKCS7 p7;
  ASSERT_EQ(p7.decode(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);

  uint32_t length = 0;
  // Null-buffer queries return the fixed lengths even though the real signature and digest are
  // longer. Only a second call with a buffer reveals the true size.
  ASSERT_EQ(p7.get_signature(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, kPkcs7SignatureRequest);
  ASSERT_EQ(p7.get_message_digest(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, kPkcs7DigestRequest);
  ASSERT_EQ(p7.get_sign_alg(nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, kPkcs7OidRequest);

  // A needed length of 0 means the reported length is not checked for that reader.
  struct Case {
    const char* name;
    KeyManagerResult (COpenSSLPKCS7::*read)(uint8_t*, uint32_t*);
    uint32_t given;
    uint32_t needed;
  } cases[] = {
      {"signature", &COpenSSLPKCS7::get_signature, 256, 512},
      {"signature under the fixed length", &COpenSSLPKCS7::get_signature, 255, 256},
      {"message digest", &COpenSSLPKCS7::get_message_digest, 32, 64},
      {"certificate", &COpenSSLPKCS7::pkcs7_get_cert, 100, static_cast<uint32_t>(cert.size())},
      {"encoding", &COpenSSLPKCS7::encode, 100, static_cast<uint32_t>(der.size())},
      {"attributes", &COpenSSLPKCS7::get_auth_attr, 10, 0},
  };
  for (const Case& c : cases) {
    // Eight spare bytes past the stated length are also filled with 0xEE, so a write beyond the
    // stated length would be caught.
    Bytes buffer(c.given + 8, 0xEE);
    length = c.given;
    EXPECT_EQ((p7.*c.read)(buffer.data(), &length), KMR_BUFFER_TOO_SMALL) << c.name;
    if (c.needed != 0) {
      EXPECT_EQ(length, c.needed) << c.name;
    }
    for (uint8_t b : buffer) ASSERT_EQ(b, 0xEE) << c.name;  // nothing written
  }
  char oid[8];
  length = sizeof oid;
  EXPECT_EQ(p7.get_digest_alg(oid, &length), KMR_BUFFER_TOO_SMALL);
  // The needed length counts the terminating NUL: the 22-character text needs 23 bytes.
  EXPECT_EQ(length, sizeof("2.16.840.1.101.3.4.2.1"));
  // Long enough buffers get the whole values.
  Bytes sig(512);
  length = 512;
  ASSERT_EQ(p7.get_signature(sig.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(sig, signature512);
  Bytes md(64);
  length = 64;
  ASSERT_EQ(p7.get_message_digest(md.data(), &length), KMR_SUCCESS);
  EXPECT_EQ(md, digest64);
}

TEST_F(Pkcs7, GeneralizedSigningTimeIsRead) {
  // A signer whose signing time is a GeneralizedTime (as for years past 2049).
  const Bytes certDer = File("rsa.der");
  CertPtr cert = LoadCert(certDer);
  PkeyPtr key = LoadKey(*dir_ / "rsa.key.pem");
  // Built with raw OpenSSL because add_timestamp always writes the current time. Here a fixed
  // GeneralizedTime is needed instead.
  velk::OpenSslPtr<PKCS7, PKCS7_free> p7(PKCS7_new());
  ASSERT_EQ(PKCS7_set_type(p7.get(), NID_pkcs7_signed), 1);
  ASSERT_EQ(PKCS7_content_new(p7.get(), NID_pkcs7_data), 1);
  PKCS7_SIGNER_INFO* si = PKCS7_add_signature(p7.get(), cert.get(), key.get(), EVP_sha256());
  ASSERT_NE(si, nullptr);
  ASN1_GENERALIZEDTIME* when = ASN1_GENERALIZEDTIME_new();
  ASSERT_EQ(ASN1_GENERALIZEDTIME_set_string(when, "20610102030405Z"), 1);
  ASSERT_EQ(PKCS7_add_signed_attribute(si, NID_pkcs9_signingTime, V_ASN1_GENERALIZEDTIME, when), 1);
  unsigned char* out = nullptr;
  // With a null out pointer, i2d_PKCS7 allocates the buffer itself, which OPENSSL_free then
  // releases.
  const int length = i2d_PKCS7(p7.get(), &out);
  ASSERT_GT(length, 0);
  const Bytes der(out, out + length);
  OPENSSL_free(out);

  COpenSSLPKCS7 reader;
  ASSERT_EQ(reader.decode(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
  uint64_t seconds = 0;
  ASSERT_EQ(reader.get_timestamp(&seconds), KMR_SUCCESS);
  EXPECT_EQ(seconds, 2871860645u);  // 2061-01-02 03:04:05 UTC
}

TEST(Pkcs7Failures, ResultCodes) {
  COpenSSLPKCS7 p7;
  uint32_t length = 0;
  const uint8_t byte = 0x30;
  // Before create there is no structure, so every builder call returns KMR_MISSING_STATE whatever
  // its arguments.
  EXPECT_EQ(p7.encode(nullptr, &length), KMR_MISSING_STATE);
  EXPECT_EQ(p7.set_signature(&byte, 1), KMR_MISSING_STATE);
  EXPECT_EQ(p7.add_signer(&byte, 1, ALG_DIGEST_SHA256), KMR_MISSING_STATE);
  ASSERT_EQ(p7.create(), KMR_SUCCESS);
  EXPECT_EQ(p7.set_signature(&byte, 1), KMR_PKCS7_SIGNER_FAILED);  // no signer yet
  EXPECT_EQ(p7.set_signature(nullptr, 1), KMR_BAD_ARGUMENT);
  // The unsupported digest is refused before the one-byte certificate is parsed. The same bytes
  // with SHA-256 then fail as an undecodable certificate.
  EXPECT_EQ(p7.add_signer(&byte, 1, ALG_DIGEST_SHA384), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_EQ(p7.add_signer(&byte, 1, ALG_DIGEST_SHA256), KMR_CERT_DECODE_FAILED);
  EXPECT_EQ(p7.add_cert(&byte, 1), KMR_CERT_DECODE_FAILED);
  EXPECT_EQ(p7.get_auth_attr(nullptr, &length), KMR_PKCS7_SIGNER_FAILED);
  const Bytes garbage(200, 0x41);
  EXPECT_EQ(p7.decode(garbage.data(), static_cast<uint32_t>(garbage.size())), KMR_PKCS7_DECODE_FAILED);
  // The null query's fixed 256 needs no structure. After the failed decode there is nothing to
  // read, so a real buffer gets KMR_MISSING_STATE.
  EXPECT_EQ(p7.get_signature(nullptr, &length), KMR_SUCCESS);  // the fixed answer needs no structure
  Bytes buffer(256);
  length = 256;
  EXPECT_EQ(p7.get_signature(buffer.data(), &length), KMR_MISSING_STATE);
}

// A signed-data structure without its content field decodes, but holds no
// signed data at all: every reader refuses it, none follows the missing part.
TEST(Pkcs7Failures, SignedDataWithoutItsContentIsRefusedByEveryReader) {
  const Bytes der = {0x30, 0x0b, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x07, 0x02};
  COpenSSLPKCS7 p7;
  // Decoding succeeds, yet there are no signer infos to read. Each reader, and add_content too,
  // must return an error rather than follow the absent content field.
  ASSERT_EQ(p7.decode(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
  uint32_t length = 0;
  EXPECT_EQ(p7.pkcs7_get_content(nullptr, &length), KMR_INVALID_DATA);
  EXPECT_EQ(p7.pkcs7_get_cert(nullptr, &length), KMR_PKCS7_SIGNER_FAILED);
  EXPECT_EQ(p7.get_auth_attr(nullptr, &length), KMR_PKCS7_SIGNER_FAILED);
  const uint8_t content = 1;
  EXPECT_EQ(p7.add_content(&content, 1), KMR_PKCS7_SIGNER_FAILED);
}

}  // namespace
}  // namespace tessmoor
