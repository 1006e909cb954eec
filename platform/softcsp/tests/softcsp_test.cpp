// The software provider through the platform's CryptoAPI: blobs byte for
// byte against keys OpenSSL made, ciphers, digests and signatures against
// OpenSSL's own results, padding errors, and the containers in files.
#include "softcsp_fixture.h"

#include <openssl/provider.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <memory>
#include <pwd.h>

namespace {

using namespace softcsptest;

using PkeyOwner = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;

// Same key as NewRsa, owned so that it is freed at the end of scope.
PkeyOwner Rsa(unsigned bits, unsigned exponent) { return {NewRsa(bits, exponent), EVP_PKEY_free}; }

// One shared 1024-bit exchange key for the cipher tables.
EVP_PKEY* ExchangeKey() {
  // Generated once per process and never freed. Every test's context imports this same pair, so
  // OpenSSL can wrap and unwrap with the matching key.
  static EVP_PKEY* key = NewRsa(1024, 65537);
  return key;
}

// PKCS#1 v1.5 encryption or decryption. The first call sizes the output and the second fills it,
// and the length is trimmed to what the second call reports. Any failure gives an empty vector.
Bytes OpenSslPkcs1(EVP_PKEY* key, const Bytes& in, bool encrypt) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  std::size_t size = 0;
  Bytes out;
  if ((encrypt ? EVP_PKEY_encrypt_init(ctx) : EVP_PKEY_decrypt_init(ctx)) == 1 &&
      EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
      (encrypt ? EVP_PKEY_encrypt(ctx, nullptr, &size, in.data(), in.size())
               : EVP_PKEY_decrypt(ctx, nullptr, &size, in.data(), in.size())) == 1) {
    out.resize(size);
    if ((encrypt ? EVP_PKEY_encrypt(ctx, out.data(), &size, in.data(), in.size())
                 : EVP_PKEY_decrypt(ctx, out.data(), &size, in.data(), in.size())) == 1)
      out.resize(size);
    else
      out.clear();
  }
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// A SIMPLEBLOB header, then the session algorithm and the wrapping algorithm as little-endian
// words. The wrapped bytes are reversed, because the blob holds them least significant first while
// OpenSSL writes them most significant first.
Bytes SimpleBlob(ALG_ID algorithm, const Bytes& wrappedBigEndian) {
  Bytes blob = {SIMPLEBLOB, 2, 0, 0};
  Le32(blob, algorithm);
  Le32(blob, CALG_RSA_KEYX);
  blob.insert(blob.end(), wrappedBigEndian.rbegin(), wrappedBigEndian.rend());
  return blob;
}

// A private library context is built for each call. The legacy provider is loaded so the DES names
// can be fetched as well as AES.
Bytes OpenSslCipher(const char* name, const Bytes& key, const Bytes& iv, const Bytes& in,
                    bool encrypt) {
  OSSL_LIB_CTX* lib = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* standard = OSSL_PROVIDER_load(lib, "default");
  OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(lib, "legacy");
  EVP_CIPHER* cipher = EVP_CIPHER_fetch(lib, name, nullptr);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  // 32 spare bytes cover the padding block that EVP_CipherFinal_ex may add. Padding is left at
  // OpenSSL's default PKCS#7.
  Bytes out(in.size() + 32);
  int n = 0, m = 0;
  const bool ok = cipher != nullptr &&
                  EVP_CipherInit_ex2(ctx, cipher, key.data(), iv.empty() ? nullptr : iv.data(),
                                     encrypt ? 1 : 0, nullptr) == 1 &&
                  EVP_CipherUpdate(ctx, out.data(), &n, in.data(), static_cast<int>(in.size())) == 1 &&
                  EVP_CipherFinal_ex(ctx, out.data() + n, &m) == 1;
  // An empty result marks failure. An empty plaintext still encrypts to one full padding block.
  out.resize(ok ? static_cast<std::size_t>(n + m) : 0);
  EVP_CIPHER_CTX_free(ctx);
  EVP_CIPHER_free(cipher);
  OSSL_PROVIDER_unload(legacy);
  OSSL_PROVIDER_unload(standard);
  OSSL_LIB_CTX_free(lib);
  return out;
}

class SoftCspTest : public SoftProviderTest {
 protected:
  void SetUp() override {
    SoftProviderTest::SetUp();
    // The shared OpenSSL pair becomes verify_'s exportable exchange pair, and exchange_ is its
    // handle. SessionKey and the SIMPLEBLOB tests unwrap and wrap with it.
    const Bytes blob = PrivateBlob(ExchangeKey(), CALG_RSA_KEYX);
    ASSERT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                    CRYPT_EXPORTABLE, &exchange_));
  }
  // A session key with known bytes, carried in a SIMPLEBLOB that OpenSSL
  // wrapped under the exchange key.
  HCRYPTKEY SessionKey(ALG_ID algorithm, const Bytes& bytes) {
    // OpenSSL wraps the chosen key bytes under the exchange key, and the provider unwraps them.
    // The cipher then runs on exactly those bytes. EXPECT rather than ASSERT means a failed import
    // returns 0, which callers check.
    const Bytes blob = SimpleBlob(algorithm, OpenSslPkcs1(ExchangeKey(), bytes, true));
    HCRYPTKEY key = 0;
    EXPECT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()),
                                    exchange_, CRYPT_EXPORTABLE, &key));
    return key;
  }
  HCRYPTKEY exchange_ = 0;
};

std::string Hex(std::uint32_t v) {
  char text[16];
  std::snprintf(text, sizeof text, "0x%08X", v);
  return text;
}

// ---- key blobs -------------------------------------------------------------

