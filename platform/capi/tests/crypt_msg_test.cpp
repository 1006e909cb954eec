// The message functions over "LQT Corvane CSP" on an emulated token: signed
// data whose signature the token makes, read back by openssl and by the
// decoder; envelopes made here opened by openssl and openssl's envelopes
// opened with the token's exchange key; the message states and errors.
#include "corvane_token.h"
#include "velk/capi_msg.h"

#include <gtest/gtest.h>
#include <openssl/pkcs7.h>

#include <string>
#include <vector>

namespace {

using capitest::Bytes;
using capitest::Shell;

// Collects what a message streams out.
struct Collected {
  // Every piece the message streams out, in order.
  Bytes bytes;
  // Calls whose final flag was set; Sign and Open accept output only when this is exactly 1.
  int finals = 0;
  // When set, Take returns FALSE, so the message sees its output refused.
  bool refuse = false;
  static BOOL Take(const void* arg, BYTE* data, DWORD length, BOOL final) {
    // The argument comes back as a const pointer to this Collected, so the const is cast away to
    // append.
    auto* self = static_cast<Collected*>(const_cast<void*>(arg));
    if (self->refuse) return FALSE;
    self->bytes.insert(self->bytes.end(), data, data + length);
    self->finals += final ? 1 : 0;
    return TRUE;
  }
  // The stream callback's argument is this object, which must therefore outlive any message using
  // the returned info.
  CMSG_STREAM_INFO Info() { return {0xFFFFFFFFu, &Collected::Take, this}; }
};

class CryptMsgTest : public ::testing::Test {
 protected:
  // A token that failed to start stops every test here.
  void SetUp() override { ASSERT_EQ(token_.error(), ""); }

  // Signed data over `content`, signed on the token; empty on failure.
  Bytes Sign(const Bytes& content, bool detached, bool signingTime, bool withCert,
             const char* digestOid = VELK_OID_SHA1) {
    const Bytes& cert = token_.signCert();
    const velk_cmsg_blob certBlob{static_cast<DWORD>(cert.size()), cert.data()};
    // A prebuilt encoded value, passed as the only value of the signing-time attribute.
    const Bytes time = {0x17, 0x0D, '2', '6', '0', '1', '0', '2', '0', '3', '0', '4', '0', '5', 'Z'};
    const velk_cmsg_blob timeValue{static_cast<DWORD>(time.size()), time.data()};
    const velk_cmsg_attribute timeAttribute{VELK_OID_SIGNING_TIME, 1, &timeValue};
    CMSG_SIGNER_ENCODE_INFO signer{};
    signer.cbSize = sizeof signer;
    signer.pCertInfo = &certBlob;
    signer.hCryptProv = token_.prov();
    signer.dwKeySpec = AT_SIGNATURE;
    signer.HashAlgorithm.pszObjId = digestOid;
    // rgAuthAttr always points at the time attribute and a count of 0 leaves it unused; the
    // certificate below works the same way.
    signer.cAuthAttr = signingTime ? 1 : 0;
    signer.rgAuthAttr = &timeAttribute;
    CMSG_SIGNED_ENCODE_INFO info{};
    info.cbSize = sizeof info;
    info.cSigners = 1;
    info.rgSigners = &signer;
    info.cCertEncoded = withCert ? 1 : 0;
    info.rgCertEncoded = &certBlob;
    Collected out;
    const CMSG_STREAM_INFO stream = out.Info();
    // With the detached flag, the content is signed but left out of the message.
    const HCRYPTMSG msg = velk_CryptMsgOpenToEncode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING,
                                                    detached ? CMSG_DETACHED_FLAG : 0, CMSG_SIGNED,
                                                    &info, nullptr, &stream);
    if (msg == 0) return {};
    // Two pieces, as a caller streams them.
    const std::size_t half = content.size() / 2;
    const bool ok =
        velk_CryptMsgUpdate(msg, content.data(), static_cast<DWORD>(half), FALSE) &&
        velk_CryptMsgUpdate(msg, content.data() + half, static_cast<DWORD>(content.size() - half), TRUE);
    velk_CryptMsgClose(msg);
    // Output counts only when both updates succeeded and the callback saw exactly one final piece.
    return ok && out.finals == 1 ? out.bytes : Bytes{};
  }

