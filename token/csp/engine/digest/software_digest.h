// The engine's host digests: MD5, SHA-1, SHA-256 and SM3 on OpenSSL's EVP
// interface, one digest context per hash object, made with the object.
#pragma once

#include "velk/openssl_owner.h"

#include <openssl/evp.h>

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace dornfel {

enum class DigestAlgorithm { md5, sha1, sha256, sm3 };

class SoftwareDigest {
 public:
  // Empty when OpenSSL cannot start the digest.
  static std::optional<SoftwareDigest> Create(DigestAlgorithm algorithm);

  DigestAlgorithm algorithm() const { return algorithm_; }
  // 16, 20, 32 or 32 bytes.
  std::size_t size() const;

  bool Update(std::span<const std::uint8_t> data);
  // Writes the digest into the first size() bytes of `out` (false when `out`
  // is shorter); the object is finished afterwards and takes no more data.
  bool Final(std::span<std::uint8_t> out);
  bool finished() const { return finished_; }

  // An independent copy of the current state.
  std::optional<SoftwareDigest> Duplicate() const;

 private:
  using ContextPtr = velk::OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;
  SoftwareDigest(DigestAlgorithm algorithm, ContextPtr context)
      : algorithm_(algorithm), context_(std::move(context)) {}

  DigestAlgorithm algorithm_;
  ContextPtr context_;
  bool finished_ = false;
};

}  // namespace dornfel