TEST_F(SoftCspTest, KeyPairBlobsComeBackByteForByte) {
  struct Case {
    unsigned bits, exponent;
    ALG_ID algorithm;
  };
  // Covers both sizes and both pair algorithms, plus exponent 3 and 65539. Those two exponents
  // would expose a fixed 65537 or a wrong width for the exponent word.
  for (const Case c : {Case{1024, 65537, CALG_RSA_KEYX}, Case{2048, 65537, CALG_RSA_SIGN},
                       Case{1024, 3, CALG_RSA_SIGN}, Case{2048, 0x10001 + 2, CALG_RSA_KEYX}}) {
    SCOPED_TRACE(std::to_string(c.bits) + " bits, e=" + std::to_string(c.exponent));
    const PkeyOwner rsa = Rsa(c.bits, c.exponent);
    ASSERT_TRUE(rsa);
    const Bytes blob = PrivateBlob(rsa.get(), c.algorithm);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()), 0,
                                    CRYPT_EXPORTABLE, &key));
    EXPECT_EQ(Export(key, 0, PRIVATEKEYBLOB), blob);
    EXPECT_EQ(Export(key, 0, PUBLICKEYBLOB), PublicBlob(rsa.get(), c.algorithm));
    const DWORD spec = c.algorithm == CALG_RSA_SIGN ? AT_SIGNATURE : AT_KEYEXCHANGE;
    HCRYPTKEY user = 0;
    // Importing a private blob into the context also makes it that context's pair for the matching
    // spec, so CryptGetUserKey finds it.
    ASSERT_TRUE(velk_CryptGetUserKey(verify_, spec, &user));
    EXPECT_EQ(Export(user, 0, PUBLICKEYBLOB), PublicBlob(rsa.get(), c.algorithm));
    // The public blob imports as a key of its own that exports the same.
    const Bytes pub = PublicBlob(rsa.get(), c.algorithm);
    HCRYPTKEY imported = 0;
    ASSERT_TRUE(velk_CryptImportKey(verify_, pub.data(), static_cast<DWORD>(pub.size()), 0, 0,
                                    &imported));
    EXPECT_EQ(Export(imported, 0, PUBLICKEYBLOB), pub);
    DWORD length = 0;
    // A key imported from a public blob has no private half, so export fails with NTE_BAD_KEY
    // rather than NTE_BAD_KEY_STATE.
    EXPECT_FALSE(velk_CryptExportKey(imported, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY);
    velk_CryptDestroyKey(imported);
    velk_CryptDestroyKey(user);
    velk_CryptDestroyKey(key);
  }
}

