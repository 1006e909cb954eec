// Digest signing, verification and hashing on the token through
// libhalvex.so, each result checked with the openssl tool or made by it.
#include "devices/pkcs11_digest.h"
#include "devices/tests/p11_token.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"

#include <openssl/evp.h>

namespace tessmoor::testing {
namespace {

// Each test starts with a token that is initialised, reconnected and logged in as user, with the
// device's session shared by the helpers below.
class P11Digest : public HalvexDeviceTest {
 protected:
  void SetUp() override {
    HalvexDeviceTest::SetUp();
    // Stops after a skipped or failed base setup, so no token work runs without a working fixture.
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(Initialise());
    ASSERT_NO_FATAL_FAILURE(Reconnect());
    ASSERT_NO_FATAL_FAILURE(Login());
  }
  // The first object of `cls` whose label is `label`; 0 when none.
  CK_OBJECT_HANDLE Find(CK_OBJECT_CLASS cls, const std::string& label) {
    // Copied because CK_ATTRIBUTE holds a non-const pointer to the label bytes.
    std::string text = label;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_LABEL, text.data(), text.size()}};
    const CK_SESSION_HANDLE s = device_->SessionHandle();
    CK_OBJECT_HANDLE found = 0;
    CK_ULONG count = 0;
    EXPECT_EQ(proxy_.Call(&CK_FUNCTION_LIST::C_FindObjectsInit, s, search, CK_ULONG{2}), CKR_OK);
    EXPECT_EQ(proxy_.Call(&CK_FUNCTION_LIST::C_FindObjects, s, &found, CK_ULONG{1}, &count), CKR_OK);
    proxy_.Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, s);
    // At most one object is fetched; a count other than 1 returns 0.
    return count == 1 ? found : 0;
  }
  // Session objects of the public-key class (the verifier's temporary keys).
  CK_ULONG SessionPublicKeys() {
    CK_OBJECT_CLASS cls = CKO_PUBLIC_KEY;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE search[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, sizeof no}};
    const CK_SESSION_HANDLE s = device_->SessionHandle();
    CK_OBJECT_HANDLE found[8];
    CK_ULONG count = 0;
    EXPECT_EQ(proxy_.Call(&CK_FUNCTION_LIST::C_FindObjectsInit, s, search, CK_ULONG{2}), CKR_OK);
    EXPECT_EQ(proxy_.Call(&CK_FUNCTION_LIST::C_FindObjects, s, found, CK_ULONG{8}, &count), CKR_OK);
    proxy_.Call(&CK_FUNCTION_LIST::C_FindObjectsFinal, s);
    return count;
  }
  // Digest by OpenSSL name, trimmed to its real size, for example 32 bytes for SHA256.
  static testkit::Bytes Digest(const char* name, const testkit::Bytes& message) {
    testkit::Bytes out(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(message.data(), message.size(), out.data(), &n, EVP_get_digestbyname(name), nullptr), 1);
    out.resize(n);
    return out;
  }
  testkit::Bytes Sign(CPKCS11DigestSign& signer, const testkit::Bytes& digest, uint32_t alg, uint32_t type,
                      uint32_t flags) {
    // The first call with a null buffer asks for the length. The second signs into a buffer of
    // that size, and the result is trimmed to the length actually written.
    uint32_t length = 0;
    EXPECT_EQ(signer.Sign(digest.data(), static_cast<uint32_t>(digest.size()), alg, type, flags, nullptr, &length), 0u);
    testkit::Bytes out(length);
    EXPECT_EQ(signer.Sign(digest.data(), static_cast<uint32_t>(digest.size()), alg, type, flags, out.data(), &length),
              0u);
    // For P7 the query gives an upper bound (4096 or 8192 in SignChecksComeBeforeTheToken), so the
    // real signature is shorter.
    out.resize(std::min<size_t>(length, out.size()));
    return out;
  }
};

