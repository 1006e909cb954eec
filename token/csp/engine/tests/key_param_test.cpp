// Key parameters through Dornfel's exports: the session-key tables and the
// certificates of the key pairs.
#include "engine_fixture.h"

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <utility>

namespace {

using namespace enginetest;

// Each test holds prov_, a context on container "K" of the token in reader 0.
class KeyParamTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    Insert(Reader(0), TokenSetup{.containers = {"K"}});
    ASSERT_EQ(Acquire(&prov_, "K", 0), 0u);
  }
  void TearDown() override {
    if (prov_ != 0) KivCPReleaseContext(prov_, 0);
    EngineTest::TearDown();
  }
  // A u32 parameter, or the error as a negative number.
  std::int64_t Word(HCRYPTKEY key, DWORD param) {
    DWORD value = 0, length = 4;
    velk_set_last_error(0);
    if (!KivCPGetKeyParam(prov_, key, param, reinterpret_cast<BYTE*>(&value), &length, 0))
      return -static_cast<std::int64_t>(velk_get_last_error());
    return length == 4 ? value : -1;
  }
  // A null-buffer call learns the size, then a second call fills the buffer; either failure gives
  // an empty vector.
  Bytes Param(HCRYPTKEY key, DWORD param) {
    DWORD length = 0;
    if (!KivCPGetKeyParam(prov_, key, param, nullptr, &length, 0)) return {};
    Bytes out(length);
    if (!KivCPGetKeyParam(prov_, key, param, out.data(), &length, 0)) return {};
    out.resize(length);
    return out;
  }
  HCRYPTPROV prov_ = 0;
};

constexpr std::int64_t Err(std::uint32_t code) { return -static_cast<std::int64_t>(code); }

TEST_F(KeyParamTest, SessionKeyTables) {
  struct Case {
    ALG_ID algorithm;
    std::int64_t keyLength, blockLength, mode, padding, ivLength;
  };
  const Case cases[] = {
      {CALG_DES, 8, 64, CRYPT_MODE_CBC, 1, 8},
      {CALG_3DES, 24, 64, CRYPT_MODE_CBC, 1, 8},
      {CALG_SM4, 16, 128, 0, 0, 16},
      {CALG_SM1, 16, 128, 0, 0, 16},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.algorithm);
    HCRYPTKEY key = 0;
    ASSERT_TRUE(KivCPGenKey(prov_, c.algorithm, 0, &key));
    // Key length is in bytes and block length in bits. For DES: 8, 64, CBC, padding 1 and an
    // 8-byte IV; permissions read 3 for every algorithm.
    EXPECT_EQ(Word(key, KP_KEYLEN), c.keyLength);
    EXPECT_EQ(Word(key, KP_BLOCKLEN), c.blockLength);
    EXPECT_EQ(Word(key, KP_MODE), c.mode);
    EXPECT_EQ(Word(key, KP_PADDING), c.padding);
    EXPECT_EQ(Word(key, KP_ALGID), c.algorithm);
    EXPECT_EQ(Word(key, KP_PERMISSIONS), 3);
    EXPECT_EQ(Word(key, KP_CERTIFICATE), Err(NTE_BAD_TYPE));
    EXPECT_EQ(Param(key, KP_IV).size(), static_cast<std::size_t>(c.ivLength));
    Bytes iv(16);
    for (std::size_t i = 0; i < iv.size(); ++i) iv[i] = static_cast<BYTE>(0xA0 + i);
    // A 16-byte IV A0..AF is set and the key keeps only its own IV length, so DES and 3DES read
    // back A0..A7.
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 0));
    EXPECT_EQ(Param(key, KP_IV), Bytes(iv.begin(), iv.begin() + c.ivLength));
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_SALT, iv.data(), 0));
    // The salt keeps 8 of the 16 given bytes for DES and 16 for the others.
    EXPECT_EQ(Param(key, KP_SALT).size(), c.algorithm == CALG_DES ? 8u : 16u);
    // KP_PADDING set from the bytes A0.. still reads back 1, including for SM4 and SM1, which
    // start at 0.
    ASSERT_TRUE(KivCPSetKeyParam(prov_, key, KP_PADDING, iv.data(), 0));
    EXPECT_EQ(Word(key, KP_PADDING), 1);
    // The mode is the key's own, as set; SM1 and SM4 refuse a new one.
    const DWORD ecb = CRYPT_MODE_ECB;
    // The des3 flag covers both DES and 3DES; only these accept CRYPT_MODE_ECB, and SM4 and SM1
    // keep mode 0.
    const bool des3 = c.algorithm == CALG_DES || c.algorithm == CALG_3DES;
    EXPECT_EQ(KivCPSetKeyParam(prov_, key, KP_MODE, reinterpret_cast<const BYTE*>(&ecb), 0),
              des3 ? TRUE : FALSE);
    EXPECT_EQ(Word(key, KP_MODE), des3 ? CRYPT_MODE_ECB : c.mode);
    EXPECT_FALSE(KivCPSetKeyParam(prov_, key, KP_CERTIFICATE, iv.data(), 0));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_TYPE);
    // Flags 1 are refused on both set and get.
    EXPECT_FALSE(KivCPSetKeyParam(prov_, key, KP_IV, iv.data(), 1));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
    DWORD length = 4;
    EXPECT_FALSE(KivCPGetKeyParam(prov_, key, KP_KEYLEN, nullptr, &length, 1));
    EXPECT_EQ(velk_get_last_error(), NTE_BAD_FLAGS);
  }
  // Triple DES is three-key unless the two-key length is asked for.
  for (const auto& [bits, bytes] : {std::pair<DWORD, std::int64_t>{0, 24}, {168, 24}, {192, 24}, {112, 16}, {128, 16}}) {
    SCOPED_TRACE(bits);
    HCRYPTKEY des3 = 0;
    // The requested bit length goes in the upper 16 bits of the flags: 0, 168 and 192 give a
    // 24-byte key, 112 and 128 give 16 bytes.
    ASSERT_TRUE(KivCPGenKey(prov_, CALG_3DES, bits << 16 | CRYPT_EXPORTABLE, &des3));
    EXPECT_EQ(Word(des3, KP_KEYLEN), bytes);
    KivCPDestroyKey(prov_, des3);
  }
  // Another context's key.
  HCRYPTKEY key = 0;
  ASSERT_TRUE(KivCPGenKey(prov_, CALG_SM4, 0, &key));
  DWORD length = 4;
  // A provider handle 1000 above prov_, used with prov_'s key, is refused with NTE_FAIL.
  EXPECT_FALSE(KivCPGetKeyParam(prov_ + 1000, key, KP_KEYLEN, nullptr, &length, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
}

// Builds a self-signed X.509 v3 certificate (version field 2): a fresh 1024-bit RSA key, serial 7,
// one hour of validity, subject and issuer CN "road", signed with SHA-256. The first i2d_X509 call
// gives the DER length; the second writes the bytes and advances p.
Bytes MakeCertificate() {
  EVP_PKEY* key = EVP_RSA_gen(1024);
  X509* cert = X509_new();
  X509_set_version(cert, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert), 7);
  X509_gmtime_adj(X509_getm_notBefore(cert), 0);
  X509_gmtime_adj(X509_getm_notAfter(cert), 3600);
  X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("road"), -1, -1, 0);
  X509_set_issuer_name(cert, X509_get_subject_name(cert));
  X509_set_pubkey(cert, key);
  X509_sign(cert, key, EVP_sha256());
  Bytes der(static_cast<std::size_t>(i2d_X509(cert, nullptr)));
  unsigned char* p = der.data();
  i2d_X509(cert, &p);
  X509_free(cert);
  EVP_PKEY_free(key);
  return der;
}