TEST_F(SoftCspTest, PrivateBlobLeavesOnlyWhenExportable) {
  const PkeyOwner rsa = Rsa(1024, 65537);
  const Bytes blob = PrivateBlob(rsa.get(), CALG_RSA_SIGN);
  HCRYPTKEY key = 0;
  // Imported without CRYPT_EXPORTABLE, so only the public blob may leave.
  ASSERT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
  DWORD length = 0;
  EXPECT_FALSE(velk_CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
  EXPECT_EQ(Export(key, 0, PUBLICKEYBLOB), PublicBlob(rsa.get(), CALG_RSA_SIGN));
  // A session key made without CRYPT_EXPORTABLE stays in too.
  HCRYPTKEY session = 0;
  ASSERT_TRUE(velk_CryptGenKey(verify_, CALG_3DES, 0, &session));
  EXPECT_FALSE(velk_CryptExportKey(session, exchange_, SIMPLEBLOB, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
}

TEST_F(SoftCspTest, MalformedBlobsAreRefused) {
  const PkeyOwner rsa = Rsa(1024, 65537);
  const Bytes good = PrivateBlob(rsa.get(), CALG_RSA_KEYX);
  Bytes shortBlob(good.begin(), good.end() - 1);
  Bytes wrongPrime = good;
  // The offset skips the 20 header bytes and the 128 modulus bytes of a 1024-bit key, then lands
  // on byte 3 of the first prime.
  wrongPrime[20 + 128 + 3] ^= 0x01;  // prime 1 no longer divides the modulus
  Bytes badVersion = good;
  badVersion[1] = 3;
  struct Case {
    const char* what;
    Bytes blob;
    std::uint32_t error;
  };
  // A blob one byte short, an inconsistent set of numbers and a bare 8-byte header all give
  // NTE_BAD_DATA. A version byte of 3 instead of 2 gives NTE_BAD_VER.
  for (const Case& c : {Case{"one byte short", shortBlob, NTE_BAD_DATA},
                        Case{"inconsistent numbers", wrongPrime, NTE_BAD_DATA},
                        Case{"another version", badVersion, NTE_BAD_VER},
                        Case{"header only", Bytes(good.begin(), good.begin() + 8), NTE_BAD_DATA}}) {
    SCOPED_TRACE(c.what);
    HCRYPTKEY key = 0;
    EXPECT_FALSE(velk_CryptImportKey(verify_, c.blob.data(), static_cast<DWORD>(c.blob.size()), 0,
                                     0, &key));
    EXPECT_EQ(Hex(velk_get_last_error()), Hex(c.error));
  }
}

TEST_F(SoftCspTest, GeneratedPairsHaveTheirSizeAndWork) {
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, "gen", kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  for (const DWORD bits : {1024u, 2048u}) {
    HCRYPTKEY key = 0;
    ASSERT_TRUE(velk_CryptGenKey(prov, AT_SIGNATURE, bits << 16 | CRYPT_EXPORTABLE, &key));
    const Bytes blob = Export(key, 0, PRIVATEKEYBLOB);
    // Header plus the numbers of a private blob: 20 + 9·bits/16, i.e. 596 bytes for 1024 bits and
    // 1172 for 2048.
    ASSERT_EQ(blob.size(), 20 + 9 * bits / 16);
    // Bytes 12 and 13 hold the low half of the bit length. Bytes 16 to 18 hold the public
    // exponent, which must be 65537 for generated pairs.
    EXPECT_EQ(blob[12] | blob[13] << 8, static_cast<int>(bits));
    EXPECT_EQ(blob[16] | blob[17] << 8 | blob[18] << 16, 65537);
    DWORD keyLength = 0, size = 4;
    ASSERT_TRUE(velk_CryptGetKeyParam(key, KP_KEYLEN, reinterpret_cast<BYTE*>(&keyLength), &size, 0));
    EXPECT_EQ(keyLength, bits);
    velk_CryptDestroyKey(key);
  }
  HCRYPTKEY key = 0;
  // Sizes other than the two above are refused with NTE_BAD_FLAGS, whether below, above or between
  // them.
  for (const DWORD bits : {512u, 4096u, 1536u}) {
    EXPECT_FALSE(velk_CryptGenKey(prov, AT_KEYEXCHANGE, bits << 16, &key));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
  }
  EXPECT_FALSE(velk_CryptGenKey(prov, CALG_RC4, 0, &key));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_ALGID);
  velk_CryptReleaseContext(prov, 0);
}

// ---- session keys ---------------------------------------------------------------

struct CipherCase {
  ALG_ID algorithm;
  std::size_t keyBytes, block;
  const char* cbc;
  const char* ecb;
};
// Each row gives a session algorithm, its key and block sizes in bytes, and the OpenSSL names of
// its CBC and ECB ciphers.
constexpr CipherCase kCiphers[] = {
    {CALG_DES, 8, 8, "DES-CBC", "DES-ECB"},
    {CALG_3DES_112, 16, 8, "DES-EDE-CBC", "DES-EDE-ECB"},
    {CALG_3DES, 24, 8, "DES-EDE3-CBC", "DES-EDE3-ECB"},
    {CALG_AES_128, 16, 16, "AES-128-CBC", "AES-128-ECB"},
    {CALG_AES_192, 24, 16, "AES-192-CBC", "AES-192-ECB"},
    {CALG_AES_256, 32, 16, "AES-256-CBC", "AES-256-ECB"},
};

TEST_F(SoftCspTest, SessionCiphersMatchOpenSsl) {
  for (const CipherCase& c : kCiphers) {
    for (const DWORD mode : {DWORD{CRYPT_MODE_CBC}, DWORD{CRYPT_MODE_ECB}}) {
      Bytes keyBytes(c.keyBytes), iv(c.block);
      RAND_bytes(keyBytes.data(), static_cast<int>(keyBytes.size()));
      RAND_bytes(iv.data(), static_cast<int>(iv.size()));
      const HCRYPTKEY key = SessionKey(c.algorithm, keyBytes);
      ASSERT_NE(key, 0u);
      ASSERT_TRUE(velk_CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0));
      // In ECB mode the IV is set as well but not used. The OpenSSL reference below gets no IV in
      // that mode.
      ASSERT_TRUE(velk_CryptSetKeyParam(key, KP_IV, iv.data(), 0));
      // The lengths cover empty input, one byte, one short of a block, exactly one block, and a
      // partial block after three whole ones. With 8-byte blocks the last is 29 bytes, which
      // encrypts to 32.
      for (const std::size_t length : {std::size_t{0}, std::size_t{1}, c.block - 1, c.block,
                                       3 * c.block + 5}) {
        SCOPED_TRACE(std::string(mode == CRYPT_MODE_CBC ? c.cbc : c.ecb) + " over " +
                     std::to_string(length) + " bytes");
        Bytes plain(length);
        RAND_bytes(plain.data(), static_cast<int>(plain.size()));
        // Every length is compared against a fresh OpenSSL run from the same IV. The key is reused
        // across lengths, so each final call must leave it chaining from the IV set above.
        const Bytes expected = OpenSslCipher(mode == CRYPT_MODE_CBC ? c.cbc : c.ecb, keyBytes,
                                             mode == CRYPT_MODE_CBC ? iv : Bytes{}, plain, true);
        ASSERT_FALSE(expected.empty());
        // Length first; a short buffer gets ERROR_MORE_DATA and the length.
        DWORD n = static_cast<DWORD>(length);
        // With no buffer, the call only reports the padded length in n.
        ASSERT_TRUE(velk_CryptEncrypt(key, 0, TRUE, 0, nullptr, &n, 0));
        EXPECT_EQ(n, expected.size());
        Bytes buffer = plain;
        buffer.resize(expected.size());
        n = static_cast<DWORD>(length);
        // The capacity is one byte short, so the call must fail without encrypting. It must also
        // leave the key's chain untouched, because the next call is still expected to match
        // OpenSSL.
        EXPECT_FALSE(velk_CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &n,
                                       static_cast<DWORD>(expected.size() - 1)));
        EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
        EXPECT_EQ(n, expected.size());
        n = static_cast<DWORD>(length);
        ASSERT_TRUE(velk_CryptEncrypt(key, 0, TRUE, 0, buffer.data(), &n,
                                      static_cast<DWORD>(buffer.size())));
        buffer.resize(n);
        EXPECT_EQ(buffer, expected);
        // Decrypting in place must strip the padding and return the original length.
        ASSERT_TRUE(velk_CryptDecrypt(key, 0, TRUE, 0, buffer.data(), &n));
        buffer.resize(n);
        EXPECT_EQ(buffer, plain);
      }
      velk_CryptDestroyKey(key);
    }
  }
}

