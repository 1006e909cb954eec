// Signing and verification on the software token and the emulated token:
// every mechanism with software RSA keys, container RSA keys (signing and
// exchange pairs) and container SM2 keys, in one part and in several,
// checked against OpenSSL; the length, state and key rules.
#include "crypto_test_support.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

namespace {

using namespace halvextest;

// Deterministic test bytes: byte i is (i × 13 + seed) mod 256, so seed 1 gives 1, 14, 27, ..., and
// byte 20 is 5 (261 mod 256).
Bytes pattern(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
  return b;
}

// OpenSSL's verdict on an RSA PKCS#1 v1.5 signature of `data`, with the
// public key read back from the module.
bool opensslRsaVerify(const Bytes& modulus, const Bytes& exponent, CK_MECHANISM_TYPE m,
                      const Bytes& data, const Bytes& signature) {
  // Builds the module's public-key record: bits is 8 × the modulus length (256 bytes give 2048),
  // and the modulus and exponent are copied right-aligned into the record's fixed arrays, which
  // must be at least that long.
  halvex::RsaPublicKey record;
  record.bits = static_cast<uint32_t>(8 * modulus.size());
  std::copy(modulus.begin(), modulus.end(), record.modulus.end() - modulus.size());
  std::copy(exponent.begin(), exponent.end(), record.publicExponent.end() - exponent.size());
  halvex::SoftKey key;
  EXPECT_EQ(halvex::Copy_RSAPublic_PK112SSLeay(record, &key), CKR_OK);
  // CKM_RSA_PKCS maps to no digest, so the data itself is checked as the signed block, with no
  // DigestInfo.
  const EVP_MD* md = m == CKM_MD5_RSA_PKCS      ? EVP_md5()
                     : m == CKM_SHA1_RSA_PKCS   ? EVP_sha1()
                     : m == CKM_SHA256_RSA_PKCS ? EVP_sha256()
                     : m == CKM_SHA384_RSA_PKCS ? EVP_sha384()
                     : m == CKM_SHA512_RSA_PKCS ? EVP_sha512()
                                                : nullptr;
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key.get(), nullptr);
  // Each setup step runs only if the one before it succeeded, and the verify only if all of them
  // did; setting the digest makes OpenSSL expect the DigestInfo wrapping for that digest.
  bool ok = EVP_PKEY_verify_init(ctx) == 1 &&
            EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) == 1 &&
            (md == nullptr || EVP_PKEY_CTX_set_signature_md(ctx, md) == 1);
  // For hashed mechanisms the data is digested here first, because EVP_PKEY_verify takes the
  // digest; tbs is sized to EVP_MAX_MD_SIZE and then cut to the real length, such as 32 bytes for
  // SHA-256.
  Bytes tbs = data;
  if (md != nullptr) {
    tbs.resize(EVP_MAX_MD_SIZE);
    unsigned int n = 0;
    EVP_Digest(data.data(), data.size(), tbs.data(), &n, md, nullptr);
    tbs.resize(n);
  }
  ok = ok && EVP_PKEY_verify(ctx, signature.data(), signature.size(), tbs.data(), tbs.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  return ok;
}

