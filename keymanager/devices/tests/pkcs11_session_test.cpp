// The PKCS#11 container session: opened on the CSP container bound to the
// token's certificate of a key usage, its streaming handlers running
// through the CSP and its one-shot digest signing on the token, all
// checked with the openssl tool.
#include "devices/tests/p11_csp_token.h"

#include "devices/pkcs11_digest.h"
#include "devices/pkcs11_session.h"
#include "devices/tests/p11_msg_feed.h"
#include "foundation/capimsg/crypto_msg_verify.h"
#include "foundation/crypto/algorithm_ids.h"

namespace tessmoor::testing {
namespace {

using testkit::Bytes;

// This password protects the PFX that ExchangeIdentity writes, and ImportPfx12 needs it to read
// the file.
constexpr char kPfxPassword[] = "Session#Pfx";

// Adds helpers to CspTokenTest that put certificates on the token and open logged-in sessions and
// message handlers on it.
class P11Session : public CspTokenTest {
 protected:
  // The signing key made by a request in a new container and its issued
  // certificate imported ("holder"); with `exchange`, an exchange key pair
  // and certificate from a PFX ("pfxid") in a container of its own.
  void Bind(bool exchange = true) {
    ASSERT_EQ(Request("holder", "Session Holder"), 0u);
    // IssueRequest leaves holder.der and holder.pem in the test folder; the checks below use both.
    ASSERT_TRUE(IssueRequest("holder"));
    const Bytes sign = File("holder.der");
    // The 1 stands for the signing certificate. ExportCert uses the same selector, and the first
    // test shows that 0 picks the exchange certificate instead.
    ASSERT_EQ(device_->ImportCert(KEY_ALG_RSA, 1, sign.data(), static_cast<uint32_t>(sign.size())), 0u);
    // The public key and a copy of the authority's certificate are written next to the outputs so
    // that later openssl commands can verify against them.
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -in holder.pem -pubkey -noout -out holder.pub.pem && cp '" +
                                             Ca().dir() + "/ca.pem' ca.pem"));
    if (exchange) {
      // ExchangeIdentity writes pfxid.p12, pfxid.pem and pfxid.der; the tests read all three.
      ASSERT_TRUE(ExchangeIdentity("pfxid", kPfxPassword));
      const Bytes pfx = File("pfxid.p12");
      ASSERT_EQ(device_->ImportPfx12(pfx.data(), static_cast<uint32_t>(pfx.size()), kPfxPassword), 0u);
    }
  }
  // A session of that usage, logged in.
  std::unique_ptr<CSession> Open(uint32_t usage) {
    // Failures here are EXPECTs, not ASSERTs, so a failed open returns an empty pointer; callers
    // must check it with ASSERT_TRUE.
    CSession* session = nullptr;
    EXPECT_EQ(device_->OpenSession(KEY_ALG_RSA, usage, &session), 0u);
    std::unique_ptr<CSession> owned(session);
    uint32_t left = 0;
    if (owned) {
      EXPECT_EQ(owned->Login(PIN_TYPE_USER, kP11UserPin, &left), 0u);
    }
    return owned;
  }
  // A failed create is reported and returns an empty pointer, which each caller checks.
  std::unique_ptr<CCryptoMsg> Handler(CSession& session, uint32_t type, uint32_t flags,
                                      const CX509Certificate* peer = nullptr) {
    CCryptoMsg* msg = nullptr;
    EXPECT_EQ(session.CreateMsgHandler(type, flags, peer, &msg), 0u) << std::hex << type;
    return std::unique_ptr<CCryptoMsg>(msg);
  }
  static std::unique_ptr<CX509Certificate> Certificate(const Bytes& der) {
    auto cert = std::make_unique<CX509Certificate>();
    EXPECT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
    return cert;
  }
};