TEST_F(SoftCspTest, PiecesChainLikeOneCall) {
  const Bytes keyBytes(24, 0x5A);
  const HCRYPTKEY key = SessionKey(CALG_3DES, keyBytes);
  // 59 bytes of plaintext: two whole blocks go in a first, non-final call, and the last 43 bytes
  // pad to 48 in the final call.
  Bytes plain(8 * 7 + 3);
  RAND_bytes(plain.data(), static_cast<int>(plain.size()));
  const Bytes expected = OpenSslCipher("DES-EDE3-CBC", keyBytes, Bytes(8, 0), plain, true);
  Bytes first(plain.begin(), plain.begin() + 16), rest(plain.begin() + 16, plain.end());
  DWORD n = 16;
  ASSERT_TRUE(velk_CryptEncrypt(key, 0, FALSE, 0, first.data(), &n, 16));
  // Eight spare bytes make room for the padding the final call adds.
  rest.resize(rest.size() + 8);
  n = static_cast<DWORD>(plain.size() - 16);
  ASSERT_TRUE(velk_CryptEncrypt(key, 0, TRUE, 0, rest.data(), &n, static_cast<DWORD>(rest.size())));
  rest.resize(n);
  first.insert(first.end(), rest.begin(), rest.end());
  // The two pieces chain from a zero IV exactly as OpenSSL's single pass does.
  EXPECT_EQ(first, expected);
  // A middle piece that is not whole blocks is refused.
  Bytes odd(9);
  n = 9;
  // A non-final call must be whole blocks; 9 bytes fails with NTE_BAD_DATA.
  EXPECT_FALSE(velk_CryptEncrypt(key, 0, FALSE, 0, odd.data(), &n, 9));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_DATA);
}

TEST_F(SoftCspTest, CipherCallsHashThePlaintextOnce) {
  const HCRYPTKEY key = SessionKey(CALG_AES_128, Bytes(16, 0x21));
  const Bytes plain = {'h', 'a', 's', 'h', 'e', 'd'};
  Bytes expected(20);
  EVP_Digest(plain.data(), plain.size(), expected.data(), nullptr, EVP_sha1(), nullptr);
  HCRYPTHASH onEncrypt = 0, onDecrypt = 0;
  ASSERT_TRUE(velk_CryptCreateHash(verify_, CALG_SHA1, 0, 0, &onEncrypt));
  ASSERT_TRUE(velk_CryptCreateHash(verify_, CALG_SHA1, 0, 0, &onDecrypt));
  Bytes data = plain;
  data.resize(16);
  // Six bytes pad to one 16-byte AES block. A capacity of 8 is too small, and 16 is enough.
  DWORD n = static_cast<DWORD>(plain.size());
  // Refused for its buffer first: that call hashes nothing.
  EXPECT_FALSE(velk_CryptEncrypt(key, onEncrypt, TRUE, 0, data.data(), &n, 8));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  n = static_cast<DWORD>(plain.size());
  ASSERT_TRUE(velk_CryptEncrypt(key, onEncrypt, TRUE, 0, data.data(), &n, 16));
  // On decrypt, the hash is fed the plaintext that decryption recovers. Both hashes must therefore
  // equal SHA-1 of the six plaintext bytes.
  ASSERT_TRUE(velk_CryptDecrypt(key, onDecrypt, TRUE, 0, data.data(), &n));
  for (const HCRYPTHASH h : {onEncrypt, onDecrypt})
    EXPECT_EQ(TwoCalls([&](BYTE* p, DWORD* len) { return velk_CryptGetHashParam(h, HP_HASHVAL, p, len, 0); }),
              expected);
}

TEST_F(SoftCspTest, BadPaddingGivesBadData) {
  const Bytes keyBytes(16, 0x11);
  const HCRYPTKEY key = SessionKey(CALG_AES_128, keyBytes);
  struct Case {
    const char* what;
    Bytes lastBlockPlain;  // what the last block decrypts to (empty: not whole blocks)
    std::size_t length;
  };
  // After decryption the last block must end in k bytes each equal to k, with 1 ≤ k ≤ 16. These
  // cases break that rule: a final byte of 0; 0x11, which is 17 and longer than the block; and
  // bytes 12 to 15 that should all be 4 but have a 5 at byte 13.
  Bytes zeroPad(16, 0x41);
  zeroPad[15] = 0;
  Bytes tooLong(16, 0x11);
  Bytes mixed(16, 0x04);
  mixed[13] = 0x05;
  for (const Case& c : {Case{"pad byte 0", zeroPad, 16}, Case{"pad over the block", tooLong, 16},
                        Case{"pad bytes differ", mixed, 16}, Case{"not whole blocks", {}, 15},
                        Case{"nothing", {}, 0}}) {
    SCOPED_TRACE(c.what);
    // Always at least one block of room. For the two cases with no block content, the buffer stays
    // zeros and only the length matters.
    Bytes data(std::max<std::size_t>(c.length, 16));
    if (!c.lastBlockPlain.empty()) {
      // OpenSSL encrypts the block under a zero IV, and the provider key's IV is also zero. The
      // first ciphertext block therefore decrypts back to exactly lastBlockPlain.
      Bytes raw = OpenSslCipher("AES-128-CBC", keyBytes, Bytes(16, 0), c.lastBlockPlain, true);
      data.assign(raw.begin(), raw.begin() + 16);  // first block: no padding of OpenSSL's
    }
    DWORD n = static_cast<DWORD>(c.length);
    EXPECT_FALSE(velk_CryptDecrypt(key, 0, TRUE, 0, data.data(), &n));
    EXPECT_EQ(Hex(velk_get_last_error()), Hex(NTE_BAD_DATA));
  }
}