TEST_F(KeyParamTest, CertificateOfTheExchangeKey) {
  Script({"pin 1234"});
  HCRYPTKEY exchange = 0, signing = 0;
  // Both key pairs are generated after a PIN answer is scripted for the login.
  ASSERT_TRUE(KivCPGenKey(prov_, AT_KEYEXCHANGE, 0, &exchange));
  ASSERT_TRUE(KivCPGenKey(prov_, AT_SIGNATURE, 0, &signing));
  const Bytes certificate = MakeCertificate();
  // The test relies on the DER using the two-byte long length form that starts with 0x82.
  ASSERT_EQ(certificate[1], 0x82);
  ASSERT_TRUE(KivCPSetKeyParam(prov_, exchange, KP_CERTIFICATE, certificate.data(), 0));
  // The certificate is stored on the exchange key and read back byte for byte; the signing key
  // then has none, which fails with NTE_FAIL.
  EXPECT_EQ(Param(exchange, KP_CERTIFICATE), certificate);
  // Written to the exchange slot only.
  DWORD length = 0;
  velk_set_last_error(0);
  EXPECT_FALSE(KivCPGetKeyParam(prov_, signing, KP_CERTIFICATE, nullptr, &length, 0));
  EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  // A buffer one byte short.
  Bytes small(certificate.size() - 1);
  length = static_cast<DWORD>(small.size());
  EXPECT_FALSE(KivCPGetKeyParam(prov_, exchange, KP_CERTIFICATE, small.data(), &length, 0));
  EXPECT_EQ(velk_get_last_error(), ERROR_MORE_DATA);
  // A buffer one byte short fails with ERROR_MORE_DATA and reports the full certificate size.
  EXPECT_EQ(length, certificate.size());
  // Length forms the token does not take, refused before it.
  sim_.enableTrace(Reader(0));
  // A three-byte length (0x83), an indefinite length (0x80) and a two-byte length of 0x1000 are
  // each refused with NTE_FAIL, and the empty trace shows no command reached the card.
  for (const Bytes& header : {Bytes{0x30, 0x83, 0x00, 0x10, 0x00}, Bytes{0x30, 0x80, 0, 0},
                              Bytes{0x30, 0x82, 0x10, 0x00}}) {
    velk_set_last_error(0);
    EXPECT_FALSE(KivCPSetKeyParam(prov_, exchange, KP_CERTIFICATE, header.data(), 0));
    EXPECT_EQ(velk_get_last_error(), NTE_FAIL);
  }
  EXPECT_TRUE(sim_.trace(Reader(0)).empty());
  // Pairs answer no session parameters.
  EXPECT_EQ(Word(exchange, KP_ALGID), 0);
  EXPECT_EQ(Word(exchange, KP_MODE), Err(NTE_BAD_TYPE));
  EXPECT_FALSE(KivCPSetKeyParam(prov_, exchange, KP_IV, certificate.data(), 0));
  EXPECT_EQ(velk_get_last_error(), NTE_BAD_TYPE);
}

}  // namespace
