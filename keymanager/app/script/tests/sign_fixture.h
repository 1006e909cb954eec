/* The fixtures of the device object's signing tests: a token listed with a
 * device object and a signed-data object of page session 1, the calls a
 * page makes to sign and verify, and (for RSA) a signing container made on
 * the token with a certificate of a test RSA authority, reached through the
 * token's CSP. Shared by the signing tests and the card-command count of a
 * page signature under bench/. */
#ifndef TESSMOOR_APP_SCRIPT_TESTS_SIGN_FIXTURE_H
#define TESSMOOR_APP_SCRIPT_TESTS_SIGN_FIXTURE_H

#include "data_page_calls.h"
#include "device_fixture.h"
#include "foundation/crypto/algorithm_ids.h"

namespace device_test {

using script_test::MemoryStream;

inline constexpr char kSm2Id[] = "1234567812345678";  // the identity the test certificates are made with
using Data = std::vector<uint8_t>;

inline Data Pattern(size_t n) {
  Data b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>((i * 7 + i / 251) & 0xFF);
  return b;
}

inline Variant Stream(const Data& bytes) {
  velk::ComPtr<IStream> s = MemoryStream(bytes);
  return Variant::Unknown(s.get());
}

class DeviceSignTest : public DeviceObjectTest {
 protected:
  // The token listed; a device object and a signed-data object of page
  // session 1.
  void Start() {
    ASSERT_NO_FATAL_FAILURE(StartProcessManager());
    device_ = Bound(1);
    signed_ = New("VELKSignedData", 1);
  }
  Answer Sign(ULONG type, const Variant& data, const char* desc, ULONG signType, ULONG flags,
              IDispatch* signedData = nullptr) {
    return Call(device_.get(), u"Sign",
                {Variant::UInt32(type), data, Variant::UInt32(3), Variant::Text(desc), Variant::UInt32(signType),
                 Variant::UInt32(flags), Variant::Object(signedData != nullptr ? signedData : signed_.get())});
  }
  Answer SignDigest(ULONG alg, const Data& digest, ULONG digestAlg, ULONG signType, ULONG flags) {
    return Call(device_.get(), u"SignDigest",
                {Variant::UInt32(alg), Variant::Text(Base64Encode(digest)), Variant::UInt32(digestAlg),
                 Variant::UInt32(signType), Variant::UInt32(flags), Variant::Object(signed_.get())});
  }
  Answer Verify(const Variant& data, const std::string& signature, const char* desc, IDispatch* certificate) {
    return Call(device_.get(), u"Verify",
                {data, Variant::UInt32(3), Variant::Text(signature), Variant::Text(desc),
                 Variant::Object(certificate)});
  }
  Answer VerifyDigest(const Data& digest, ULONG digestAlg, const std::string& signature, IDispatch* certificate) {
    return Call(device_.get(), u"VerifyDigest",
                {Variant::Text(Base64Encode(digest)), Variant::UInt32(digestAlg), Variant::Text(signature),
                 Variant::Object(certificate)});
  }
  static bool Passed(const Answer& a) {
    return a.hr == S_OK && a.value->vt == VT_BOOL && a.value->boolVal == VARIANT_TRUE;
  }
  // Verified to the end with a verdict of no.
  static bool Failed(const Answer& a) {
    return a.hr == S_OK && a.value->vt == VT_BOOL && a.value->boolVal == VARIANT_FALSE;
  }

  // The signature the signed-data object holds, as Base64 and as bytes.
  std::string Held() const { return Call(signed_.get(), u"ToString").Text(); }
  Data HeldBytes() const { return Base64Decode(Held()).value_or(Data{}); }

  // A certificate object of session 1 bound to the token's certificate of
  // key algorithm `alg`, as the certificate enumerator binds it.
  ComPtr<IDispatch> TokenCertificate(ULONG alg) {
    ComPtr<IDispatch> enumerator = New("VELKCertificateEnum", 1);
    EXPECT_EQ(Call(enumerator.get(), u"EnumCert",
                   {Variant::UInt32(1), Variant::UInt32(0xFFFFFFFF), Variant::UInt32(alg), Variant::UInt32(0)})
                  .hr,
              S_OK);
    ComPtr<IDispatch> cert = New("VELKCertificate", 1);
    EXPECT_EQ(Call(enumerator.get(), u"get_Item", {Variant::UInt32(0), Variant::Object(cert.get())}).hr, S_OK);
    return cert;
  }

  // openssl's verdict on an SM2 DER signature over the message with the
  // test identity.
  bool OpensslVerifiesSm2(const Data& message, const Data& signature) const {
    return testkit::WriteFile(dir_ / "msg.bin", message) && testkit::WriteFile(dir_ / "msg.sig", signature) &&
           testkit::Sh(dir_.path(), std::string("openssl dgst -sm3 -verify SM2BOX.pub.pem -sigopt distid:") + kSm2Id +
                                        " -signature msg.sig msg.bin");
  }
  void AnswerPins(size_t n) {
    for (size_t i = 0; i < n; ++i) prompter_->Add(ScriptedAnswer::Pin(kUserPin));
  }
  size_t PinPrompts() const {
    size_t n = 0;
    for (const app::PromptRecord& r : prompter_->Transcript()) n += r.kind == PromptKind::Pin ? 1 : 0;
    return n;
  }

  ComPtr<IDispatch> device_;
  ComPtr<IDispatch> signed_;
};

class DeviceRsaSignTest : public DeviceSignTest {
 protected:
  void SetUp() override {
    DeviceSignTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    ASSERT_NO_FATAL_FAILURE(csp_.Register(sim_.root(), kUserPin));
    ASSERT_TRUE(rsaCa_.Create(dir_.path(), "rsaca", "rsa", "/CN=Velk Test RSA CA"));
  }

  // A container with an RSA-2048 signing key made on the token and its
  // certificate from the RSA authority (SHA-256 with RSA).
  void RsaSigner(const std::string& name) {
    HCONTAINER c = CreateContainer(name);
    RSAPUBLICKEYBLOB key{};
    ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenRSAKeyPair, c, 2048, &key), 0u);
    ASSERT_TRUE(WritePublicKeyPem(dir_ / (name + ".pub.pem"), key));
    testkit::WriteText(dir_ / (name + ".ext"), "keyUsage=critical,digitalSignature,nonRepudiation\n");
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -req -in throwaway.csr -vfyopt distid:1234567812345678 -CA '" +
                                             rsaCa_.dir() + "/ca.pem' -CAkey '" + rsaCa_.dir() +
                                             "/ca.key.pem' -force_pubkey " + name + ".pub.pem -sha256 -set_serial " +
                                             std::to_string(++serial_) + " -days 30 -subj '/CN=" + name +
                                             "' -extfile " + name + ".ext -out " + name + ".pem"));
    ASSERT_TRUE(testkit::Sh(dir_.path(), "openssl x509 -in " + name + ".pem -outform DER -out " + name + ".der"));
    ASSERT_EQ(ImportCert(c, true, Der(name)), 0u);
    ASSERT_TRUE(testkit::Sh(dir_.path(), "cp '" + rsaCa_.dir() + "/ca.pem' rsaca.pem"));
  }
  bool Openssl(const std::string& command) const { return testkit::Sh(dir_.path(), command); }

  testkit::TestCa rsaCa_;
  TokenCsp csp_;
};

}  // namespace device_test

#endif
