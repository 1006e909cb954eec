/*
 * Keeps one key in software, as its bytes plus an algorithm id and a key type, and encrypts or
 * decrypts a buffer with it through OpenSSL. importKey or importKeyFromCert must run first.
 * encrypt and decrypt both go through EncDec, which takes the symmetric path for
 * KEY_TYPE_SYMMETRIC and the public-key path for any other type. Each path first answers the
 * two-call length question from an upper bound. It then rebuilds its OpenSSL objects from the
 * stored bytes, works in its own buffer and copies out only what was produced, and no OpenSSL
 * object outlives the call.
 */
#include "foundation/crypto/openssl_key.h"

#include "foundation/crypto/software_keys.h"
#include "foundation/crypto/sm2_policy.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/rand.h>

#include <cstring>

namespace tessmoor {
namespace {

// Room a public-key encryption asks beyond its input.
constexpr uint32_t kAsymmetricOverhead = 256;

// A row that names no OpenSSL cipher counts as unknown.
const SymmetricAlgorithm* OfferedSymmetric(uint32_t alg) {
  const SymmetricAlgorithm* row = FindSymmetricAlgorithm(alg);
  return row != nullptr && row->openssl != nullptr ? row : nullptr;
}

// The two-call step every operation shares: the length needed without a
// buffer, KMR_BUFFER_TOO_SMALL for a short one.
constexpr const char* kTooSmall = "Buffer is to small! The requested length: 0x%x";

// When done is set, the call is already answered (a length returned or a short buffer refused) and
// the caller returns res unchanged. When done is clear and the result is KMR_SUCCESS, out holds at
// least needed bytes. The default line argument is taken at the call site, so traces point at the
// caller.
KeyManagerResult CheckOutput(const char* tag, uint64_t needed, const uint8_t* out, uint32_t* outLen, bool& done,
                             int line = __builtin_LINE()) {
  done = false;
  // needed is 64-bit because the bounds add to the input length: a 0xFFFFFFF0-byte input plus 256
  // would wrap a uint32_t.
  if (needed > UINT32_MAX) {
    KM_TRACE_ERROR(tag, "Input is too long! The requested length: 0x%llx", static_cast<unsigned long long>(needed));
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  if (const auto answered = CheckOutLength(LengthLog{tag, "Returen the requested length: 0x%x", kTooSmall},
                                          static_cast<uint32_t>(needed), out, outLen, line)) {
    done = true;
    return *answered;
  }
  return KMR_SUCCESS;
}

}  // namespace

uint32_t SymmetricKeyLength(SymmetricAlgorithmId alg) {
  const SymmetricAlgorithm* row = OfferedSymmetric(alg);
  return row != nullptr ? row->keyBytes : 0;
}

KeyManagerResult COpenSSLKey::generateSymmKey(uint32_t alg, uint8_t* buf, uint32_t* len) {
  static constexpr const char* kTag = "COpenSSLKey::generateSymmKey";
  KM_TRACE_BEGIN(kTag);
  if (len == nullptr) {
    KM_TRACE_ERROR(kTag, "key_len is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  const uint32_t keyLen = SymmetricKeyLength(alg);
  if (keyLen == 0) {
    KM_TRACE_ERROR(kTag, "alg is wrong! alg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  // A null buf gets keyLen in *len; a short one gets the too-small error, and no random bytes are
  // drawn in either case.
  if (const auto answered = CheckOutLength(LengthLog{kTag, nullptr, kTooSmall}, keyLen, buf, len)) {
    if (buf == nullptr) KM_TRACE_END(kTag);
    return *answered;
  }
  // *len is set to keyLen only after RAND_bytes has filled the buffer.
  if (RAND_bytes(buf, static_cast<int>(keyLen)) != 1) {
    KM_TRACE_ERROR(kTag, "RAND_bytes() failed!");
    return KMR_FAILED;
  }
  *len = keyLen;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

// Only presence is checked here: an unknown alg or type, or a key of the wrong length, is stored
// and fails only in encrypt or decrypt. A null or empty key keeps the previous one.
KeyManagerResult COpenSSLKey::importKey(uint32_t alg, uint32_t keyType, const uint8_t* key, uint32_t len) {
  static constexpr const char* kTag = "COpenSSLKey::importKey";
  KM_TRACE_BEGIN(kTag);
  if (key == nullptr || len == 0) {
    KM_TRACE_ERROR(kTag, "key_data or key_len is 0!");
    return KMR_MISSING_STATE;
  }
  key_.assign({key, len});
  keyAlg_ = alg;
  keyType_ = keyType;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLKey::importKeyFromCert(uint32_t keyType, const uint8_t* certDer, uint32_t len) {
  static constexpr const char* kTag = "COpenSSLKey::importKeyFromCert";
  KM_TRACE_BEGIN(kTag);
  if (keyType != KEY_TYPE_PUBLIC) {
    KM_TRACE_ERROR(kTag, "type is wrong! type = 0x%x", keyType);
    return KMR_MISSING_STATE;
  }
  if (certDer == nullptr || len == 0) {
    KM_TRACE_ERROR(kTag, "cert_data or cert_len is 0!");
    return KMR_MISSING_STATE;
  }
  X509Ptr cert = DecodeCertificate({certDer, len});
  if (!cert) {
    KM_TRACE_ERROR(kTag, "d2i_X509() failed!");
    return KMR_FAILED;
  }
  EvpPkeyPtr pkey = CertificatePublicKey(cert.get());
  if (!pkey) {
    KM_TRACE_ERROR(kTag, "X509_get_pubkey() failed!");
    return KMR_FAILED;
  }
  // alg starts from the current algorithm, which only the last branch keeps.
  uint32_t alg = keyAlg_;
  std::vector<uint8_t> bytes;
  if (IsRsaKey(pkey.get())) {
    alg = KEY_ALG_RSA;
    bytes = RsaPublicKeyDer(pkey.get());
  } else if (IsEcOrSm2Key(pkey.get())) {
    alg = KEY_ALG_SM2;
    bytes = EcPublicPoint(pkey.get());
  } else {
    // Another key type: the algorithm stays, so a later use fails.
    unsigned char* der = nullptr;
    // With *der null, i2d_PublicKey allocates the output, and OPENSSL_free on the null left by a
    // failure does nothing.
    const int n = i2d_PublicKey(pkey.get(), &der);
    if (n > 0) bytes.assign(der, der + n);
    OPENSSL_free(der);
  }
  if (bytes.empty()) {
    KM_TRACE_ERROR(kTag, "i2d_PublicKey() failed!");
    return KMR_FAILED;
  }
  // Key, algorithm and type are replaced together and only once the bytes exist, so any failure
  // above leaves the previous key in use.
  key_.assign(bytes);
  keyAlg_ = alg;
  keyType_ = KEY_TYPE_PUBLIC;
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLKey::encrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen) {
  return EncDec(true, data, len, out, outLen);
}

KeyManagerResult COpenSSLKey::decrypt(const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen) {
  return EncDec(false, data, len, out, outLen);
}

KeyManagerResult COpenSSLKey::EncDec(bool enc, const uint8_t* data, uint32_t len, uint8_t* out, uint32_t* outLen) {
  const char* tag = enc ? "COpenSSLKey::encrypt" : "COpenSSLKey::decrypt";
  KM_TRACE_BEGIN(tag);
  // The checks run in this order: key, input, then outLen. out itself may be null for the length
  // query.
  if (key_.empty()) {
    KM_TRACE_ERROR(tag, "m_key or m_keyLen is 0!");
    return KMR_MISSING_STATE;
  }
  if (data == nullptr || len == 0) {
    KM_TRACE_ERROR(tag, "in_data or in_len is 0!");
    return KMR_BAD_ARGUMENT;
  }
  if (outLen == nullptr) {
    KM_TRACE_ERROR(tag, "out_len is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // Any type other than symmetric goes to the public-key path, which refuses types other than
  // public and private.
  const bool symmetric = keyType_ == KEY_TYPE_SYMMETRIC;
  const KeyManagerResult res = symmetric ? _symm_enc_dec(enc, {data, len}, out, outLen)
                                         : _asymm_enc_dec(enc, {data, len}, out, outLen);
  if (res != KMR_SUCCESS) {
    KM_TRACE_ERROR(tag, symmetric ? "_symm_enc_dec() failed! ret = 0x%x" : "_asymm_enc_dec() failed! ret = 0x%x", res);
    return res;
  }
  KM_TRACE_END(tag);
  return KMR_SUCCESS;
}

KeyManagerResult COpenSSLKey::_symm_enc_dec(bool enc, std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLKey::_symm_enc_dec";
  if (keyType_ != KEY_TYPE_SYMMETRIC) {
    KM_TRACE_ERROR(kTag, "m_keyType is wrong! m_keyType = 0x%x", keyType_);
    return KMR_MISSING_STATE;
  }
  // With padding, encryption asks for the input plus the key length, e.g. 36 bytes for 20 bytes
  // under a 16-byte key; decryption and unpadded encryption ask for the input length. This is
  // answered before the algorithm is looked up, so a length query succeeds even for a key that
  // cannot be used.
  const uint64_t needed = enc && padding_ ? uint64_t{in.size()} + key_.size() : in.size();
  bool done = false;
  if (const KeyManagerResult res = CheckOutput(kTag, needed, out, outLen, done); res != KMR_SUCCESS || done) {
    return res;
  }
  const SymmetricAlgorithm* row = OfferedSymmetric(keyAlg_);
  if (row == nullptr) {
    KM_TRACE_ERROR(kTag, "alg is wrong! m_keyAlg=0x%x", keyAlg_);
    return KMR_BAD_ARGUMENT;
  }
  // OpenSSL reads as many key bytes as the cipher takes, whatever the
  // buffer holds: a key of another length never reaches it.
  if (key_.size() != row->keyBytes) {
    KM_TRACE_ERROR(kTag, "Key length is wrong! key_len=0x%zx, alg=0x%x", key_.size(), keyAlg_);
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  // OpenSSL takes lengths as int, and leaving two blocks of room keeps both the work buffer size
  // and n1 + n2 within int.
  if (in.size() > static_cast<size_t>(INT32_MAX) - 2 * EVP_MAX_BLOCK_LENGTH) {
    KM_TRACE_ERROR(kTag, "Input is too long! in_len=0x%zx", in.size());
    return KMR_LENGTH_OUT_OF_RANGE;
  }
  InitializeOpenSsl();
  EvpCipherPtr cipher(EVP_CIPHER_fetch(nullptr, row->openssl, nullptr));
  using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, OpenSslDeleter<EVP_CIPHER_CTX_free>>;
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  // A failed fetch or context allocation is reported as an init failure.
  const int ret = cipher && ctx ? EVP_CipherInit_ex2(ctx.get(), cipher.get(), key_.data(), iv_, enc ? 1 : 0, nullptr) : 0;
  if (ret != 1) {
    KM_TRACE_ERROR(kTag, "Init key data failed! ret=0x%x", static_cast<uint32_t>(ret));
    return KMR_FAILED;
  }
  if (!padding_) EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // OpenSSL may write up to a block more per step than it keeps: work in
  // a buffer of our own and copy what was produced.
  SecureBytes work(in.size() + 2 * static_cast<size_t>(EVP_MAX_BLOCK_LENGTH));
  int n1 = 0;
  int n2 = 0;
  if (EVP_CipherUpdate(ctx.get(), work.data(), &n1, in.data(), static_cast<int>(in.size())) != 1) {
    KM_TRACE_ERROR(kTag, enc ? "EVP_EncryptUpdate() failed!" : "EVP_DecryptUpdate() failed!");
    return KMR_FAILED;
  }
  // With padding on, decryption checks and strips the padding here, so a bad final block fails at
  // this step.
  if (EVP_CipherFinal_ex(ctx.get(), work.data() + n1, &n2) != 1) {
    KM_TRACE_ERROR(kTag, enc ? "EVP_EncryptFinal() failed!" : "EVP_DecryptFinal() failed!");
    return KMR_FAILED;
  }
  // A short buffer cannot happen with the lengths asked above.
  return CopyOut(LengthLog{kTag, nullptr, kTooSmall}, std::span<const uint8_t>(work.data(), static_cast<size_t>(n1 + n2)),
                 out, outLen);
}

KeyManagerResult COpenSSLKey::_asymm_enc_dec(bool enc, std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "COpenSSLKey::_asymm_enc_dec";
  if (keyAlg_ != KEY_ALG_RSA && keyAlg_ != KEY_ALG_SM2) {
    KM_TRACE_ERROR(kTag, "m_keyAlg is wrong! m_keyAlg = 0x%x", keyAlg_);
    return KMR_MISSING_STATE;
  }
  if (keyType_ != KEY_TYPE_PUBLIC && keyType_ != KEY_TYPE_PRIVATE) {
    KM_TRACE_ERROR(kTag, "m_keyType is wrong! m_keyType = 0x%x", keyType_);
    return KMR_MISSING_STATE;
  }
  // Public-key encryption asks for the input plus kAsymmetricOverhead and decryption for the input
  // length, answered before the key bytes are parsed.
  const uint64_t needed = enc ? uint64_t{in.size()} + kAsymmetricOverhead : in.size();
  bool done = false;
  if (const KeyManagerResult res = CheckOutput(kTag, needed, out, outLen, done); res != KMR_SUCCESS || done) {
    return res;
  }
  const bool isPublic = keyType_ == KEY_TYPE_PUBLIC;
  EvpPkeyPtr pkey;
  if (keyAlg_ == KEY_ALG_RSA) {
    // The key bytes are decoded on each call in the form that the algorithm and type select.
    pkey = isPublic ? RsaPublicKeyFromDer(key_.span()) : RsaPrivateKeyFromDer(key_.span());
    if (!pkey) KM_TRACE_ERROR(kTag, isPublic ? "d2i_PublicKey() failed!" : "d2i_PrivateKey() failed!");
  } else {
    pkey = isPublic ? Sm2PublicKeyFromPoint(key_.span()) : Sm2PrivateKeyFromDer(key_.span());
    if (!pkey) KM_TRACE_ERROR(kTag, isPublic ? "EVP_PKEY_fromdata() failed!" : "d2i_PrivateKey() failed!");
  }
  if (!pkey) return KMR_FAILED;

  SecureBytes result;
  // Both directions end in result, so one CopyOut sets *outLen to the real output length and
  // refuses a buffer smaller than it.
  if (enc) {
    std::vector<uint8_t> cipher;
    if (!PkeyEncrypt(pkey.get(), in, cipher)) {
      KM_TRACE_ERROR(kTag, "EVP_PKEY_encrypt() failed！");
      return KMR_FAILED;
    }
    result.assign(cipher);
  } else if (!PkeyDecrypt(pkey.get(), in, result)) {
    KM_TRACE_ERROR(kTag, "EVP_PKEY_decrypt() failed！");
    return KMR_FAILED;
  }
  return CopyOut(LengthLog{kTag, nullptr, kTooSmall}, std::span<const uint8_t>(result.span()), out, outLen);
}

}  // namespace tessmoor