TEST_F(P11Digest, SignaturesInEveryFormVerifyWithOpenssl) {
  ASSERT_FALSE(RsaContainer("Signer", false).empty());
  // A second key on the token, so the signer must use the handle it was given. Its public key is
  // the negative check below.
  ASSERT_FALSE(RsaContainer("Other", false).empty());  // a second key on the token
  const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "Signer");
  const CK_OBJECT_HANDLE cert = Find(CKO_CERTIFICATE, "Signer");
  ASSERT_NE(key, 0u);
  ASSERT_NE(cert, 0u);
  const testkit::Bytes message = Pattern(3000, 7);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "msg", message));
  const std::string ca = Ca().dir() + "/ca.pem";
  CPKCS11DigestSign signer(&proxy_, device_->SessionHandle(), key, cert);

  struct Case {
    const char* digest;
    uint32_t alg;
    uint32_t type;
    uint32_t flags;
    // The RAW form is checked by pkeyutl against the digest file, P1 by dgst against the message,
    // and P7 by cms against the CA. The last case leaves the certificate out, so it is supplied
    // with -certfile.
    std::string check;  // run in the scratch folder; sig holds the signature
  };
  const std::string pub = "Signer.pub.pem";
  const Case cases[] = {
      {"SHA256", ALG_DIGEST_SHA256, P11_SIGN_RAW, 0,
       "openssl pkeyutl -verify -pubin -inkey " + pub + " -sigfile sig -in digest"},
      {"SHA256", ALG_DIGEST_SHA256, P11_SIGN_P1, 0, "openssl dgst -sha256 -verify " + pub + " -signature sig msg"},
      {"SHA1", ALG_DIGEST_SHA1, P11_SIGN_P1, 0, "openssl dgst -sha1 -verify " + pub + " -signature sig msg"},
      {"MD5", ALG_DIGEST_MD5, P11_SIGN_P1, 0, "openssl dgst -md5 -verify " + pub + " -signature sig msg"},
      {"SHA256", ALG_DIGEST_SHA256, P11_SIGN_P7, VELK_SIGN_INCLUDE_CERT | VELK_SIGN_ADD_SIGNING_TIME,
       "openssl cms -verify -inform DER -in sig -content msg -binary -CAfile '" + ca + "' -purpose any -out /dev/null"},
      {"SHA1", ALG_DIGEST_SHA1, P11_SIGN_P7, VELK_SIGN_INCLUDE_CERT,
       "openssl cms -verify -inform DER -in sig -content msg -binary -CAfile '" + ca + "' -purpose any -out /dev/null"},
      {"SHA256", ALG_DIGEST_SHA256, P11_SIGN_P7, VELK_SIGN_ADD_SIGNING_TIME,
       "openssl cms -verify -inform DER -in sig -content msg -binary -certfile Signer.pem -CAfile '" + ca +
           "' -purpose any -out /dev/null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.digest) + " type " + std::to_string(c.type) + " flags " + std::to_string(c.flags));
    const testkit::Bytes digest = Digest(c.digest, message);
    const testkit::Bytes sig = Sign(signer, digest, c.alg, c.type, c.flags);
    if (c.type != P11_SIGN_P7) {
      // RAW and P1 signatures are as long as the key's modulus, 256 bytes.
      EXPECT_EQ(sig.size(), 256u);
    }
    ASSERT_TRUE(testkit::WriteFile(dir_ / "sig", sig));
    // The digest is written on every pass because the RAW check reads it.
    ASSERT_TRUE(testkit::WriteFile(dir_ / "digest", digest));
    // On failure, shows the last lines of the tool log.
    EXPECT_TRUE(testkit::Sh(dir_.path(), c.check)) << testkit::ShOut(dir_.path(), "tail -5 cli.log");
    // The other key's certificate does not verify it.
    if (c.type == P11_SIGN_P1) {
      EXPECT_FALSE(testkit::Sh(dir_.path(), "openssl dgst -" + std::string(c.digest) +
                                                " -verify Other.pub.pem -signature sig msg"));
    }
  }
}