  // The decoder's verdict on a signed message for a signer certificate:
  // TRUE, or FALSE with the last error kept in `error`.
  BOOL Verify(const Bytes& message, const Bytes* detachedContent, const Bytes& cert, uint32_t& error,
              Bytes* content = nullptr) {
    Collected out;
    const CMSG_STREAM_INFO stream = out.Info();
    // Message type 0 accepts any type. With the detached flag, the content is fed as a second
    // final update after the message.
    const HCRYPTMSG msg = velk_CryptMsgOpenToDecode(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, detachedContent ? CMSG_DETACHED_FLAG : 0, 0, 0,
        nullptr, &stream);
    BOOL ok = msg != 0 && velk_CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE);
    if (ok && detachedContent != nullptr)
      ok = velk_CryptMsgUpdate(msg, detachedContent->data(), static_cast<DWORD>(detachedContent->size()), TRUE);
    const velk_cmsg_blob certBlob{static_cast<DWORD>(cert.size()), cert.data()};
    // The certificate blob picks the signer whose signature is checked.
    if (ok) ok = velk_CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &certBlob);
    // The last error is read right after the failing step, before the close.
    error = ok ? 0 : velk_get_last_error();
    velk_CryptMsgClose(msg);
    // Streamed content is handed back even when verification failed.
    if (content != nullptr) *content = out.bytes;
    return ok;
  }

  // An envelope opened with the token's exchange key; empty on failure.
  Bytes Open(const Bytes& envelope, uint32_t& error) {
    Collected out;
    const CMSG_STREAM_INFO stream = out.Info();
    const HCRYPTMSG msg = velk_CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0,
                                                    CMSG_ENVELOPED, 0, nullptr, &stream);
    // Decryption uses the key-exchange key of the token's context.
    const CMSG_CTRL_DECRYPT_PARA para{sizeof(CMSG_CTRL_DECRYPT_PARA), token_.prov(), AT_KEYEXCHANGE, 0};
    // token_.Pins() comes before each step in these tests that uses a token private key.
    token_.Pins();
    const bool ok = msg != 0 &&
                    velk_CryptMsgUpdate(msg, envelope.data(), static_cast<DWORD>(envelope.size()), TRUE) &&
                    velk_CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para);
    error = ok ? 0 : velk_get_last_error();
    velk_CryptMsgClose(msg);
    return ok && out.finals == 1 ? out.bytes : Bytes{};
  }

  // Shell commands need the token's file paths as strings.
  std::string Path(const std::string& name) const { return token_.file(name).string(); }

  capitest::CorvaneToken token_;
};

