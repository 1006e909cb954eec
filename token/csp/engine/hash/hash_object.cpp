/*
 * Maps CryptoAPI hash identifiers to host digests and finishes a hash object once, recording its
 * value length.
 */
#include "hash_object.h"

namespace dornfel {

std::optional<DigestAlgorithm> DigestOf(ALG_ID algorithm) {
  switch (algorithm) {
    case CALG_MD5: return DigestAlgorithm::md5;
    case CALG_SHA1: return DigestAlgorithm::sha1;
    case CALG_SHA_256: return DigestAlgorithm::sha256;
    case CALG_SM3: return DigestAlgorithm::sm3;
    default: return std::nullopt;
  }
}

bool HashObject::Finish() {
  // A value already read or set is kept, and the digest is not touched again.
  if (completed) return true;
  if (!digest.Final(value)) return false;
  length = size();
  completed = true;
  return true;
}

}  // namespace dornfel