TEST_F(P11Session, OpensOnTheBoundContainerAndExportsItsKeyAndCertificate) {
  CSession* none = nullptr;
  // Before Bind there is no certificate of that usage on the token, so no container is found.
  EXPECT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_SIGN, &none), KMR_CONTAINER_NOT_FOUND);
  ASSERT_NO_FATAL_FAILURE(Bind());
  CSession* raw = nullptr;
  ASSERT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_SIGN, &raw), 0u);
  std::unique_ptr<CSession> session(raw);
  EXPECT_EQ(session->CspName(), kCspName);
  // The session is expected to report an empty container name.
  EXPECT_TRUE(session->ContainerName().empty());

  // Always the user, whatever PIN type; a wrong PIN is the token's answer.
  uint32_t left = 0;
  struct Login {
    uint32_t type;
    const char* pin;
    KeyManagerResult expected;
  };
  // The sequence shows three things. An admin PIN type still logs in the user. An empty PIN is
  // refused as a bad argument. A wrong PIN comes back as KMR_SKF_PIN_INCORRECT and does not stop
  // the correct PIN working on the next try.
  for (const Login& l :
       {Login{PIN_TYPE_ADMIN, kP11UserPin, 0}, Login{PIN_TYPE_USER, kP11UserPin, 0},
        Login{PIN_TYPE_USER, "", KMR_BAD_ARGUMENT}, Login{PIN_TYPE_USER, "Wrong#1", KMR_SKF_PIN_INCORRECT},
        Login{PIN_TYPE_USER, kP11UserPin, 0}}) {
    EXPECT_EQ(session->Login(l.type, l.pin, &left), l.expected) << l.type << " " << l.pin;
  }

  PublicKeyBlob blob{};
  // The blob is zeroed and its layout chosen before the export fills in the rest.
  blob.key.rsa.layout = RSA_LAYOUT_PKCS11;
  ASSERT_EQ(session->ExportPublicKey(KEY_ALG_RSA, 1, &blob), 0u);
  // The record is packed: its fields are copied before they are compared.
  const uint32_t usage = blob.keyUsage, version = blob.version, algorithm = blob.keyAlgorithm,
                 bits = blob.key.rsa.bitLength;
  EXPECT_EQ(usage, KEY_USAGE_SIGN);
  EXPECT_EQ(version, 1u);
  EXPECT_EQ(algorithm, KEY_ALG_RSA);
  EXPECT_EQ(bits, 2048u);
  // A 2048-bit key has a 256-byte modulus. It must match, in hex, the modulus openssl prints for
  // holder.pem.
  EXPECT_EQ(testkit::HexOf(Bytes(blob.key.rsa.modulus, blob.key.rsa.modulus + 256)),
            testkit::ShOut(dir_.path(), "openssl x509 -in holder.pem -modulus -noout | cut -d= -f2"));
  EXPECT_EQ(session->ExportPublicKey(KEY_ALG_SM2, 1, &blob), KMR_NOT_SUPPORTED);
  EXPECT_EQ(session->ExportPublicKey(KEY_ALG_RSA, 1, nullptr), KMR_BAD_ARGUMENT);

  CX509Certificate* cert = nullptr;
  ASSERT_EQ(session->ExportCert(KEY_ALG_RSA, 1, &cert), 0u);
  std::unique_ptr<CX509Certificate> owned(cert);
  uint32_t length = 0;
  // The first call, with no buffer, only sets the length; the second fills a buffer of that size.
  ASSERT_EQ(owned->ToBuffer(nullptr, &length), 0u);
  Bytes der(length);
  ASSERT_EQ(owned->ToBuffer(der.data(), &length), 0u);
  EXPECT_EQ(der, File("holder.der"));
  EXPECT_EQ(session->ExportCert(KEY_ALG_SM2, 1, &cert), KMR_NOT_SUPPORTED);
  // Selector 0 asks for the exchange certificate, which the signing container lacks.
  EXPECT_NE(session->ExportCert(KEY_ALG_RSA, 0, &cert), 0u) << "the signing container has no exchange certificate";

  // The exchange session opens the PFX's container.
  std::unique_ptr<CSession> exchange = Open(KEY_USAGE_EXCHANGE);
  ASSERT_TRUE(exchange);
  ASSERT_EQ(exchange->ExportCert(KEY_ALG_RSA, 0, &cert), 0u);
  owned.reset(cert);
  ASSERT_EQ(owned->ToBuffer(nullptr, &length), 0u);
  der.assign(length, 0);
  ASSERT_EQ(owned->ToBuffer(der.data(), &length), 0u);
  EXPECT_EQ(der, File("pfxid.der"));

  // Closing clears the session's handle: the token is not reached again.
  ASSERT_EQ(device_->CloseSession(session.get()), 0u);
  EXPECT_EQ(static_cast<CPKCS11Session*>(session.get())->SessionHandle(), 0u);
  // Once closed, the session refuses both login and signing with missing state, and leaves the
  // output pointer unset.
  EXPECT_EQ(session->Login(PIN_TYPE_USER, kP11UserPin, &left), KMR_MISSING_STATE);
  const Bytes digest(32, 1);
  CSignedData* signedData = nullptr;
  EXPECT_EQ(session->SignDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, &signedData),
            KMR_MISSING_STATE);
  EXPECT_EQ(signedData, nullptr);
}