TEST_F(CryptMsgTest, SignedDataFromTheTokenVerifiesWithOpensslAndTheDecoder) {
  struct Case {
    const char* what;
    std::size_t size;
    bool detached, signingTime, withCert;
    const char* digest;
  };
  // Each row holds a label, content size, detached, signing time, certificate included, and
  // digest; the 70000-byte case gives each update 35000 bytes.
  const Case cases[] = {
      {"attached, time and certificate", 1000, false, true, true, VELK_OID_SHA1},
      {"detached, bare", 1000, true, false, false, VELK_OID_SHA1},
      {"detached, time, SHA-256", 70000, true, true, false, VELK_OID_SHA256},
      {"attached, empty content", 0, false, false, true, VELK_OID_SHA1},
      {"detached, empty content", 0, true, true, false, VELK_OID_SHA256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Bytes content(c.size);
    // A byte pattern from i * 7 truncated to 8 bits, so the content is not uniform.
    for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 7);
    token_.Pins();
    const Bytes message = Sign(content, c.detached, c.signingTime, c.withCert, c.digest);
    ASSERT_FALSE(message.empty());
    capitest::WriteFile(token_.file("signed.p7"), message);
    capitest::WriteFile(token_.file("content.bin"), content);
    // -noverify skips certificate chain checks and -binary keeps the bytes untranslated, so
    // openssl checks the signature only.
    std::string command = "openssl cms -verify -binary -noverify -inform DER -in " + Path("signed.p7") +
                          " -out " + Path("out.bin");
    if (c.detached) command += " -content " + Path("content.bin");
    // Without an embedded certificate, openssl takes the signer from sign.pem, and -nointern makes
    // it use only that file.
    if (!c.withCert) command += " -certfile " + Path("sign.pem") + " -nointern";
    EXPECT_EQ(Shell(command), 0);
    if (!c.detached) {
      EXPECT_EQ(capitest::ReadFile(token_.file("out.bin")), content);
    }
    // grep exits 0 when signingTime is printed and 1 when it is not, so the attribute must be
    // present exactly when asked for.
    EXPECT_EQ(Shell("openssl cms -cmsout -print -inform DER -in " + Path("signed.p7") +
                  " | grep -q signingTime"),
              c.signingTime ? 0 : 1);

    uint32_t error = 0;
    Bytes streamed;
    EXPECT_TRUE(Verify(message, c.detached ? &content : nullptr, token_.signCert(), error, &streamed))
        << std::hex << error;
    if (!c.detached) {
      EXPECT_EQ(streamed, content);
    }
    // Empty content has no byte to flip. Attached content sits inside the message, so only
    // detached content is tampered with here.
    if (!content.empty()) {
      Bytes changed = content;
      changed[changed.size() / 2] ^= 0x01;
      if (c.detached) {
        EXPECT_FALSE(Verify(message, &changed, token_.signCert(), error));
        // The test expects a digest mismatch, CRYPT_E_HASH_VALUE, when the signing time adds
        // signed attributes, and NTE_BAD_SIGNATURE when the changed content meets the signature
        // directly.
        EXPECT_EQ(error, c.signingTime ? CRYPT_E_HASH_VALUE : NTE_BAD_SIGNATURE);
      }
    }
    Bytes changedMessage = message;
    changedMessage[changedMessage.size() - 10] ^= 0x01;  // inside the signature
    EXPECT_FALSE(Verify(changedMessage, c.detached ? &content : nullptr, token_.signCert(), error));
    EXPECT_EQ(error, NTE_BAD_SIGNATURE);
    // The signature is intact, but the software certificate names no signer in the message.
    EXPECT_FALSE(Verify(message, c.detached ? &content : nullptr, token_.softCert(), error));
    EXPECT_EQ(error, CRYPT_E_SIGNER_NOT_FOUND);
  }
}

// openssl signs with the software key and SHA-256; its default signed attributes make tampered
// detached content fail on the digest with CRYPT_E_HASH_VALUE.
TEST_F(CryptMsgTest, OpensslSignedDataVerifiesThroughTheDecoder) {
  const Bytes content(5000, 0x5A);
  capitest::WriteFile(token_.file("content.bin"), content);
  for (const bool detached : {false, true}) {
    SCOPED_TRACE(detached ? "detached" : "attached");
    ASSERT_EQ(Shell("openssl cms -sign -binary -outform DER -md sha256 -in " + Path("content.bin") +
                  " -signer " + Path("soft.pem") + " -inkey " + Path("soft.key") +
                  (detached ? "" : " -nodetach") + " -out " + Path("openssl.p7")),
              0);
    const Bytes message = capitest::ReadFile(token_.file("openssl.p7"));
    uint32_t error = 0;
    Bytes streamed;
    EXPECT_TRUE(Verify(message, detached ? &content : nullptr, token_.softCert(), error, &streamed))
        << std::hex << error;
    if (!detached) {
      EXPECT_EQ(streamed, content);
    }
    Bytes changed = content;
    changed[0] ^= 0x80;
    if (detached) {
      EXPECT_FALSE(Verify(message, &changed, token_.softCert(), error));
      EXPECT_EQ(error, CRYPT_E_HASH_VALUE);
    }
  }
}

