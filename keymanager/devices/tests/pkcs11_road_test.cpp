// The road of an RSA token on the PKCS#11 side: from a blank emulated token
// to a certificate request, issuance by an openssl authority, the import of
// both key pairs' certificates, signatures in every form and an opened
// envelope, through the PKCS#11 view and the bound CSP alike.
#include "devices/tests/p11_csp_token.h"

#include "devices/pkcs11_digest.h"
#include "devices/pkcs11_session.h"
#include "devices/tests/p11_msg_feed.h"

namespace tessmoor::testing {
namespace {

constexpr char kPfxPassword[] = "Road#Pfx77";

class P11Road : public CspTokenTest {
 protected:
  P11Road() { startBlank_ = true; }
};

TEST_F(P11Road, BlankTokenToSignaturesAndAnOpenedEnvelope) {
  // A blank token (no PIN verifies, the CSP sees no container) is
  // initialised through the PKCS#11 view.
  uint32_t left = 0;
  EXPECT_NE(device_->VerifyPIN(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  EXPECT_TRUE(CspContainers().empty());
  ASSERT_NO_FATAL_FAILURE(Initialise());
  ASSERT_NO_FATAL_FAILURE(Reload());
  uint32_t status = 0;
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, DEVICE_STATUS_INITIALISED);
  ASSERT_NO_FATAL_FAILURE(Login());

  // The request of a new key pair in the CSP, issued by the authority.
  ASSERT_EQ(Request("road", "Road Holder"), 0u);
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl req -inform DER -in road.req.der -verify -noout"));
  ASSERT_TRUE(IssueRequest("road"));
  ASSERT_TRUE(ExchangeIdentity("roadx", kPfxPassword));
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -in road.pem -pubkey -noout -out road.pub.pem && cp '" +
                                           Ca().dir() + "/ca.pem' ca.pem"));
  const Bytes sign = File("road.der");
  const Bytes exch = File("roadx.der");
  const Bytes pfx = File("roadx.p12");
  ASSERT_EQ(device_->ImportDualCertAndKeyPair(KEY_ALG_RSA, sign.data(), static_cast<uint32_t>(sign.size()), exch.data(),
                                              static_cast<uint32_t>(exch.size()), pfx.data(),
                                              static_cast<uint32_t>(pfx.size()), kPfxPassword),
            0u);

  // The PKCS#11 view lists both certificates with their containers.
  const std::map<std::string, uint32_t> bound = BoundCertificates();
  ASSERT_EQ(bound.size(), 2u);
  EXPECT_EQ(std::set<std::string>(CspContainers()).size(), 2u);
  for (const auto& [name, usage] : bound) EXPECT_EQ(CspContainers().count(name), 1u) << name;
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, DEVICE_STATUS_IN_USE);