// OpenSSL's verdict on an SM2 signature blob (r and s right-aligned in
// 64-byte fields) over the 32-byte value.
bool opensslSm2Verify(const Bytes& point, const Bytes& value, const Bytes& blob) {
  // The point arrives as X || Y, 64 bytes; OpenSSL takes the uncompressed form with a leading
  // 0x04, 65 bytes in all.
  Bytes encoded = {0x04};
  encoded.insert(encoded.end(), point.begin(), point.end());
  OSSL_PARAM_BLD* bld = OSSL_PARAM_BLD_new();
  OSSL_PARAM_BLD_push_utf8_string(bld, OSSL_PKEY_PARAM_GROUP_NAME, "SM2", 0);
  OSSL_PARAM_BLD_push_octet_string(bld, OSSL_PKEY_PARAM_PUB_KEY, encoded.data(), encoded.size());
  OSSL_PARAM* params = OSSL_PARAM_BLD_to_param(bld);
  EVP_PKEY_CTX* fromdata = EVP_PKEY_CTX_new_from_name(nullptr, "SM2", nullptr);
  EVP_PKEY* key = nullptr;
  EVP_PKEY_fromdata_init(fromdata);
  EVP_PKEY_fromdata(fromdata, &key, EVP_PKEY_PUBLIC_KEY, params);
  ECDSA_SIG* sig = ECDSA_SIG_new();
  // r is the low 32 bytes of the first 64-byte field (offsets 32 to 63), and s the low 32 bytes of
  // the second (offsets 96 to 127); OpenSSL takes the pair DER-encoded.
  ECDSA_SIG_set0(sig, BN_bin2bn(blob.data() + 32, 32, nullptr),
                 BN_bin2bn(blob.data() + 96, 32, nullptr));
  unsigned char* der = nullptr;
  const int derLength = i2d_ECDSA_SIG(sig, &der);
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  // value is passed unchanged, so the caller must give exactly what the module signed: the padded
  // data, or the SM3 or SHA-256 digest.
  const bool ok = key != nullptr && EVP_PKEY_verify_init(ctx) == 1 &&
                  EVP_PKEY_verify(ctx, der, derLength, value.data(), value.size()) == 1;
  EVP_PKEY_CTX_free(ctx);
  OPENSSL_free(der);
  ECDSA_SIG_free(sig);
  EVP_PKEY_free(key);
  EVP_PKEY_CTX_free(fromdata);
  OSSL_PARAM_free(params);
  OSSL_PARAM_BLD_free(bld);
  return ok;
}

// Both helpers return a 32-byte digest, the output size of SM3 and of SHA-256.
Bytes sm3(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sm3(), nullptr);
  return out;
}
Bytes sha256(const Bytes& data) {
  Bytes out(32);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, EVP_sha256(), nullptr);
  return out;
}

class Signatures : public CryptoTest {
 protected:
  // Generates the two RSA keys once for the whole suite; every test shares them, pub is only
  // scratch output, and TearDownTestSuite frees them.
  static void SetUpTestSuite() {
    key2048_ = new halvex::RsaPrivateKey;
    key1024_ = new halvex::RsaPrivateKey;
    halvex::RsaPublicKey pub;
    ASSERT_EQ(halvex::SoftToken_GenRSAKeyPair(&pub, 2048, {}, key2048_), CKR_OK);
    ASSERT_EQ(halvex::SoftToken_GenRSAKeyPair(&pub, 1024, {}, key1024_), CKR_OK);
  }
  static void TearDownTestSuite() {
    delete key2048_;
    delete key1024_;
  }