TEST_F(P11Digest, SignChecksComeBeforeTheToken) {
  ASSERT_FALSE(RsaContainer("Signer", false).empty());
  const CK_OBJECT_HANDLE key = Find(CKO_PRIVATE_KEY, "Signer");
  const testkit::Bytes digest(32, 0x5A);
  uint8_t out[300];
  struct Case {
    const char* what;
    CK_OBJECT_HANDLE key;
    uint32_t alg;
    uint32_t type;
    uint32_t flags;
    uint32_t capacity;
    bool buffer;
    KeyManagerResult result;
    uint32_t length;  // after the call, 0 when not looked at
  };
  // A P7 length query reports a fixed bound: 8192 with flag 1 and 4096 with flag 4 or
  // VELK_SIGNATTACH_MSG. A short P1 buffer reports the 256 bytes it needs.
  const Case cases[] = {
      {"SM3 digest as P1", key, ALG_DIGEST_SM3, P11_SIGN_P1, 0, 256, true, KMR_ALGORITHM_NOT_SUPPORTED, 0},
      {"type 4", key, ALG_DIGEST_SHA256, 4, 0, 256, true, KMR_INVALID_DATA, 0},
      {"P7 query with certificate", key, ALG_DIGEST_SHA256, P11_SIGN_P7, 1, 0, false, 0, 8192},
      {"P7 query", key, ALG_DIGEST_SHA256, P11_SIGN_P7, 4, 0, false, 0, 4096},
      {"short buffer", key, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, 255, true, KMR_BUFFER_TOO_SMALL, 256},
      {"no key", 0, ALG_DIGEST_SHA256, P11_SIGN_RAW, 0, 256, true, KMR_MISSING_STATE, 0},
      {"P7 with content", key, ALG_DIGEST_SHA256, P11_SIGN_P7, VELK_SIGNATTACH_MSG, 300, false, 0, 4096},
  };
  for (const Case& c : cases) {
    // Certificate handle 0 in every case; the P7 queries still succeed because they only report a
    // length.
    CPKCS11DigestSign signer(&proxy_, device_->SessionHandle(), c.key, 0);
    uint32_t length = c.capacity;
    EXPECT_EQ(signer.Sign(digest.data(), 32, c.alg, c.type, c.flags, c.buffer ? out : nullptr, &length), c.result)
        << c.what;
    if (c.length != 0) {
      EXPECT_EQ(length, c.length) << c.what;
    }
  }
  // Session 0 is missing state, caught before any argument or token work.
  CPKCS11DigestSign noSession(&proxy_, 0, key, 0);
  uint32_t length = 256;
  EXPECT_EQ(noSession.Sign(digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_RAW, 0, out, &length), KMR_MISSING_STATE);
  CPKCS11DigestSign signer(&proxy_, device_->SessionHandle(), key, 0);
  EXPECT_EQ(signer.Sign(nullptr, 32, ALG_DIGEST_SHA256, P11_SIGN_RAW, 0, out, &length), KMR_BAD_ARGUMENT);
  EXPECT_EQ(signer.Sign(digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_RAW, 0, out, nullptr), KMR_BAD_ARGUMENT);
  // Without a certificate object a P7 cannot name its signer.
  std::vector<uint8_t> big(4096);
  length = 4096;
  // With certificate handle 0, a P7 cannot name its signer and fails even with room to spare.
  EXPECT_EQ(signer.Sign(digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_P7, 0, big.data(), &length), KMR_MISSING_STATE);
}

// Signatures made by OpenSSL, checked on the token with a certificate's key:
// its own exponent (3 or 65537), over the DigestInfo or the bare digest, in
// P1 or PKCS#7; the temporary key never stays behind.
TEST_F(P11Digest, VerifiesOpensslSignaturesByCertificateExponent) {
  Ca();
  const testkit::Bytes message = Pattern(5000, 3);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "msg", message));
  const testkit::Bytes digest = Digest("SHA256", message);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest", digest));
  // Flips one bit so the same signatures must fail against a nearly equal digest.
  testkit::Bytes other = digest;
  other[0] ^= 1;
  for (const char* exponent : {"3", "65537"}) {
    SCOPED_TRACE(std::string("e=") + exponent);
    const std::string name = std::string("e") + exponent;
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl genpkey -algorithm RSA -pkeyopt rsa_keygen_bits:2048 "
                                         "-pkeyopt rsa_keygen_pubexp:" + std::string(exponent) + " -out " + name +
                                             ".key && openssl pkey -in " + name + ".key -pubout -out " + name +
                                             ".pub.pem"));
    ASSERT_TRUE(IssueForKey(name, "keyUsage=critical,digitalSignature\n"));
    // Four signatures per key: P1 over the message, a bare signature over the digest, CMS with
    // signed attributes, and CMS without them (-noattr).
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -sign " + name + ".key -out p1.sig msg && "
                                         "openssl pkeyutl -sign -inkey " + name + ".key -in digest -out bare.sig && "
                                         "openssl cms -sign -binary -in msg -signer " + name + ".pem -inkey " + name +
                                             ".key -md sha256 -outform DER -out p7.sig && "
                                         "openssl cms -sign -binary -noattr -in msg -signer " + name + ".pem -inkey " +
                                             name + ".key -md sha256 -outform DER -out p7plain.sig"))
        << testkit::ShOut(dir_.path(), "tail -5 cli.log");
    CX509Certificate cert;
    const testkit::Bytes der = testkit::ReadFile(dir_ / (name + ".der"));
    ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
    // The verifier takes the public key from the certificate, so each exponent is tested through
    // its own certificate.
    CPKCS11DigestVerify verifier(&proxy_, device_->SessionHandle(), &cert);
    for (const char* file : {"p1.sig", "bare.sig", "p7.sig", "p7plain.sig"}) {
      SCOPED_TRACE(file);
      const testkit::Bytes sig = testkit::ReadFile(dir_ / file);
      ASSERT_FALSE(sig.empty());
      EXPECT_EQ(verifier.Verify(digest.data(), 32, ALG_DIGEST_SHA256, sig.data(), static_cast<uint32_t>(sig.size())),
                0u);
      EXPECT_EQ(verifier.Verify(other.data(), 32, ALG_DIGEST_SHA256, sig.data(), static_cast<uint32_t>(sig.size())),
                KMR_P11_SIGNATURE_INVALID);
    }
    // Verification leaves no temporary public key in the session, after both good and bad
    // signatures.
    EXPECT_EQ(SessionPublicKeys(), 0u);
  }
  // A message digest of another length in the signed attributes.
  const testkit::Bytes sha1 = Digest("SHA1", message);
  const testkit::Bytes p7 = testkit::ReadFile(dir_ / "p7.sig");
  CX509Certificate cert;
  const testkit::Bytes der = testkit::ReadFile(dir_ / "e65537.der");
  ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  CPKCS11DigestVerify verifier(&proxy_, device_->SessionHandle(), &cert);
  EXPECT_EQ(verifier.Verify(sha1.data(), 20, ALG_DIGEST_SHA1, p7.data(), static_cast<uint32_t>(p7.size())),
            KMR_P11_SIGNATURE_INVALID);
  EXPECT_EQ(verifier.Verify(digest.data(), 32, ALG_DIGEST_SM3, p7.data(), static_cast<uint32_t>(p7.size())),
            KMR_ALGORITHM_NOT_SUPPORTED);
  // A null certificate is missing state; null digest or signature pointers are bad arguments.
  CPKCS11DigestVerify none(&proxy_, device_->SessionHandle(), nullptr);
  EXPECT_EQ(none.Verify(digest.data(), 32, ALG_DIGEST_SHA256, p7.data(), 10), KMR_MISSING_STATE);
  EXPECT_EQ(verifier.Verify(nullptr, 32, ALG_DIGEST_SHA256, p7.data(), 10), KMR_BAD_ARGUMENT);
  EXPECT_EQ(verifier.Verify(digest.data(), 32, ALG_DIGEST_SHA256, nullptr, 10), KMR_BAD_ARGUMENT);
  EXPECT_EQ(SessionPublicKeys(), 0u);
}