TEST_F(SoftCspTest, SimpleBlobsBothWays) {
  // Exported: OpenSSL unwraps the very key that enciphers like OpenSSL's.
  HCRYPTKEY session = 0;
  ASSERT_TRUE(velk_CryptGenKey(verify_, CALG_AES_256, CRYPT_EXPORTABLE, &session));
  const Bytes blob = Export(session, exchange_, SIMPLEBLOB);
  // A 12-byte header plus one wrapped block of the 128-byte exchange modulus.
  ASSERT_EQ(blob.size(), 12u + 128u);
  // The header SimpleBlob would build: type, version 2, reserved zeros, then the AES-256 and RSA
  // exchange algorithm ids as little-endian words.
  EXPECT_EQ(Bytes(blob.begin(), blob.begin() + 12),
            (Bytes{SIMPLEBLOB, 2, 0, 0, 0x10, 0x66, 0, 0, 0x00, 0xA4, 0, 0}));
  // Reverses the wrapped part back to big-endian order, drops the header, and lets OpenSSL unwrap
  // it. This recovers the 32 key bytes the provider made.
  const Bytes keyBytes = OpenSslPkcs1(ExchangeKey(), Bytes(blob.rbegin(), blob.rend() - 12), false);
  ASSERT_EQ(keyBytes.size(), 32u);
  Bytes data(16, 0x77);
  DWORD n = 16;
  data.resize(32);
  ASSERT_TRUE(velk_CryptEncrypt(session, 0, TRUE, 0, data.data(), &n, 32));
  data.resize(n);
  EXPECT_EQ(data, OpenSslCipher("AES-256-CBC", keyBytes, Bytes(16, 0), Bytes(16, 0x77), true));
  // Imported: a wrapped block whose padding is wrong, or a key of the wrong
  // length, gives NTE_BAD_DATA.
  Bytes raw(128, 0x00);
  raw[1] = 0x01;  // type 1 padding where type 2 belongs
  std::fill(raw.begin() + 2, raw.end() - 17, 0xFF);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(ExchangeKey(), nullptr);
  Bytes wrapped(128);
  std::size_t size = wrapped.size();
  ASSERT_EQ(EVP_PKEY_encrypt_init(ctx), 1);
  ASSERT_EQ(EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_NO_PADDING), 1);
  ASSERT_EQ(EVP_PKEY_encrypt(ctx, wrapped.data(), &size, raw.data(), raw.size()), 1);
  EVP_PKEY_CTX_free(ctx);
  for (const Bytes& bad : {SimpleBlob(CALG_AES_128, wrapped),
                           SimpleBlob(CALG_AES_128, OpenSslPkcs1(ExchangeKey(), Bytes(15, 1), true))}) {
    HCRYPTKEY key = 0;
    EXPECT_FALSE(velk_CryptImportKey(verify_, bad.data(), static_cast<DWORD>(bad.size()), exchange_,
                                     0, &key));
    EXPECT_EQ(Hex(velk_get_last_error()), Hex(NTE_BAD_DATA));
  }
}

TEST_F(SoftCspTest, ExchangeKeyEnciphersForOpenSsl) {
  Bytes data = {'k', 'e', 'y', '!'};
  data.resize(128);
  DWORD n = 4;
  // The 4 bytes come back as one 128-byte block for the 1024-bit key, stored least significant
  // byte first.
  ASSERT_TRUE(velk_CryptEncrypt(exchange_, 0, TRUE, 0, data.data(), &n, 128));
  ASSERT_EQ(n, 128u);
  EXPECT_EQ(OpenSslPkcs1(ExchangeKey(), Bytes(data.rbegin(), data.rend()), false),
            (Bytes{'k', 'e', 'y', '!'}));
  ASSERT_TRUE(velk_CryptDecrypt(exchange_, 0, TRUE, 0, data.data(), &n));
  EXPECT_EQ(Bytes(data.begin(), data.begin() + n), (Bytes{'k', 'e', 'y', '!'}));
  // PKCS#1 v1.5 leaves at most 128 − 11 = 117 bytes of payload in a 128-byte block, so 118 bytes
  // must fail with NTE_BAD_LEN.
  Bytes tooLong(118, 1);
  n = 118;
  EXPECT_FALSE(velk_CryptEncrypt(exchange_, 0, TRUE, 0, tooLong.data(), &n, 118));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_LEN);
}

// ---- hashes and signatures ------------------------------------------------------