TEST_F(P11Session, StreamedSignaturesThroughTheCspVerifyWithOpenssl) {
  // No exchange identity is needed here, so Bind skips it.
  ASSERT_NO_FATAL_FAILURE(Bind(false));
  std::unique_ptr<CSession> session = Open(KEY_USAGE_SIGN);
  ASSERT_TRUE(session);
  const Bytes content = Pattern(5000, 3, 7);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "content.bin", content));

  std::unique_ptr<CCryptoMsg> p1 = Handler(*session, MsgType(MSG_SIGN, MSG_FORMAT_P1), 0);
  ASSERT_TRUE(p1);
  // The content is fed in chunks of 999 bytes; a 2048-bit RSA signature is 256 bytes.
  const Outcome signature = Feed(*p1, ALG_KEY_RSA | ALG_DIGEST_SHA256, content, 999);
  ASSERT_EQ(signature.result, 0u);
  ASSERT_EQ(signature.out.size(), 256u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p1.sig", signature.out));
  EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -verify holder.pub.pem -signature p1.sig content.bin"));

  // The session's own verifier agrees, and refuses a changed signature.
  const std::unique_ptr<CX509Certificate> signer = Certificate(File("holder.der"));
  // The verify handler returns 0 in both passes. The verdict is the first of the four output
  // bytes: 1 for the signature as made and 0 after one bit is flipped.
  for (const bool changed : {false, true}) {
    Bytes checked = signature.out;
    if (changed) checked[17] ^= 0x40;
    std::unique_ptr<CCryptoMsg> verify = Handler(*session, MsgType(MSG_VERIFY, MSG_FORMAT_P1), 0, signer.get());
    ASSERT_TRUE(verify);
    const Outcome verdict = Feed(*verify, ALG_KEY_RSA | ALG_DIGEST_SHA256, content, 1000, checked);
    ASSERT_EQ(verdict.result, 0u);
    ASSERT_EQ(verdict.out.size(), 4u);
    EXPECT_EQ(verdict.out[0], changed ? 0 : 1);
  }

  std::unique_ptr<CCryptoMsg> p7 = Handler(*session, MsgType(MSG_SIGN, MSG_FORMAT_P7),
                                           VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG | VELK_SIGN_ADD_SIGNING_TIME);
  ASSERT_TRUE(p7);
  const Outcome message = Feed(*p7, ALG_KEY_RSA | ALG_DIGEST_SHA256, content, 4096);
  ASSERT_EQ(message.result, 0u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "signed.p7", message.out));
  ASSERT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -verify -binary -inform DER -in signed.p7 -CAfile ca.pem "
                          "-purpose any -out verified.bin"));
  // The signature was made with the attach flag, so openssl gets the content back out of
  // signed.p7.
  EXPECT_EQ(File("verified.bin"), content);

  // Formats and handler types.
  CCryptoMsg* msg = nullptr;
  struct Case {
    uint32_t type;
    bool peer;
    KeyManagerResult expected;
  };
  // Formats 3 and 4 are refused as not supported. Verifying or encrypting an envelope without a
  // peer certificate, and an unlisted handler type even with one, are bad arguments. A hash
  // handler is accepted with format 7.
  const Case cases[] = {
      {MsgType(MSG_SIGN, 3), false, KMR_NOT_SUPPORTED},
      {MsgType(MSG_ENVELOPE_DECRYPT, 4), false, KMR_NOT_SUPPORTED},
      {MsgType(MSG_VERIFY, MSG_FORMAT_P1), false, KMR_BAD_ARGUMENT},
      {MsgType(MSG_ENVELOPE_ENCRYPT, MSG_FORMAT_P7), false, KMR_BAD_ARGUMENT},
      {MsgType(0x6000, MSG_FORMAT_P1), true, KMR_BAD_ARGUMENT},
      {MsgType(MSG_HASH, 7), false, 0},
      {MsgType(MSG_ENVELOPE_ENCRYPT, MSG_FORMAT_P7), true, 0},
  };
  for (const Case& c : cases) {
    msg = nullptr;
    EXPECT_EQ(session->CreateMsgHandler(c.type, 0, c.peer ? signer.get() : nullptr, &msg), c.expected)
        << std::hex << c.type;
    // A handler is returned only when creation succeeds.
    EXPECT_EQ(msg != nullptr, c.expected == 0) << std::hex << c.type;
    delete msg;
  }
}