TEST_F(P11Digest, TokenHashMatchesOpenssl) {
  const testkit::Bytes data = Pattern(2500, 11);
  struct Case {
    const char* name;
    uint32_t alg;
  };
  for (const Case c : {Case{"MD5", ALG_DIGEST_MD5}, Case{"SHA1", ALG_DIGEST_SHA1}, Case{"SHA256", ALG_DIGEST_SHA256}}) {
    SCOPED_TRACE(c.name);
    CPKCS11MsgHash hash(&proxy_, device_->SessionHandle());
    // Init takes no key material here: an empty span, 0 and null.
    ASSERT_EQ(hash.Init(c.alg, {}, 0, nullptr), 0u);
    // Two updates; the second passes true to mark the last piece of data.
    ASSERT_EQ(hash.Update(std::span(data).first(1500), false), 0u);
    ASSERT_EQ(hash.Update(std::span(data).subspan(1500), true), 0u);
    uint32_t length = 0;
    ASSERT_EQ(hash.Final({}, nullptr, &length), 0u);
    // The length query reports 64 for every algorithm, an upper bound. The real length comes from
    // the final call, for example 16 for MD5.
    EXPECT_EQ(length, 64u);
    testkit::Bytes out(64);
    length = 63;
    // 63 is below the reported 64, so the call fails before producing the digest.
    EXPECT_EQ(hash.Final({}, out.data(), &length), KMR_BUFFER_TOO_SMALL);
    length = 64;
    ASSERT_EQ(hash.Final({}, out.data(), &length), 0u);
    // Trimmed to the digest's real length before comparing with OpenSSL.
    out.resize(length);
    EXPECT_EQ(out, Digest(c.name, data));
  }
  CPKCS11MsgHash sm3(&proxy_, device_->SessionHandle());
  // SM3 is refused at Init, and session 0 is missing state.
  EXPECT_EQ(sm3.Init(ALG_DIGEST_SM3, {}, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED);
  CPKCS11MsgHash noSession(&proxy_, 0);
  EXPECT_EQ(noSession.Init(ALG_DIGEST_SHA1, {}, 0, nullptr), KMR_MISSING_STATE);
  // A hash left open is ended by its destructor, so the session can digest again.
  {
    // Left open on purpose; the next Init on the same session succeeds only because the destructor
    // ended this one.
    CPKCS11MsgHash open(&proxy_, device_->SessionHandle());
    ASSERT_EQ(open.Init(ALG_DIGEST_SHA1, {}, 0, nullptr), 0u);
  }
  CPKCS11MsgHash again(&proxy_, device_->SessionHandle());
  EXPECT_EQ(again.Init(ALG_DIGEST_SHA1, {}, 0, nullptr), 0u);
}

}  // namespace
}  // namespace tessmoor::testing