TEST_F(CryptMsgTest, EnvelopesCrossBetweenOpensslAndTheToken) {
  // More than one chunk of the provider's deciphering.
  Bytes content(150000);
  // A pattern that does not repeat every 256 bytes across 150000, so misplaced chunks would not
  // compare equal.
  for (std::size_t i = 0; i < content.size(); ++i) content[i] = static_cast<std::uint8_t>(i * 13 + i / 256);
  capitest::WriteFile(token_.file("content.bin"), content);

  // Made here for the software peer, opened by openssl.
  const Bytes& soft = token_.softCert();
  const velk_cmsg_blob recipient{static_cast<DWORD>(soft.size()), soft.data()};
  const velk_cmsg_blob* recipients[] = {&recipient};
  CMSG_ENVELOPED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  // Triple-DES in CBC mode, which the print below checks that openssl sees.
  info.ContentEncryptionAlgorithm.pszObjId = VELK_OID_DES_EDE3_CBC;
  info.cRecipients = 1;
  info.rgpRecipients = recipients;
  Collected out;
  const CMSG_STREAM_INFO stream = out.Info();
  const HCRYPTMSG msg = velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_ENVELOPED, &info,
                                                  nullptr, &stream);
  ASSERT_NE(msg, 0u);
  // 1000 bytes, then the other 149000 with the final flag.
  ASSERT_TRUE(velk_CryptMsgUpdate(msg, content.data(), 1000, FALSE));
  ASSERT_TRUE(velk_CryptMsgUpdate(msg, content.data() + 1000, static_cast<DWORD>(content.size() - 1000), TRUE));
  // Closing an encoded message after its final update succeeds.
  EXPECT_TRUE(velk_CryptMsgClose(msg));
  capitest::WriteFile(token_.file("enveloped.p7"), out.bytes);
  ASSERT_EQ(Shell("openssl cms -decrypt -binary -inform DER -in " + Path("enveloped.p7") + " -recip " +
                Path("soft.pem") + " -inkey " + Path("soft.key") + " -out " + Path("opened.bin")),
            0);
  EXPECT_EQ(capitest::ReadFile(token_.file("opened.bin")), content);
  EXPECT_EQ(Shell("openssl cms -cmsout -print -inform DER -in " + Path("enveloped.p7") +
                " | grep -q des-ede3-cbc"),
            0);

  // No content at all.
  out.bytes.clear();
  const HCRYPTMSG none = velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_ENVELOPED, &info, nullptr, &stream);
  ASSERT_NE(none, 0u);
  // A lone final update with no data still yields a complete envelope, which openssl opens to an
  // empty file.
  ASSERT_TRUE(velk_CryptMsgUpdate(none, nullptr, 0, TRUE));
  EXPECT_TRUE(velk_CryptMsgClose(none));
  capitest::WriteFile(token_.file("enveloped.p7"), out.bytes);
  ASSERT_EQ(Shell("openssl cms -decrypt -binary -inform DER -in " + Path("enveloped.p7") + " -recip " +
                Path("soft.pem") + " -inkey " + Path("soft.key") + " -out " + Path("opened.bin")),
            0);
  EXPECT_EQ(capitest::ReadFile(token_.file("opened.bin")), Bytes{});

  // Made by openssl for the token's exchange key, opened by the token.
  struct Case {
    const char* cipher;
    bool keyWrapOid;  // the content cipher renamed to the key-wrap identifier
  };
  // Both cases encrypt with -des3. The second rewrites the content-encryption identifier to the
  // 3DES key-wrap one and still expects the token to open it to the same content.
  for (const Case& c : {Case{"-des3", false}, Case{"-des3", true}}) {
    SCOPED_TRACE(c.keyWrapOid ? "key-wrap identifier" : c.cipher);
    ASSERT_EQ(Shell(std::string("openssl cms -encrypt -binary -outform DER ") + c.cipher + " -in " +
                  Path("content.bin") + " -out " + Path("openssl-env.p7") + " " + Path("exchange.pem")),
              0);
    Bytes envelope = capitest::ReadFile(token_.file("openssl-env.p7"));
    if (c.keyWrapOid) {
      const unsigned char* p = envelope.data();
      // Parsed with openssl's PKCS7 code so that only the algorithm object of the encrypted
      // content changes.
      PKCS7* p7 = d2i_PKCS7(nullptr, &p, static_cast<long>(envelope.size()));
      ASSERT_NE(p7, nullptr);
      X509_ALGOR* algorithm = p7->d.enveloped->enc_data->algorithm;
      ASN1_OBJECT_free(algorithm->algorithm);
      algorithm->algorithm = OBJ_nid2obj(NID_id_smime_alg_CMS3DESwrap);
      // Re-encoded in two passes: size first, then bytes.
      envelope.resize(static_cast<std::size_t>(i2d_PKCS7(p7, nullptr)));
      unsigned char* q = envelope.data();
      i2d_PKCS7(p7, &q);
      PKCS7_free(p7);
    }
    uint32_t error = 0;
    EXPECT_EQ(Open(envelope, error), content) << std::hex << error;
  }
}