TEST_F(P11Session, EnvelopeMadeByOpensslOpensWithTheExchangeKey) {
  ASSERT_NO_FATAL_FAILURE(Bind());
  std::unique_ptr<CSession> session = Open(KEY_USAGE_EXCHANGE);
  ASSERT_TRUE(session);
  const Bytes content = Pattern(3000, 3, 7);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "content.bin", content));
  ASSERT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -encrypt -binary -des3 -outform DER -in content.bin -out env.p7 pfxid.pem"));
  std::unique_ptr<CCryptoMsg> open = Handler(*session, MsgType(MSG_ENVELOPE_DECRYPT, MSG_FORMAT_P7), 0);
  ASSERT_TRUE(open);
  velk::ComPtr<IStream> out = NewStream();
  // The envelope, made for pfxid.pem, is fed in chunks of 700 bytes, and the opened content goes
  // to out.
  const Outcome opened = Feed(*open, SYM_3DES_CBC, File("env.p7"), 700, {}, out.get());
  ASSERT_EQ(opened.result, 0u);
  EXPECT_EQ(opened.out, content);

  // An envelope for another recipient does not open.
  ASSERT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -encrypt -binary -des3 -outform DER -in content.bin -out other.p7 holder.pem"));
  // other.p7 is made for holder.pem, whose key is not the one in the exchange session's container,
  // so opening it must fail.
  std::unique_ptr<CCryptoMsg> refused = Handler(*session, MsgType(MSG_ENVELOPE_DECRYPT, MSG_FORMAT_P7), 0);
  ASSERT_TRUE(refused);
  velk::ComPtr<IStream> nothing = NewStream();
  EXPECT_NE(Feed(*refused, SYM_3DES_CBC, File("other.p7"), 700, {}, nothing.get()).result, 0u);
}

