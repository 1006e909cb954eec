// Encryption, decryption and key wrapping through the module, checked
// against OpenSSL: a table of mechanism and key, each one-part and
// multi-part in both directions; RSA in software and with container keys;
// SM4 and the SM1 stand-in on the token; SM2 on the token; the operation
// rules; the wrapped-key record byte for byte.
#include "key_test_support.h"
#include "legacy_ciphers.h"
#include "mechanism_params.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/rsa.h>

#include <algorithm>

namespace {

using namespace halvextest;

// Fixture over KeyTest whose two helpers carry an operation already started with C_EncryptInit or
// C_DecryptInit through to its end. Each test therefore picks the mechanism and key itself and
// checks only the bytes and the return values.
class Encryption : public KeyTest {
 protected:

  // One-part with the length asked first.
  CK_RV onePart(CK_SESSION_HANDLE s, bool encrypt, const Bytes& in, Bytes* out) {
    CK_ULONG n = 0;
    // Both choices share one signature, so the pointer is picked once and both calls below go the
    // same direction.
    auto call = encrypt ? C_Encrypt : C_Decrypt;
    CK_BYTE_PTR data = const_cast<uint8_t*>(in.data());
    // A null output pointer makes this a length query, which must leave the operation running; any
    // other code is returned at once with out unchanged.
    if (CK_RV rv = call(s, data, in.size(), nullptr, &n); rv != CKR_OK) return rv;
    // At least one byte is allocated so that data() is non-null even when the query answered 0; a
    // null pointer would turn the second call into another query.
    out->assign(std::max<CK_ULONG>(n, 1), 0);
    const CK_RV rv = call(s, data, in.size(), out->data(), &n);
    // The second call rewrites n with the bytes actually produced, which can be below the queried
    // bound, as in a padded decryption.
    out->resize(n);
    return rv;
  }
  // Updates of uneven pieces, then the final.
  CK_RV multiPart(CK_SESSION_HANDLE s, bool encrypt, const Bytes& in, Bytes* out) {
    // Same direction choice as in onePart, for the update and the final.
    auto update = encrypt ? C_EncryptUpdate : C_DecryptUpdate;
    auto final = encrypt ? C_EncryptFinal : C_DecryptFinal;
    out->clear();
    // Piece sizes cycle through this table so that blocks are split across calls. A 35-byte input
    // goes as 5, 11, 16 and the remaining 3; longer inputs wrap back to 5 after 63 bytes.
    const size_t pieces[] = {5, 11, 16, 1, 30};
    size_t off = 0;
    // The loop is driven by off, not i, so an empty input makes no update and goes straight to the
    // final.
    for (size_t i = 0; off < in.size(); ++i) {
      const size_t n = std::min(pieces[i % 5], in.size() - off);
      CK_ULONG length = 0;
      CK_BYTE_PTR part = const_cast<uint8_t*>(in.data() + off);
      // Each update is first asked its output length with a null buffer. The same piece is then
      // passed again, so the helper relies on the query consuming no input.
      if (CK_RV rv = update(s, part, n, nullptr, &length); rv != CKR_OK) return rv;
      Bytes chunk(std::max<CK_ULONG>(length, 1));
      if (CK_RV rv = update(s, part, n, chunk.data(), &length); rv != CKR_OK) return rv;
      // Only the length bytes the update reports are kept; a piece shorter than a block often
      // yields 0.
      out->insert(out->end(), chunk.begin(), chunk.begin() + length);
      off += n;
    }
    CK_ULONG length = 0;
    // The final is also queried first and then called with at least one byte of room, for the same
    // reason as in onePart.
    if (CK_RV rv = final(s, nullptr, &length); rv != CKR_OK) return rv;
    Bytes last(std::max<CK_ULONG>(length, 1));
    if (CK_RV rv = final(s, last.data(), &length); rv != CKR_OK) return rv;
    out->insert(out->end(), last.begin(), last.begin() + length);
    return CKR_OK;
  }
};

// One table row: the mechanism, the key type and length to create, the IV length, the OpenSSL
// cipher name the expected bytes come from, and whether that cipher pads.
struct SymmetricCase {
  CK_MECHANISM_TYPE mechanism;
  CK_KEY_TYPE keyType;
  // Number of key bytes handed to secretKey; the padded RC2 row uses 7, and the DES3 rows use 24
  // or 16.
  size_t keyLength;
  size_t ivLength;  // 0: none
  const char* evpName;
  // Passed to evpCipher, so it has to agree with whether the mechanism is a _PAD one.
  bool pad;
  CK_SLOT_ID slot;  // 1 software, 2 the emulated token
};

// Each row makes a fresh random key, encrypts with the module one-part and multi-part, compares
// the result with OpenSSL, and decrypts OpenSSL's bytes back.
TEST_F(Encryption, SymmetricMechanismsMatchOpenSsl) {
  const SymmetricCase cases[] = {
      {CKM_DES_ECB, CKK_DES, 8, 0, "DES-ECB", false, 1},
      {CKM_DES_CBC, CKK_DES, 8, 8, "DES-CBC", false, 1},
      {CKM_DES_CBC_PAD, CKK_DES, 8, 8, "DES-CBC", true, 2},
      {CKM_DES3_ECB, CKK_DES3, 24, 0, "DES-EDE3-ECB", false, 1},
      {CKM_DES3_CBC, CKK_DES2, 16, 8, "DES-EDE-CBC", false, 1},
      {CKM_DES3_CBC_PAD, CKK_DES3, 24, 8, "DES-EDE3-CBC", true, 2},
      {CKM_DES3_CBC_PAD, CKK_DES3, 16, 8, "DES-EDE-CBC", true, 1},
      {CKM_RC2_ECB, CKK_RC2, 16, 0, "RC2-ECB", false, 1},
      {CKM_RC2_CBC, CKK_RC2, 16, 8, "RC2-CBC", false, 1},
      {CKM_RC2_CBC_PAD, CKK_RC2, 7, 8, "RC2-CBC", true, 2},
      {CKM_RC4, CKK_RC4, 16, 0, "RC4", false, 1},
      {CKM_SM4_ECB, 0x80000401, 16, 0, "SM4-ECB", false, 2},
      {CKM_SM4_CBC, 0x80000401, 16, 16, "SM4-CBC", false, 2},
      {CKM_SM4_CBC_PAD, 0x80000401, 16, 16, "SM4-CBC", true, 2},
      // The emulator's SM1 is SM4 under the SM1 identifiers.
      {CKM_SM1_ECB, 0x80000101, 16, 0, "SM4-ECB", false, 2},
      {CKM_SM1_CBC_PAD, 0x80000101, 16, 16, "SM4-CBC", true, 2},
  };
  for (const SymmetricCase& c : cases) {
    SCOPED_TRACE(c.evpName + std::string(" mechanism ") + std::to_string(c.mechanism));
    // Slot 1 maps to soft_; any other value maps to usb_.
    const CK_SESSION_HANDLE s = c.slot == 1 ? soft_ : usb_;
    const Bytes key = randomBytes(c.keyLength);
    const CK_OBJECT_HANDLE h = secretKey(s, c.keyType, key);
    Bytes iv = randomBytes(c.ivLength);
    // The RC2 CBC mechanisms carry their IV inside CK_RC2_CBC_PARAMS next to an effective-bits
    // count, set here to 1024. Other rows with an IV pass the raw bytes, and ECB and RC4 rows pass
    // no parameter.
    CK_RC2_CBC_PARAMS rc2{1024, {}};
    CK_MECHANISM m{c.mechanism, nullptr, 0};
    if (c.mechanism == CKM_RC2_CBC || c.mechanism == CKM_RC2_CBC_PAD) {
      // Copies 8 bytes; every RC2 CBC row sets ivLength to 8.
      std::memcpy(rc2.iv, iv.data(), 8);
      m.pParameter = &rc2;
      m.ulParameterLen = sizeof rc2;
    } else if (!iv.empty()) {
      m.pParameter = iv.data();
      m.ulParameterLen = iv.size();
    }
    // Block size used to choose the lengths: 16 when the IV is 16 bytes or the key type is at or
    // above 0x80000000 (the SM4 and SM1 rows), otherwise 8. SM4_ECB has no IV and still gets 16
    // through its key type.
    const size_t block = c.ivLength == 16 || c.keyType >= 0x80000000 ? 16 : 8;
    // Three lengths per row: one block, four blocks, and four blocks plus 3. For DES these are 8,
    // 32 and 35.
    for (size_t length : {block, block * 4, block * 4 + 3}) {
      // The odd length runs only for padded mechanisms and RC4; an unpadded block mode refuses
      // leftover bytes at its final, as OperationRules shows.
      if (!c.pad && c.mechanism != CKM_RC4 && length % block != 0) continue;
      const Bytes plain = randomBytes(length);
      // Computed once per length and shared by both passes, since the key and IV stay fixed for
      // the row.
      const Bytes expected = evpCipher(c.evpName, key, iv, plain, true, c.pad);
      // Each pass needs its own Init, because a one-part call or final that succeeds ends the
      // operation.
      for (const bool multi : {false, true}) {
        Bytes cipher, back;
        ASSERT_EQ(C_EncryptInit(s, &m, h), CKR_OK);
        ASSERT_EQ(multi ? multiPart(s, true, plain, &cipher) : onePart(s, true, plain, &cipher), CKR_OK)
            << length << (multi ? " multi" : " one");
        EXPECT_EQ(cipher, expected) << length << (multi ? " multi" : " one");
        ASSERT_EQ(C_DecryptInit(s, &m, h), CKR_OK);
        // Decrypts OpenSSL's ciphertext rather than the module's, so a wrong encryption cannot
        // hide behind an equally wrong decryption.
        ASSERT_EQ(multi ? multiPart(s, false, expected, &back) : onePart(s, false, expected, &back), CKR_OK)
            << length << (multi ? " multi" : " one");
        EXPECT_EQ(back, plain) << length << (multi ? " multi" : " one");
      }
    }
  }
}

// State rules of encryption and decryption on the software token, all with one DES key.
TEST_F(Encryption, OperationRules) {
  const Bytes key = randomBytes(8);
  const CK_OBJECT_HANDLE des = secretKey(soft_, CKK_DES, key);
  Bytes iv = randomBytes(8);
  CK_MECHANISM cbc{CKM_DES_CBC, iv.data(), 8};
  CK_MECHANISM ecb{CKM_DES_ECB, nullptr, 0};
  CK_BYTE buffer[64];
  // n is reset before many calls below, because each call overwrites it with a needed or produced
  // length.
  CK_ULONG n = sizeof buffer;
  // Sixteen zero bytes are two DES blocks, so unpadded modes take them whole.
  CK_BYTE data[16] = {};
  // An encryption and a decryption side by side; a second Init refused.
  ASSERT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  EXPECT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OPERATION_ACTIVE);
  // Encryption and decryption are held separately in a session, so this Init succeeds while the
  // encryption is active.
  ASSERT_EQ(C_DecryptInit(soft_, &ecb, des), CKR_OK);
  // A buffer one byte short gives the length and leaves the encryption
  // running for the call with room; that one ends it.
  n = 15;
  // Sixteen bytes of ECB input need 16 bytes out; 15 is one short, and n comes back as 16.
  EXPECT_EQ(C_Encrypt(soft_, data, 16, buffer, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(C_Encrypt(soft_, data, 16, buffer, &n), CKR_OK);
  EXPECT_EQ(n, 16u);
  EXPECT_EQ(C_Encrypt(soft_, data, 16, buffer, &n), CKR_OPERATION_NOT_INITIALIZED);
  n = sizeof buffer;
  // The decryption begun above was left untouched by the encryption calls.
  EXPECT_EQ(C_Decrypt(soft_, data, 16, buffer, &n), CKR_OK);
  // One-part after an update refused, and the encryption gone.
  ASSERT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  n = sizeof buffer;
  // Five bytes are less than one 8-byte block, so nothing comes out yet.
  ASSERT_EQ(C_EncryptUpdate(soft_, data, 5, buffer, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // Refused, and that error ends the encryption, as the final below shows.
  EXPECT_EQ(C_Encrypt(soft_, data, 8, buffer, &n), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_EncryptFinal(soft_, buffer, &n), CKR_OPERATION_NOT_INITIALIZED);
  // Parts after a one-part call asked the length are refused, and the
  // encryption gone; so is it after a one-part call with no data.
  ASSERT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  // A null output makes this only a length query, yet it counts as the one-part call. The update
  // that follows is refused, and that refusal ends the operation.
  EXPECT_EQ(C_Encrypt(soft_, data, 16, nullptr, &n), CKR_OK);
  n = sizeof buffer;
  EXPECT_EQ(C_EncryptUpdate(soft_, data, 8, buffer, &n), CKR_OPERATION_ACTIVE);
  EXPECT_EQ(C_Encrypt(soft_, data, 16, buffer, &n), CKR_OPERATION_NOT_INITIALIZED);
  ASSERT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  // Null input with a nonzero length is refused as bad arguments. The Init that follows succeeds,
  // so this error also ended the encryption.
  EXPECT_EQ(C_Encrypt(soft_, nullptr, 8, buffer, &n), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  // A final straight after an encryption Init with no data succeeds, whereas a decryption final at
  // that point is refused below.
  EXPECT_EQ(C_EncryptFinal(soft_, buffer, &n), CKR_OK);
  // Three bytes left over at an unpadded final.
  ASSERT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  n = sizeof buffer;
  // Eleven bytes give one 8-byte block at once and hold back 3, which the unpadded final cannot
  // complete.
  ASSERT_EQ(C_EncryptUpdate(soft_, data, 11, buffer, &n), CKR_OK);
  EXPECT_EQ(n, 8u);
  EXPECT_EQ(C_EncryptFinal(soft_, buffer, &n), CKR_DATA_LEN_RANGE);
  // A decryption final straight after Init.
  ASSERT_EQ(C_DecryptInit(soft_, &ecb, des), CKR_OK);
  EXPECT_EQ(C_DecryptFinal(soft_, buffer, &n), CKR_OPERATION_ACTIVE);
  // Short buffers at a padded final and at a one-part decryption give the
  // length and keep the operation for the call with room.
  CK_MECHANISM padded{CKM_DES_CBC_PAD, iv.data(), 8};
  const CK_BYTE plain[5] = {1, 2, 3, 4, 5};
  ASSERT_EQ(C_EncryptInit(soft_, &padded, des), CKR_OK);
  n = sizeof buffer;
  // Five bytes stay buffered in padded CBC.
  ASSERT_EQ(C_EncryptUpdate(soft_, const_cast<CK_BYTE*>(plain), 5, buffer, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  // The final needs 8 bytes: the 5 held bytes plus 3 of padding. With 7 it is one short, and the
  // final stays open.
  n = 7;
  EXPECT_EQ(C_EncryptFinal(soft_, buffer, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 8u);
  ASSERT_EQ(C_EncryptFinal(soft_, buffer, &n), CKR_OK);
  ASSERT_EQ(n, 8u);
  CK_BYTE sealed[8];
  std::copy_n(buffer, 8, sealed);
  ASSERT_EQ(C_DecryptInit(soft_, &padded, des), CKR_OK);
  n = 3;
  // A one-part padded decryption with 3 bytes of room is refused. The test accepts any asked
  // length from 5 up, because the answer may cover the whole block.
  EXPECT_EQ(C_Decrypt(soft_, sealed, 8, buffer, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_GE(n, 5u);
  n = sizeof buffer;
  ASSERT_EQ(C_Decrypt(soft_, sealed, 8, buffer, &n), CKR_OK);
  EXPECT_EQ(Bytes(buffer, buffer + n), Bytes(plain, plain + 5));
  ASSERT_EQ(C_DecryptInit(soft_, &padded, des), CKR_OK);
  n = sizeof buffer;
  // A padded decryption keeps its last block back, since only the final knows how much padding to
  // strip; 8 bytes in give 0 out.
  ASSERT_EQ(C_DecryptUpdate(soft_, sealed, 8, buffer, &n), CKR_OK);
  EXPECT_EQ(n, 0u);
  n = 3;
  // Here the asked length is exact: 5, the plaintext left after stripping 3 pad bytes.
  EXPECT_EQ(C_DecryptFinal(soft_, buffer, &n), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(n, 5u);
  ASSERT_EQ(C_DecryptFinal(soft_, buffer, &n), CKR_OK);
  EXPECT_EQ(Bytes(buffer, buffer + n), Bytes(plain, plain + 5));
  // Parameters, keys and mechanisms refused at Init.
  CK_MECHANISM shortIv{CKM_DES_CBC, iv.data(), 7};
  // DES CBC needs an 8-byte IV, so 7 is refused.
  EXPECT_EQ(C_EncryptInit(soft_, &shortIv, des), CKR_MECHANISM_PARAM_INVALID);
  CK_MECHANISM idea{CKM_IDEA_ECB, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(soft_, &idea, des), CKR_MECHANISM_INVALID);
  CK_MECHANISM aes{CKM_AES_CBC, iv.data(), 16};
  // An AES mechanism over a DES key object.
  EXPECT_EQ(C_EncryptInit(soft_, &aes, des), CKR_KEY_TYPE_INCONSISTENT);
  CK_MECHANISM des3{CKM_DES3_ECB, nullptr, 0};
  // DES3 over a single-DES key is refused just like AES.
  EXPECT_EQ(C_EncryptInit(soft_, &des3, des), CKR_KEY_TYPE_INCONSISTENT);
  const CK_OBJECT_HANDLE wide = secretKey(soft_, CKK_DES, randomBytes(16));
  // A DES key object carrying 16 value bytes is refused for its size, not its type.
  EXPECT_EQ(C_EncryptInit(soft_, &cbc, wide), CKR_KEY_SIZE_RANGE);
  CK_RC2_PARAMS bits = 40;
  // RC2 ECB with an effective-bits parameter of 40, given as 4 bytes, is refused at Init.
  CK_MECHANISM rc2Short{CKM_RC2_ECB, &bits, 4};
  const CK_OBJECT_HANDLE rc2 = secretKey(soft_, CKK_RC2, randomBytes(16));
  EXPECT_EQ(C_EncryptInit(soft_, &rc2Short, rc2), CKR_MECHANISM_PARAM_INVALID);
  // SM4 runs on a card: the software token does not offer it.
  const CK_OBJECT_HANDLE sm4 = secretKey(soft_, 0x80000401, randomBytes(16));
  CK_MECHANISM sm4Ecb{CKM_SM4_ECB, nullptr, 0};
  EXPECT_EQ(C_EncryptInit(soft_, &sm4Ecb, sm4), CKR_MECHANISM_INVALID);
  // Decryption needs the user, encryption with a public key does not.
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  EXPECT_EQ(C_DecryptInit(soft_, &ecb, des), CKR_USER_NOT_LOGGED_IN);
  // The same DES key still accepts C_EncryptInit with no user logged in.
  EXPECT_EQ(C_EncryptInit(soft_, &ecb, des), CKR_OK);
  // A padded decryption with a forged last block.
  ASSERT_EQ(C_Login(soft_, CKU_USER, utf8("1234"), 4), CKR_OK);
  CK_MECHANISM pad{CKM_DES_CBC_PAD, iv.data(), 8};
  // One block is encrypted without padding and ends in byte 0. Read as padded, 0 is no valid
  // PKCS#7 pad count, so C_Decrypt answers CKR_DATA_LEN_RANGE.
  Bytes forged = evpCipher("DES-CBC", key, iv, Bytes{1, 2, 3, 4, 5, 6, 7, 0}, true, false);
  ASSERT_EQ(C_DecryptInit(soft_, &pad, des), CKR_OK);
  n = sizeof buffer;
  EXPECT_EQ(C_Decrypt(soft_, forged.data(), 8, buffer, &n), CKR_DATA_LEN_RANGE);
}

// ---- RSA --------------------------------------------------------------------------
EVP_PKEY* opensslRsa(int bits) {
  // Generates a fresh RSA key of the given size with OpenSSL's quick keygen; it returns null on
  // failure, which callers assert against.
  return EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(bits));
}

// Reads one named big-number parameter as big-endian bytes with no leading zeros; a 1024-bit
// modulus gives 128 bytes. The BIGNUM is freed before returning.
Bytes bn(EVP_PKEY* key, const char* name) {
  BIGNUM* b = nullptr;
  EVP_PKEY_get_bn_param(key, name, &b);
  Bytes out(static_cast<size_t>(BN_num_bytes(b)));
  BN_bn2bin(b, out.data());
  BN_free(b);
  return out;
}

// RSA key objects of an OpenSSL key: all numbers, or without the CRT ones.
std::pair<CK_OBJECT_HANDLE, CK_OBJECT_HANDLE> importRsa(CK_SESSION_HANDLE s, EVP_PKEY* key, bool crt) {
  CK_OBJECT_CLASS pubClass = CKO_PUBLIC_KEY, priClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  // All eight numbers are read even when crt is false. These vectors must outlive the
  // C_CreateObject calls, since the attribute arrays only point into them.
  Bytes n = bn(key, OSSL_PKEY_PARAM_RSA_N), e = bn(key, OSSL_PKEY_PARAM_RSA_E),
        d = bn(key, OSSL_PKEY_PARAM_RSA_D), p = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR1),
        q = bn(key, OSSL_PKEY_PARAM_RSA_FACTOR2), dp = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT1),
        dq = bn(key, OSSL_PKEY_PARAM_RSA_EXPONENT2), qi = bn(key, OSSL_PKEY_PARAM_RSA_COEFFICIENT1);
  CK_ATTRIBUTE pub[] = {{CKA_CLASS, &pubClass, sizeof pubClass},
                        {CKA_KEY_TYPE, &rsa, sizeof rsa},
                        {CKA_MODULUS, n.data(), n.size()},
                        {CKA_PUBLIC_EXPONENT, e.data(), e.size()}};
  // The private key always carries the modulus and both exponents. The five CRT values are
  // appended only when crt is set, giving 5 or 10 attributes.
  std::vector<CK_ATTRIBUTE> pri = {{CKA_CLASS, &priClass, sizeof priClass},
                                   {CKA_KEY_TYPE, &rsa, sizeof rsa},
                                   {CKA_MODULUS, n.data(), n.size()},
                                   {CKA_PUBLIC_EXPONENT, e.data(), e.size()},
                                   {CKA_PRIVATE_EXPONENT, d.data(), d.size()}};
  if (crt) {
    pri.push_back({CKA_PRIME_1, p.data(), p.size()});
    pri.push_back({CKA_PRIME_2, q.data(), q.size()});
    pri.push_back({CKA_EXPONENT_1, dp.data(), dp.size()});
    pri.push_back({CKA_EXPONENT_2, dq.data(), dq.size()});
    pri.push_back({CKA_COEFFICIENT, qi.data(), qi.size()});
  }
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  // Failures are only recorded with EXPECT and leave a handle of 0, so the test carries on.
  EXPECT_EQ(C_CreateObject(s, pub, 4, &hPub), CKR_OK);
  EXPECT_EQ(C_CreateObject(s, pri.data(), pri.size(), &hPri), CKR_OK);
  return {hPub, hPri};
}

// Runs an OpenSSL encryption with the given padding: a null-output call sizes the buffer, then the
// real call's written length trims it.
Bytes opensslEncrypt(EVP_PKEY* key, const Bytes& in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_encrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t n = 0;
  EVP_PKEY_encrypt(ctx, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_encrypt(ctx, out.data(), &n, in.data(), in.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

// Same shape for decryption; the queried size is an upper bound, and out is cut to what was
// actually written.
Bytes opensslDecrypt(EVP_PKEY* key, const Bytes& in, int padding) {
  EVP_PKEY_CTX* ctx = EVP_PKEY_CTX_new(key, nullptr);
  EVP_PKEY_decrypt_init(ctx);
  EVP_PKEY_CTX_set_rsa_padding(ctx, padding);
  size_t n = 0;
  EVP_PKEY_decrypt(ctx, nullptr, &n, in.data(), in.size());
  Bytes out(n);
  EXPECT_EQ(EVP_PKEY_decrypt(ctx, out.data(), &n, in.data(), in.size()), 1);
  out.resize(n);
  EVP_PKEY_CTX_free(ctx);
  return out;
}

TEST_F(Encryption, RsaInSoftwareMatchesOpenSsl) {
  // 1024 bits gives a 128-byte modulus.
  EVP_PKEY* key = opensslRsa(1024);
  ASSERT_NE(key, nullptr);
  // Imports a new pair each round, once with the CRT values and once with only d, so both
  // private-key forms are exercised.
  for (const bool crt : {true, false}) {
    const auto [hPub, hPri] = importRsa(soft_, key, crt);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    CK_MECHANISM raw{CKM_RSA_X_509, nullptr, 0};
    // 117 is the PKCS#1 v1.5 limit for a 128-byte modulus: 128 minus 11 bytes of padding.
    const Bytes message = randomBytes(117);
    Bytes cipher, back;
    ASSERT_EQ(C_EncryptInit(soft_, &pkcs, hPub), CKR_OK);
    ASSERT_EQ(onePart(soft_, true, message, &cipher), CKR_OK);
    // PKCS#1 v1.5 encryption pads at random, so the module's ciphertext is checked by OpenSSL
    // decrypting it rather than by comparing bytes.
    EXPECT_EQ(opensslDecrypt(key, cipher, RSA_PKCS1_PADDING), message);
    ASSERT_EQ(C_DecryptInit(soft_, &pkcs, hPri), CKR_OK);
    CK_ULONG n = 0;
    const Bytes theirs = opensslEncrypt(key, message, RSA_PKCS1_PADDING);
    ASSERT_EQ(C_Decrypt(soft_, const_cast<uint8_t*>(theirs.data()), theirs.size(), nullptr, &n), CKR_OK);
    EXPECT_EQ(n, 128u);  // the modulus length answers the query
    ASSERT_EQ(onePart(soft_, false, theirs, &back), CKR_OK);
    EXPECT_EQ(back, message) << crt;
    // Raw RSA both ways.
    Bytes block = randomBytes(128);
    // A zero first byte keeps the raw 128-byte block numerically below the modulus, whose top bit
    // is set.
    block[0] = 0;
    ASSERT_EQ(C_EncryptInit(soft_, &raw, hPub), CKR_OK);
    ASSERT_EQ(onePart(soft_, true, block, &cipher), CKR_OK);
    ASSERT_EQ(C_DecryptInit(soft_, &raw, hPri), CKR_OK);
    ASSERT_EQ(onePart(soft_, false, cipher, &back), CKR_OK);
    EXPECT_EQ(back, block);
    // Lengths: 118 bytes too long for PKCS#1, 129 for raw; multi-part refused.
    ASSERT_EQ(C_EncryptInit(soft_, &pkcs, hPub), CKR_OK);
    // 118 bytes is one over the 117-byte limit.
    EXPECT_EQ(onePart(soft_, true, randomBytes(118), &cipher), CKR_DATA_LEN_RANGE);
    ASSERT_EQ(C_DecryptInit(soft_, &raw, hPri), CKR_OK);
    // 129 bytes is longer than the 128-byte modulus.
    EXPECT_EQ(onePart(soft_, false, randomBytes(129), &back), CKR_ENCRYPTED_DATA_LEN_RANGE);
    ASSERT_EQ(C_EncryptInit(soft_, &pkcs, hPub), CKR_OK);
    n = 256;
    CK_BYTE out[256];
    // RSA has no multi-part form here: the update itself is refused as unsupported.
    EXPECT_EQ(C_EncryptUpdate(soft_, out, 10, out, &n), CKR_FUNCTION_NOT_SUPPORTED);
  }
  // An RSA mechanism with an SM2 key.
  CK_MECHANISM ec{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL no = CK_FALSE;
  CK_ATTRIBUTE sessionKey[] = {{CKA_TOKEN, &no, 1}};
  CK_OBJECT_HANDLE sm2Pub = 0, sm2Pri = 0;
  // Generated on the emulated token with CKA_TOKEN false in the private template and no public
  // template.
  ASSERT_EQ(C_GenerateKeyPair(usb_, &ec, nullptr, 0, sessionKey, 1, &sm2Pub, &sm2Pri), CKR_OK);
  CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
  // The key type is checked against the mechanism at Init.
  EXPECT_EQ(C_EncryptInit(usb_, &pkcs, sm2Pub), CKR_KEY_TYPE_INCONSISTENT);
  EVP_PKEY_free(key);
}

TEST_F(Encryption, RsaWithContainerKeys) {
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  // One token pair is made with CKA_SIGN false and one with it true; decryption has to work for
  // both.
  for (const bool signing : {false, true}) {
    CK_BBOOL sign = signing ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &sign, 1}, {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(C_GenerateKeyPair(usb_, &gen, pub, 2, pri, 3, &hPub, &hPri), CKR_OK);
    // Builds an OpenSSL public key from the module's modulus and exponent attributes, so
    // ciphertext can be made outside the module.
    EVP_PKEY* key = rsaPublicKey(attribute(usb_, hPub, CKA_MODULUS),
                                 attribute(usb_, hPub, CKA_PUBLIC_EXPONENT));
    ASSERT_NE(key, nullptr);
    // The private key decrypts with the pair its usage names.
    const Bytes message = randomBytes(40);
    const Bytes theirs = opensslEncrypt(key, message, RSA_PKCS1_PADDING);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes back, cipher;
    // OpenSSL's ciphertext is opened by the token's private key.
    ASSERT_EQ(C_DecryptInit(usb_, &pkcs, hPri), CKR_OK);
    ASSERT_EQ(onePart(usb_, false, theirs, &back), CKR_OK) << signing;
    EXPECT_EQ(back, message);
    // The public key enciphers (in software).
    ASSERT_EQ(C_EncryptInit(usb_, &pkcs, hPub), CKR_OK);
    ASSERT_EQ(onePart(usb_, true, message, &cipher), CKR_OK);
    // The module's own ciphertext goes back through the same private key.
    ASSERT_EQ(C_DecryptInit(usb_, &pkcs, hPri), CKR_OK);
    ASSERT_EQ(onePart(usb_, false, cipher, &back), CKR_OK);
    EXPECT_EQ(back, message);
    EVP_PKEY_free(key);
  }
  // An object naming a container that does not exist, or a name too long.
  CK_OBJECT_CLASS priClass = CKO_PRIVATE_KEY;
  CK_KEY_TYPE rsa = CKK_RSA;
  CK_BYTE modulus[128] = {0xC0};
  // One name that matches no existing container, and one 256 characters long.
  std::string missing = "no-such-container", longName(256, 'n');
  for (std::string* name : {&missing, &longName}) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &priClass, sizeof priClass},
                        {CKA_KEY_TYPE, &rsa, sizeof rsa},
                        {CKA_MODULUS, modulus, sizeof modulus},
                        {VORN_SELF_NAME, name->data(), name->size()}};
    CK_OBJECT_HANDLE h = 0;
    // Creation accepts either name; the refusal comes only when the key is put to use.
    ASSERT_EQ(C_CreateObject(usb_, t, 4, &h), CKR_OK);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    EXPECT_EQ(C_DecryptInit(usb_, &pkcs, h), CKR_KEY_HANDLE_INVALID) << name->size();
  }
}

// The public key of a signing pair made with CKA_ENCRYPT set (its flags
// read like an exchange pair's, which the container does not hold) enciphers
// and verifies, in software on its own numbers: the card sees no command.
TEST_F(Encryption, SigningPairPublicKeyEnciphersAndVerifies) {
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  // Both sizes run the same checks, and the trace tags each failure with its size.
  for (CK_ULONG bits : {1024ul, 2048ul}) {
    SCOPED_TRACE(bits);
    CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits},
                          {CKA_PUBLIC_EXPONENT, e, 3},
                          {CKA_ENCRYPT, &yes, 1}};
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(C_GenerateKeyPair(usb_, &gen, pub, 3, pri, 3, &hPub, &hPri), CKR_OK);
    const Bytes message = randomBytes(40);
    CK_MECHANISM pkcs{CKM_RSA_PKCS, nullptr, 0};
    Bytes cipher, back;
    // Tracing on the first reader starts here, so the trace holds only the commands sent by the
    // encryption below.
    sim_.enableTrace(reader(0));
    ASSERT_EQ(C_EncryptInit(usb_, &pkcs, hPub), CKR_OK);
    ASSERT_EQ(onePart(usb_, true, message, &cipher), CKR_OK);
    // The ciphertext is one modulus long: 128 or 256 bytes.
    EXPECT_EQ(cipher.size(), bits / 8);
    // An empty trace means no command reached the card during the encryption.
    EXPECT_TRUE(sim_.trace(reader(0)).empty());
    // The signing key on the card opens it.
    ASSERT_EQ(C_DecryptInit(usb_, &pkcs, hPri), CKR_OK);
    ASSERT_EQ(onePart(usb_, false, cipher, &back), CKR_OK);
    EXPECT_EQ(back, message);

    // SHA-256 with PKCS#1 signing on the card, then verification with the public key.
    CK_MECHANISM sha{CKM_SHA256_RSA_PKCS, nullptr, 0};
    CK_BYTE signature[256];
    CK_ULONG length = sizeof signature;
    ASSERT_EQ(C_SignInit(usb_, &sha, hPri), CKR_OK);
    ASSERT_EQ(C_Sign(usb_, const_cast<uint8_t*>(message.data()), message.size(), signature, &length),
              CKR_OK);
    ASSERT_EQ(C_VerifyInit(usb_, &sha, hPub), CKR_OK);
    EXPECT_EQ(C_Verify(usb_, const_cast<uint8_t*>(message.data()), message.size(), signature, length),
              CKR_OK);
    // Flipping one bit of the signature must make verification fail.
    signature[0] ^= 1;
    ASSERT_EQ(C_VerifyInit(usb_, &sha, hPub), CKR_OK);
    EXPECT_EQ(C_Verify(usb_, const_cast<uint8_t*>(message.data()), message.size(), signature, length),
              CKR_SIGNATURE_INVALID);
  }
}

TEST_F(Encryption, Sm2OnTheToken) {
  CK_MECHANISM gen{CKM_EC_KEY_PAIR_GEN, nullptr, 0};
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  // A token pair with CKA_SIGN false, meant for encryption.
  CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &no, 1}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(C_GenerateKeyPair(usb_, &gen, nullptr, 0, pri, 2, &hPub, &hPri), CKR_OK);
  CK_MECHANISM sm2{CKM_ECSM2, nullptr, 0};
  const Bytes message = randomBytes(16);
  Bytes cipher, back;
  ASSERT_EQ(C_EncryptInit(usb_, &sm2, hPub), CKR_OK);
  CK_ULONG n = 0;
  ASSERT_EQ(C_Encrypt(usb_, const_cast<uint8_t*>(message.data()), 16, nullptr, &n), CKR_OK);
  // For a 16-byte message the length query answers 676.
  EXPECT_EQ(n, 676u);
  n = 675;
  // The buffer holds 676 bytes, but n claims 675, one short.
  CK_BYTE small[676];
  EXPECT_EQ(C_Encrypt(usb_, const_cast<uint8_t*>(message.data()), 16, small, &n), CKR_BUFFER_TOO_SMALL);
  // The short buffer left the encryption running.
  ASSERT_EQ(onePart(usb_, true, message, &cipher), CKR_OK);
  ASSERT_EQ(cipher.size(), 676u);
  uint32_t cipherLen = 0;
  // The 4 bytes at offset 160 of the ciphertext, read in host byte order, hold the message length
  // 16.
  std::memcpy(&cipherLen, cipher.data() + 160, 4);
  EXPECT_EQ(cipherLen, 16u);
  ASSERT_EQ(C_DecryptInit(usb_, &sm2, hPri), CKR_OK);
  n = 0;
  ASSERT_EQ(C_Decrypt(usb_, cipher.data(), cipher.size(), nullptr, &n), CKR_OK);
  // The decryption query answers 580, a bound above the 16-byte message; onePart then trims the
  // result to the length the real call reports.
  EXPECT_EQ(n, 580u);
  ASSERT_EQ(onePart(usb_, false, cipher, &back), CKR_OK);
  EXPECT_EQ(back, message);
  // A private key cannot encipher; more than 512 bytes do not fit.
  EXPECT_EQ(C_EncryptInit(usb_, &sm2, hPri), CKR_KEY_TYPE_INCONSISTENT);
  ASSERT_EQ(C_EncryptInit(usb_, &sm2, hPub), CKR_OK);
  EXPECT_EQ(onePart(usb_, true, randomBytes(513), &cipher), CKR_DATA_LEN_RANGE);
}

// ---- wrapping ---------------------------------------------------------------------------
TEST_F(Encryption, WrappedRecordByteForByte) {
  // A DES3 key with CLASS, KEY_TYPE, LOCAL, a 24-byte VALUE and what its
  // generation records: 99 bytes.
  CK_MECHANISM gen{CKM_DES3_KEY_GEN, nullptr, 0};
  CK_OBJECT_HANDLE key = 0;
  // Generated with no template, so the record below lists only what the generation set.
  ASSERT_EQ(C_GenerateKey(usb_, &gen, nullptr, 0, &key), CKR_OK);
  const Bytes value = attribute(usb_, key, CKA_VALUE);
  // The record opens with a 4-byte little-endian count of 7 entries. Each entry is a 4-byte type,
  // a 4-byte length, and that many value bytes.
  Bytes record = {7, 0, 0, 0};
  // Appends v as 4 bytes, least significant first.
  const auto put = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) record.push_back(static_cast<uint8_t>(v >> (8 * i)));
  };
  put(CKA_CLASS), put(4), put(CKO_SECRET_KEY);
  put(CKA_KEY_TYPE), put(4), put(CKK_DES3);
  put(CKA_LOCAL), put(1), record.push_back(1);
  put(CKA_VALUE), put(24), record.insert(record.end(), value.begin(), value.end());
  put(CKA_KEY_GEN_MECHANISM), put(4), put(CKM_DES3_KEY_GEN);
  put(CKA_ALWAYS_SENSITIVE), put(1), record.push_back(0);
  put(CKA_NEVER_EXTRACTABLE), put(1), record.push_back(0);
  // 4 for the count; 12 each for CLASS, KEY_TYPE and KEY_GEN_MECHANISM; 9 each for LOCAL,
  // ALWAYS_SENSITIVE and NEVER_EXTRACTABLE; 8 plus 24 for VALUE. That is 4 + 36 + 27 + 32 = 99.
  ASSERT_EQ(record.size(), 99u);

  const Bytes wrapKeyValue = randomBytes(24);
  const CK_OBJECT_HANDLE wrapping = secretKey(usb_, CKK_DES3, wrapKeyValue);
  Bytes iv = randomBytes(8);
  CK_MECHANISM m{CKM_DES3_CBC_PAD, iv.data(), 8};
  CK_ULONG n = 0;
  ASSERT_EQ(C_WrapKey(usb_, &m, wrapping, key, nullptr, &n), CKR_OK);
  // 99 bytes padded up to the next multiple of the 8-byte block gives 104.
  EXPECT_EQ(n, 104u);
  Bytes wrapped(n);
  // One byte short of the 104 needed.
  CK_ULONG shortLength = n - 1;
  EXPECT_EQ(C_WrapKey(usb_, &m, wrapping, key, wrapped.data(), &shortLength), CKR_BUFFER_TOO_SMALL);
  ASSERT_EQ(C_WrapKey(usb_, &m, wrapping, key, wrapped.data(), &n), CKR_OK);
  // The wrapped bytes equal OpenSSL's padded DES3 CBC encryption of the record under the same key
  // and IV.
  EXPECT_EQ(wrapped, evpCipher("DES-EDE3-CBC", wrapKeyValue, iv, record, true, true));

  // Unwrapped again: the record's attributes, the template adding the rest.
  const char label[] = "back";
  CK_ATTRIBUTE t[] = {{CKA_LABEL, const_cast<char*>(label), 4}};
  CK_OBJECT_HANDLE back = 0;
  // The template adds CKA_LABEL to the attributes taken from the record.
  ASSERT_EQ(C_UnwrapKey(usb_, &m, wrapping, wrapped.data(), wrapped.size(), t, 1, &back), CKR_OK);
  EXPECT_EQ(attribute(usb_, back, CKA_VALUE), value);
  EXPECT_EQ(attribute(usb_, back, CKA_LABEL), Bytes(label, label + 4));
  EXPECT_EQ(number(usb_, back, CKA_KEY_TYPE), CKK_DES3);

  // A record without CKA_TOKEN takes the template's: a token object, stored.
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE tokenT[] = {{CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE stored = 0;
  ASSERT_EQ(C_UnwrapKey(usb_, &m, wrapping, wrapped.data(), wrapped.size(), tokenT, 1, &stored), CKR_OK);
  EXPECT_EQ(attribute(usb_, stored, CKA_TOKEN), Bytes{1});
  // Finalize drops every session object, including the wrapping key and the first unwrapped copy;
  // the token object stays.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Reopens slot 2 and logs in again after the reinitialize.
  usb_ = open(2);
  ASSERT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  CK_ATTRIBUTE byValue[] = {{CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
  ASSERT_EQ(C_FindObjectsInit(usb_, byValue, 1), CKR_OK);
  CK_OBJECT_HANDLE found[2];
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(usb_, found, 2, &count), CKR_OK);
  EXPECT_EQ(count, 1u);  // the stored one; the session objects went with C_Finalize
  ASSERT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
  // The wrapping key was a session object, so it is made again from the same value.
  const CK_OBJECT_HANDLE wrappingAgain = secretKey(usb_, CKK_DES3, wrapKeyValue);
  const CK_OBJECT_HANDLE storedAgain = found[0];

  // A forged record whose count runs past the data.
  Bytes forged = record;
  // The count says 9 while only 7 entries follow, so parsing runs out of data.
  forged[0] = 9;
  Bytes forgedWrapped = evpCipher("DES-EDE3-CBC", wrapKeyValue, iv, forged, true, true);
  EXPECT_EQ(C_UnwrapKey(usb_, &m, wrappingAgain, forgedWrapped.data(), forgedWrapped.size(), nullptr, 0, &back),
            CKR_WRAPPED_KEY_INVALID);
  Bytes longValue = record;
  // The entries start at offset 4, VALUE's type sits at 37 and its length at 41 to 44. Byte 42 set
  // to 0xFF makes that length 24 + 255·256 = 65304, far past the 99 bytes.
  longValue[42] = 0xFF;  // CKA_VALUE's length, now past the data
  forgedWrapped = evpCipher("DES-EDE3-CBC", wrapKeyValue, iv, longValue, true, true);
  EXPECT_EQ(C_UnwrapKey(usb_, &m, wrappingAgain, forgedWrapped.data(), forgedWrapped.size(), nullptr, 0, &back),
            CKR_WRAPPED_KEY_INVALID);

  // Unextractable keys, unsupported mechanisms, keys that cannot wrap.
  const CK_OBJECT_HANDLE locked = secretKey(usb_, CKK_DES3, randomBytes(24), false);
  // The false fourth argument to secretKey gives a key that this wrap refuses as unextractable.
  EXPECT_EQ(C_WrapKey(usb_, &m, wrappingAgain, locked, nullptr, &n), CKR_KEY_UNEXTRACTABLE);
  CK_RC2_CBC_PARAMS rc2{64, {}};
  CK_MECHANISM rc2Cbc{CKM_RC2_CBC, &rc2, sizeof rc2};
  // RC2 CBC is refused as a wrapping mechanism, even with its parameters present.
  EXPECT_EQ(C_WrapKey(usb_, &rc2Cbc, wrappingAgain, storedAgain, nullptr, &n), CKR_MECHANISM_INVALID);
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE dataT[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  CK_OBJECT_HANDLE data = 0;
  ASSERT_EQ(C_CreateObject(usb_, dataT, 1, &data), CKR_OK);
  // A data object is not a key, so it cannot wrap.
  EXPECT_EQ(C_WrapKey(usb_, &m, data, storedAgain, nullptr, &n), CKR_WRAPPING_KEY_TYPE_INCONSISTENT);
  // A record of any length wraps in a padded mode only.
  CK_MECHANISM ecb{CKM_DES3_ECB, nullptr, 0};
  // ECB has no padding, so it cannot carry a 99-byte record.
  EXPECT_EQ(C_WrapKey(usb_, &ecb, wrappingAgain, storedAgain, nullptr, &n), CKR_MECHANISM_INVALID);
  // Wrapping makes no object: a read-only session wraps.
  EXPECT_EQ(C_WrapKey(open(2, CKF_SERIAL_SESSION), &m, wrappingAgain, storedAgain, nullptr, &n),
            CKR_OK);
}

TEST_F(Encryption, WrapWithRsaOnBothTokens) {
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 2048;
  CK_BYTE e[] = {1, 0, 1};
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_DECRYPT, &yes, 1}};
  // Generation, wrap and unwrap run identically on the software token and the emulated token.
  for (const CK_SESSION_HANDLE s : {soft_, usb_}) {
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    ASSERT_EQ(C_GenerateKeyPair(s, &gen, pub, 2, pri, 2, &hPub, &hPri), CKR_OK);
    const CK_OBJECT_HANDLE secret = secretKey(s, CKK_DES, randomBytes(8));
    CK_MECHANISM m{CKM_RSA_PKCS, nullptr, 0};
    CK_ULONG n = 0;
    ASSERT_EQ(C_WrapKey(s, &m, hPub, secret, nullptr, &n), CKR_OK);
    // A 2048-bit modulus makes the wrapped key 256 bytes long.
    EXPECT_EQ(n, 256u);
    Bytes wrapped(n);
    ASSERT_EQ(C_WrapKey(s, &m, hPub, secret, wrapped.data(), &n), CKR_OK);
    CK_OBJECT_HANDLE back = 0;
    // Unwrapped with the private key and no template; the new key's value has to match the
    // original's.
    ASSERT_EQ(C_UnwrapKey(s, &m, hPri, wrapped.data(), n, nullptr, 0, &back), CKR_OK);
    EXPECT_EQ(attribute(s, back, CKA_VALUE), attribute(s, secret, CKA_VALUE));
  }
}

}  // namespace
