/*
 * Implements the provider's cryptography on OpenSSL: a digest lookup, the session cipher table,
 * piecewise block ciphering and RSA PKCS#1 v1.5 sign, verify, encrypt and decrypt. CipherPiece
 * keeps an OpenSSL cipher context in the Key between calls (key.running), so one message can be
 * ciphered in several pieces with CBC chaining carried across them. That context is started on the
 * first piece and dropped after the final one or when the direction changes. OpenSSL's own padding
 * is switched off, and the PKCS#5 padding is added and checked here. RSA outputs are reversed
 * after OpenSSL and inputs before it, because OpenSSL works most significant byte first and
 * CryptoAPI blobs the other way round.
 */
#include "crypto_ops.h"

#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include <algorithm>
#include <array>

namespace velk::softcsp {
namespace {

using PkeyCtxPtr = OpenSslPtr<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using CipherPtr = OpenSslPtr<EVP_CIPHER, EVP_CIPHER_free>;

// Each row: the algorithm, OpenSSL's cipher names for ECB and CBC, the key length and the block
// length in bytes (8 for DES and both 3DES, 16 for AES).
constexpr std::array<SessionAlgorithm, 6> kSessionAlgorithms = {{
    {CALG_DES, "DES-ECB", "DES-CBC", 8, 8},
    {CALG_3DES_112, "DES-EDE-ECB", "DES-EDE-CBC", 16, 8},
    {CALG_3DES, "DES-EDE3-ECB", "DES-EDE3-CBC", 24, 8},
    {CALG_AES_128, "AES-128-ECB", "AES-128-CBC", 16, 16},
    {CALG_AES_192, "AES-192-ECB", "AES-192-CBC", 24, 16},
    {CALG_AES_256, "AES-256-ECB", "AES-256-CBC", 32, 16},
}};

// The key's IV is zero-filled or cut to one block, so an empty IV becomes a block of zeros; ECB
// gets none. Padding is off so that each update returns exactly what it was given.
bool StartCipher(Key& key, const SessionAlgorithm& algorithm, bool encrypt) {
  const char* name = key.mode == CRYPT_MODE_ECB ? algorithm.ecb : algorithm.cbc;
  CipherPtr cipher(EVP_CIPHER_fetch(Library(), name, nullptr));
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  Bytes iv = key.iv;
  iv.resize(algorithm.blockBytes, 0);
  if (!cipher || !ctx ||
      EVP_CipherInit_ex2(ctx.get(), cipher.get(), key.secret.data(),
                         key.mode == CRYPT_MODE_ECB ? nullptr : iv.data(), encrypt ? 1 : 0,
                         nullptr) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1)
    return false;
  // The context now belongs to the key and carries the CBC chaining into the next piece.
  key.running = std::move(ctx);
  key.runningEncrypts = encrypt;
  return true;
}

// Ciphers in place. With padding off and whole blocks in, OpenSSL returns as many bytes as it
// took, and any other count is failure; an empty piece succeeds without touching the context.
bool Transform(Key& key, BYTE* data, std::size_t length) {
  int out = 0;
  return length == 0 ||
         (EVP_CipherUpdate(key.running.get(), data, &out, data, static_cast<int>(length)) == 1 &&
          static_cast<std::size_t>(out) == length);
}

}  // namespace

const EVP_MD* DigestOf(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_MD5: return EVP_md5();
    case CALG_SHA1: return EVP_sha1();
    case CALG_SHA_256: return EVP_sha256();
    default: return nullptr;
  }
}

// A linear search of the static table; the pointer stays valid for the program's lifetime.
const SessionAlgorithm* SessionAlgorithmOf(ALG_ID algorithm) {
  for (const SessionAlgorithm& a : kSessionAlgorithms)
    if (a.algorithm == algorithm) return &a;
  return nullptr;
}

