// The SKF container session on an emulated token: login, public key and
// certificate export, message handlers by type, and one-digest signatures
// in every form checked by the token, the foundation's verifier and openssl.
#include "devices/device_types.h"
#include "devices/gm_msg_envelope.h"
#include "devices/gm_msg_hash.h"
#include "devices/gm_msg_sign.h"
#include "devices/gm_session.h"
#include "devices/tests/gm_openssl_checks.h"
#include "devices/tests/gm_test_data.h"
#include "devices/tests/gm_token.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/signeddata/signed_data.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/support/log_file.h"

#include <cstring>

namespace {

using namespace tessmoor;
using tessmoor::testing::Bytes;
using tessmoor::testing::kReader;
using tessmoor::testing::LogHolds;

using tessmoor::testing::kId;
using tessmoor::testing::kIdBytes;

// Fixture for the container session tests: GmToken's SetUp has already connected the emulated
// token, created the application and verified the user PIN, so every test starts logged in.
class GmSessionTest : public tessmoor::testing::GmToken {
 protected:
  // Builds a session on the fixture's proxy and reader and hands it the device, application and
  // container handles; a null container suits tests that never touch a key.
  std::unique_ptr<CGMSession> Open(HCONTAINER c, const std::string& name) {
    auto s = std::make_unique<CGMSession>(&proxy_, kReader.c_str(), name.c_str());
    s->SetHandles(dev_, app_, c);
    return s;
  }
  // The instruction bytes of the commands that reached the card.
  std::vector<uint8_t> Sent() const {
    // Collects byte 1, the instruction byte, of each command line ('>'); lines shorter than two
    // bytes are skipped, and only commands sent after StartTrace are in the trace.
    std::vector<uint8_t> ins;
    for (const auto& line : Trace()) {
      if (line.direction == '>' && line.bytes.size() > 1) ins.push_back(line.bytes[1]);
    }
    return ins;
  }
  static bool Has(const std::vector<uint8_t>& ins, uint8_t b) {
    return std::find(ins.begin(), ins.end(), b) != ins.end();
  }
};

TEST_F(GmSessionTest, LoginChecksAndWrongPinKeepTheLogClean) {
  // Logging is switched on before any session call so the log can be searched afterwards; it is
  // switched off again only after KmLog has read it.
  CLogFile::GetInstance().Initialize(true, 0, u"C:\\kmlog");
  auto s = Open(nullptr, "none");
  uint32_t left = 0;
  StartTrace();
  // An empty PIN and a null retry pointer are both rejected before anything reaches the card,
  // which the empty trace below confirms.
  EXPECT_EQ(s->Login(1, "", &left), KMR_BAD_ARGUMENT);
  EXPECT_EQ(s->Login(1, tessmoor::testing::kUserPin, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(s->Login(1, "Wrong#Pin9", &left), KMR_SKF_PIN_INCORRECT);
  // The application was created with 15 retries, so one wrong PIN leaves 14.
  EXPECT_EQ(left, 14u);
  EXPECT_EQ(s->Login(1, tessmoor::testing::kUserPin, &left), 0u);
  // This session never gets SetHandles, so it has no application handle and Login fails on state,
  // not on the PIN.
  CGMSession noApp(&proxy_, kReader.c_str(), "none");
  EXPECT_EQ(noApp.Login(1, tessmoor::testing::kUserPin, &left), KMR_MISSING_STATE);
  const std::string log = KmLog();
  CLogFile::GetInstance().Initialize(false, 0, u"");
  // The log must name the method but hold neither the right nor the wrong PIN.
  EXPECT_TRUE(LogHolds(log, "CGMSession::Login"));
  EXPECT_FALSE(LogHolds(log, tessmoor::testing::kUserPin));
  EXPECT_FALSE(LogHolds(log, "Wrong#Pin9"));
}

TEST_F(GmSessionTest, ExportPublicKeyFillsTheRecord) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER sm2 = Sm2Container("sm2pub", &pub);
  auto s = Open(sm2, "sm2pub");
  PublicKeyBlob blob;
  // Filling with 0xEE makes any byte the export leaves unwritten show up in the checks below.
  std::memset(&blob, 0xEE, sizeof blob);
  ASSERT_EQ(s->ExportPublicKey(KEY_ALG_SM2, TRUE, &blob), 0u);
  const auto* bytes = reinterpret_cast<const uint8_t*>(&blob);
  EXPECT_EQ(bytes[0], 1);  // signing key
  EXPECT_EQ(bytes[1], 1);  // version
  EXPECT_EQ(bytes[2] | bytes[3], 0);
  // Bytes 4 and 5 read as a little-endian 16-bit value must give 2.
  EXPECT_EQ(bytes[4] | bytes[5] << 8, 2);
  // sizeof ECCPUBLICKEYBLOB is 132 (4-byte length plus two 64-byte coordinates), so the key copy
  // runs from byte 6 to byte 137 with no padding before it.
  EXPECT_EQ(std::memcmp(bytes + 6, &pub, sizeof pub), 0);  // bytes 6 to 137

  // This container gets a 1024-bit RSA key straight from the token and no certificate; only the
  // public key export is tested on it.
  HCONTAINER rsa = CreateContainer("rsapub");
  RSAPUBLICKEYBLOB rsaPub{};
  ASSERT_EQ(proxy_.Call(&SkfEntryPoints::SKF_GenRSAKeyPair, rsa, 1024, &rsaPub), 0u);
  auto r = Open(rsa, "rsapub");
  ASSERT_EQ(r->ExportPublicKey(KEY_ALG_RSA, TRUE, &blob), 0u);
  // Packed fields are copied out before comparing.
  const uint32_t algorithm = blob.keyAlgorithm, layout = blob.key.rsa.layout, bits = blob.key.rsa.bitLength;
  EXPECT_EQ(algorithm, 1u);
  EXPECT_EQ(layout, RSA_LAYOUT_SKF);
  EXPECT_EQ(bits, 1024u);
  // The whole 256-byte modulus field is compared; a 1024-bit key fills only its last 128 bytes,
  // and the blob must keep the same layout.
  EXPECT_EQ(std::memcmp(blob.key.rsa.modulus, rsaPub.Modulus, 256), 0);
  uint32_t exponent = blob.key.rsa.exponent;
  EXPECT_EQ(std::memcmp(&exponent, rsaPub.PublicExponent, 4), 0);

  // Another key type: no export reaches the card.
  StartTrace();
  // An SM2 session asked for an RSA key fails its own checks, so no command with instruction 0x88
  // goes out.
  EXPECT_EQ(s->ExportPublicKey(KEY_ALG_RSA, TRUE, &blob), KMR_BAD_ARGUMENT);
  EXPECT_FALSE(Has(Sent(), 0x88));
}

TEST_F(GmSessionTest, FailedContainerTypeExportsNothing) {
  HCONTAINER c = Sm2Container("sm2fail");
  auto s = Open(c, "sm2fail");
  PublicKeyBlob blob{};
  CX509Certificate* cert = nullptr;
  StartTrace();
  // The simulator answers the command with instruction 4A with status 6A82; the same fault is
  // added again before the certificate export.
  sim_.addFault(kReader, "answer status 6A82 4A");
  const uint32_t rc = s->ExportPublicKey(KEY_ALG_SM2, TRUE, &blob);
  EXPECT_NE(rc, 0u);
  // The failure must come from the card's answer, not from argument checks.
  EXPECT_NE(rc, KMR_BAD_ARGUMENT);
  sim_.addFault(kReader, "answer status 6A82 4A");
  EXPECT_NE(s->ExportCert(KEY_ALG_SM2, TRUE, &cert), 0u);
  EXPECT_EQ(cert, nullptr);
  const std::vector<uint8_t> sent = Sent();
  // The 4A command was sent, and neither export went on to send a 0x88 or 0x4E command after it
  // failed.
  EXPECT_TRUE(Has(sent, 0x4A));
  EXPECT_FALSE(Has(sent, 0x88));
  EXPECT_FALSE(Has(sent, 0x4E));
}

TEST_F(GmSessionTest, EmptyExportsAreFailures) {
  CGMDeviceProxy empty("LQT Corvane CSP");
  // The proxy is loaded from a library whose exports give no data, so both exports must report
  // KMR_FAILED.
  ASSERT_EQ(empty.Load(SKF_EMPTY_EXPORT_LIBRARY, "", &args_), 0u);
  CGMSession s(&empty, kReader.c_str(), "any");
  int stand = 0;
  // The address of a local int serves as a non-null handle so the session passes its handle
  // checks; it is never dereferenced here.
  s.SetHandles(&stand, &stand, &stand);
  PublicKeyBlob blob;
  std::memset(&blob, 0xEE, sizeof blob);
  EXPECT_EQ(s.ExportPublicKey(KEY_ALG_SM2, TRUE, &blob), KMR_FAILED);
  // A failed export leaves the caller's record as it was.
  EXPECT_EQ(reinterpret_cast<const uint8_t*>(&blob)[0], 0xEE);
  auto* marker = reinterpret_cast<CX509Certificate*>(&stand);
  CX509Certificate* cert = marker;
  EXPECT_EQ(s.ExportCert(KEY_ALG_SM2, FALSE, &cert), KMR_FAILED);
  // The output pointer keeps its old value on failure; it is not reset to null.
  EXPECT_EQ(cert, marker);
  empty.Unload();
}

TEST_F(GmSessionTest, ExportCertHandsOutAnOwnedCertificate) {
  HCONTAINER c = Sm2Container("sm2cert");
  auto s = Open(c, "sm2cert");
  CX509Certificate* cert = nullptr;
  ASSERT_EQ(s->ExportCert(KEY_ALG_SM2, TRUE, &cert), 0u);
  // ExportCert hands out a certificate the caller owns, so it is wrapped to be freed.
  std::unique_ptr<CX509Certificate> owned(cert);
  uint32_t length = 0;
  // Two calls: a null buffer asks for the length, the second call fills the buffer, and resize
  // keeps only what was written.
  ASSERT_EQ(owned->ToBuffer(nullptr, &length), 0u);
  Bytes der(length);
  ASSERT_EQ(owned->ToBuffer(der.data(), &length), 0u);
  der.resize(length);
  const Bytes expected = Der("sm2cert");
  EXPECT_EQ(der.size(), expected.size());
  EXPECT_EQ(der, expected);
  char16_t container[64] = {};
  uint32_t chars = 64;
  ASSERT_EQ(owned->get_Container(container, &chars), 0u);
  EXPECT_EQ(std::u16string(container), u"sm2cert");
  // No exchange certificate: nothing handed out.
  CX509Certificate* none = nullptr;
  // The container holds only a signing certificate, so asking for the exchange one fails and
  // leaves the pointer null.
  EXPECT_NE(s->ExportCert(KEY_ALG_SM2, FALSE, &none), 0u);
  EXPECT_EQ(none, nullptr);
  EXPECT_EQ(s->ExportCert(KEY_ALG_RSA, TRUE, &none), KMR_BAD_ARGUMENT);
}

TEST_F(GmSessionTest, MessageHandlersByType) {
  HCONTAINER c = Sm2Container("sm2hnd");
  auto s = Open(c, "sm2hnd");
  CX509Certificate peer;
  const Bytes der = Der("sm2hnd");
  ASSERT_EQ(peer.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  struct Bad {
    uint32_t type;
    const CX509Certificate* peer;
    uint32_t rc;
  };
  StartTrace();
  // Unsupported types, a bad type, and verify or encrypt handlers without a peer certificate are
  // all refused without a handler and without any card command.
  for (const Bad& k : {Bad{0x3002, &peer, KMR_NOT_SUPPORTED}, Bad{0x4002, &peer, KMR_NOT_SUPPORTED},
                       Bad{0x6001, &peer, KMR_BAD_ARGUMENT}, Bad{0x2001, nullptr, KMR_BAD_ARGUMENT},
                       Bad{0x3001, nullptr, KMR_BAD_ARGUMENT}}) {
    CCryptoMsg* msg = nullptr;
    EXPECT_EQ(s->CreateMsgHandler(k.type, 0, k.peer, &msg), k.rc) << std::hex << k.type;
    EXPECT_EQ(msg, nullptr);
  }
  EXPECT_TRUE(Trace().empty());
  // Each handler is wrapped at once, so it is freed at the end of its check statement.
  auto make = [&](uint32_t type) {
    CCryptoMsg* msg = nullptr;
    EXPECT_EQ(s->CreateMsgHandler(type, 0, &peer, &msg), 0u);
    return std::unique_ptr<CCryptoMsg>(msg);
  };
  EXPECT_NE(dynamic_cast<CGMMsgSign*>(make(0x1002).get()), nullptr);
  EXPECT_NE(dynamic_cast<CGMMsgVerify*>(make(0x2001).get()), nullptr);
  EXPECT_NE(dynamic_cast<CGMMsgEncrypt*>(make(0x3001).get()), nullptr);
  EXPECT_NE(dynamic_cast<CGMMsgDecrypt*>(make(0x4003).get()), nullptr);
  EXPECT_NE(dynamic_cast<CGMMsgHash*>(make(0x5000).get()), nullptr);
  CGMSession closed(&proxy_, kReader.c_str(), "none");
  CCryptoMsg* msg = nullptr;
  // A session without handles cannot make even a hash handler, which needs no peer.
  EXPECT_EQ(closed.CreateMsgHandler(0x5000, 0, nullptr, &msg), KMR_MISSING_STATE);
}

TEST_F(GmSessionTest, SignDigestFormsVerifyEverywhere) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER c = Sm2Container("sm2sd", &pub);
  auto s = Open(c, "sm2sd");
  CX509Certificate cert;
  const Bytes certDer = Der("sm2sd");
  ASSERT_EQ(cert.FromBuffer(certDer.data(), static_cast<uint32_t>(certDer.size())), 0u);
  // 777 bytes whose value at index i is i mod 256.
  Bytes message(777);
  for (size_t i = 0; i < message.size(); ++i) message[i] = static_cast<uint8_t>(i);
  Bytes e;
  // e is computed in software from the container's public key and the message; it is the 32-byte
  // digest passed to every SignDigest call below.
  ASSERT_NO_FATAL_FAILURE(tessmoor::testing::SoftwareSm3E(pub, message, e));

  for (uint32_t type : {1u, 2u, 3u, 4u}) {
    SCOPED_TRACE(type);
    CSignedData* made = nullptr;
    ASSERT_EQ(s->SignDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, type, 0x7, &made), 0u);
    std::unique_ptr<CSignedData> signedData(made);
    uint32_t length = 0;
    ASSERT_EQ(signedData->GetSignature(nullptr, &length), 0u);
    Bytes sig(length);
    ASSERT_EQ(signedData->GetSignature(sig.data(), &length), 0u);
    sig.resize(length);
    uint32_t detected = 0;
    signedData->GetSignType(&detected);
    EXPECT_EQ(detected, type == 1 ? 3u : type);  // an SM2 P1 signature is the raw record
    Bytes der, signedBytes = message;
    // Form 2 needs its signed bytes and DER signature cut out of the envelope before openssl can
    // check it.
    if (type == 2) {
      // Certificate and signed attributes, but no content for a digest.
      uint32_t contentLen = 1;
      EXPECT_EQ(signedData->GetOrgData(nullptr, &contentLen), 0u);
      EXPECT_EQ(contentLen, 0u);
      uint32_t certLen = 0;
      EXPECT_EQ(signedData->GetCertificate(nullptr, &certLen), 0u);
      EXPECT_GT(certLen, 0u);
      ASSERT_TRUE(tessmoor::testing::CutP7(dir_.path(), sig, signedBytes, der));
    } else {
      // Form 4 is already DER; forms 1 and 3 return the raw record, which is converted to DER for
      // openssl.
      der = type == 4 ? sig : tessmoor::testing::RecordToDer(sig);
    }
    // Each signature is checked three ways: openssl with the PEM public key, the session's
    // VerifyDigest, and COpenSSLDigestVerify with the certificate.
    EXPECT_TRUE(tessmoor::testing::OpensslVerifiesSm2(dir_.path(), dir_ / "sm2sd.pub.pem", signedBytes, der));
    EXPECT_EQ(s->VerifyDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, sig.data(), length, type, &cert), 0u);
    EXPECT_EQ(COpenSSLDigestVerify::verify(e.data(), 32, ALG_DIGEST_SM3, sig.data(), length, certDer.data(),
                                           static_cast<uint32_t>(certDer.size())),
              0u);
    Bytes changed = e;
    // Flipping one bit of the digest must make the session's verify fail.
    changed[7] ^= 1;
    EXPECT_NE(s->VerifyDigest(ALG_KEY_SM2, changed.data(), 32, ALG_DIGEST_SM3, sig.data(), length, type, &cert), 0u);
  }

