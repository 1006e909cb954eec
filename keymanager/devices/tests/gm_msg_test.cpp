// The token's message handlers on an emulated token: hashing in pieces,
// streamed signatures checked by openssl, the foundation's verifier and the
// token, and envelopes opened by openssl and by the token.
#include "devices/gm_msg_envelope.h"
#include "devices/gm_msg_hash.h"
#include "devices/gm_msg_sign.h"
#include "devices/tests/gm_openssl_checks.h"
#include "devices/tests/gm_test_data.h"
#include "devices/tests/gm_token.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/openssl_msg_hash.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/signeddata/openssl_pkcs7.h"
#include "foundation/softmsg/openssl_digest_verify.h"
#include "foundation/softmsg/openssl_msg_encrypt.h"
#include "foundation/testkit/faulty_stream.h"
#include "velk/com_ptr.h"

#include <openssl/evp.h>

namespace {

using namespace tessmoor;
using tessmoor::testing::Bytes;
using tessmoor::testing::kId;
using tessmoor::testing::kIdBytes;
using tessmoor::testing::NewStream;
using tessmoor::testing::Pattern;
using tessmoor::testing::StreamBytes;
using tessmoor::testing::CommandDataLengths;


// EXPECT rather than ASSERT, so a parse failure is reported while the object is still returned.
std::unique_ptr<CX509Certificate> CertOf(const Bytes& der) {
  auto cert = std::make_unique<CX509Certificate>();
  EXPECT_EQ(cert->FromBuffer(der.data(), static_cast<uint32_t>(der.size())), 0u);
  return cert;
}

class GmMsg : public tessmoor::testing::GmToken {
 protected:
  // The signature a signing handler makes of `message`, in two pieces.
  Bytes SignStreamed(HCONTAINER c, uint32_t format, uint32_t flags, const Bytes& message) {
    CGMMsgSign sign(&proxy_, dev_, c, format, flags);
    EXPECT_EQ(sign.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, static_cast<uint32_t>(message.size()), nullptr), 0u);
    const size_t half = message.size() / 2;
    EXPECT_EQ(sign.Update({message.data(), half}, false), 0u);
    EXPECT_EQ(sign.Update({message.data() + half, message.size() - half}, true), 0u);
    uint32_t length = 0;
    EXPECT_EQ(sign.Final({}, nullptr, &length), 0u);
    Bytes out(length);
    EXPECT_EQ(sign.Final({}, out.data(), &length), 0u);
    out.resize(length);
    return out;
  }
  // The verdict byte of a verifying handler, and its result.
  uint32_t VerifyStreamed(const CX509Certificate& cert, const Bytes& message, const Bytes& sig, uint8_t& verdict) {
    CGMMsgVerify verify(&proxy_, dev_, nullptr, 1, 0, &cert);
    EXPECT_EQ(verify.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 0, nullptr), 0u);
    EXPECT_EQ(verify.Update(message, true), 0u);
    uint8_t out[4] = {9, 9, 9, 9};
    uint32_t length = sizeof out;
    const uint32_t rc = verify.Final(sig, out, &length);
    EXPECT_EQ(length, 4u);
    verdict = out[0];
    return rc;
  }
  // The envelope of `content` made on the token for `cert`.
  Bytes Envelope(HCONTAINER c, uint32_t format, const CX509Certificate& cert, uint32_t padding, const Bytes& content) {
    velk::ComPtr<IStream> out = NewStream();
    CGMMsgEncrypt encrypt(&proxy_, c, format, &cert, padding);
    EXPECT_EQ(encrypt.Init(SYM_SM4_CBC, {}, static_cast<uint32_t>(content.size()), out.get()), 0u);
    EXPECT_EQ(encrypt.Update(content, true), 0u);
    EXPECT_EQ(encrypt.Final({}, nullptr, nullptr), 0u);
    return StreamBytes(out.get());
  }
  uint32_t Open(HCONTAINER c, uint32_t format, const Bytes& envelope, Bytes& plain, uint32_t padding = 1) {
    // The length is read little-endian. The top byte is widened to uint32_t before << 24, so a
    // byte of 0x80 or more does not shift into the sign of an int. For example, 71 00 00 00 gives
    // 113.
    const uint32_t l = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
    velk::ComPtr<IStream> out = NewStream();
    CGMMsgDecrypt decrypt(&proxy_, c, format, padding);
    uint32_t rc = decrypt.Init(SYM_SM4_CBC, {envelope.data() + 4, l}, 0, out.get());
    // Each step runs only if the previous one succeeded. plain gets whatever reached the stream,
    // even on failure.
    if (rc == 0) rc = decrypt.Update({envelope.data() + 4 + l, envelope.size() - 4 - l}, true);
    if (rc == 0) rc = decrypt.Final({}, nullptr, nullptr);
    plain = StreamBytes(out.get());
    return rc;
  }
  // openssl pkeyutl opens the DER-form (SM2) or PKCS#1 (RSA) wrapped key
  // with name.key.pem, openssl enc the content.
  Bytes OpensslOpen(const std::string& name, const Bytes& wrappedKey, const Bytes& cipher) {
    const std::string key = ca_.dir() + "/" + name + ".key.pem";
    EXPECT_TRUE(testkit::WriteFile(dir_ / "wrapped.bin", wrappedKey));
    EXPECT_TRUE(testkit::WriteFile(dir_ / "content.enc", cipher));
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl pkeyutl -decrypt -inkey '" + key + "' -in wrapped.bin -out session.key"));
    const Bytes sessionKey = testkit::ReadFile(dir_ / "session.key");
    EXPECT_EQ(sessionKey.size(), 16u);
    EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl enc -d -sm4-cbc -K " + testkit::HexOf(sessionKey) +
                                             " -iv 00000000000000000000000000000000 -in content.enc -out content.dec"));
    return testkit::ReadFile(dir_ / "content.dec");
  }
};