  // Signs in one part (piece 0, length query first) or in pieces.
  CK_RV sign(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data,
             size_t piece, Bytes* signature) {
    // No mechanism parameter is ever passed.
    CK_MECHANISM mech{m, nullptr, 0};
    if (CK_RV rv = C_SignInit(s, &mech, key); rv != CKR_OK) return rv;
    CK_ULONG length = 0;
    // 512 bytes is room for every signature in these tests: 256 bytes for RSA-2048 and 128 for
    // SM2.
    Bytes out(512);
    CK_RV rv;
    // With piece 0, the first C_Sign has a null buffer and reports the length; that length is then
    // the buffer size given to the second call.
    if (piece == 0) {
      rv = C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), nullptr, &length);
      if (rv != CKR_OK) return rv;
      rv = C_Sign(s, const_cast<uint8_t*>(data.data()), data.size(), out.data(), &length);
    } else {
      // Data goes in chunks of piece bytes, with a shorter last chunk: 300 bytes in pieces of 7
      // make 42 updates of 7 and one of 6. Empty data makes no update, only the final call.
      for (size_t at = 0; at < data.size(); at += piece) {
        rv = C_SignUpdate(s, const_cast<uint8_t*>(data.data() + at),
                          std::min(piece, data.size() - at));
        if (rv != CKR_OK) return rv;
      }
      // The final call is offered the whole 512-byte buffer and sets length to the signature's
      // size.
      length = out.size();
      rv = C_SignFinal(s, out.data(), &length);
    }
    // The buffer is cut to whatever length the last call left, even when that call failed.
    out.resize(length);
    *signature = out;
    return rv;
  }
  CK_RV verify(CK_SESSION_HANDLE s, CK_MECHANISM_TYPE m, CK_OBJECT_HANDLE key, const Bytes& data,
               size_t piece, const Bytes& signature) {
    CK_MECHANISM mech{m, nullptr, 0};
    if (CK_RV rv = C_VerifyInit(s, &mech, key); rv != CKR_OK) return rv;
    // A copy is made because C_Verify and C_VerifyFinal take a non-const pointer.
    Bytes sig = signature;
    if (piece == 0) {
      return C_Verify(s, const_cast<uint8_t*>(data.data()), data.size(), sig.data(), sig.size());
    }
    for (size_t at = 0; at < data.size(); at += piece) {
      const CK_RV rv = C_VerifyUpdate(s, const_cast<uint8_t*>(data.data() + at),
                                      std::min(piece, data.size() - at));
      if (rv != CKR_OK) return rv;
    }
    return C_VerifyFinal(s, sig.data(), sig.size());
  }

  static halvex::RsaPrivateKey* key2048_;
  static halvex::RsaPrivateKey* key1024_;
};
halvex::RsaPrivateKey* Signatures::key2048_ = nullptr;
halvex::RsaPrivateKey* Signatures::key1024_ = nullptr;

