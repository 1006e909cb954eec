// The provider's algorithms on OpenSSL: digests, block ciphers for session
// keys (ECB and CBC, PKCS#5 padding done here so that every piece comes out
// whole) and RSA PKCS#1 v1.5 with CryptoAPI's byte order (least
// significant byte first).
#pragma once

#include "objects.h"

#include <span>

namespace velk::softcsp {

const EVP_MD* DigestOf(ALG_ID algorithm);  // null for another algorithm

struct SessionAlgorithm {
  ALG_ID algorithm;
  const char* ecb;
  const char* cbc;
  std::size_t keyBytes;
  std::size_t blockBytes;
};
const SessionAlgorithm* SessionAlgorithmOf(ALG_ID algorithm);  // null: not a session key

// One piece of CryptEncrypt/CryptDecrypt with a session key. *length is the
// piece's length in, the result's out; capacity is the buffer's (encrypt).
BOOL CipherPiece(Key& key, bool encrypt, bool final, BYTE* data, DWORD* length, DWORD capacity);

// RSA PKCS#1 v1.5 type 1 over a digest (with its DigestInfo unless
// bareDigest), least significant byte first.
bool RsaSign(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> digest,
             bool bareDigest, Bytes& signature);
bool RsaVerify(EVP_PKEY* key, const EVP_MD* md, std::span<const std::uint8_t> digest,
               bool bareDigest, std::span<const std::uint8_t> signature);
// PKCS#1 v1.5 type 2, least significant byte first.
bool RsaEncrypt(EVP_PKEY* key, std::span<const std::uint8_t> plain, Bytes& out);
// NTE_BAD_DATA for a block whose padding is wrong; 0 on success.
std::uint32_t RsaDecrypt(EVP_PKEY* key, std::span<const std::uint8_t> cipher, SecretBytes& out);

}  // namespace velk::softcsp