TEST_F(CryptMsgTest, MessageStatesAndRefusals) {
  // out serves the whole test, gathering bytes across the decodes and encodes below.
  Collected out;
  const CMSG_STREAM_INFO stream = out.Info();
  const BYTE byte = 0;
  // Not a message; an update after the final one.
  HCRYPTMSG msg = velk_CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, &stream);
  ASSERT_NE(msg, 0u);
  const velk_cmsg_blob cert{static_cast<DWORD>(token_.signCert().size()), token_.signCert().data()};
  // A verify before any data reaches the decoder finds no message ready.
  EXPECT_FALSE(velk_CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &cert));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_STREAM_MSG_NOT_READY);
  // One zero byte is not a message, and its tag is refused.
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, &byte, 1, TRUE));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_ASN1_BADTAG);
  // Once the final update has failed, further updates fail with CRYPT_E_MSG_ERROR.
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, &byte, 1, TRUE));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_MSG_ERROR);
  EXPECT_TRUE(velk_CryptMsgClose(msg));
  // Detached: after a message that cannot be read, the content is not
  // taken for one.
  msg = velk_CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, CMSG_DETACHED_FLAG, 0, 0, nullptr, nullptr);
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, &byte, 1, TRUE));
  // The second update would be the detached content, but after the unreadable message it is
  // refused too.
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, &byte, 1, TRUE));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_MSG_ERROR);
  EXPECT_FALSE(velk_CryptMsgControl(msg, 0, CMSG_CTRL_VERIFY_SIGNATURE, &cert));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_STREAM_MSG_NOT_READY);
  EXPECT_TRUE(velk_CryptMsgClose(msg));
  // A closed handle is gone: closing it again fails with VELK_ERROR_INVALID_HANDLE, and updates on
  // it fail.
  EXPECT_FALSE(velk_CryptMsgClose(msg));
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_HANDLE));
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, &byte, 1, TRUE));
  // Closing handle 0 succeeds.
  EXPECT_TRUE(velk_CryptMsgClose(0));

  // Messages that name their type and carry no content: the envelope is
  // refused at its final update and cannot be opened afterwards.
  struct Hollow {
    const char* what;
    DWORD type;
    Bytes message;
    uint32_t error;
  };
  const Bytes enveloped = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
  const Bytes signedNone = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x02};
  const Bytes dataNone = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01};
  // An envelope whose content is there but holds no encrypted bytes.
  const Bytes noCipherText = {0x30, 0x2F, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03, 0xA0, 0x22,
                              0x30, 0x20, 0x02, 0x01, 0x00, 0x31, 0x00,  // version 0, no recipients
                              0x30, 0x19, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x01,  // data
                              0x30, 0x0C, 0x06, 0x08, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x03, 0x07, 0x05, 0x00};
  // Each row holds a label, the type asked for, the message, and the error of its final update. In
  // every case a later decrypt control finds nothing ready.
  for (const Hollow& c : {Hollow{"enveloped, any type", 0, enveloped, CRYPT_E_MSG_ERROR},
                          Hollow{"enveloped, asked for", CMSG_ENVELOPED, enveloped, CRYPT_E_MSG_ERROR},
                          Hollow{"enveloped, no cipher text", CMSG_ENVELOPED, noCipherText, CRYPT_E_MSG_ERROR},
                          Hollow{"signed", 0, signedNone, CRYPT_E_ASN1_BADTAG},
                          Hollow{"data", 0, dataNone, CRYPT_E_INVALID_MSG_TYPE}}) {
    SCOPED_TRACE(c.what);
    msg = velk_CryptMsgOpenToDecode(X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, 0, c.type, 0, nullptr, &stream);
    ASSERT_NE(msg, 0u);
    EXPECT_FALSE(velk_CryptMsgUpdate(msg, c.message.data(), static_cast<DWORD>(c.message.size()), TRUE));
    EXPECT_EQ(velk_get_last_error(), c.error);
    const CMSG_CTRL_DECRYPT_PARA para{sizeof(CMSG_CTRL_DECRYPT_PARA), token_.prov(), AT_KEYEXCHANGE, 0};
    EXPECT_FALSE(velk_CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para));
    EXPECT_EQ(velk_get_last_error(), CRYPT_E_STREAM_MSG_NOT_READY);
    EXPECT_TRUE(velk_CryptMsgClose(msg));
  }

  // A signed message read as an envelope; a control of another kind.
  token_.Pins();
  const Bytes content(10, 1);
  const Bytes& signer = token_.signCert();
  const velk_cmsg_blob certBlob{static_cast<DWORD>(signer.size()), signer.data()};
  CMSG_SIGNER_ENCODE_INFO signerInfo{};
  signerInfo.cbSize = sizeof signerInfo;
  signerInfo.pCertInfo = &certBlob;
  signerInfo.hCryptProv = token_.prov();
  signerInfo.dwKeySpec = AT_SIGNATURE;
  signerInfo.HashAlgorithm.pszObjId = "1.2.156.10197.1.401";  // SM3: not offered
  CMSG_SIGNED_ENCODE_INFO info{};
  info.cbSize = sizeof info;
  info.cSigners = 1;
  info.rgSigners = &signerInfo;
  // A digest the provider does not offer fails the open itself with CRYPT_E_UNKNOWN_ALGO.
  EXPECT_EQ(velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info, nullptr, &stream), 0u);
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_UNKNOWN_ALGO);
  signerInfo.HashAlgorithm.pszObjId = VELK_OID_SHA1;
  // Encoding requires stream info: the same signer info without it is refused with
  // VELK_ERROR_INVALID_PARAMETER.
  EXPECT_EQ(velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info, nullptr, nullptr), 0u);
  EXPECT_EQ(velk_get_last_error(), static_cast<uint32_t>(VELK_ERROR_INVALID_PARAMETER));
  msg = velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info, nullptr, &stream);
  ASSERT_NE(msg, 0u);
  ASSERT_TRUE(velk_CryptMsgUpdate(msg, content.data(), 10, TRUE));
  velk_CryptMsgClose(msg);
  // The signed message is what the stream callback collected.
  const Bytes message = out.bytes;
  // A decoder asking for an envelope refuses signed data at the final update.
  msg = velk_CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, CMSG_ENVELOPED, 0, nullptr, nullptr);
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_INVALID_MSG_TYPE);
  velk_CryptMsgClose(msg);
  msg = velk_CryptMsgOpenToDecode(PKCS_7_ASN_ENCODING, 0, 0, 0, nullptr, nullptr);
  // Asking for any type, the same signed data is accepted.
  ASSERT_TRUE(velk_CryptMsgUpdate(msg, message.data(), static_cast<DWORD>(message.size()), TRUE));
  const CMSG_CTRL_DECRYPT_PARA para{sizeof(CMSG_CTRL_DECRYPT_PARA), token_.prov(), AT_KEYEXCHANGE, 0};
  // A decrypt control on signed data and the unknown control 99 both give CRYPT_E_CONTROL_TYPE.
  EXPECT_FALSE(velk_CryptMsgControl(msg, 0, CMSG_CTRL_DECRYPT, &para));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_CONTROL_TYPE);
  EXPECT_FALSE(velk_CryptMsgControl(msg, 0, 99, &para));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_CONTROL_TYPE);
  velk_CryptMsgClose(msg);

  // A callback that refuses stops the message.
  out.refuse = true;
  out.bytes.clear();
  msg = velk_CryptMsgOpenToEncode(PKCS_7_ASN_ENCODING, 0, CMSG_SIGNED, &info, nullptr, &stream);
  token_.Pins();
  // The refusing callback makes the final update fail with CRYPT_E_MSG_ERROR.
  EXPECT_FALSE(velk_CryptMsgUpdate(msg, content.data(), 10, TRUE));
  EXPECT_EQ(velk_get_last_error(), CRYPT_E_MSG_ERROR);
  velk_CryptMsgClose(msg);
}

}  // namespace