  StartTrace();
  CSignedData* made = nullptr;
  const Bytes d33(33, 1);
  // A 33-byte SM3 digest is out of range, and key algorithm 0x4 is refused; none of these calls
  // may send a command or set the output.
  EXPECT_EQ(s->SignDigest(ALG_KEY_SM2, d33.data(), 33, ALG_DIGEST_SM3, 3, 0, &made), KMR_LENGTH_OUT_OF_RANGE);
  EXPECT_EQ(s->SignDigest(0x4, e.data(), 32, ALG_DIGEST_SM3, 3, 0, &made), KMR_BAD_ARGUMENT);
  EXPECT_EQ(s->VerifyDigest(ALG_KEY_SM2, d33.data(), 33, ALG_DIGEST_SM3, e.data(), 32, 3, &cert),
            KMR_LENGTH_OUT_OF_RANGE);
  // Verifying without a certificate is a bad argument.
  EXPECT_EQ(s->VerifyDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, e.data(), 32, 3, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(made, nullptr);
}

TEST_F(GmSessionTest, RsaSignDigestWithKeyFlags3AndSha256Verify) {
  HCONTAINER c = RsaContainer("rsasd");
  auto s = Open(c, "rsasd");
  CX509Certificate cert;
  const Bytes certDer = Der("rsasd");
  ASSERT_EQ(cert.FromBuffer(certDer.data(), static_cast<uint32_t>(certDer.size())), 0u);
  const Bytes digest(32, 0x5A);
  for (uint32_t type : {1u, 2u, 3u}) {
    CSignedData* made = nullptr;
    // Signing uses key algorithm 0x3 and flags 0x5, while verifying passes 0x1.
    ASSERT_EQ(s->SignDigest(0x3, digest.data(), 32, ALG_DIGEST_SHA256, type, 0x5, &made), 0u);
    std::unique_ptr<CSignedData> signedData(made);
    uint32_t length = 0;
    ASSERT_EQ(signedData->GetSignature(nullptr, &length), 0u);
    Bytes sig(length);
    ASSERT_EQ(signedData->GetSignature(sig.data(), &length), 0u);
    if (type != 2) {
      // RsaContainer defaults to 2048 bits, so the bare forms are 256 bytes; form 2 wraps the
      // signature and is longer.
      EXPECT_EQ(length, 256u);
    }
    EXPECT_EQ(s->VerifyDigest(0x1, digest.data(), 32, ALG_DIGEST_SHA256, sig.data(), length, type, &cert), 0u);
    EXPECT_EQ(COpenSSLDigestVerify::verify(digest.data(), 32, ALG_DIGEST_SHA256, sig.data(), length,
                                           certDer.data(), static_cast<uint32_t>(certDer.size())),
              0u);
  }
}

TEST_F(GmSessionTest, VerifyDigestTakesOpensslDerSignaturesOf68To72Bytes) {
  HCONTAINER c = Sm2Container("sm2v");
  auto s = Open(c, "sm2v");
  CX509Certificate cert;
  Bytes certDer;
  testkit::PkeyPtr key;
  // This signer's key lives in OpenSSL, not in the container, so VerifyDigest can only succeed
  // through the certificate.
  ASSERT_NO_FATAL_FAILURE(IssueSm2Signer("signer", cert, certDer, key));
  // A DER SM2 signature is a sequence of two integers; with 32-byte r and s it is 2+2+32+2+32 = 70
  // bytes, and r or s one byte shorter or longer (31 or 33 bytes) moves the total between 68 and
  // 72.
  for (size_t length = 68; length <= 72; ++length) {
    SCOPED_TRACE(length);
    Bytes e;
    const Bytes sig = tessmoor::testing::Sm2SignatureOfLength(key.get(), length, e);
    ASSERT_EQ(sig.size(), length);
    EXPECT_EQ(s->VerifyDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, sig.data(),
                              static_cast<uint32_t>(length), 4, &cert),
              0u);
    // A changed digest must make the same signature fail.
    e[0] ^= 1;
    EXPECT_NE(s->VerifyDigest(ALG_KEY_SM2, e.data(), 32, ALG_DIGEST_SM3, sig.data(),
                              static_cast<uint32_t>(length), 4, &cert),
              0u);
  }
}

}  // namespace