// Worked case, AES (16-byte blocks), final encryption of 20 bytes: needed = (20/16 + 1) * 16 = 32,
// so 12 bytes of value 12 are appended. A final piece of exactly 32 bytes grows to 48, a whole
// block of 16s.
BOOL CipherPiece(Key& key, bool encrypt, bool final, BYTE* data, DWORD* length, DWORD capacity) {
  const SessionAlgorithm* algorithm = SessionAlgorithmOf(key.algorithm);
  if (algorithm == nullptr) return Fail(NTE_BAD_KEY);
  const std::size_t block = algorithm->blockBytes;
  const std::size_t in = *length;
  // Every piece but the last is whole blocks; so is the last one to decrypt.
  if ((!final || !encrypt) && in % block != 0) return Fail(NTE_BAD_DATA);
  // An empty final decryption has no padding byte to read.
  if (!encrypt && final && in == 0) return Fail(NTE_BAD_DATA);
  const std::size_t needed = encrypt && final ? (in / block + 1) * block : in;
  // A null buffer is a size query; the cipher state is left alone.
  if (data == nullptr) {
    *length = static_cast<DWORD>(needed);
    return TRUE;
  }
  // Decryption never grows the data, so only encryption checks the capacity.
  if (encrypt && capacity < needed) {
    *length = static_cast<DWORD>(needed);
    return Fail(ERROR_MORE_DATA);
  }
  // Changing direction drops the running context, so the new chain starts from the key's IV.
  if (key.running && key.runningEncrypts != encrypt) key.running.reset();
  if (!key.running && !StartCipher(key, *algorithm, encrypt)) return Fail(NTE_FAIL);
  // The padding goes into the caller's buffer past the data, within the capacity checked above.
  if (encrypt && final) std::fill(data + in, data + needed, static_cast<BYTE>(needed - in));
  const bool ok = Transform(key, data, needed);
  // After a final piece, the next call starts again from the key's IV, also when Transform failed.
  if (final) key.running.reset();
  if (!ok) return Fail(NTE_FAIL);
  if (!encrypt && final) {
    // The last byte gives the padding length, which must be 1 to one block, and that many trailing
    // bytes must all equal it; e.g. a plaintext ending 03 03 03 loses 3 bytes.
    const std::size_t pad = data[in - 1];
    bool good = pad >= 1 && pad <= block;
    for (std::size_t i = 0; good && i < pad; ++i) good = data[in - 1 - i] == pad;
    if (!good) return Fail(NTE_BAD_DATA);
    *length = static_cast<DWORD>(in - pad);
    return TRUE;
  }
  *length = static_cast<DWORD>(needed);
  return TRUE;
}

// The first EVP_PKEY_sign call only sizes the signature. With bareDigest no digest is set, so the
// digest bytes are padded as they are, without a DigestInfo.
bool RsaSign(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> digest,
             bool bareDigest, Bytes& signature) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      (!bareDigest && EVP_PKEY_CTX_set_signature_md(ctx.get(), md) != 1) ||
      EVP_PKEY_sign(ctx.get(), nullptr, &size, digest.data(), digest.size()) != 1)
    return false;
  signature.resize(size);
  if (EVP_PKEY_sign(ctx.get(), signature.data(), &size, digest.data(), digest.size()) != 1)
    return false;
  signature.resize(size);
  std::reverse(signature.begin(), signature.end());
  return true;
}

bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> digest,
               bool bareDigest, std::span<const std::uint8_t> signature) {
  // The caller's signature comes least significant byte first and is turned back for OpenSSL.
  Bytes bigEndian(signature.rbegin(), signature.rend());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  return ctx && EVP_PKEY_verify_init(ctx.get()) == 1 &&
         EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) == 1 &&
         (bareDigest || EVP_PKEY_CTX_set_signature_md(ctx.get(), md) == 1) &&
         EVP_PKEY_verify(ctx.get(), bigEndian.data(), bigEndian.size(), digest.data(),
                         digest.size()) == 1;
}

// Sizes the output with a null-buffer call, encrypts, then reverses it into CryptoAPI's order.
bool RsaEncrypt(EVP_PKEY* key, std::span<const std::uint8_t> plain, Bytes& out) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  std::size_t size = 0;
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
      EVP_PKEY_encrypt(ctx.get(), nullptr, &size, plain.data(), plain.size()) != 1)
    return false;
  out.resize(size);
  if (EVP_PKEY_encrypt(ctx.get(), out.data(), &size, plain.data(), plain.size()) != 1) return false;
  out.resize(size);
  std::reverse(out.begin(), out.end());
  return true;
}

std::uint32_t RsaDecrypt(EVP_PKEY* key, std::span<const std::uint8_t> cipher, SecretBytes& out) {
  // The cipher text must be exactly the modulus length, e.g. 128 bytes for a 1024-bit key.
  const std::size_t modulus = static_cast<std::size_t>(EVP_PKEY_get_size(key));
  if (cipher.size() != modulus) return NTE_BAD_DATA;
  Bytes bigEndian(cipher.rbegin(), cipher.rend());
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) != 1 ||
      EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1)
    return NTE_FAIL;
#ifdef OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION
  // A wrong padding is reported, not turned into random bytes.
  unsigned int explicitRejection = 0;
  // Where the OpenSSL headers lack this parameter, the block is left out and the library's default
  // applies.
  OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_ASYM_CIPHER_PARAM_IMPLICIT_REJECTION,
                                                   &explicitRejection),
                         OSSL_PARAM_construct_end()};
  EVP_PKEY_CTX_set_params(ctx.get(), params);
#endif
  // The modulus length bounds the plaintext; the buffer is shrunk to what decryption returns.
  out.resize(modulus);
  std::size_t size = modulus;
  // Any decryption failure, a wrong padding included, is reported as NTE_BAD_DATA.
  if (EVP_PKEY_decrypt(ctx.get(), out.data(), &size, bigEndian.data(), bigEndian.size()) != 1)
    return NTE_BAD_DATA;
  out.resize(size);
  return 0;
}

}  // namespace velk::softcsp
