/*
 * Tests COpenSSLMsgEncrypt with RSA and SM2 certificates made by the openssl command-line tool.
 * Envelopes are reopened by that tool alone after undoing the byte order and SM2 forms of the
 * wrapped key. Other tests cover refusals that leave the stream untouched, the piece size rules,
 * failing stream writes, the argument checks of _WrapSymmKeyData and a recipient given as a
 * certificate object. Streams are growable memory streams read back whole.
 */
#include "foundation/certificate/x509_certificate.h"
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/crypto/envelope.h"
#include "foundation/crypto/openssl_asn1.h"
#include "foundation/softmsg/openssl_msg_encrypt.h"
#include "foundation/crypto/sm2_cipher.h"
#include "foundation/testkit/faulty_stream.h"
#include "foundation/testkit/openssl_run.h"

#include <gtest/gtest.h>
#include <openssl/rand.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

using testkit::Hex;
using testkit::MakeRsaCertificate;
using testkit::MakeSm2Certificate;
using testkit::OpenSslTool;
using testkit::FaultyStream;
using velk::ComPtr;
using Bytes = std::vector<uint8_t>;

Bytes Random(size_t n) {
  Bytes v(n);
  RAND_bytes(v.data(), static_cast<int>(n));
  return v;
}

ComPtr<IStream> NewStream() {
  ComPtr<IStream> s;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, s.put()), S_OK);
  return s;
}

// Seeks to the start and reads everything, leaving the position at the end, so later writes by the
// handler append as before.
Bytes Contents(IStream* s) {
  STATSTG st;
  EXPECT_EQ(s->Stat(&st, STATFLAG_NONAME), S_OK);
  Bytes out(st.cbSize.QuadPart);
  LARGE_INTEGER zero;
  zero.QuadPart = 0;
  EXPECT_EQ(s->Seek(zero, STREAM_SEEK_SET, nullptr), S_OK);
  ULONG read = 0;
  if (!out.empty()) {
    EXPECT_EQ(s->Read(out.data(), static_cast<ULONG>(out.size()), &read), S_OK);
  }
  return out;
}

// AddRef then Release returns the current count, showing whether the handler retained the stream.
ULONG Refs(IStream* s) {
  s->AddRef();
  return s->Release();
}

class EncryptTest : public ::testing::Test {
 protected:
  // Certificates and keys are made once for the suite and read back by name, such as "sm2.der" and
  // "sm2.key".
  static void SetUpTestSuite() {
    cli_ = std::make_unique<OpenSslTool>();
    ASSERT_TRUE(cli_->ok());
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa1024", 1024));
    ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa2048", 2048));
    ASSERT_TRUE(MakeSm2Certificate(*cli_, "sm2"));
  }
  static void TearDownTestSuite() { cli_.reset(); }
  static Bytes Cert(const std::string& name) { return cli_->Read(name + ".der"); }

  // Opens an envelope with OpenSSL alone: the wrapped key back to what
  // pkeyutl reads (RSA reversed, SM2 forms as DER), then the content.
  static Bytes OpenWithOpenSsl(const Bytes& envelope, const std::string& keyName, uint32_t type,
                               const std::string& encName, bool padding, bool legacy) {
    P1EnvelopeParts parts;
    if (SplitP1Envelope(envelope, parts) != KMR_SUCCESS) return {};
    Bytes wrapped(parts.wrappedKey.begin(), parts.wrappedKey.end());
    // RSA keys were written reversed; reversing again gives what pkeyutl decrypts.
    if (keyName.starts_with("rsa")) {
      std::reverse(wrapped.begin(), wrapped.end());
    } else if (type != ENVELOPE_SM2_DER) {
      Bytes blob(sm2blob::kCipher + wrapped.size());
      if (type == ENVELOPE_P1) {
        if (CSM2CipherConvert::Normal2Raw(wrapped, blob) != KMR_SUCCESS) return {};
      } else {
        blob = wrapped;
      }
      if (COpenSSLASN1::i2d_SM2Cipher(blob, wrapped) != KMR_SUCCESS) return {};
    }
    cli_->Write("wrapped.bin", wrapped);
    if (!cli_->Run({"pkeyutl", "-decrypt", "-inkey", keyName + ".key", "-in", "wrapped.bin", "-out", "session.bin"})) {
      return {};
    }
    const Bytes sessionKey = cli_->Read("session.bin");
    cli_->Write("content.enc", Bytes(parts.content.begin(), parts.content.end()));
    std::vector<std::string> args{"enc", "-d", encName, "-K", Hex(sessionKey), "-in", "content.enc", "-out", "content.dec"};
    // 32 hex zeros make a 16-byte all-zero IV for the CBC rows.
    if (encName.find("cbc") != std::string::npos) args.insert(args.end(), {"-iv", std::string(32, '0')});
    // Without padding the zero fill stays in the output, which the expected plaintext mirrors
    // below.
    if (!padding) args.push_back("-nopad");
    // DES needs OpenSSL's legacy provider alongside the default one.
    if (legacy) args.insert(args.end(), {"-provider", "legacy", "-provider", "default"});
    if (!cli_->Run(args)) return {};
    return cli_->Read("content.dec");
  }