// A second Init on an open hash is refused. The 2500 bytes reach the token as 1024 + 1024 + 452,
// since 2500 − 2048 = 452.
TEST_F(GmMsg, HashGoesToTheTokenInPiecesOf1024) {
  CGMMsgHash hash(&proxy_, dev_);
  ASSERT_EQ(hash.Init(ALG_DIGEST_SM3, {}, 0, nullptr), 0u);
  EXPECT_EQ(hash.Init(ALG_DIGEST_SM3, {}, 0, nullptr), KMR_MISSING_STATE);
  const Bytes data = Pattern(2500, 3);
  StartTrace();
  ASSERT_EQ(hash.Update(data, true), 0u);
  EXPECT_EQ(CommandDataLengths(Trace(), 0xB8), (std::vector<size_t>{1024, 1024, 452}));
  // An empty final piece is refused as an argument. The length query then answers 32, and the
  // digest must equal openssl's SM3 of the same data.
  EXPECT_EQ(hash.Update({}, true), KMR_BAD_ARGUMENT);
  uint32_t length = 0;
  ASSERT_EQ(hash.Final({}, nullptr, &length), 0u);
  EXPECT_EQ(length, 32u);
  Bytes digest(length);
  ASSERT_EQ(hash.Final({}, digest.data(), &length), 0u);
  Bytes expected(32);
  unsigned n = 0;
  EVP_Digest(data.data(), data.size(), expected.data(), &n, EVP_sm3(), nullptr);
  EXPECT_EQ(digest, expected);
  // A finished hash takes no more data.
  EXPECT_EQ(hash.Update(data, true), KMR_SKF_HASHOBJERR);
}