TEST_F(P11Session, DigestIsSignedByTheKeyOfTheSigningCertificate) {
  // A signing key pair made on the token first, its certificate for key
  // exchange: the first RSA signing key the token lists is not the
  // certificate's.
  ASSERT_FALSE(RsaContainer("Decoy", true).empty());
  ASSERT_NO_FATAL_FAILURE(Bind(false));
  std::unique_ptr<CSession> session = Open(KEY_USAGE_SIGN);
  ASSERT_TRUE(session);
  const Bytes content = Pattern(777, 3, 7);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "content.bin", content));
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -binary -out content.sha256 content.bin"));
  const Bytes digest = File("content.sha256");
  ASSERT_EQ(digest.size(), 32u);

  CSignedData* raw = nullptr;
  ASSERT_EQ(session->SignDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, &raw), 0u);
  std::unique_ptr<CSignedData> p1(raw);
  const Bytes signature = Signature(*p1);
  ASSERT_EQ(signature.size(), 256u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "p1.sig", signature));
  // Verification against holder.pub.pem shows that the certificate's key signed, not the decoy.
  EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -verify holder.pub.pem -signature p1.sig content.bin"));

  // P7 with the signer's certificate and signed attributes; the attach
  // flag is dropped, there is no content.
  raw = nullptr;
  ASSERT_EQ(session->SignDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_P7,
                                VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG | VELK_SIGN_ADD_SIGNING_TIME, &raw),
            0u);
  std::unique_ptr<CSignedData> p7(raw);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "digest.p7", Signature(*p7)));
  // The signature is detached, so openssl is given content.bin separately.
  EXPECT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -verify -binary -inform DER -in digest.p7 -content content.bin "
                          "-CAfile ca.pem -purpose any -out /dev/null"));

  const std::unique_ptr<CX509Certificate> signer = Certificate(File("holder.der"));
  EXPECT_EQ(session->VerifyDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, signature.data(), 256, P11_SIGN_P1,
                                  signer.get()),
            0u);
  Bytes changed = signature;
  // Flipping one bit of the signature must make verification fail.
  changed[200] ^= 0x01;
  EXPECT_NE(session->VerifyDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, changed.data(), 256, P11_SIGN_P1,
                                  signer.get()),
            0u);

  // Checks before the token.
  const Bytes long48(48, 2);
  struct Case {
    const char* what;
    KeyManagerResult got;
    KeyManagerResult expected;
  };
  CSignedData* none = nullptr;
  // Each call runs while the array is built, and the results are compared afterwards. None of
  // these calls may set the output, which stays null.
  const Case cases[] = {
      {"SM2 signing", session->SignDigest(KEY_ALG_SM2, digest.data(), 32, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, &none),
       KMR_ALGORITHM_NOT_SUPPORTED},
      {"48-byte digest", session->SignDigest(KEY_ALG_RSA, long48.data(), 48, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, &none),
       KMR_LENGTH_OUT_OF_RANGE},
      {"no digest", session->SignDigest(KEY_ALG_RSA, nullptr, 32, ALG_DIGEST_SHA256, P11_SIGN_P1, 0, &none),
       KMR_BAD_ARGUMENT},
      {"100-byte signature",
       session->VerifyDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, signature.data(), 100, P11_SIGN_P1,
                             signer.get()),
       KMR_LENGTH_OUT_OF_RANGE},
      {"no certificate",
       session->VerifyDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, signature.data(), 256, P11_SIGN_P1,
                             nullptr),
       KMR_BAD_ARGUMENT},
      {"SM2 verification",
       session->VerifyDigest(KEY_ALG_SM2, digest.data(), 32, ALG_DIGEST_SHA256, signature.data(), 256, P11_SIGN_P1,
                             signer.get()),
       KMR_ALGORITHM_NOT_SUPPORTED},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.expected) << c.what;
  EXPECT_EQ(none, nullptr);
}

TEST_F(P11Session, WithoutASigningCertificateNoKeyIsTaken) {
  // Only an exchange certificate: the signing session does not open, and
  // no key on the token is known to belong to a signing certificate.
  ASSERT_TRUE(ExchangeIdentity("pfxid", kPfxPassword));
  const Bytes pfx = File("pfxid.p12");
  ASSERT_EQ(device_->ImportPfx12(pfx.data(), static_cast<uint32_t>(pfx.size()), kPfxPassword), 0u);
  CSession* none = nullptr;
  // Only the exchange certificate was imported, so there is no container for signing.
  EXPECT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_SIGN, &none), KMR_CONTAINER_NOT_FOUND);
  std::unique_ptr<CSession> session = Open(KEY_USAGE_EXCHANGE);
  ASSERT_TRUE(session);
  const Bytes digest(32, 5);
  CSignedData* signedData = nullptr;
  // The exchange session refuses both signing forms with KMR_NO_KEY, and the output stays unset.
  for (const uint32_t type : {uint32_t{P11_SIGN_P1}, uint32_t{P11_SIGN_P7}}) {
    EXPECT_EQ(session->SignDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, type, 0, &signedData), KMR_NO_KEY)
        << type;
  }
  EXPECT_EQ(signedData, nullptr);
}

}  // namespace
}  // namespace tessmoor::testing