TEST_F(SoftCspTest, HashesAndSignaturesMatchOpenSsl) {
  struct Case {
    ALG_ID algorithm;
    const EVP_MD* md;
  };
  const Bytes message = {'s', 'o', 'f', 't', ' ', 'c', 's', 'p'};
  const PkeyOwner signer = Rsa(2048, 65537);
  const Bytes blob = PrivateBlob(signer.get(), CALG_RSA_SIGN);
  HCRYPTKEY pair = 0;
  // The signing pair is imported without CRYPT_EXPORTABLE into verify_, which makes it the
  // context's AT_SIGNATURE pair. CryptSignHashA below signs with it.
  ASSERT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &pair));
  for (const Case c : {Case{CALG_MD5, EVP_md5()}, Case{CALG_SHA1, EVP_sha1()},
                       Case{CALG_SHA_256, EVP_sha256()}}) {
    SCOPED_TRACE(EVP_MD_get0_name(c.md));
    Bytes digest(EVP_MD_get_size(c.md));
    EVP_Digest(message.data(), message.size(), digest.data(), nullptr, c.md, nullptr);
    HCRYPTHASH hash = 0;
    ASSERT_TRUE(velk_CryptCreateHash(verify_, c.algorithm, 0, 0, &hash));
    // Feeding the message as 3 bytes and then 5 must give the same digest as OpenSSL's one-shot
    // digest.
    ASSERT_TRUE(velk_CryptHashData(hash, message.data(), 3, 0));
    ASSERT_TRUE(velk_CryptHashData(hash, message.data() + 3, static_cast<DWORD>(message.size() - 3), 0));
    EXPECT_EQ(TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptGetHashParam(hash, HP_HASHVAL, p, n, 0); }),
              digest);
    // Once the value has been read, the hash is finished and takes no more data.
    EXPECT_FALSE(velk_CryptHashData(hash, message.data(), 1, 0));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_HASH_STATE);
    // PKCS#1 v1.5 is deterministic: the signature is OpenSSL's, reversed.
    EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(signer.get(), nullptr);
    Bytes expected(256);
    std::size_t size = expected.size();
    ASSERT_EQ(EVP_PKEY_sign_init(ctx), 1);
    EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING);
    EVP_PKEY_CTX_set_signature_md(ctx, c.md);
    ASSERT_EQ(EVP_PKEY_sign(ctx, expected.data(), &size, digest.data(), digest.size()), 1);
    EVP_PKEY_CTX_free(ctx);
    std::reverse(expected.begin(), expected.end());
    // A hash set by value signs the same.
    HCRYPTHASH byValue = 0;
    ASSERT_TRUE(velk_CryptCreateHash(verify_, c.algorithm, 0, 0, &byValue));
    // Sets the digest directly instead of hashing the message. The signature must still be
    // identical.
    ASSERT_TRUE(velk_CryptSetHashParam(byValue, HP_HASHVAL, digest.data(), 0));
    for (const HCRYPTHASH h : {hash, byValue}) {
      const Bytes signature = TwoCalls([&](BYTE* p, DWORD* n) {
        return velk_CryptSignHashA(h, AT_SIGNATURE, nullptr, 0, p, n);
      });
      EXPECT_EQ(signature, expected);
      EXPECT_TRUE(velk_CryptVerifySignatureA(h, signature.data(), static_cast<DWORD>(signature.size()),
                                             pair, nullptr, 0));
      Bytes changed = signature;
      // Flipping one bit of the signature must make verification fail with NTE_BAD_SIGNATURE.
      changed[7] ^= 0x80;
      EXPECT_FALSE(velk_CryptVerifySignatureA(h, changed.data(), static_cast<DWORD>(changed.size()),
                                              pair, nullptr, 0));
      EXPECT_EQ(velk_get_last_error(), NTE_BAD_SIGNATURE);
    }
    velk_CryptDestroyHash(byValue);
    velk_CryptDestroyHash(hash);
  }
  HCRYPTHASH hash = 0;
  // SHA-512 is not offered, so creating it fails with NTE_BAD_ALGID.
  EXPECT_FALSE(velk_CryptCreateHash(verify_, CALG_SHA_512, 0, 0, &hash));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_ALGID);
  // A context without key pairs has nothing to sign with.
  HCRYPTPROV empty = 0;
  ASSERT_TRUE(velk_CryptAcquireContextA(&empty, nullptr, kSoftProvider, PROV_RSA_FULL,
                                        CRYPT_VERIFYCONTEXT));
  ASSERT_TRUE(velk_CryptCreateHash(empty, CALG_SHA1, 0, 0, &hash));
  DWORD length = 0;
  // A length-only sign request already fails with NTE_NO_KEY when the context holds no signature
  // pair.
  EXPECT_FALSE(velk_CryptSignHashA(hash, AT_SIGNATURE, nullptr, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_NO_KEY);
  velk_CryptReleaseContext(empty, 0);
}

TEST_F(SoftCspTest, DerivedKeysFollowTheHashValue) {
  const Bytes secret = {'p', 'a', 's', 's'};
  Bytes sha1(20);
  EVP_Digest(secret.data(), secret.size(), sha1.data(), nullptr, EVP_sha1(), nullptr);
  // AES-256 needs 32 bytes from a 20-byte value: two blocks of 64 bytes,
  // 0x36 and 0x5C each XORed with the value, hashed and joined.
  Bytes expanded;
  for (const std::uint8_t fill : {0x36, 0x5C}) {
    Bytes block(64, fill), out(20);
    for (std::size_t i = 0; i < 20; ++i) block[i] ^= sha1[i];
    EVP_Digest(block.data(), block.size(), out.data(), nullptr, EVP_sha1(), nullptr);
    expanded.insert(expanded.end(), out.begin(), out.end());
  }
  struct Case {
    ALG_ID algorithm;
    Bytes keyBytes;
    const char* cipher;
  };
  // For AES-128, the 20-byte SHA-1 value is long enough, and its first 16 bytes are the key.
  // AES-256 takes the first 32 bytes of the 40-byte expansion built above.
  for (const Case& c : {Case{CALG_AES_128, Bytes(sha1.begin(), sha1.begin() + 16), "AES-128-CBC"},
                        Case{CALG_AES_256, Bytes(expanded.begin(), expanded.begin() + 32), "AES-256-CBC"}}) {
    SCOPED_TRACE(c.cipher);
    HCRYPTHASH hash = 0;
    HCRYPTKEY key = 0;
    ASSERT_TRUE(velk_CryptCreateHash(verify_, CALG_SHA1, 0, 0, &hash));
    ASSERT_TRUE(velk_CryptHashData(hash, secret.data(), static_cast<DWORD>(secret.size()), 0));
    ASSERT_TRUE(velk_CryptDeriveKey(verify_, c.algorithm, hash, 0, &key));
    Bytes data(32, 0x42);
    // 16 bytes of 0x42 are encrypted from the key's zero IV and compared with OpenSSL over the
    // same 16 bytes. The output is 32 bytes, the padding block included.
    DWORD n = 16;
    ASSERT_TRUE(velk_CryptEncrypt(key, 0, TRUE, 0, data.data(), &n, 32));
    data.resize(n);
    EXPECT_EQ(data, OpenSslCipher(c.cipher, c.keyBytes, Bytes(16, 0), Bytes(16, 0x42), true));
    velk_CryptDestroyKey(key);
    velk_CryptDestroyHash(hash);
  }
}

}  // namespace

// ---- containers in files ---------------------------------------------------------

