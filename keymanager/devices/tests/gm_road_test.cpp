// The road of an SM2 token through the key manager's SKF side, on one
// emulated token and libpemberx.so loaded by path: listing, initialisation,
// login, request, issuance of both certificates with openssl, the dual
// import, one-digest and streamed signatures in every form checked by
// openssl, the token and the foundation's verifier, and envelopes opened by
// openssl and by the token. The log keeps no PIN and no device key.
#include "devices/gm_session.h"
#include "devices/tests/gm_device_fixture.h"
#include "devices/tests/gm_openssl_checks.h"
#include "devices/tests/gm_test_data.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/crypto_msg.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/support/log_file.h"
#include "velk/com_ptr.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>

namespace {

using namespace tessmoor;
using tessmoor::testing::Bytes;
using tessmoor::testing::kId;
using tessmoor::testing::kIdBytes;
using tessmoor::testing::NewStream;
using tessmoor::testing::Pattern;
using tessmoor::testing::StreamBytes;
using tessmoor::testing::kDeviceReader;
using tessmoor::testing::kExchUsage;
using tessmoor::testing::kSignUsage;
using tessmoor::testing::kSoPin;
using tessmoor::testing::kUserPin;
using tessmoor::testing::LogFilesUnder;

constexpr char kWrongPin[] = "Wrong#Pin7";

// Looks for the bytes in the log both as they are and widened, with a zero byte after each one, so
// text logged as UTF-16LE is found too: "ab" is searched as "ab" and as "a\0b\0". An empty span
// returns false, because an empty needle would match at offset 0 of any log and make every absence
// check fail.
bool Holds(const std::string& log, std::span<const uint8_t> bytes) {
  if (bytes.empty()) return false;
  std::string wide;
  for (uint8_t b : bytes) wide += std::string{static_cast<char>(b), '\0'};
  const std::string narrow(bytes.begin(), bytes.end());
  return log.find(narrow) != std::string::npos || log.find(wide) != std::string::npos;
}

// Forwards the characters of the text as raw bytes, so PINs are matched in both narrow and widened
// form.
bool Holds(const std::string& log, std::string_view text) {
  return Holds(log, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

// Runs the whole token road against the base fixture's emulated device, proxy and authority, and
// adds helpers for the message handlers and the openssl cross-checks.
class GmRoad : public tessmoor::testing::GmDeviceTest {
 protected:
  void SetUp() override {
    // Logging is switched on before the base SetUp and switched off only after the base TearDown,
    // so the log covers every device call. The test then searches that log for secrets.
    CLogFile::GetInstance().Initialize(true, 0, u"C:\\kmlog");
    GmDeviceTest::SetUp();
  }
  void TearDown() override {
    GmDeviceTest::TearDown();
    CLogFile::GetInstance().Initialize(false, 0, u"");
  }
  std::string Logs() const {
    // Gathers the text of every log file under the emulated token's root; this is what Holds
    // searches at the end of the test.
    return LogFilesUnder(sim_.root());
  }
  // Takes ownership of the handler the session creates. When creation fails, the expectation
  // reports the handler type in hex and the returned pointer may be null, so each caller checks it
  // before use.
  std::unique_ptr<CCryptoMsg> Handler(CSession& session, uint32_t type, uint32_t flags,
                                      const CX509Certificate* peer = nullptr) {
    CCryptoMsg* msg = nullptr;
    EXPECT_EQ(session.CreateMsgHandler(type, flags, peer, &msg), 0u) << std::hex << type;
    return std::unique_ptr<CCryptoMsg>(msg);
  }
  // M streamed through the token's signing handler in the given form.
  Bytes StreamSign(CSession& session, uint32_t format, uint32_t flags, const Bytes& message) {
    auto sign = Handler(session, 0x1000 | format, flags);
    if (!sign) return {};
    EXPECT_EQ(sign->Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, static_cast<uint32_t>(message.size()), nullptr),
              0u);
    // The message goes in as two updates, and only the second is marked last, so the handler must
    // carry its state across calls. For 2600 bytes the pieces are 866 and 1734.
    const size_t third = message.size() / 3;
    EXPECT_EQ(sign->Update({message.data(), third}, false), 0u);
    EXPECT_EQ(sign->Update({message.data() + third, message.size() - third}, true), 0u);
    uint32_t length = 0;
    // The first Final only asks for the size; the second fills the buffer. The resize keeps just
    // the bytes actually written.
    EXPECT_EQ(sign->Final({}, nullptr, &length), 0u);
    Bytes out(length);
    EXPECT_EQ(sign->Final({}, out.data(), &length), 0u);
    out.resize(length);
    return out;
  }
  Bytes Envelope(CSession& session, uint32_t format, const CX509Certificate& peer, const Bytes& content) {
    velk::ComPtr<IStream> out = NewStream();
    // The peer certificate picks the recipient key. All the content goes in one Update marked
    // last, and the result is read back from the output stream.
    auto encrypt = Handler(session, 0x3000 | format, 1, &peer);
    if (!encrypt) return {};
    EXPECT_EQ(encrypt->Init(SYM_SM4_CBC, {}, static_cast<uint32_t>(content.size()), out.get()), 0u);
    EXPECT_EQ(encrypt->Update(content, true), 0u);
    EXPECT_EQ(encrypt->Final({}, nullptr, nullptr), 0u);
    return StreamBytes(out.get());
  }
  uint32_t Open(CSession& session, uint32_t format, const Bytes& envelope, Bytes& plain) {
    // An envelope starts with a little-endian 4-byte length of the wrapped key, followed by that
    // key and then the ciphertext. The top byte is widened to uint32_t before the shift by 24 so a
    // value of 0x80 or more cannot overflow int. For example, 00 01 00 00 gives 256.
    const uint32_t l = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
    velk::ComPtr<IStream> out = NewStream();
    auto decrypt = Handler(session, 0x4000 | format, 1);
    if (!decrypt) return KMR_FAILED;
    // Init gets the wrapped key, and Update gets everything after it. Each step runs only if the
    // one before returned 0, and the first failing code is what the caller sees.
    uint32_t rc = decrypt->Init(SYM_SM4_CBC, {envelope.data() + 4, l}, 0, out.get());
    if (rc == 0) rc = decrypt->Update({envelope.data() + 4 + l, envelope.size() - 4 - l}, true);
    if (rc == 0) rc = decrypt->Final({}, nullptr, nullptr);
    plain = StreamBytes(out.get());
    return rc;
  }
  // openssl pkeyutl opens the wrapped key (DER SM2 ciphertext or PKCS#1)
  // with the key of the authority's folder, openssl enc the content.
  Bytes OpensslOpen(const std::string& keyName, const Bytes& wrappedKey, const Bytes& cipher) {
    // Picks the private key PEM that the authority stored under the same name used when the
    // certificate was issued.
    const std::string key = Ca().dir() + "/" + keyName + ".key.pem";
    EXPECT_TRUE(testkit::WriteFile(scratch_ / "wrapped.bin", wrappedKey));
    EXPECT_TRUE(testkit::WriteFile(scratch_ / "content.enc", cipher));
    EXPECT_TRUE(testkit::Sh(scratch_.path(),
                            "openssl pkeyutl -decrypt -inkey '" + key + "' -in wrapped.bin -out session.key"));
    const Bytes sessionKey = testkit::ReadFile(scratch_ / "session.key");
    // Whatever the wrapped key type, the recovered session key must be 16 bytes, the SM4 key size,
    // before it is passed to openssl enc as hex.
    EXPECT_EQ(sessionKey.size(), 16u);
    EXPECT_TRUE(testkit::Sh(scratch_.path(), "openssl enc -d -sm4-cbc -K " + testkit::HexOf(sessionKey) +
                                                 " -iv 00000000000000000000000000000000 -in content.enc -out content.dec"));
    return testkit::ReadFile(scratch_ / "content.dec");
  }
  // Checks one signature of M (digest e) in the given form three ways, and
  // that a changed byte fails each of them.
  void CheckSignature(CSession& session, const CX509Certificate& cert, const Bytes& certDer, uint32_t form,
                      const Bytes& sig, const Bytes& message, const Bytes& e) {
    // Each failure is labelled with the form, since the same message and digest are checked for
    // all four forms.
    SCOPED_TRACE(form);
    Bytes der, signedBytes;
    // Turns the token's output into the DER signature openssl reads, together with the bytes it
    // covers. For P7 that is the signed attributes, and the helper also checks the embedded digest
    // against e.
    ASSERT_NO_FATAL_FAILURE(
        tessmoor::testing::OpensslSignatureOf(scratch_.path(), form, sig, message, e, signedBytes, der));
    const std::string pub = scratch_ / "sign.pub.pem";
    EXPECT_TRUE(tessmoor::testing::OpensslVerifiesSm2(scratch_.path(), pub, signedBytes, der));
    // The token and the foundation verifier both take the digest e and the signature in its
    // original form, so they are tested on the token's own encoding rather than on the DER
    // conversion.
    EXPECT_EQ(session.VerifyDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, sig.data(),
                                   static_cast<uint32_t>(sig.size()), form, &cert),
              0u);
    EXPECT_EQ(COpenSSLDigestVerify::verify(e.data(), 32, ALG_DIGEST_SM3, sig.data(), static_cast<uint32_t>(sig.size()),
                                           certDer.data(), static_cast<uint32_t>(certDer.size())),
              0u);

    Bytes changedSigned = signedBytes;
    // Flipping a middle byte of the signed bytes must make openssl reject the signature. For P7
    // this byte lies inside the signed attributes rather than the message.
    changedSigned[changedSigned.size() / 2] ^= 0x01;
    EXPECT_FALSE(tessmoor::testing::OpensslVerifiesSm2(scratch_.path(), pub, changedSigned, der));
    Bytes changedE = e;
    // Flipping the top bit of byte 5 of the digest must make both digest verifiers return nonzero.
    changedE[5] ^= 0x80;
    EXPECT_NE(session.VerifyDigest(ALG_KEY_SM2, changedE.data(), 32, ALG_DIGEST_SM3, sig.data(),
                                   static_cast<uint32_t>(sig.size()), form, &cert),
              0u);
    EXPECT_NE(COpenSSLDigestVerify::verify(changedE.data(), 32, ALG_DIGEST_SM3, sig.data(),
                                           static_cast<uint32_t>(sig.size()), certDer.data(),
                                           static_cast<uint32_t>(certDer.size())),
              0u);
  }
};

TEST_F(GmRoad, Sm2TokenFromBlankToSignaturesAndEnvelopes) {
  // The binding lists the one token; its device object is the road's.
  std::vector<std::unique_ptr<CDeviceFake>> devices;
  ASSERT_EQ(proxy_.GetDevices(&devices), 0u);
  ASSERT_EQ(devices.size(), 1u);
  ASSERT_EQ(devices[0]->DeviceName(), kDeviceReader);
  ASSERT_EQ(devices[0]->GetSdkType(), SDK_TYPE_SKF);
  // The device object is moved from the listing into the fixture, which owns it from here on. The
  // downcast relies on the SDK type having just been checked as SKF.
  device_.reset(static_cast<CGMDevice*>(devices[0].release()));
  ASSERT_EQ(device_->Connect(), 0u);

  uint32_t status = 0;
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  // The device status moves from 1 when blank, to 2 after initialisation, to 3 after the dual
  // import.
  EXPECT_EQ(status, 1u);
  const std::vector<uint8_t> devKey = tessmoor::testing::FactoryDevKey();
  ASSERT_EQ(device_->Initiliaze("VELK_RSASM2_APP", devKey.data(), 16, kSoPin, kUserPin, 10, "ROAD TOKEN"), 0u);
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 2u);

