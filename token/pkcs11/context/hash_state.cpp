// The low-level hash interfaces are deprecated in OpenSSL 3 but are the only
// ones whose state can be saved field by field.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "hash_state.h"

#include <openssl/crypto.h>

namespace halvex {

// Only the five plain digest mechanisms map to a software hash. Any other mechanism gives none,
// SM3's included.
HashAlg hashOfDigestMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5: return HashAlg::md5;
    case CKM_SHA_1: return HashAlg::sha1;
    case CKM_SHA256: return HashAlg::sha256;
    case CKM_SHA384: return HashAlg::sha384;
    case CKM_SHA512: return HashAlg::sha512;
    default: return HashAlg::none;
  }
}

// CKM_SHA256_ECSM2 shares SHA-256 with the RSA form. CKM_RSA_PKCS and CKM_MD2_RSA_PKCS give none,
// so no host hash runs for them.
HashAlg hashOfSignMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_MD5_RSA_PKCS: return HashAlg::md5;
    case CKM_SHA1_RSA_PKCS: return HashAlg::sha1;
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA256_ECSM2: return HashAlg::sha256;
    case CKM_SHA384_RSA_PKCS: return HashAlg::sha384;
    case CKM_SHA512_RSA_PKCS: return HashAlg::sha512;
    default: return HashAlg::none;
  }
}

// SHA-512's 64 bytes is the largest length here and equals kMaxHashLength, so the fixed span of
// final always has room.
size_t hashLength(HashAlg alg) {
  switch (alg) {
    case HashAlg::md5: return 16;
    case HashAlg::sha1: return 20;
    case HashAlg::sha256: return 32;
    case HashAlg::sha384: return 48;
    case HashAlg::sha512: return 64;
    case HashAlg::none: break;
  }
  // Reached for none and for any value outside the enumerators.
  return 0;
}

// Wipes the whole union, whichever member is live, because the state holds the chaining values of
// the data hashed so far.
HashState::~HashState() { OPENSSL_cleanse(&state_, sizeof state_); }

// alg_ is set before OpenSSL runs, so a failed init still records the algorithm that update and
// final dispatch on.
bool HashState::init(HashAlg alg) {
  alg_ = alg;
  switch (alg) {
    case HashAlg::md5: return MD5_Init(&state_.md5) == 1;
    case HashAlg::sha1: return SHA1_Init(&state_.sha1) == 1;
    case HashAlg::sha256: return SHA256_Init(&state_.sha256) == 1;
    // SHA-384 runs on a SHA512_CTX with its own initial values. That is why the union has no
    // separate member and sha512() serves both hashes.
    case HashAlg::sha384: return SHA384_Init(&state_.sha512) == 1;
    case HashAlg::sha512: return SHA512_Init(&state_.sha512) == 1;
    case HashAlg::none: break;
  }
  return false;
}

void HashState::update(std::span<const uint8_t> data) {
  // An empty span returns early, so a null pointer with size zero never reaches OpenSSL.
  if (data.empty()) return;
  switch (alg_) {
    case HashAlg::md5: MD5_Update(&state_.md5, data.data(), data.size()); break;
    case HashAlg::sha1: SHA1_Update(&state_.sha1, data.data(), data.size()); break;
    case HashAlg::sha256: SHA256_Update(&state_.sha256, data.data(), data.size()); break;
    case HashAlg::sha384: SHA384_Update(&state_.sha512, data.data(), data.size()); break;
    case HashAlg::sha512: SHA512_Update(&state_.sha512, data.data(), data.size()); break;
    case HashAlg::none: break;
  }
}

// Only hashLength bytes of the 64 are written, for example 20 for SHA-1, and the rest of out is
// left as it was.
size_t HashState::final(std::span<uint8_t, kMaxHashLength> out) {
  switch (alg_) {
    case HashAlg::md5: MD5_Final(out.data(), &state_.md5); break;
    case HashAlg::sha1: SHA1_Final(out.data(), &state_.sha1); break;
    case HashAlg::sha256: SHA256_Final(out.data(), &state_.sha256); break;
    case HashAlg::sha384: SHA384_Final(out.data(), &state_.sha512); break;
    case HashAlg::sha512: SHA512_Final(out.data(), &state_.sha512); break;
    // With none, nothing is written and 0 tells the caller there is no digest.
    case HashAlg::none: return 0;
  }
  return hashLength(alg_);
}

}  // namespace halvex