namespace {

// Returns an empty name when the effective user has no password entry.
std::string UserName() {
  const passwd* pw = getpwuid(geteuid());
  return pw != nullptr ? pw->pw_name : "";
}

std::vector<std::string> Listed(HCRYPTPROV prov) {
  std::vector<std::string> names;
  // CRYPT_FIRST restarts the enumeration and CRYPT_NEXT continues it. The first failure ends the
  // list.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    // Room for the longest accepted name of 255 characters plus its terminator.
    char name[300];
    DWORD length = sizeof name;
    if (!velk_CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name), &length, flags))
      break;
    names.emplace_back(name);
  }
  return names;
}

class SoftContainerTest : public SoftProviderTest {
 protected:
  // Where the provider keeps this user's containers below the test root.
  std::filesystem::path Folder() const {
    return std::filesystem::path(root_) / "c/Users" / UserName() / "AppData/Roaming/Microsoft/Crypto/RSA";
  }
};

TEST_F(SoftContainerTest, KeysLiveInPrivateFilesAcrossContexts) {
  HCRYPTPROV prov = 0;
  const std::string name = "{7C1D2E3F-0000-4000-8000-00AABBCCDDEE}";
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, name.c_str(), kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(velk_CryptGenKey(prov, AT_KEYEXCHANGE, 1024u << 16, &key));
  const Bytes publicBlob = Export(key, 0, PUBLICKEYBLOB);
  // A tiny DER value is enough to be stored and returned unchanged.
  const Bytes certificate = {0x30, 0x03, 0x02, 0x01, 0x05};
  ASSERT_TRUE(velk_CryptSetKeyParam(key, KP_CERTIFICATE, certificate.data(), 0));
  // Releasing the context is what the file contents are checked after.
  ASSERT_TRUE(velk_CryptReleaseContext(prov, 0));

  struct stat st {};
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  // The folder must be 0700 and each file 0600. Apart from ".lock", exactly one file must exist,
  // so no temporary file from writing is left behind.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder())) {
    ASSERT_EQ(stat(entry.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << entry.path();
    files += entry.path().filename() == ".lock" ? 0 : 1;
  }
  EXPECT_EQ(files, 1u) << "one container file besides the lock, no temporary left";

  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, name.c_str(), kSoftProvider, PROV_RSA_FULL, 0));
  ASSERT_TRUE(velk_CryptGetUserKey(prov, AT_KEYEXCHANGE, &key));
  EXPECT_EQ(Export(key, 0, PUBLICKEYBLOB), publicBlob);
  EXPECT_EQ(TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptGetKeyParam(key, KP_CERTIFICATE, p, n, 0); }),
            certificate);
  DWORD length = 0;
  // The pair was generated without CRYPT_EXPORTABLE, and that must still hold after reopening from
  // the file.
  EXPECT_FALSE(velk_CryptExportKey(key, 0, PRIVATEKEYBLOB, 0, nullptr, &length));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEY_STATE);
  EXPECT_FALSE(velk_CryptGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_EQ(velk_get_last_error(), NTE_NO_KEY);
  const std::string container = reinterpret_cast<const char*>(
      TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptGetProvParam(prov, PP_CONTAINER, p, n, 0); }).data());
  EXPECT_EQ(container, name);
  velk_CryptReleaseContext(prov, 0);
}