// SHA-384 is refused in Init with an empty trace. The map gives the SKF digest ids 1 to 4 for SM3,
// SHA-1, MD5 and SHA-256.
TEST_F(GmMsg, HashRefusesUnknownDigests) {
  CGMMsgHash hash(&proxy_, dev_);
  StartTrace();
  EXPECT_EQ(hash.Init(ALG_DIGEST_SHA384, {}, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_TRUE(Trace().empty());
  EXPECT_EQ(SkfDigestId(ALG_DIGEST_SM3), 1u);
  EXPECT_EQ(SkfDigestId(ALG_DIGEST_SHA1), 2u);
  EXPECT_EQ(SkfDigestId(ALG_DIGEST_MD5), 3u);
  EXPECT_EQ(SkfDigestId(ALG_DIGEST_SHA256), 4u);
}

// Format 2 with flags 0x3 over 5000 bytes asks for 13192, which is 5000 + 8192. Formats 1, 3 and 4
// ask for 256 whatever the message length.
TEST_F(GmMsg, SignFinalAsksForLengthsByFormat) {
  HCONTAINER c = Sm2Container("sm2len");
  CGMMsgSign p7(&proxy_, dev_, c, 2, 0x3);
  ASSERT_EQ(p7.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 5000, nullptr), 0u);
  ASSERT_EQ(p7.Update(Pattern(5000, 1), true), 0u);
  uint32_t length = 0;
  ASSERT_EQ(p7.Final({}, nullptr, &length), 0u);
  EXPECT_EQ(length, 13192u);
  for (uint32_t format : {1u, 3u, 4u}) {
    CGMMsgSign sign(&proxy_, dev_, c, format, 0x3);
    ASSERT_EQ(sign.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 5000, nullptr), 0u);
    ASSERT_EQ(sign.Update(Pattern(5000, 1), true), 0u);
    ASSERT_EQ(sign.Final({}, nullptr, &length), 0u);
    EXPECT_EQ(length, 256u);
  }
  // Without an id, or without the key algorithm, Init is a bad argument; without the digest, it is
  // unsupported. After these failed Inits, Update finds no open state.
  CGMMsgSign noId(&proxy_, dev_, c, 1, 0);
  EXPECT_EQ(noId.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, {}, 0, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(noId.Init(ALG_DIGEST_SM3, kIdBytes, 0, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(noId.Init(ALG_KEY_SM2, kIdBytes, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_EQ(noId.Update(Pattern(16, 0), true), KMR_MISSING_STATE);
}

// A 100-byte buffer is too small for both formats. The length comes back as what a query would
// answer (256 or 4096 with flags 0), and the buffer keeps every 0xEE byte.
TEST_F(GmMsg, SignFinalRefusesAShortBufferWithTheLengthNeeded) {
  HCONTAINER c = Sm2Container("sm2short");
  for (uint32_t format : {1u, 2u}) {
    SCOPED_TRACE(format);
    CGMMsgSign sign(&proxy_, dev_, c, format, 0);
    ASSERT_EQ(sign.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 100, nullptr), 0u);
    ASSERT_EQ(sign.Update(Pattern(100, 2), true), 0u);
    Bytes small(100, 0xEE);
    uint32_t length = static_cast<uint32_t>(small.size());
    EXPECT_EQ(sign.Final({}, small.data(), &length), KMR_BUFFER_TOO_SMALL);
    EXPECT_EQ(length, format == 1 ? 256u : 4096u);  // what a length query answers
    EXPECT_EQ(small, Bytes(100, 0xEE));
  }
}

// Formats 1 and 3 give a 128-byte record, converted to DER for openssl, while format 4 is DER
// already. Format 2 is a PKCS#7 carrying the message, and its message digest equals the software
// e, so Z was taken on the token. Every form must pass openssl, COpenSSLDigestVerify over e and
// the token's verifier.
TEST_F(GmMsg, StreamedSignaturesVerifyEverywhere) {
  ECCPUBLICKEYBLOB pub{};
  HCONTAINER c = Sm2Container("sm2msg", &pub);
  auto cert = CertOf(Der("sm2msg"));
  const Bytes certDer = Der("sm2msg");
  const Bytes message = Pattern(3000, 5);
  // e = SM3(Z || M) in software.
  Bytes e;
  ASSERT_NO_FATAL_FAILURE(tessmoor::testing::SoftwareSm3E(pub, message, e));

  struct Case {
    uint32_t format;
    uint32_t flags;
  };
  for (const Case& k : {Case{1, 0}, Case{2, 0x7}, Case{3, 0}, Case{4, 0}}) {
    SCOPED_TRACE(k.format);
    const Bytes sig = SignStreamed(c, k.format, k.flags, message);
    ASSERT_FALSE(sig.empty());
    Bytes der, signedBytes = message;
    if (k.format == 1 || k.format == 3) {
      ASSERT_EQ(sig.size(), 128u);
      der = tessmoor::testing::RecordToDer(sig);
    } else if (k.format == 4) {
      der = sig;
    } else {
      ASSERT_TRUE(tessmoor::testing::CutP7(dir_.path(), sig, signedBytes, der));
      COpenSSLPKCS7 p7;
      ASSERT_EQ(p7.decode(sig.data(), static_cast<uint32_t>(sig.size())), 0u);
      Bytes md(32), content(message.size());
      uint32_t mdLen = 32, contentLen = static_cast<uint32_t>(content.size());
      ASSERT_EQ(p7.get_message_digest(md.data(), &mdLen), 0u);
      EXPECT_EQ(md, e);  // Z taken on the token
      ASSERT_EQ(p7.pkcs7_get_content(content.data(), &contentLen), 0u);
      EXPECT_EQ(content, message);
    }
    EXPECT_TRUE(tessmoor::testing::OpensslVerifiesSm2(dir_.path(), dir_ / "sm2msg.pub.pem", signedBytes, der));
    EXPECT_EQ(COpenSSLDigestVerify::verify(e.data(), 32, ALG_DIGEST_SM3, sig.data(), static_cast<uint32_t>(sig.size()),
                                           certDer.data(), static_cast<uint32_t>(certDer.size())),
              0u);
    uint8_t verdict = 0;
    EXPECT_EQ(VerifyStreamed(*cert, message, sig, verdict), 0u);
    EXPECT_EQ(verdict, 1);

    // Flipping bit 0x20 of message byte 1234 makes the token's verification fail with verdict 0.
    // Flipping a bit of e makes COpenSSLDigestVerify fail.
    Bytes changed = message;
    changed[1234] ^= 0x20;
    EXPECT_NE(VerifyStreamed(*cert, changed, sig, verdict), 0u);
    EXPECT_EQ(verdict, 0);
    Bytes changedE = e;
    changedE[0] ^= 1;
    EXPECT_NE(COpenSSLDigestVerify::verify(changedE.data(), 32, ALG_DIGEST_SM3, sig.data(),
                                           static_cast<uint32_t>(sig.size()), certDer.data(),
                                           static_cast<uint32_t>(certDer.size())),
              0u);
  }
}

// Format 1 is a 256-byte PKCS#1 v1.5 signature that openssl dgst -sha256 checks over the message.
// Format 2 with flags 0x7 is a PKCS#7 holding the message. Both must give verdict 1 on the token.
TEST_F(GmMsg, RsaStreamedSignaturesVerifyWithOpensslAndOnTheToken) {
  HCONTAINER c = RsaContainer("rsamsg");
  auto cert = CertOf(Der("rsamsg"));
  const Bytes message = Pattern(2600, 7);
  for (uint32_t format : {1u, 2u}) {
    SCOPED_TRACE(format);
    CGMMsgSign sign(&proxy_, dev_, c, format, format == 2 ? 0x7 : 0);
    ASSERT_EQ(sign.Init(ALG_KEY_RSA | ALG_DIGEST_SHA256, {}, 0, nullptr), 0u);
    ASSERT_EQ(sign.Update(message, true), 0u);
    uint32_t length = 0;
    ASSERT_EQ(sign.Final({}, nullptr, &length), 0u);
    Bytes sig(length);
    ASSERT_EQ(sign.Final({}, sig.data(), &length), 0u);
    sig.resize(length);
    if (format == 1) {
      // PKCS#1 v1.5 over the SHA-256 DigestInfo of the message.
      ASSERT_EQ(sig.size(), 256u);
      ASSERT_TRUE(testkit::WriteFile(dir_ / "m.bin", message) && testkit::WriteFile(dir_ / "m.sig", sig));
      EXPECT_TRUE(testkit::Sh(dir_.path(), "openssl dgst -sha256 -verify rsamsg.pub.pem -signature m.sig m.bin"));
    } else {
      COpenSSLPKCS7 p7;
      ASSERT_EQ(p7.decode(sig.data(), static_cast<uint32_t>(sig.size())), 0u);
      Bytes content(message.size());
      uint32_t contentLen = static_cast<uint32_t>(content.size());
      ASSERT_EQ(p7.pkcs7_get_content(content.data(), &contentLen), 0u);
      EXPECT_EQ(content, message);
    }
    CGMMsgVerify verify(&proxy_, dev_, c, 1, 0, cert.get());
    ASSERT_EQ(verify.Init(ALG_KEY_RSA | ALG_DIGEST_SHA256, {}, 0, nullptr), 0u);
    ASSERT_EQ(verify.Update(message, true), 0u);
    uint8_t verdict[4] = {};
    uint32_t verdictLen = 4;
    EXPECT_EQ(verify.Final(sig, verdict, &verdictLen), 0u);
    EXPECT_EQ(verdict[0], 1);
  }
}

// A verifier without a certificate refuses Init. SM2 with SHA-256 and an SM2 Init without an id
// are refused without any command.
TEST_F(GmMsg, VerifyChecks) {
  HCONTAINER c = Sm2Container("sm2ver");
  auto cert = CertOf(Der("sm2ver"));
  CGMMsgVerify noCert(&proxy_, dev_, c, 1, 0, nullptr);
  EXPECT_EQ(noCert.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 0, nullptr), KMR_MISSING_STATE);
  CGMMsgVerify verify(&proxy_, dev_, c, 1, 0, cert.get());
  StartTrace();
  EXPECT_EQ(verify.Init(ALG_KEY_SM2 | ALG_DIGEST_SHA256, kIdBytes, 0, nullptr), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_EQ(verify.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, {}, 0, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_TRUE(Trace().empty());
  ASSERT_EQ(verify.Init(ALG_KEY_SM2 | ALG_DIGEST_SM3, kIdBytes, 0, nullptr), 0u);
  ASSERT_EQ(verify.Update(Pattern(100, 2), true), 0u);
  const Bytes sig(64, 1);
  // The length query and a 3-byte buffer both leave the handler open. The real Final with a bogus
  // 64-byte signature then fails with verdict 0 and closes it, so a further Final finds no state.
  uint32_t length = 0;
  EXPECT_EQ(verify.Final(sig, nullptr, &length), 0u);
  EXPECT_EQ(length, 4u);
  uint8_t three[3];
  length = 3;
  EXPECT_EQ(verify.Final(sig, three, &length), KMR_BUFFER_TOO_SMALL);
  // The handler is still open after the length questions.
  uint8_t verdict[4];
  length = 4;
  EXPECT_NE(verify.Final(sig, verdict, &length), 0u);
  EXPECT_EQ(verdict[0], 0);
  EXPECT_EQ(verify.Final(sig, verdict, &length), KMR_MISSING_STATE);
}

// Format 3 with an RSA recipient, DES, and a null stream are all refused before any command.
TEST_F(GmMsg, EnvelopeChecksAndZeroFilledLastPiece) {
  HCONTAINER c = Sm2Container("sm2env");
  ImportSm2Exchange(c, "sm2x");
  auto sm2Cert = CertOf(ca_.File("sm2x.der"));
  ASSERT_TRUE(ca_.Issue("rsapeer", "/CN=rsapeer", "keyUsage=critical,keyEncipherment\n", "", "", "rsa"));
  auto rsaCert = CertOf(ca_.File("rsapeer.der"));
  velk::ComPtr<IStream> out = NewStream();
  StartTrace();
  CGMMsgEncrypt rsaRecord(&proxy_, c, 3, rsaCert.get(), 0);
  EXPECT_EQ(rsaRecord.Init(SYM_SM4_CBC, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  CGMMsgEncrypt des(&proxy_, c, 1, sm2Cert.get(), 0);
  EXPECT_EQ(des.Init(SYM_DES_CBC, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  EXPECT_EQ(des.Init(SYM_SM4_CBC, {}, 0, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_TRUE(Trace().empty());

  CGMMsgEncrypt encrypt(&proxy_, c, 1, sm2Cert.get(), 0);
  ASSERT_EQ(encrypt.Init(SYM_SM4_CBC, {}, 20, out.get()), 0u);
  const Bytes twenty = Pattern(20, 9);
  // 20 bytes were declared, and giving them as a non-final piece is refused with
  // KMR_LENGTH_OUT_OF_RANGE.
  EXPECT_EQ(encrypt.Update(twenty, false), KMR_LENGTH_OUT_OF_RANGE);
  StartTrace();
  ASSERT_EQ(encrypt.Update(twenty, true), 0u);
  // One command whose data ends with the 32 bytes after the key reference.
  Bytes padded = twenty;
  padded.resize(32, 0);
  const auto trace = Trace();
  const std::vector<size_t> lengths = CommandDataLengths(trace, 0xA8);
  ASSERT_EQ(lengths.size(), 1u);
  for (const auto& line : trace) {
    if (line.direction != '>' || line.bytes[1] != 0xA8) continue;
    // An ISO 7816 extended-length command has a zero byte at offset 4, then two length bytes, so
    // its data starts at 7; a short command's data starts at 5.
    const size_t start = line.bytes[4] == 0 ? 7 : 5;
    ASSERT_GE(lengths[0], 32u);
    ASSERT_GE(line.bytes.size(), start + lengths[0]);
    // The last 32 data bytes must be the 20 plain bytes followed by 12 zeros, with padding 0. At
    // most 8 bytes come before them.
    const Bytes tail(line.bytes.begin() + start + lengths[0] - 32, line.bytes.begin() + start + lengths[0]);
    EXPECT_EQ(tail, padded);
    EXPECT_LE(lengths[0] - 32, 8u);  // the key reference alone before them
  }
  ASSERT_EQ(encrypt.Final({}, nullptr, nullptr), 0u);
  // After Final the handler takes no more data. Opening with padding 0 gives back all 32 bytes,
  // zeros included.
  EXPECT_EQ(encrypt.Update(twenty, true), KMR_MISSING_STATE);
  // Opened again: the 20 bytes and the 12 zero bytes that filled the block.
  Bytes plain;
  ASSERT_EQ(Open(c, 1, StreamBytes(out.get()), plain, 0), 0u);
  EXPECT_EQ(plain, padded);
}

// Init already writes to the stream, so a failed or short write shows up there as
// KMR_STREAM_WRITE_FAILED. Init also closes the handler.
TEST_F(GmMsg, FailedStreamWritesAreReported) {
  HCONTAINER c = Sm2Container("sm2w");
  ImportSm2Exchange(c, "sm2wx");
  auto cert = CertOf(ca_.File("sm2wx.der"));
  for (auto fault : {testkit::FaultyStream::Fault::WriteFails, testkit::FaultyStream::Fault::WriteShort}) {
    velk::ComPtr<IStream> out(new testkit::FaultyStream(fault));
    CGMMsgEncrypt encrypt(&proxy_, c, 3, cert.get(), 1);
    EXPECT_EQ(encrypt.Init(SYM_SM4_CBC, {}, 0, out.get()), KMR_STREAM_WRITE_FAILED);
    // Nothing is left open: the handler takes no data.
    EXPECT_EQ(encrypt.Update(Pattern(16, 1), true), KMR_MISSING_STATE);
  }
}

// Each form's wrapped key is turned into the 164-byte-plus-cipher record, then into DER, so
// openssl can unwrap it. The token must also open the same envelope.
TEST_F(GmMsg, Sm2EnvelopesOpenWithOpensslAndOnTheToken) {
  HCONTAINER c = Sm2Container("sm2box");
  ImportSm2Exchange(c, "sm2boxx");
  auto cert = CertOf(ca_.File("sm2boxx.der"));
  const Bytes content = Pattern(2100, 4);
  for (uint32_t format : {1u, 3u, 4u}) {
    SCOPED_TRACE(format);
    const Bytes envelope = Envelope(c, format, *cert, 1, content);
    ASSERT_GT(envelope.size(), 4u);
    const uint32_t l = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
    ASSERT_LE(4 + l, envelope.size());
    const Bytes wrapped(envelope.begin() + 4, envelope.begin() + 4 + l);
    const Bytes cipher(envelope.begin() + 4 + l, envelope.end());
    Bytes record(512);
    if (format == 1) {
      // Format 1 is 97 + 16 = 113 bytes and starts with 0x04. Format 3 is the record itself, 164 +
      // 16 = 180 bytes. Format 4 is DER, starting with 0x30.
      EXPECT_EQ(l, 97u + 16u);
      EXPECT_EQ(wrapped[0], 0x04);
      ASSERT_EQ(CSM2CipherConvert::Normal2Raw(wrapped, record), 0u);
    } else if (format == 3) {
      EXPECT_EQ(l, 164u + 16u);
      EXPECT_EQ(sm2blob::CipherLen(wrapped), 16u);
      std::copy(wrapped.begin(), wrapped.end(), record.begin());
    } else {
      EXPECT_EQ(wrapped[0], 0x30);
      ASSERT_EQ(COpenSSLASN1::d2i_SM2Cipher(wrapped, record), 0u);
    }
    // The record is cut to 164 plus its cipher length, for example 164 + 16 = 180, before being
    // re-encoded as DER.
    record.resize(164 + sm2blob::CipherLen(record));
    std::vector<uint8_t> der;
    ASSERT_EQ(COpenSSLASN1::i2d_SM2Cipher(record, der), 0u);
    EXPECT_EQ(OpensslOpen("sm2boxx", der, cipher), content);
    Bytes plain;
    ASSERT_EQ(Open(c, format, envelope, plain), 0u);
    EXPECT_EQ(plain, content);
  }
}

// The token's RSA wrapped key is 256 bytes. openssl pkeyutl only opens it after its bytes are
// reversed, while the token opens the envelope as written.
TEST_F(GmMsg, RsaEnvelopesOpenOnEitherSide) {
  HCONTAINER c = RsaContainer("rsabox");
  ImportRsaExchange(c, "rsaboxx");
  auto cert = CertOf(ca_.File("rsaboxx.der"));
  const Bytes content = Pattern(1000, 8);
  // The token's envelope: the card reference dropped, the key reversed.
  const Bytes envelope = Envelope(c, 1, *cert, 1, content);
  const uint32_t l = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
  ASSERT_EQ(l, 256u);
  Bytes wrapped(envelope.begin() + 4, envelope.begin() + 4 + l);
  std::reverse(wrapped.begin(), wrapped.end());
  EXPECT_EQ(OpensslOpen("rsaboxx", wrapped, Bytes(envelope.begin() + 4 + l, envelope.end())), content);
  Bytes plain;
  ASSERT_EQ(Open(c, 1, envelope, plain), 0u);
  EXPECT_EQ(plain, content);

  // The software envelope for the same certificate opens on the token.
  velk::ComPtr<IStream> out = NewStream();
  COpenSSLMsgEncrypt soft;
  const Bytes certDer = ca_.File("rsaboxx.der");
  soft.set_RecipientCert(certDer);
  soft.set_EnvelopeType(1);
  soft.set_Padding(1);
  ASSERT_EQ(soft.Init(SYM_SM4_CBC, {}, static_cast<uint32_t>(content.size()), out.get()), 0u);
  ASSERT_EQ(soft.Update(content, true), 0u);
  ASSERT_EQ(soft.Final({}, nullptr, nullptr), 0u);
  ASSERT_EQ(Open(c, 1, StreamBytes(out.get()), plain), 0u);
  EXPECT_EQ(plain, content);
}

TEST_F(GmMsg, DecryptChecksSendNothing) {
  HCONTAINER sm2 = Sm2Container("sm2chk");
  HCONTAINER rsa = RsaContainer("rsachk", 1024);
  velk::ComPtr<IStream> out = NewStream();
  // tooLong is 513 bytes and states a cipher length of 349 (513 − 164). wrongLen is 180 bytes but
  // states 17, and 164 + 17 = 181. Both are refused with no command sent.
  Bytes tooLong(513, 0);
  sm2blob::SetCipherLen(tooLong, 513 - 164);
  Bytes wrongLen(180, 0);
  sm2blob::SetCipherLen(wrongLen, 17);
  StartTrace();
  for (const Bytes& wrapped : {tooLong, wrongLen}) {
    CGMMsgDecrypt decrypt(&proxy_, sm2, 3, 1);
    EXPECT_EQ(decrypt.Init(SYM_SM4_CBC, wrapped, 0, out.get()), KMR_INVALID_DATA);
  }
  EXPECT_TRUE(Trace().empty());
  CGMMsgDecrypt rsaDecrypt(&proxy_, rsa, 1, 1);
  // 140 bytes do not match the 128 a 1024-bit RSA key wraps to, so Init refuses them. Update
  // before any Init finds no state.
  EXPECT_EQ(rsaDecrypt.Init(SYM_SM4_CBC, Bytes(140, 1), 0, out.get()), KMR_INVALID_DATA);
  CGMMsgDecrypt unopened(&proxy_, sm2, 3, 1);
  EXPECT_EQ(unopened.Update(Bytes(1000, 0), true), KMR_MISSING_STATE);
}

// Each own symmetric id maps to its SKF id. DES, 3DES and the unknown 0x8001 map to 0.
TEST(SymmetricMap, OwnIdentifiersToSkf) {
  const std::pair<uint32_t, uint32_t> rows[] = {
      {SYM_SM1_ECB, 0x101},    {SYM_SM1_CBC, 0x102},    {SYM_SM4_ECB, 0x401},    {SYM_SM4_CBC, 0x402},
      {SYM_AES128_CBC, 0x501}, {SYM_AES128_ECB, 0x502}, {SYM_AES192_CBC, 0x504}, {SYM_AES192_ECB, 0x508},
      {SYM_AES256_CBC, 0x510}, {SYM_AES256_ECB, 0x511}, {SYM_DES_CBC, 0},        {SYM_3DES_CBC, 0},
      {SYM_DES_ECB, 0},        {SYM_3DES_ECB, 0},       {0x8001, 0},
  };
  for (const auto& [own, skf] : rows) EXPECT_EQ(SkfSymmetricAlgId(own), skf) << own;
}

}  // namespace