TEST_F(Signatures, RsaMechanismsAndKeysAgainstOpenSsl) {
  struct Key {
    const char* name;
    CK_SESSION_HANDLE session;
    KeyPair pair;
  };
  const Key keys[] = {
      {"software token 2048", soft_, importRsa(soft_, *key2048_)},
      {"software token 1024 without CRT", soft_, importRsa(soft_, *key1024_, false)},
      // A name on the software token does not take the key to a container.
      {"software token named", soft_, importRsa(soft_, *key1024_, true, "named")},
      {"USB token, no container", usb_, importRsa(usb_, *key1024_)},
      {"container signing pair 2048", usb_, containerPair("rsa-sign", 2048, true)},
  };
  const CK_MECHANISM_TYPE mechanisms[] = {CKM_RSA_PKCS,        CKM_MD5_RSA_PKCS,
                                          CKM_SHA1_RSA_PKCS,   CKM_SHA256_RSA_PKCS,
                                          CKM_SHA384_RSA_PKCS, CKM_SHA512_RSA_PKCS};
  for (const Key& key : keys) {
    const Bytes modulus = attribute(key.session, key.pair.publicKey, CKA_MODULUS);
    const Bytes exponent = attribute(key.session, key.pair.publicKey, CKA_PUBLIC_EXPONENT);
    for (CK_MECHANISM_TYPE m : mechanisms) {
      // 40 bytes fit the raw mechanism with either key size (a 1024-bit key takes up to 117); the
      // hashed mechanisms get 300 bytes, more than one modulus holds.
      const Bytes data = pattern(m == CKM_RSA_PKCS ? 40 : 300);
      // Each key and mechanism is signed and verified in one part and in pieces of 7 bytes.
      for (size_t piece : {size_t{0}, size_t{7}}) {
        SCOPED_TRACE(std::string(key.name) + " mechanism " + std::to_string(m) + " piece " +
                     std::to_string(piece));
        Bytes signature;
        ASSERT_EQ(sign(key.session, m, key.pair.privateKey, data, piece, &signature), CKR_OK);
        // A PKCS#1 v1.5 signature is as long as the modulus, here 128 or 256 bytes.
        EXPECT_EQ(signature.size(), modulus.size());
        EXPECT_TRUE(opensslRsaVerify(modulus, exponent, m, data, signature));
        EXPECT_EQ(verify(key.session, m, key.pair.publicKey, data, piece, signature), CKR_OK);
        // Flipping one bit of the data must make verification fail.
        Bytes other = data;
        other[0] ^= 1;
        EXPECT_EQ(verify(key.session, m, key.pair.publicKey, other, piece, signature),
                  CKR_SIGNATURE_INVALID);
        // A signature that does not open with the key, and ones of another length.
        Bytes forged = signature;
        forged[forged.size() / 2] ^= 1;
        EXPECT_EQ(verify(key.session, m, key.pair.publicKey, data, piece, forged),
                  CKR_SIGNATURE_INVALID);
        // Signatures one byte short or one byte long are refused as a length error, not as an
        // invalid signature.
        for (size_t length : {signature.size() - 1, signature.size() + 1}) {
          Bytes resized = signature;
          resized.resize(length);
          EXPECT_EQ(verify(key.session, m, key.pair.publicKey, data, piece, resized),
                    CKR_SIGNATURE_LEN_RANGE);
        }
      }
    }
  }
  // A container's exchange pair neither signs nor verifies: its objects
  // carry CKA_SIGN and CKA_VERIFY false.
  const KeyPair exchange = containerPair("rsa-exchange", 1024, false);
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(usb_, &sha, exchange.privateKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
  EXPECT_EQ(C_VerifyInit(usb_, &sha, exchange.publicKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Signatures, Sm2MechanismsAgainstOpenSsl) {
  const KeyPair pair = containerPair("sm2-sign", 0, true);
  const Bytes encoded = attribute(usb_, pair.publicKey, CKA_EC_POINT);
  ASSERT_EQ(encoded.size(), 67u);  // DER OCTET STRING of 04 || X || Y
  // Skips the OCTET STRING tag, its length byte (65) and the 0x04 prefix, leaving the 64-byte X ||
  // Y.
  const Bytes point(encoded.begin() + 3, encoded.end());
  struct Case {
    CK_MECHANISM_TYPE mechanism;
    Bytes data;
    Bytes value;  // what the signature covers
  };
  // CKM_ECSM2 signs raw data of up to 32 bytes. Twenty bytes are filled out to 32 with twelve
  // bytes of value 0x0C, and that padded value is what the signature covers.
  Bytes twenty = pattern(20);
  Bytes padded = twenty;
  padded.insert(padded.end(), 12, 0x0C);
  const Bytes long_ = pattern(2500);
  // The hashed mechanisms cover the SM3 or SHA-256 digest of 2500 bytes.
  const Case cases[] = {
      {CKM_ECSM2, twenty, padded},
      {CKM_ECSM2, pattern(32), pattern(32)},
      {CKM_SM3_ECSM2, long_, sm3(long_)},
      {CKM_SHA256_ECSM2, long_, sha256(long_)},
  };
  for (const Case& c : cases) {
    // Pieces of 1100 split 2500 bytes into 1100, 1100 and 300. They are skipped for CKM_ECSM2,
    // whose data of at most 32 bytes would arrive in one piece anyway.
    for (size_t piece : {size_t{0}, size_t{3}, size_t{1100}}) {
      if (piece == 1100 && c.mechanism == CKM_ECSM2) continue;
      SCOPED_TRACE(std::to_string(c.mechanism) + " piece " + std::to_string(piece));
      Bytes signature;
      ASSERT_EQ(sign(usb_, c.mechanism, pair.privateKey, c.data, piece, &signature), CKR_OK);
      // 128 bytes: two 64-byte fields, r then s.
      ASSERT_EQ(signature.size(), 128u);
      EXPECT_TRUE(opensslSm2Verify(point, c.value, signature));
      EXPECT_EQ(verify(usb_, c.mechanism, pair.publicKey, c.data, piece, signature), CKR_OK);
      Bytes forged = signature;
      // Byte 100 lies inside the low 32 bytes of s.
      forged[100] ^= 1;
      EXPECT_EQ(verify(usb_, c.mechanism, pair.publicKey, c.data, piece, forged),
                CKR_SIGNATURE_INVALID);
    }
  }
  // 33 bytes are too many for CKM_ECSM2, in one part and in several.
  Bytes signature;
  EXPECT_EQ(sign(usb_, CKM_ECSM2, pair.privateKey, pattern(33), 0, &signature), CKR_DATA_LEN_RANGE);
  EXPECT_EQ(sign(usb_, CKM_ECSM2, pair.privateKey, pattern(33), 11, &signature), CKR_DATA_LEN_RANGE);
}

TEST_F(Signatures, LengthRules) {
  // With a 2048-bit key, k is 256 bytes, so CKM_RSA_PKCS signs at most 256 − 11 = 245 bytes.
  const KeyPair rsa = importRsa(soft_, *key2048_);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  Bytes signature;
  // k - 11 bytes sign, one more does not, in one part or in several.
  EXPECT_EQ(sign(soft_, CKM_RSA_PKCS, rsa.privateKey, pattern(245), 0, &signature), CKR_OK);
  EXPECT_EQ(sign(soft_, CKM_RSA_PKCS, rsa.privateKey, pattern(246), 0, &signature),
            CKR_DATA_LEN_RANGE);
  // In pieces of 123, the 246 bytes are two updates, and the refusal still comes back through the
  // helper.
  EXPECT_EQ(sign(soft_, CKM_RSA_PKCS, rsa.privateKey, pattern(246), 123, &signature),
            CKR_DATA_LEN_RANGE);
  // Verification takes no more: 246 bytes are refused as data, not as a signature.
  ASSERT_EQ(sign(soft_, CKM_RSA_PKCS, rsa.privateKey, pattern(245), 0, &signature), CKR_OK);
  // The 245-byte signature is valid, so the refusal can only be about the 246 bytes of data.
  for (size_t piece : {size_t{0}, size_t{123}}) {
    EXPECT_EQ(verify(soft_, CKM_RSA_PKCS, rsa.publicKey, pattern(246), piece, signature),
              CKR_DATA_LEN_RANGE)
        << piece;
  }
  // A short buffer gives the needed length and leaves the signature running
  // for the call with room.
  ASSERT_EQ(C_SignInit(soft_, &pkcs, rsa.privateKey), CKR_OK);
  uint8_t data[] = {1, 2, 3};
  // 255 bytes is one byte short of the 256-byte signature.
  Bytes out(255);
  CK_ULONG length = out.size();
  EXPECT_EQ(C_Sign(soft_, data, 3, out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 256u);
  out.resize(256);
  // length now holds 256 from the refused call, which matches the enlarged buffer.
  EXPECT_EQ(C_Sign(soft_, data, 3, out.data(), &length), CKR_OK);
  EXPECT_EQ(verify(soft_, CKM_RSA_PKCS, rsa.publicKey, Bytes(data, data + 3), 0, out), CKR_OK);
  // The successful C_Sign ended the operation, so there is nothing left to finish.
  EXPECT_EQ(C_SignFinal(soft_, out.data(), &length), CKR_OPERATION_NOT_INITIALIZED);
  // C_Sign after an update is refused and the signature goes on.
  ASSERT_EQ(C_SignInit(soft_, &pkcs, rsa.privateKey), CKR_OK);
  ASSERT_EQ(C_SignUpdate(soft_, data, 3), CKR_OK);
  out.resize(256);
  length = out.size();
  EXPECT_EQ(C_Sign(soft_, data, 3, out.data(), &length), CKR_OPERATION_ACTIVE);
  // The final call signs only the three bytes given through the update, as the verify below over
  // those three bytes shows.
  EXPECT_EQ(C_SignFinal(soft_, out.data(), &length), CKR_OK);
  EXPECT_EQ(verify(soft_, CKM_RSA_PKCS, rsa.publicKey, Bytes(data, data + 3), 0, out), CKR_OK);
  // A signature that does not open with the key is an invalid signature,
  // not a bad key.
  out[5] ^= 0x40;
  EXPECT_EQ(verify(soft_, CKM_RSA_PKCS, rsa.publicKey, Bytes(data, data + 3), 0, out),
            CKR_SIGNATURE_INVALID);
  // The SM2 length query and a short buffer.
  const KeyPair sm2 = containerPair("sm2-len", 0, true);
  CK_MECHANISM ecsm2{CKM_ECSM2, nullptr, 0};
  ASSERT_EQ(C_SignInit(usb_, &ecsm2, sm2.privateKey), CKR_OK);
  length = 0;
  // A null buffer returns CKR_OK with the length and does not end the operation, since the
  // short-buffer call after it is answered with the size and not as uninitialized.
  EXPECT_EQ(C_Sign(usb_, data, 3, nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 128u);
  length = 127;
  EXPECT_EQ(C_Sign(usb_, data, 3, out.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 128u);
  // Still running: a second Init is refused, the call with room signs.
  EXPECT_EQ(C_SignInit(usb_, &ecsm2, sm2.privateKey), CKR_OPERATION_ACTIVE);
  out.resize(128);
  EXPECT_EQ(C_Sign(usb_, data, 3, out.data(), &length), CKR_OK);
  // The successful sign ended the operation, so a new Init is accepted.
  EXPECT_EQ(C_SignInit(usb_, &ecsm2, sm2.privateKey), CKR_OK);
}

TEST_F(Signatures, KeyAndMechanismChecks) {
  const KeyPair rsa = importRsa(usb_, *key1024_);
  const KeyPair sm2 = containerPair("sm2-checks", 0, true);
  const KeyPair sm2Exchange = containerPair("sm2-exchange", 0, false);
  struct Case {
    const char* what;
    CK_SESSION_HANDLE session;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
    bool signing;
    CK_RV expected;
  };
  // An SM2 public-key object built from an Sm2PublicKey with only bits set and created with "" as
  // its name argument; verifying with it is refused as inconsistent.
  const CK_OBJECT_HANDLE unnamedSm2Public = [&] {
    halvex::ATTRIBUTE_LIST pub;
    halvex::Sm2PublicKey key;
    key.bits = 256;
    EXPECT_EQ(halvex::CII_ECCPubKeyToPubKeyObject(key, pub), CKR_OK);
    return create(usb_, pub, CKO_PUBLIC_KEY, CKK_EC, "", true);
  }();
  // Two private-key objects: the first names a container that the token does not have, the second
  // has a 256-character name. The second is kept in the publicKey field but is still a private
  // key, which is why its case signs.
  const KeyPair missing = [&] {
    halvex::ATTRIBUTE_LIST priv;
    halvex::Sm2PrivateKey key;
    key.bits = 256;
    EXPECT_EQ(halvex::CII_ECCPriKeyToPriKeyObject(key, priv, 1), CKR_OK);
    KeyPair p;
    p.privateKey = create(usb_, priv, CKO_PRIVATE_KEY, CKK_EC, "no-such-container", true);
    p.publicKey = create(usb_, priv, CKO_PRIVATE_KEY, CKK_EC, std::string(256, 'n'), true);
    return p;
  }();
  const Case cases[] = {
      {"RSA mechanism, SM2 key", usb_, CKM_SHA256_RSA_PKCS, sm2.privateKey, true,
       CKR_KEY_TYPE_INCONSISTENT},
      {"SM2 mechanism, RSA key", usb_, CKM_SM3_ECSM2, rsa.privateKey, true,
       CKR_KEY_TYPE_INCONSISTENT},
      {"signing with a public key", usb_, CKM_SHA1_RSA_PKCS, rsa.publicKey, true,
       CKR_KEY_TYPE_INCONSISTENT},
      {"verifying with a private key", usb_, CKM_SHA1_RSA_PKCS, rsa.privateKey, false,
       CKR_KEY_TYPE_INCONSISTENT},
      {"ECDSA", usb_, CKM_ECDSA, sm2.privateKey, true, CKR_MECHANISM_INVALID},
      {"ECDSA verify", usb_, CKM_ECDSA, sm2.publicKey, false, CKR_MECHANISM_INVALID},
      {"ECDSA-SHA1 verify", usb_, CKM_ECDSA_SHA1, sm2.publicKey, false, CKR_MECHANISM_INVALID},
      {"MD2", usb_, CKM_MD2_RSA_PKCS, rsa.privateKey, true, CKR_MECHANISM_INVALID},
      {"SM2 key without a container", usb_, CKM_ECSM2, unnamedSm2Public, false,
       CKR_KEY_TYPE_INCONSISTENT},
      {"container missing", usb_, CKM_ECSM2, missing.privateKey, true, CKR_KEY_HANDLE_INVALID},
      {"container name too long", usb_, CKM_ECSM2, missing.publicKey, true,
       CKR_KEY_HANDLE_INVALID},
      {"SM2 exchange key does not sign", usb_, CKM_SM3_ECSM2, sm2Exchange.privateKey, true,
       CKR_KEY_FUNCTION_NOT_PERMITTED},
      {"no such key", usb_, CKM_RSA_PKCS, 4242, true, CKR_KEY_HANDLE_INVALID},
  };
  // Signing cases call C_SignInit and verifying cases call C_VerifyInit; the description is
  // printed with any mismatch.
  for (const Case& c : cases) {
    CK_MECHANISM mech{c.mechanism, nullptr, 0};
    const CK_RV rv = c.signing ? C_SignInit(c.session, &mech, c.key)
                               : C_VerifyInit(c.session, &mech, c.key);
    EXPECT_EQ(rv, c.expected) << c.what;
  }
  // Every refusal left the slots idle.
  CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
  // Both Inits succeed on the same session, so a running signature does not block a verification.
  EXPECT_EQ(C_SignInit(usb_, &sha, rsa.privateKey), CKR_OK);
  EXPECT_EQ(C_VerifyInit(usb_, &sha, rsa.publicKey), CKR_OK);
  // The exchange pair of an SM2 container does not verify: its public key
  // says so.
  CK_MECHANISM ecsm2{CKM_ECSM2, nullptr, 0};
  // A new session is opened because usb_ now has a verification running from the check above.
  EXPECT_EQ(C_VerifyInit(open(kUsb), &ecsm2, sm2Exchange.publicKey), CKR_KEY_FUNCTION_NOT_PERMITTED);
}

TEST_F(Signatures, LoginAndTokenRules) {
  const KeyPair rsa = importRsa(soft_, *key1024_, true, "soft-named");
  // A second session of the software token. Login is per token, so logging out through soft_ below
  // also leaves this session logged out.
  const CK_SESSION_HANDLE other = open(kSoft);
  CK_MECHANISM sm2{CKM_SM3_ECSM2, nullptr, 0};
  halvex::ATTRIBUTE_LIST priv;
  halvex::Sm2PrivateKey key;
  key.bits = 256;
  ASSERT_EQ(halvex::CII_ECCPriKeyToPriKeyObject(key, priv, 1), CKR_OK);
  // An SM2 private-key object stored on the software token, with "c" as its name argument.
  const CK_OBJECT_HANDLE softSm2 = create(soft_, priv, CKO_PRIVATE_KEY, CKK_EC, "c", true);
  // SM2 is the card's: the software token does not offer it.
  EXPECT_EQ(C_SignInit(other, &sm2, softSm2), CKR_MECHANISM_INVALID);
  // Logging out through soft_ ends the login for other as well.
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  EXPECT_EQ(C_SignInit(other, &pkcs, rsa.privateKey), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_VerifyInit(other, &pkcs, rsa.publicKey), CKR_USER_NOT_LOGGED_IN);
  uint8_t data[1] = {0};
  CK_ULONG length = 0;
  // The refused Inits started nothing, so each call that needs a running operation gets
  // CKR_OPERATION_NOT_INITIALIZED.
  EXPECT_EQ(C_Sign(other, data, 1, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_SignFinal(other, nullptr, &length), CKR_OPERATION_NOT_INITIALIZED);
  EXPECT_EQ(C_VerifyFinal(other, data, 1), CKR_OPERATION_NOT_INITIALIZED);
}

}  // namespace