  static std::unique_ptr<OpenSslTool> cli_;
};
std::unique_ptr<OpenSslTool> EncryptTest::cli_;

TEST_F(EncryptTest, EnvelopesOpenedByOpenSsl) {
  struct Row {
    const char* cert;
    uint32_t type;
    uint32_t alg;
    const char* enc;
    bool padding;
    std::vector<size_t> pieces;  // the last one is flagged last
    uint32_t minL, maxL;
    size_t contentLen;  // bytes after the wrapped key
  };
  // contentLen traced: AES 100 bytes gives 112 with or without padding; 3DES 32+48+5=85 gives 88;
  // DES 20 gives 24; SM4 64+10=74 gives 80; a padded 16 gives 32; 33 gives 48; AES-256 ECB without
  // padding 16+7 gives 32. Only SM2 DER wrapped keys vary in length, hence their ranges.
  const Row rows[] = {
      {"rsa1024", ENVELOPE_P1, SYM_AES128_CBC, "-aes-128-cbc", true, {100}, 128, 128, 112},
      {"rsa1024", ENVELOPE_P1, SYM_AES128_CBC, "-aes-128-cbc", false, {100}, 128, 128, 112},
      {"rsa2048", ENVELOPE_SM2_DER, SYM_3DES_CBC, "-des-ede3-cbc", true, {32, 48, 5}, 256, 256, 88},
      {"rsa2048", ENVELOPE_P1, SYM_DES_CBC, "-des-cbc", true, {20}, 256, 256, 24},
      {"sm2", ENVELOPE_SM2_RAW, SYM_SM4_CBC, "-sm4-cbc", true, {64, 10}, 180, 180, 80},
      {"sm2", 0, SYM_SM4_ECB, "-sm4-ecb", true, {16}, 180, 180, 32},
      {"sm2", ENVELOPE_P1, SYM_SM4_CBC, "-sm4-cbc", true, {33}, 113, 113, 48},
      {"sm2", ENVELOPE_SM2_DER, SYM_SM4_CBC, "-sm4-cbc", true, {33}, 98, 130, 48},
      {"sm2", ENVELOPE_SM2_DER, SYM_AES256_ECB, "-aes-256-ecb", false, {16, 7}, 98, 145, 32},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.cert) + " " + r.enc + " type " + std::to_string(r.type) +
                 (r.padding ? " padding" : " no padding"));
    COpenSSLMsgEncrypt enc;
    enc.set_RecipientCert(Cert(r.cert));
    enc.set_EnvelopeType(r.type);
    enc.set_Padding(r.padding ? 1 : 0);
    ComPtr<IStream> out = NewStream();
    ASSERT_EQ(enc.Init(r.alg, {}, 0, out.get()), KMR_SUCCESS);
    Bytes plain;
    for (size_t i = 0; i < r.pieces.size(); ++i) {
      const Bytes piece = Random(r.pieces[i]);
      plain.insert(plain.end(), piece.begin(), piece.end());
      ASSERT_EQ(enc.Update(piece, i + 1 == r.pieces.size()), KMR_SUCCESS);
    }
    // Measured before Final so the no-padding rows can show that Final writes nothing.
    const size_t beforeFinal = Contents(out.get()).size();
    ASSERT_EQ(enc.Final({}, nullptr, nullptr), KMR_SUCCESS);
    const Bytes envelope = Contents(out.get());
    if (!r.padding) {
      EXPECT_EQ(envelope.size(), beforeFinal);  // Final adds nothing
    }

    ASSERT_GE(envelope.size(), 4u);
    // The header's first four bytes are the wrapped key length, little-endian.
    const uint32_t L = envelope[0] | envelope[1] << 8 | envelope[2] << 16 | uint32_t{envelope[3]} << 24;
    EXPECT_GE(L, r.minL);
    EXPECT_LE(L, r.maxL);
    EXPECT_EQ(envelope.size(), 4 + L + r.contentLen);
    EnvelopeForm form{};
    ASSERT_EQ(ClassifyEnvelope(envelope, form), KMR_SUCCESS);  // the readers recognise it

    Bytes expected = plain;
    // Without padding the plaintext ends in the zeros Update added up to contentLen.
    if (!r.padding) expected.resize(r.contentLen, 0);  // zero-filled last block
    EXPECT_EQ(OpenWithOpenSsl(envelope, r.cert, r.type, r.enc, r.padding, r.alg == SYM_DES_CBC), expected);
  }
}