TEST_F(SoftContainerTest, CreateOpenDeleteAndList) {
  HCRYPTPROV prov = 0;
  EXPECT_FALSE(velk_CryptAcquireContextA(&prov, "absent", kSoftProvider, PROV_RSA_FULL, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEYSET);
  // No name: the user's default container.
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, nullptr, kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  velk_CryptReleaseContext(prov, 0);
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, UserName().c_str(), kSoftProvider, PROV_RSA_FULL, 0));
  velk_CryptReleaseContext(prov, 0);
  EXPECT_FALSE(velk_CryptAcquireContextA(&prov, "", kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  EXPECT_EQ(velk_get_last_error(), NTE_EXISTS);
  // Names a file system would trip over are kept as they are.
  const std::vector<std::string> names = {"a/b", "..", std::string(255, 'x')};
  for (const std::string& name : names) {
    ASSERT_TRUE(velk_CryptAcquireContextA(&prov, name.c_str(), kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET)) << name;
    velk_CryptReleaseContext(prov, 0);
  }
  std::vector<std::string> expected = names;
  expected.push_back(UserName());
  std::sort(expected.begin(), expected.end());
  // The listing must come back sorted, with the default container under the user's name.
  EXPECT_EQ(Listed(verify_), expected);
  // 256 characters is one past the limit.
  EXPECT_FALSE(velk_CryptAcquireContextA(&prov, std::string(256, 'y').c_str(), kSoftProvider,
                                         PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTPROV none = 1;
  // A delete sets the handle to 0, even though it started as 1. Deleting the same name again fails
  // with NTE_BAD_KEYSET.
  ASSERT_TRUE(velk_CryptAcquireContextA(&none, "a/b", kSoftProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(none, 0u);
  EXPECT_FALSE(velk_CryptAcquireContextA(&none, "a/b", kSoftProvider, PROV_RSA_FULL, CRYPT_DELETEKEYSET));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_KEYSET);
  expected.erase(std::find(expected.begin(), expected.end(), "a/b"));
  EXPECT_EQ(Listed(verify_), expected);
  // A verification context keeps its keys in memory only.
  HCRYPTKEY key = 0;
  // The test expects the verification context to refuse generating a signature pair.
  EXPECT_FALSE(velk_CryptGenKey(verify_, AT_SIGNATURE, 0, &key));
  const PkeyOwner rsa = Rsa(1024, 65537);
  const Bytes blob = PrivateBlob(rsa.get(), CALG_RSA_SIGN);
  // Importing into a verification context writes nothing, so the listing and the number of
  // container files stay as they were.
  ASSERT_TRUE(velk_CryptImportKey(verify_, blob.data(), static_cast<DWORD>(blob.size()), 0, 0, &key));
  EXPECT_EQ(Listed(verify_), expected);
  std::size_t files = 0;
  for (const auto& entry : std::filesystem::directory_iterator(Folder()))
    files += entry.path().filename() == ".lock" ? 0 : 1;
  EXPECT_EQ(files, expected.size());
}

TEST_F(SoftContainerTest, ProviderParameters) {
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(
                TwoCalls([&](BYTE* p, DWORD* n) { return velk_CryptGetProvParam(verify_, PP_NAME, p, n, 0); })
                    .data())),
            kSoftProvider);
  char small[4];
  DWORD length = sizeof small;
  EXPECT_FALSE(velk_CryptGetProvParam(verify_, PP_NAME, reinterpret_cast<BYTE*>(small), &length, 0));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  // The reported length includes the terminating NUL, as sizeof of the name does.
  EXPECT_EQ(length, sizeof(kSoftProvider));
  std::vector<ALG_ID> algorithms;
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    PROV_ENUMALGS_EX row{};
    length = sizeof row;
    // Rows are read until the provider reports ERROR_NO_MORE_ITEMS. Each name length counts its
    // terminator.
    if (!velk_CryptGetProvParam(verify_, PP_ENUMALGS_EX, reinterpret_cast<BYTE*>(&row), &length, flags)) break;
    algorithms.push_back(row.aiAlgid);
    EXPECT_EQ(std::strlen(row.szName) + 1, row.dwNameLen);
  }
  EXPECT_EQ(velk_get_last_error(), ERROR_NO_MORE_ITEMS);
  for (const ALG_ID a : {CALG_MD5, CALG_SHA1, CALG_SHA_256, CALG_RSA_SIGN, CALG_RSA_KEYX, CALG_DES,
                         CALG_3DES, CALG_AES_128, CALG_AES_256})
    EXPECT_NE(std::find(algorithms.begin(), algorithms.end(), a), algorithms.end()) << a;
}

// On an installed machine "c/Users" is open to every account, which may
// make a user's "c/Users/<name>" before the user does: the user's
// containers are never in it, so nothing done there takes them away.
class SoftContainerAccountsTest : public SoftContainerTest {
 protected:
  void SetUp() override {
    // Child processes switch to another account, which needs root, so the test is skipped for
    // other users.
    if (geteuid() != 0) GTEST_SKIP() << "acting as another account needs root";
    SoftContainerTest::SetUp();
    openRootToOthers();
    // Builds c/Users as a world-writable sticky folder, like the installed layout. data() is
    // private to the user.
    ASSERT_EQ(mkdir((root_ + "/c").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(users().c_str(), 0755), 0);
    ASSERT_EQ(chmod(users().c_str(), 01777), 0);
    ASSERT_EQ(mkdir(data().c_str(), 0700), 0);
    // XDG_DATA_HOME points the user's profile into data(); the test below finds the container
    // folder there.
    setenv("XDG_DATA_HOME", data().c_str(), 1);
  }
  void TearDown() override {
    unsetenv("XDG_DATA_HOME");
    SoftContainerTest::TearDown();
  }

  std::filesystem::path users() const { return std::filesystem::path(root_) / "c/Users"; }
  std::filesystem::path data() const { return std::filesystem::path(root_) / "data"; }

  // The account id the child processes run as.
  static constexpr int kOtherAccount = 65534;
};

TEST_F(SoftContainerAccountsTest, AProfileFolderAnotherAccountMadeFirstHoldsNoneOfTheKeys) {
  namespace fs = std::filesystem;
  const fs::path users = this->users();
  const fs::path planted = users / UserName();
  // The other account creates the user's folder under c/Users first, open to everyone.
  EXPECT_EQ(regtest::inChild(
                [&] { return mkdir(planted.c_str(), 0777) == 0 && chmod(planted.c_str(), 0777) == 0 ? "" : "not made"; },
                kOtherAccount),
            "");

  const char* name = "{5E1A0C2B-0000-4000-8000-0000000000AA}";
  HCRYPTPROV prov = 0;
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, name, kSoftProvider, PROV_RSA_FULL, CRYPT_NEWKEYSET));
  HCRYPTKEY key = 0;
  ASSERT_TRUE(velk_CryptGenKey(prov, AT_SIGNATURE, 1024u << 16, &key));
  const Bytes publicBlob = Export(key, 0, PUBLICKEYBLOB);
  velk_CryptDestroyKey(key);
  velk_CryptReleaseContext(prov, 0);

  // The other account moves away whatever the folder it made holds (in it:
  // a folder of the user's can leave it only for the same parent).
  EXPECT_EQ(regtest::inChild(
                [&] {
                  std::error_code ec;
                  // Errors are ignored: the child renames whatever it can reach inside the planted
                  // folder.
                  for (const auto& entry : fs::directory_iterator(planted, ec)) {
                    fs::rename(entry.path(), planted / ("taken-" + entry.path().filename().string()), ec);
                  }
                  return std::string();
                },
                kOtherAccount),
            "");

  // Reopening must still find the container and its pair, so nothing renamed in the planted folder
  // was the user's.
  ASSERT_TRUE(velk_CryptAcquireContextA(&prov, name, kSoftProvider, PROV_RSA_FULL, 0))
      << std::hex << velk_get_last_error();
  ASSERT_TRUE(velk_CryptGetUserKey(prov, AT_SIGNATURE, &key));
  EXPECT_EQ(Export(key, 0, PUBLICKEYBLOB), publicBlob);
  velk_CryptDestroyKey(key);
  velk_CryptReleaseContext(prov, 0);
  // The keys are under the private data folder, which must be 0700. The container listed there is
  // the only one.
  const fs::path folder = data() / "velk/profile/AppData/Roaming/Microsoft/Crypto/RSA";
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(Listed(verify_), std::vector<std::string>{name});
}

}  // namespace