  uint32_t left = 0;
  // Each wrong user PIN lowers the retries left by one, starting from the 10 given at
  // initialisation, and returns the same error code. A correct PIN is still accepted afterwards.
  EXPECT_EQ(device_->VerifyPIN(1, kWrongPin, &left), 0x8100004Fu);
  EXPECT_EQ(left, 9u);
  EXPECT_EQ(device_->VerifyPIN(1, kWrongPin, &left), 0x8100004Fu);
  EXPECT_EQ(left, 8u);
  ASSERT_EQ(device_->VerifyPIN(1, kUserPin, &left), 0u);

  // The request: the SM2 signing key made in "VELK_ECC_CON".
  uint32_t length = 0;
  // The size query reports 132 bytes, the size of an SKF ECCPUBLICKEYBLOB: a 4-byte bit length and
  // two 64-byte coordinates. The key is copied out of the start of the request.
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, nullptr, &length), 0u);
  ASSERT_EQ(length, 132u);
  Bytes request(length);
  ASSERT_EQ(device_->GenCertRequest(TRUE, 2, 0, nullptr, request.data(), &length), 0u);
  EXPECT_EQ(device_->UsingContainer(), "VELK_ECC_CON");
  ECCPUBLICKEYBLOB signKey{};
  std::memcpy(&signKey, request.data(), sizeof signKey);

  // Both certificates from the authority; the exchange pair from OpenSSL,
  // enveloped under the container's signing key.
  const Bytes signDer = IssueFor("sign", signKey, kSignUsage);
  const Bytes exchDer = IssueOther("exch", "sm2", kExchUsage);
  const testkit::PkeyPtr exchKey = OtherKey("exch");
  ASSERT_TRUE(exchKey);
  // The exchange private key is made outside the token and wrapped under the container's signing
  // public key, so that the dual import can install it.
  const Bytes pair = tessmoor::testing::EnvelopedKeyPair(signKey, exchKey.get());
  ASSERT_EQ(device_->ImportDualCertAndKeyPair(2, signDer.data(), static_cast<uint32_t>(signDer.size()), exchDer.data(),
                                              static_cast<uint32_t>(exchDer.size()), pair.data(),
                                              static_cast<uint32_t>(pair.size()), nullptr),
            0u);
  ASSERT_EQ(device_->GetDevStatus(&status), 0u);
  EXPECT_EQ(status, 3u);
  uint32_t count = 0;
  // Both the signing and the exchange certificate must now be on the token.
  ASSERT_EQ(device_->GetCertCount(&count, TRUE), 0u);
  EXPECT_EQ(count, 2u);

  CSession* opened = nullptr;
  ASSERT_EQ(device_->OpenSession(2, 1, &opened), 0u);
  std::unique_ptr<CSession> session(opened);
  EXPECT_EQ(session->ContainerName(), "VELK_ECC_CON");
  ASSERT_EQ(session->Login(1, kUserPin, &left), 0u);
  CX509Certificate signCert;
  ASSERT_EQ(signCert.FromBuffer(signDer.data(), static_cast<uint32_t>(signDer.size())), 0u);
  CX509Certificate exchCert;
  ASSERT_EQ(exchCert.FromBuffer(exchDer.data(), static_cast<uint32_t>(exchDer.size())), 0u);

  // e = SM3(Z || M) by the foundation's software digest.
  const Bytes message = Pattern(2600, 3, 29);
  Bytes e;
  // The same digest e is reused for the streamed signatures, so the token's own Z and SM3 must
  // agree with the software digest.
  ASSERT_NO_FATAL_FAILURE(tessmoor::testing::SoftwareSm3E(signKey, message, e));

  // One digest signed: raw, DER, P1, and P7 with certificate and signing time.
  for (uint32_t form : {3u, 4u, 1u, 2u}) {
    CSignedData* made = nullptr;
    ASSERT_EQ(session->SignDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, form, form == 2 ? 0x5 : 0, &made), 0u);
    std::unique_ptr<CSignedData> signedData(made);
    uint32_t sigLen = 0;
    // As with Final, the first call asks for the length and the second fills the buffer.
    ASSERT_EQ(signedData->GetSignature(nullptr, &sigLen), 0u);
    Bytes sig(sigLen);
    ASSERT_EQ(signedData->GetSignature(sig.data(), &sigLen), 0u);
    sig.resize(sigLen);
    CheckSignature(*session, signCert, signDer, form, sig, message, e);
  }

  // M streamed (Z taken on the token) in the four forms; P7 with content.
  for (uint32_t form : {1u, 2u, 3u, 4u}) {
    // Flag 0x7 for P7 makes the token embed the content, which is then compared with M below.
    const Bytes sig = StreamSign(*session, form, form == 2 ? 0x7 : 0, message);
    ASSERT_FALSE(sig.empty());
    CheckSignature(*session, signCert, signDer, form, sig, message, e);
    if (form == 2) {
      COpenSSLPKCS7 p7;
      ASSERT_EQ(p7.decode(sig.data(), static_cast<uint32_t>(sig.size())), 0u);
      Bytes content(message.size());
      uint32_t contentLen = static_cast<uint32_t>(content.size());
      ASSERT_EQ(p7.pkcs7_get_content(content.data(), &contentLen), 0u);
      EXPECT_EQ(content, message);
    }
  }

  // SM4-CBC envelopes for the exchange certificate in forms 1, 3 and 4.
  const Bytes content = Pattern(1500, 9, 29);
  for (uint32_t form : {1u, 3u, 4u}) {
    SCOPED_TRACE(form);
    const Bytes envelope = Envelope(*session, form, exchCert, content);
    ASSERT_GT(envelope.size(), 4u);
    const uint32_t l = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
    // The length read from the header must fit inside the envelope before the wrapped key is
    // sliced out of it.
    ASSERT_LE(4 + l, envelope.size());
    const Bytes wrapped(envelope.begin() + 4, envelope.begin() + 4 + l);
    // Every form is brought into the fixed cipher record: form 1 by Normal2Raw, form 3 by a plain
    // copy, and form 4 by decoding DER.
    Bytes record(512);
    if (form == 1) {
      ASSERT_EQ(CSM2CipherConvert::Normal2Raw(wrapped, record), 0u);
    } else if (form == 3) {
      std::copy(wrapped.begin(), wrapped.end(), record.begin());
    } else {
      ASSERT_EQ(COpenSSLASN1::d2i_SM2Cipher(wrapped, record), 0u);
    }
    // The record is cut to its 164 fixed bytes plus the cipher length it reports. With a 16-byte
    // session key that makes 180 bytes.
    record.resize(164 + sm2blob::CipherLen(record));
    std::vector<uint8_t> der;
    // The record is encoded back to DER, the SM2 ciphertext form that openssl pkeyutl decrypts.
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(record, der), 0u);
    EXPECT_EQ(OpensslOpen("exch", der, Bytes(envelope.begin() + 4 + l, envelope.end())), content);
    Bytes plain;
    // The same envelope must also open on the token, which shows the token and openssl agree on
    // its format.
    ASSERT_EQ(Open(*session, form, envelope, plain), 0u);
    EXPECT_EQ(plain, content);
  }

  // An envelope for an RSA certificate: its wrapped key, reversed back,
  // opens with openssl.
  const Bytes rsaDer = IssueOther("rsa", "rsa", kExchUsage);
  CX509Certificate rsaCert;
  ASSERT_EQ(rsaCert.FromBuffer(rsaDer.data(), static_cast<uint32_t>(rsaDer.size())), 0u);
  const Bytes rsaEnvelope = Envelope(*session, 1, rsaCert, content);
  ASSERT_GT(rsaEnvelope.size(), 4u + 256u);
  const uint32_t l = rsaEnvelope[0] | rsaEnvelope[1] << 8 | rsaEnvelope[2] << 16 | uint32_t{rsaEnvelope[3]} << 24;
  // The wrapped key of the RSA envelope must be exactly 256 bytes long.
  ASSERT_EQ(l, 256u);
  Bytes rsaWrapped(rsaEnvelope.begin() + 4, rsaEnvelope.begin() + 4 + l);
  // Reversing the byte order of the wrapped key gives the form openssl pkeyutl accepts.
  std::reverse(rsaWrapped.begin(), rsaWrapped.end());
  EXPECT_EQ(OpensslOpen("rsa", rsaWrapped, Bytes(rsaEnvelope.begin() + 4 + l, rsaEnvelope.end())), content);

  // The session is closed through the device while it is still alive, and freed afterwards.
  EXPECT_EQ(device_->CloseSession(session.get()), 0u);
  session.reset();

  const std::string log = Logs();
  // The function name must appear in the log. This proves log entries were captured, so the
  // absence checks below cannot pass just because the log is empty.
  EXPECT_TRUE(Holds(log, std::string_view("CGMDevice::ImportDualCertAndKeyPair")));
  for (std::string_view secret : {std::string_view(kUserPin), std::string_view(kSoPin), std::string_view(kWrongPin)}) {
    EXPECT_FALSE(Holds(log, secret)) << secret;
  }
  // The device key must be missing from the log both as raw bytes and as hex text.
  EXPECT_FALSE(Holds(log, devKey));
  EXPECT_FALSE(Holds(log, testkit::HexOf(Bytes(devKey.begin(), devKey.end()))));
}

}  // namespace