TEST_F(EncryptTest, RefusalsBeforeAnythingIsWritten) {
  ComPtr<IStream> out = NewStream();
  COpenSSLMsgEncrypt enc;
  EXPECT_EQ(enc.Init(SYM_AES128_CBC, {}, 0, out.get()), KMR_MISSING_STATE);  // no certificate
  enc.set_RecipientCert(Cert("sm2"));
  enc.set_EnvelopeType(ENVELOPE_P7);
  EXPECT_EQ(enc.Init(SYM_AES128_CBC, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  // A refused Init left the stream with only the test's own reference.
  EXPECT_EQ(Refs(out.get()), 1u);  // the stream was not even held
  enc.set_EnvelopeType(ENVELOPE_P1);
  EXPECT_EQ(enc.Init(SYM_SM1_ECB, {}, 0, out.get()), KMR_ALGORITHM_NOT_SUPPORTED);
  EXPECT_EQ(enc.Init(SYM_AES128_CBC, {}, 0, nullptr), KMR_BAD_ARGUMENT);
  // SM1 CBC and the unknown value 0x3 have no OpenSSL cipher and are bad arguments.
  EXPECT_EQ(enc.Init(SYM_SM1_CBC, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  EXPECT_EQ(enc.Init(0x3, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  EXPECT_TRUE(Contents(out.get()).empty());
  const Bytes piece(16, 1);
  // No refused Init opened a context, so Update and Final have nothing to work on.
  EXPECT_EQ(enc.Update(piece, true), KMR_MISSING_STATE);
  EXPECT_EQ(enc.Final({}, nullptr, nullptr), KMR_MISSING_STATE);

  // RSA keys other than 1024 and 2048 bits make envelopes no reader opens.
  ASSERT_TRUE(MakeRsaCertificate(*cli_, "rsa1536", 1536));
  COpenSSLMsgEncrypt odd;
  odd.set_RecipientCert(Cert("rsa1536"));
  odd.set_EnvelopeType(ENVELOPE_P1);
  EXPECT_EQ(odd.Init(SYM_AES128_CBC, {}, 0, out.get()), KMR_NOT_SUPPORTED);
  EXPECT_TRUE(Contents(out.get()).empty());
}

TEST_F(EncryptTest, PieceRules) {
  ComPtr<IStream> out = NewStream();
  COpenSSLMsgEncrypt enc;
  enc.set_RecipientCert(Cert("rsa1024"));
  enc.set_Padding(1);
  ASSERT_EQ(enc.Init(SYM_AES128_CBC, {}, 0, out.get()), KMR_SUCCESS);
  // The context from the first Init is still open.
  EXPECT_EQ(enc.Init(SYM_AES128_CBC, {}, 0, out.get()), KMR_MISSING_STATE);  // already open
  const Bytes hundred(100, 7);
  // 100 bytes is not a whole number of 16-byte blocks, so it can only be a last piece.
  EXPECT_EQ(enc.Update(hundred, false), KMR_LENGTH_OUT_OF_RANGE);
  EXPECT_EQ(enc.Update({}, true), KMR_BAD_ARGUMENT);
  const Bytes tooLong(kMaxEnvelopePiece + 16, 7);
  EXPECT_EQ(enc.Update(tooLong, true), KMR_LENGTH_OUT_OF_RANGE);
  const Bytes mib(kMaxEnvelopePiece, 7);
  EXPECT_EQ(enc.Update(mib, false), KMR_SUCCESS);
  EXPECT_EQ(enc.Update(hundred, true), KMR_SUCCESS);
  EXPECT_EQ(enc.Final({}, nullptr, nullptr), KMR_SUCCESS);
  // 4 header bytes, a 128-byte RSA key, one full MiB, then 100 bytes padded to 112.
  EXPECT_EQ(Contents(out.get()).size(), 4u + 128 + kMaxEnvelopePiece + 112);
  EXPECT_EQ(enc.Final({}, nullptr, nullptr), KMR_MISSING_STATE);  // the context went with the first
}

TEST_F(EncryptTest, StreamWriteFailures) {
  // Both a failing write and a short write of the header make Init fail without opening a context.
  for (auto fault : {FaultyStream::Fault::WriteFails, FaultyStream::Fault::WriteShort}) {
    ComPtr<IStream> out(new FaultyStream(fault));
    COpenSSLMsgEncrypt enc;
    enc.set_RecipientCert(Cert("sm2"));
    EXPECT_EQ(enc.Init(SYM_SM4_CBC, {}, 0, out.get()), KMR_STREAM_WRITE_FAILED);
    EXPECT_EQ(enc.Update(Bytes(16, 1), true), KMR_MISSING_STATE);  // nothing was started
  }
}

TEST_F(EncryptTest, WrapKeyArguments) {
  const Bytes cert = Cert("sm2"), key(16, 1);
  uint32_t len = 0;
  // A null buffer gets the fixed 512 whatever the key and certificate.
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(cert, key, ENVELOPE_P1, nullptr, &len), KMR_SUCCESS);
  EXPECT_EQ(len, kWrappedKeyBufferSize);
  Bytes out(kWrappedKeyBufferSize - 1);
  len = static_cast<uint32_t>(out.size());
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(cert, key, ENVELOPE_P1, out.data(), &len), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData({}, key, ENVELOPE_P1, nullptr, &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(cert, {}, ENVELOPE_P1, nullptr, &len), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(cert, key, ENVELOPE_P1, nullptr, nullptr), KMR_BAD_ARGUMENT);
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(cert, Bytes(129, 1), ENVELOPE_P1, nullptr, &len),
            KMR_LENGTH_OUT_OF_RANGE);
  out.resize(kWrappedKeyBufferSize);
  len = kWrappedKeyBufferSize;
  // 40 bytes of 0x30 pass the length check but are not a certificate.
  EXPECT_EQ(COpenSSLMsgEncrypt::_WrapSymmKeyData(Bytes(40, 0x30), key, ENVELOPE_P1, out.data(), &len), KMR_FAILED);
}

// The recipient given as a certificate object: the envelope opens with its
// key; an object without a certificate writes nothing.
TEST_F(EncryptTest, RecipientCertificateObject) {
  for (const char* name : {"rsa2048", "sm2"}) {
    SCOPED_TRACE(name);
    const Bytes der = Cert(name);
    CX509Certificate cert;
    ASSERT_EQ(cert.FromBuffer(der.data(), static_cast<uint32_t>(der.size())), KMR_SUCCESS);
    COpenSSLMsgEncrypt enc;
    enc.set_RecipientCert(&cert);
    enc.set_EnvelopeType(ENVELOPE_P1);
    enc.set_Padding(1);
    ComPtr<IStream> out = NewStream();
    ASSERT_EQ(enc.Init(SYM_SM4_CBC, {}, 0, out.get()), KMR_SUCCESS);
    const Bytes plain = Random(40);
    ASSERT_EQ(enc.Update(plain, true), KMR_SUCCESS);
    ASSERT_EQ(enc.Final({}, nullptr, nullptr), KMR_SUCCESS);
    EXPECT_EQ(OpenWithOpenSsl(Contents(out.get()), name, ENVELOPE_P1, "-sm4-cbc", true, false), plain);
  }
  // An object holding no certificate is refused at Init, and the stream stays empty.
  CX509Certificate empty;
  COpenSSLMsgEncrypt enc;
  enc.set_RecipientCert(&empty);
  ComPtr<IStream> out = NewStream();
  EXPECT_EQ(enc.Init(SYM_SM4_CBC, {}, 0, out.get()), KMR_MISSING_STATE);
  EXPECT_TRUE(Contents(out.get()).empty());
  EXPECT_EQ(enc.Update(Bytes(16, 1), true), KMR_MISSING_STATE);
}

}  // namespace
}  // namespace tessmoor
