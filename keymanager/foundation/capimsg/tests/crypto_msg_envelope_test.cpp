// Envelopes through the token's provider and the software provider: P7 made
// here opened by the openssl tool and openssl's opened here; P1 made by the
// software envelope opened with the key set's exchange key and P1 made
// through the provider opened in software; key decryption block by block.
#include "foundation/capimsg/crypto_key.h"
#include "foundation/capimsg/crypto_msg_decrypt.h"
#include "foundation/capimsg/crypto_msg_encrypt.h"
#include "foundation/crypto/envelope.h"
#include "foundation/softmsg/openssl_msg_encrypt.h"

#include "capi_fixture.h"

#include <openssl/rsa.h>

namespace tessmoor::capimsgtest {
namespace {

using velk::ComPtr;

ComPtr<IStream> NewStream() {
  ComPtr<IStream> stream;
  EXPECT_EQ(CreateStreamOnHGlobal(nullptr, TRUE, stream.put()), S_OK);
  return stream;
}

Bytes Contents(IStream* stream) {
  STATSTG stat{};
  stream->Stat(&stat, STATFLAG_NONAME);
  Bytes bytes(static_cast<size_t>(stat.cbSize.QuadPart));
  LARGE_INTEGER start{};
  stream->Seek(start, STREAM_SEEK_SET, nullptr);
  ULONG read = 0;
  stream->Read(bytes.data(), static_cast<ULONG>(bytes.size()), &read);
  bytes.resize(read);
  return bytes;
}

class CapiEnvelopeTest : public CapiMsgTest {
 protected:
  // An envelope made through the token's provider for `cert`.
  Outcome Seal(uint32_t format, uint32_t alg, CX509Certificate& cert, const Bytes& content, size_t piece) {
    CCryptoMsgEncrypt encrypt;
    encrypt.set_Provider(token_->prov());
    encrypt.set_RecipientCert(&cert);
    encrypt.set_DataFormat(format);
    ComPtr<IStream> out = NewStream();
    Outcome outcome = Stream(encrypt, alg, {}, content, piece, {}, out.get());
    outcome.out = Contents(out.get());
    return outcome;
  }
  // An envelope opened with the token's exchange key: P1 split into its
  // wrapped key and content, P7 whole.
  Outcome Unseal(uint32_t format, uint32_t alg, const Bytes& envelope, size_t piece) {
    CCryptoMsgDecrypt decrypt;
    decrypt.set_Provider(token_->prov());
    decrypt.set_DataFormat(format);
    ComPtr<IStream> out = NewStream();
    Bytes wrapped;
    Bytes body = envelope;
    if (format == MSG_FORMAT_P1) {
      P1EnvelopeParts parts;
      if (SplitP1Envelope(envelope, parts) != KMR_SUCCESS) return {KMR_INVALID_DATA, {}};
      wrapped.assign(parts.wrappedKey.begin(), parts.wrappedKey.end());
      body.assign(parts.content.begin(), parts.content.end());
    }
    token_->Pins();
    Outcome outcome = Stream(decrypt, alg, wrapped, body, piece, {}, out.get());
    outcome.out = Contents(out.get());
    return outcome;
  }
};

using CapiEnvelopeOverStoresTest = OverKeyStores<CapiEnvelopeTest>;
INSTANTIATE_OVER_KEY_STORES(CapiEnvelopeOverStoresTest);

TEST_P(CapiEnvelopeOverStoresTest, P7EnvelopesOpenWithOpenssl) {
  const Bytes content = Pattern(10000, 5);
  // Asked for AES-256, written as triple-DES CBC all the same.
  for (const uint32_t alg : {uint32_t{SYM_3DES_CBC}, uint32_t{SYM_AES256_CBC}}) {
    SCOPED_TRACE(alg);
    const Outcome sealed = Seal(MSG_FORMAT_P7, alg, softCert_, content, 3000);
    ASSERT_EQ(sealed.result, KMR_SUCCESS);
    tool_.Write("env.p7", sealed.out);
    ASSERT_TRUE(tool_.Run({"cms", "-decrypt", "-binary", "-inform", "DER", "-in", "env.p7", "-recip", File("soft.pem"),
                           "-inkey", File("soft.key"), "-out", "opened.bin"}));
    EXPECT_EQ(tool_.Read("opened.bin"), content);
    ASSERT_TRUE(tool_.Run({"smime", "-decrypt", "-binary", "-inform", "DER", "-in", "env.p7", "-recip",
                           File("soft.pem"), "-inkey", File("soft.key"), "-out", "opened-smime.bin"}));
    EXPECT_EQ(tool_.Read("opened-smime.bin"), content);
    ASSERT_TRUE(tool_.Run({"cms", "-cmsout", "-print", "-inform", "DER", "-in", "env.p7", "-out", "dump.txt"}));
    const Bytes dump = tool_.Read("dump.txt");
    EXPECT_NE(std::string(dump.begin(), dump.end()).find("algorithm: des-ede3-cbc"), std::string::npos);
  }
}

TEST_P(CapiEnvelopeOverStoresTest, OpensslEnvelopesOpenWithTheExchangeKey) {
  for (const size_t size : {size_t{1}, size_t{1024}, size_t{50000}}) {
    SCOPED_TRACE(size);
    const Bytes content = Pattern(size, 11);
    tool_.Write("content.bin", content);
    ASSERT_TRUE(tool_.Run({"cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", "content.bin", "-out",
                           "env.p7", File("exchange.pem")}));
    const Outcome opened = Unseal(MSG_FORMAT_P7, SYM_3DES_CBC, tool_.Read("env.p7"), 777);
    EXPECT_EQ(opened.result, KMR_SUCCESS);
    EXPECT_EQ(opened.out, content);
  }
  // For someone else: the token's key does not open it.
  tool_.Write("content.bin", Pattern(100));
  ASSERT_TRUE(tool_.Run({"cms", "-encrypt", "-binary", "-des3", "-outform", "DER", "-in", "content.bin", "-out",
                         "env.p7", File("soft.pem")}));
  const Outcome refused = Unseal(MSG_FORMAT_P7, SYM_3DES_CBC, tool_.Read("env.p7"), 777);
  EXPECT_NE(refused.result, KMR_SUCCESS);
  EXPECT_TRUE(refused.out.empty());
}

TEST_P(CapiEnvelopeOverStoresTest, SoftwareP1EnvelopesOpenWithTheExchangeKeyAndBack) {
  // Made by the software envelope for the token's exchange key.
  for (const uint32_t alg : {uint32_t{SYM_3DES_CBC}, uint32_t{SYM_DES_CBC}}) {
    SCOPED_TRACE(alg);
    const Bytes content = Pattern(5000, 13);
    COpenSSLMsgEncrypt soft;
    soft.set_RecipientCert(token_->exchangeCert());
    soft.set_EnvelopeType(ENVELOPE_P1);
    soft.set_Padding(1);
    ComPtr<IStream> out = NewStream();
    ASSERT_EQ(soft.Init(alg, {}, static_cast<uint32_t>(content.size()), out.get()), KMR_SUCCESS);
    ASSERT_EQ(soft.Update(content, true), KMR_SUCCESS);
    ASSERT_EQ(soft.Final({}, nullptr, nullptr), KMR_SUCCESS);
    const Bytes envelope = Contents(out.get());
    EnvelopeForm form{};
    ASSERT_EQ(ClassifyEnvelope(envelope, form), KMR_SUCCESS);
    EXPECT_EQ(form, EnvelopeForm::RsaRaw);
    // Pieces of awkward lengths: the handler keeps whole blocks together.
    const Outcome opened = Unseal(MSG_FORMAT_P1, alg, envelope, 999);
    EXPECT_EQ(opened.result, KMR_SUCCESS);
    EXPECT_EQ(opened.out, content);
  }

  // Made on the token for the software peer, opened in software: the
  // SIMPLEBLOB's ciphertext reversed and deciphered with the peer's key,
  // the content with the session key and a zero IV.
  const Bytes content = Pattern(3333, 17);
  const Outcome sealed = Seal(MSG_FORMAT_P1, SYM_3DES_CBC, softCert_, content, 1500);
  ASSERT_EQ(sealed.result, KMR_SUCCESS);
  ASSERT_GT(sealed.out.size(), 272u);
  EXPECT_EQ(Bytes(sealed.out.begin(), sealed.out.begin() + 4), (Bytes{0x0C, 0x01, 0x00, 0x00}));
  EXPECT_EQ(Bytes(sealed.out.begin() + 4, sealed.out.begin() + 8), (Bytes{SIMPLEBLOB, 2, 0, 0}));
  Bytes wrapped(sealed.out.begin() + 16, sealed.out.begin() + 272);
  ReverseBytes(wrapped);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(token_->softKey(), nullptr);
  ASSERT_EQ(EVP_PKEY_decrypt_init(ctx), 1);
  EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
  Bytes key(256);
  size_t keyLength = key.size();
  ASSERT_EQ(EVP_PKEY_decrypt(ctx, key.data(), &keyLength, wrapped.data(), wrapped.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  // Three-key triple DES, as the algorithm says, on the token as in software.
  ASSERT_EQ(keyLength, 24u);
  const Bytes iv(8, 0);
  EVP_CIPHER_CTX* cipher = EVP_CIPHER_CTX_new();
  Bytes plain(content.size() + 16);
  int n = 0, tail = 0;
  ASSERT_EQ(EVP_DecryptInit_ex(cipher, EVP_des_ede3_cbc(), nullptr, key.data(), iv.data()), 1);
  ASSERT_EQ(EVP_DecryptUpdate(cipher, plain.data(), &n, sealed.out.data() + 272,
                              static_cast<int>(sealed.out.size() - 272)),
            1);
  ASSERT_EQ(EVP_DecryptFinal_ex(cipher, plain.data() + n, &tail), 1);
  EVP_CIPHER_CTX_free(cipher);
  plain.resize(static_cast<size_t>(n + tail));
  EXPECT_EQ(plain, content);

  // And for the token's own exchange key, opened on the token, the
  // SIMPLEBLOB taken whole.
  const Outcome toSelf = Seal(MSG_FORMAT_P1, SYM_3DES_CBC, exchangeCert_, content, 4096);
  ASSERT_EQ(toSelf.result, KMR_SUCCESS);
  const Outcome opened = Unseal(MSG_FORMAT_P1, SYM_3DES_CBC, toSelf.out, 4096);
  EXPECT_EQ(opened.result, KMR_SUCCESS);
  EXPECT_EQ(opened.out, content);
}

TEST_P(CapiEnvelopeOverStoresTest, Refusals) {
  const Bytes content = Pattern(64);
  // A P1 envelope whose length field reads 200.
  Bytes envelope = {200, 0, 0, 0};
  envelope.resize(4 + 200 + 16, 0x55);
  CCryptoMsgDecrypt decrypt;
  decrypt.set_Provider(token_->prov());
  decrypt.set_DataFormat(MSG_FORMAT_P1);
  ComPtr<IStream> out = NewStream();
  EXPECT_EQ(decrypt.Init(SYM_3DES_CBC, std::span<const uint8_t>(envelope).subspan(4, 200), 0, out.get()),
            KMR_LENGTH_OUT_OF_RANGE);
  EXPECT_EQ(decrypt.Init(SYM_3DES_CBC, {}, 0, out.get()), KMR_BAD_ARGUMENT);
  // A PKCS#7 envelope that names its type and carries nothing: the decoder
  // refuses it with the system's error.
  const Bytes hollow = {0x30, 0x0B, 0x06, 0x09, 0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x07, 0x03};
  EXPECT_EQ(Unseal(MSG_FORMAT_P7, SYM_3DES_CBC, hollow, 13).result, CRYPT_E_MSG_ERROR);

  struct Case {
    const char* what;
    uint32_t alg;
    bool stream;
    KeyManagerResult expected;
  };
  for (const Case& c : {Case{"SM1", SYM_SM1_ECB, true, KMR_BAD_ARGUMENT}, Case{"two bits", 0xC, true, KMR_BAD_ARGUMENT},
                        Case{"no stream", SYM_3DES_CBC, false, KMR_BAD_ARGUMENT}}) {
    SCOPED_TRACE(c.what);
    for (const uint32_t format : {uint32_t{MSG_FORMAT_P1}, uint32_t{MSG_FORMAT_P7}}) {
      CCryptoMsgEncrypt encrypt;
      encrypt.set_Provider(token_->prov());
      encrypt.set_RecipientCert(&softCert_);
      encrypt.set_DataFormat(format);
      EXPECT_EQ(encrypt.Init(c.alg, {}, 0, c.stream ? out.get() : nullptr), c.expected);
      CCryptoMsgDecrypt open;
      open.set_Provider(token_->prov());
      open.set_DataFormat(format);
      EXPECT_EQ(open.Init(c.alg, {}, 0, c.stream ? out.get() : nullptr), c.expected);
    }
  }

  // No recipient, no provider; Final before the last piece; a piece over
  // 100 MiB.
  CCryptoMsgEncrypt noCert;
  noCert.set_Provider(token_->prov());
  EXPECT_EQ(noCert.Init(SYM_3DES_CBC, {}, 0, out.get()), KMR_MISSING_STATE);
  CCryptoMsgEncrypt noProvider;
  noProvider.set_RecipientCert(&softCert_);
  EXPECT_EQ(noProvider.Init(SYM_3DES_CBC, {}, 0, out.get()), KMR_MISSING_STATE);
  for (const uint32_t format : {uint32_t{MSG_FORMAT_P1}, uint32_t{MSG_FORMAT_P7}}) {
    SCOPED_TRACE(format);
    CCryptoMsgEncrypt encrypt;
    encrypt.set_Provider(token_->prov());
    encrypt.set_RecipientCert(&softCert_);
    encrypt.set_DataFormat(format);
    ASSERT_EQ(encrypt.Init(SYM_3DES_CBC, {}, 128, out.get()), KMR_SUCCESS);
    ASSERT_EQ(encrypt.Update(content, false), KMR_SUCCESS);
    EXPECT_EQ(encrypt.Final({}, nullptr, nullptr), KMR_MISSING_STATE);
    const Bytes huge(kMaxCapiEnvelopePiece + 1);
    EXPECT_EQ(encrypt.Update(huge, true), KMR_LENGTH_OUT_OF_RANGE);
    ASSERT_EQ(encrypt.Update({}, true), KMR_SUCCESS);  // an empty last piece ends it
    EXPECT_EQ(encrypt.Final({}, nullptr, nullptr), KMR_SUCCESS);
  }
}

TEST_P(CapiEnvelopeOverStoresTest, KeyDecryptsBlockByBlock) {
  CCryptoKey key;
  uint32_t length = 0;
  const Bytes some(16, 1);
  EXPECT_EQ(key.Decrypt(some.data(), 16, nullptr, &length), KMR_MISSING_STATE);
  // Triple-DES: a session key of the token, over more than one chunk.
  HCRYPTKEY session = 0;
  ASSERT_TRUE(velk_CryptGenKey(token_->prov(), CALG_3DES, CRYPT_EXPORTABLE, &session));
  const Bytes content = Pattern(3000, 23);
  Bytes sealed = content;
  sealed.resize(content.size() + 8);
  DWORD sealedLength = static_cast<DWORD>(content.size());
  ASSERT_TRUE(velk_CryptEncrypt(session, 0, TRUE, 0, sealed.data(), &sealedLength, static_cast<DWORD>(sealed.size())));
  sealed.resize(sealedLength);
  CCryptoKey sessionKey;
  sessionKey.set_Key(session);
  EXPECT_EQ(sessionKey.Decrypt(nullptr, sealedLength, nullptr, &length), KMR_BAD_ARGUMENT);
  EXPECT_EQ(sessionKey.Decrypt(sealed.data(), 0, nullptr, &length), KMR_BAD_ARGUMENT);
  EXPECT_EQ(sessionKey.Decrypt(sealed.data(), sealedLength, nullptr, nullptr), KMR_BAD_ARGUMENT);
  ASSERT_EQ(sessionKey.Decrypt(sealed.data(), sealedLength, nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, sealedLength);
  Bytes opened(length, 0xEE);
  length = sealedLength - 1;
  EXPECT_EQ(sessionKey.Decrypt(sealed.data(), sealedLength, opened.data(), &length), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, sealedLength);
  EXPECT_EQ(opened, Bytes(sealedLength, 0xEE));
  ASSERT_EQ(sessionKey.Decrypt(sealed.data(), sealedLength, opened.data(), &length), KMR_SUCCESS);
  opened.resize(length);
  EXPECT_EQ(opened, content);
  velk_CryptDestroyKey(session);
}

// The RSA exchange key, which only the software provider hands out for
// deciphering: whole key-length blocks, each in the provider's byte order.
class CapiSoftKeyTest : public CapiEnvelopeTest {
 protected:
  capitest::KeyStore Store() const override { return capitest::KeyStore::Software; }
};

TEST_F(CapiSoftKeyTest, RsaExchangeKeyDecryptsBlockByBlock) {
  HCRYPTKEY exchange = 0;
  ASSERT_TRUE(velk_CryptGetUserKey(token_->prov(), AT_KEYEXCHANGE, &exchange));
  CCryptoKey key;
  key.set_Key(exchange);

  // Two blocks of the openssl side's PKCS #1 encryption for the exchange
  // certificate's key, each reversed into little-endian order.
  const unsigned char* p = token_->exchangeCert().data();
  capitest::X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(token_->exchangeCert().size())));
  ASSERT_TRUE(cert);
  EVP_PKEY* pub = X509_get0_pubkey(cert.get());
  const Bytes first = Pattern(245, 29), second = Pattern(10, 31);
  Bytes cipher;
  for (const Bytes* part : {&first, &second}) {
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(pub, nullptr);
    ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    Bytes block(256);
    size_t blockLength = block.size();
    ASSERT_EQ(EVP_PKEY_encrypt(ctx, block.data(), &blockLength, part->data(), part->size()), 1);
    EVP_PKEY_CTX_free(ctx);
    ASSERT_EQ(blockLength, 256u);
    ReverseBytes(block);
    cipher.insert(cipher.end(), block.begin(), block.end());
  }

  uint32_t length = 0;
  ASSERT_EQ(key.Decrypt(cipher.data(), 512, nullptr, &length), KMR_SUCCESS);
  EXPECT_EQ(length, 2u * (256 - 11));
  Bytes opened(length, 0xEE);
  uint32_t shortLength = length - 1;
  EXPECT_EQ(key.Decrypt(cipher.data(), 512, opened.data(), &shortLength), KMR_BUFFER_TOO_SMALL);
  EXPECT_EQ(shortLength, length);
  EXPECT_EQ(opened, Bytes(length, 0xEE));
  ASSERT_EQ(key.Decrypt(cipher.data(), 512, opened.data(), &length), KMR_SUCCESS);
  opened.resize(length);
  Bytes expected = first;
  expected.insert(expected.end(), second.begin(), second.end());
  EXPECT_EQ(opened, expected);

  // Not whole blocks: refused before anything is deciphered.
  const Bytes ragged(300, 0x42);
  struct Case {
    const char* what;
    uint8_t* out;
  };
  for (const Case& c : {Case{"length query", nullptr}, Case{"with a buffer", opened.data()}}) {
    SCOPED_TRACE(c.what);
    length = static_cast<uint32_t>(opened.size());
    EXPECT_EQ(key.Decrypt(ragged.data(), 300, c.out, &length), KMR_INVALID_DATA);
  }
  // A block changed: refused, or at least not the content.
  Bytes changed = cipher;
  changed[300] ^= 0x01;
  length = 512;
  Bytes spoiled(512);
  const KeyManagerResult result = key.Decrypt(changed.data(), 512, spoiled.data(), &length);
  spoiled.resize(std::min<size_t>(length, spoiled.size()));
  EXPECT_TRUE(result != KMR_SUCCESS || spoiled != expected);
  velk_CryptDestroyKey(exchange);
}

}  // namespace
}  // namespace tessmoor::capimsgtest