  // Signing on the token through PKCS#11: raw, P1 and P7 of one digest.
  CSession* raw = nullptr;
  ASSERT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_SIGN, &raw), 0u);
  std::unique_ptr<CSession> signing(raw);
  ASSERT_EQ(signing->Login(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  const Bytes content = Pattern(4321, 3, 7);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "content.bin", content));
  ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -binary -out content.sha256 content.bin"));
  const Bytes digest = File("content.sha256");
  struct Form {
    uint32_t type;
    uint32_t flags;
    const char* check;  // the openssl command that must accept sig.bin
  };
  const Form forms[] = {
      {P11_SIGN_RAW, 0, "openssl pkeyutl -verify -pubin -inkey road.pub.pem -in content.sha256 -sigfile sig.bin"},
      {P11_SIGN_P1, 0, "openssl dgst -sha256 -verify road.pub.pem -signature sig.bin content.bin"},
      {P11_SIGN_P7, VELK_SIGN_INCLUDE_CERT | VELK_SIGN_ADD_SIGNING_TIME,
       "openssl cms -verify -binary -inform DER -in sig.bin -content content.bin -CAfile ca.pem -purpose any "
       "-out /dev/null"},
  };
  for (const Form& form : forms) {
    SCOPED_TRACE(form.type);
    CSignedData* made = nullptr;
    ASSERT_EQ(signing->SignDigest(KEY_ALG_RSA, digest.data(), 32, ALG_DIGEST_SHA256, form.type, form.flags, &made), 0u);
    std::unique_ptr<CSignedData> signedData(made);
    ASSERT_TRUE(testkit::WriteFile(dir_ / "sig.bin", Signature(*signedData)));
    EXPECT_TRUE(testkit::Sh(dir_.path(), form.check));
  }

  // Streamed signatures through the CSP.
  CCryptoMsg* msg = nullptr;
  ASSERT_EQ(signing->CreateMsgHandler(MsgType(MSG_SIGN, MSG_FORMAT_P1), 0, nullptr, &msg), 0u);
  std::unique_ptr<CCryptoMsg> p1(msg);
  const Outcome p1Signature = Feed(*p1, ALG_KEY_RSA | ALG_DIGEST_SHA1, content, 1000);
  ASSERT_EQ(p1Signature.result, 0u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "stream.sig", p1Signature.out));
  EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha1 -verify road.pub.pem -signature stream.sig content.bin"));
  ASSERT_EQ(signing->CreateMsgHandler(MsgType(MSG_SIGN, MSG_FORMAT_P7), VELK_SIGN_INCLUDE_CERT | VELK_SIGNATTACH_MSG,
                                      nullptr, &msg),
            0u);
  std::unique_ptr<CCryptoMsg> p7(msg);
  const Outcome p7Message = Feed(*p7, ALG_KEY_RSA | ALG_DIGEST_SHA256, content, 2048);
  ASSERT_EQ(p7Message.result, 0u);
  ASSERT_TRUE(testkit::WriteFile(dir_ / "stream.p7", p7Message.out));
  ASSERT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -verify -binary -inform DER -in stream.p7 -CAfile ca.pem "
                          "-purpose any -out stream.out"));
  EXPECT_EQ(File("stream.out"), content);
  p1.reset();
  p7.reset();
  ASSERT_EQ(device_->CloseSession(signing.get()), 0u);
  signing.reset();

  // An envelope openssl made for the exchange certificate opens.
  ASSERT_EQ(device_->OpenSession(KEY_ALG_RSA, KEY_USAGE_EXCHANGE, &raw), 0u);
  std::unique_ptr<CSession> exchange(raw);
  ASSERT_EQ(exchange->Login(PIN_TYPE_USER, kP11UserPin, &left), 0u);
  ASSERT_TRUE(testkit::Sh(dir_.path(),
                          "openssl cms -encrypt -binary -des3 -outform DER -in content.bin -out env.p7 roadx.pem"));
  ASSERT_EQ(exchange->CreateMsgHandler(MsgType(MSG_ENVELOPE_DECRYPT, MSG_FORMAT_P7), 0, nullptr, &msg), 0u);
  std::unique_ptr<CCryptoMsg> open(msg);
  velk::ComPtr<IStream> out = NewStream();
  const Outcome opened = Feed(*open, SYM_3DES_CBC, File("env.p7"), 1500, {}, out.get());
  ASSERT_EQ(opened.result, 0u);
  EXPECT_EQ(opened.out, content);
  open.reset();
  ASSERT_EQ(device_->CloseSession(exchange.get()), 0u);
  exchange.reset();

  // No PIN or password reached any log.
  const std::string log = KmLog();
  EXPECT_TRUE(LogHolds(log, "CPKCS11Device::ImportDualCertAndKeyPair"));
  for (const char* secret : {kP11SoPin, kP11UserPin, kPfxPassword}) EXPECT_FALSE(LogHolds(log, secret)) << secret;
}

}  // namespace
}  // namespace tessmoor::testing
