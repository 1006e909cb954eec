/*
 * Decrypts a whole buffer with the one CryptoAPI key CCryptoKey holds, feeding it to CryptDecrypt
 * in pieces through a 1024-byte work buffer. The plaintext is gathered first and only then copied
 * out under the two-call length rule. The key's algorithm and block length, read with
 * CryptGetKeyParam, pick the piece size and the final flag.
 */
#include "foundation/capimsg/crypto_key.h"

#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <array>

namespace tessmoor {
namespace {

constexpr uint32_t kChunkBuffer = 1024;

bool KeyParam(HCRYPTKEY key, DWORD param, DWORD& value) {
  // The value is read in place as a DWORD; the key parameters asked for here are all DWORD-sized.
  DWORD length = sizeof value;
  return velk_CryptGetKeyParam(key, param, reinterpret_cast<BYTE*>(&value), &length, 0) != FALSE;
}

}  // namespace

KeyManagerResult CCryptoKey::Decrypt(const uint8_t* cipher, uint32_t len, uint8_t* out, uint32_t* outLen) {
  static constexpr const char* kTag = "CCryptoKey::Decrypt";
  if (key_ == 0) {
    KM_TRACE_ERROR(kTag, "m_hKey is NULL!");
    return KMR_MISSING_STATE;
  }
  if (cipher == nullptr || len == 0 || outLen == nullptr) {
    KM_TRACE_ERROR(kTag, "lpCipher, ulCipherLen or pulDecryptedLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  DWORD algorithm = 0;
  DWORD blockBits = 0;
  if (!KeyParam(key_, KP_ALGID, algorithm) || !KeyParam(key_, KP_BLOCKLEN, blockBits)) {
    KM_TRACE_ERROR(kTag, "CryptGetKeyParam() failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  const uint32_t blockBytes = blockBits / 8;
  uint32_t estimate = 0;
  uint32_t chunk = 0;
  bool chained = false;  // CBC: each chunk's IV is the cipher block before it
  // Each RSA block is a whole decryption of its own, so each is final.
  const bool rsa = algorithm == CALG_RSA_KEYX || algorithm == CALG_RSA_SIGN;
  if (rsa) {
    // An RSA block must fit the work buffer, and the cipher must be whole blocks.
    if (blockBytes == 0 || blockBytes > kChunkBuffer || len % blockBytes != 0) {
      KM_TRACE_ERROR(kTag, "Cipher length is wrong! ulCipherLen=0x%x", len);
      return KMR_INVALID_DATA;
    }
    // Each block loses at most 11 bytes of padding, so a 2048-bit key (256-byte blocks) with 512
    // bytes of cipher estimates 2 x 245 = 490.
    estimate = len / blockBytes * (blockBytes - 11);
    chunk = blockBytes;
  } else if (algorithm == CALG_3DES && blockBytes != 0) {
    estimate = len;
    // The chunk is the largest multiple of the block size that fits the buffer: 8-byte blocks give
    // 1024.
    chunk = kChunkBuffer - kChunkBuffer % blockBytes;
    DWORD mode = 0;
    chained = KeyParam(key_, KP_MODE, mode) && mode == CRYPT_MODE_CBC;
  } else {
    KM_TRACE_ERROR(kTag, "Key alg is not supported! ulAlg=0x%x", algorithm);
    return KMR_NOT_SUPPORTED;
  }
  // When CheckOutLength gives an answer (a length query or a too-small buffer, by its messages),
  // it is returned before anything is decrypted.
  if (const auto answered = CheckOutLength(
          {kTag, "Return requested length:0x%x", "Buffer is too small! Request length is:0x%x"}, estimate,
          out, outLen)) {
    return *answered;
  }
  std::vector<uint8_t> plain;
  plain.reserve(estimate);
  std::array<uint8_t, kChunkBuffer> buffer{};
  KeyManagerResult result = KMR_SUCCESS;
  for (uint32_t at = 0; at < len; at += chunk) {
    const uint32_t n = std::min(chunk, len - at);
    std::copy_n(cipher + at, n, buffer.begin());
    // In CBC mode, every chunk after the first gets as its IV the last cipher block of the chunk
    // before it, read from the caller's cipher.
    if (chained && at != 0 && !velk_CryptSetKeyParam(key_, KP_IV, cipher + at - blockBytes, 0)) {
      KM_TRACE_ERROR(kTag, "CryptSetKeyParam() with KP_IV failed! ulRes=0x%x", velk_get_last_error());
      result = LastCapiError();
      break;
    }
    DWORD length = n;
    // Each RSA block is final; other keys are final only on the chunk that reaches len.
    if (!velk_CryptDecrypt(key_, 0, rsa || at + n == len ? TRUE : FALSE, 0, buffer.data(), &length)) {
      KM_TRACE_ERROR(kTag, "CryptDecrypt() failed! ulRes=0x%x", velk_get_last_error());
      result = LastCapiError();
      break;
    }
    plain.insert(plain.end(), buffer.begin(), buffer.begin() + length);
  }
  if (result == KMR_SUCCESS) result = CopyOut(kTag, plain, out, outLen);
  // The plaintext copies are wiped on success and after a failed chunk alike.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  OPENSSL_cleanse(plain.data(), plain.size());
  return result;
}

}  // namespace tessmoor
