// The software hashes of the digest and signing operations: MD5, SHA-1,
// SHA-256, SHA-384 and SHA-512 on OpenSSL's own hash states, whose fields
// the operation-state string saves and restores.
#pragma once

#include "pkcs11/pkcs11.h"

#include <openssl/md5.h>
#include <openssl/sha.h>

#include <cstddef>
#include <cstdint>
#include <span>

namespace halvex {

enum class HashAlg : uint32_t { none, md5, sha1, sha256, sha384, sha512 };

// The hash of a digest mechanism (CKM_MD5 ... CKM_SHA512); none otherwise.
HashAlg hashOfDigestMechanism(CK_MECHANISM_TYPE mechanism);
// The hash a signing mechanism runs on the host (CKM_MD5_RSA_PKCS ...
// CKM_SHA512_RSA_PKCS, CKM_SHA256_ECSM2); none otherwise.
HashAlg hashOfSignMechanism(CK_MECHANISM_TYPE mechanism);
// Digest length in bytes; 0 for none.
size_t hashLength(HashAlg alg);

inline constexpr size_t kMaxHashLength = 64;

class HashState {
 public:
  HashState() = default;
  ~HashState();
  HashState(const HashState&) = delete;
  HashState& operator=(const HashState&) = delete;

  // Starts the hash; false for none or when OpenSSL refuses.
  bool init(HashAlg alg);
  void update(std::span<const uint8_t> data);
  // Writes the digest into `out` (hashLength bytes) and returns its length;
  // the state is then spent.
  size_t final(std::span<uint8_t, kMaxHashLength> out);
  HashAlg alg() const { return alg_; }
  size_t length() const { return hashLength(alg_); }

  // The raw states, for saving and restoring; valid for their own hash.
  MD5_CTX& md5() { return state_.md5; }
  SHA_CTX& sha1() { return state_.sha1; }
  SHA256_CTX& sha256() { return state_.sha256; }
  SHA512_CTX& sha512() { return state_.sha512; }

 private:
  HashAlg alg_ = HashAlg::none;
  union State {
    MD5_CTX md5;
    SHA_CTX sha1;
    SHA256_CTX sha256;
    SHA512_CTX sha512;
  } state_{};
};

}  // namespace halvex
