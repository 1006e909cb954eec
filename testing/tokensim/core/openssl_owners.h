// Owners for the OpenSSL objects of the public-key code: each is freed (and
// secrets cleared) on every path.
#pragma once

#include <openssl/bn.h>
#include <openssl/core.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

#include "velk/openssl_owner.h"

namespace tokensim::ossl {

template <auto Free>
using Deleter = velk::OpenSslDeleter<Free>;

using Bn = std::unique_ptr<BIGNUM, Deleter<&BN_clear_free>>;
using BnCtx = std::unique_ptr<BN_CTX, Deleter<&BN_CTX_free>>;
using Pkey = std::unique_ptr<EVP_PKEY, Deleter<&EVP_PKEY_free>>;
using PkeyCtx = std::unique_ptr<EVP_PKEY_CTX, Deleter<&EVP_PKEY_CTX_free>>;
using EcGroup = std::unique_ptr<EC_GROUP, Deleter<&EC_GROUP_free>>;
using EcPoint = std::unique_ptr<EC_POINT, Deleter<&EC_POINT_clear_free>>;
using ParamBld = std::unique_ptr<OSSL_PARAM_BLD, Deleter<&OSSL_PARAM_BLD_free>>;
using Params = std::unique_ptr<OSSL_PARAM, Deleter<&OSSL_PARAM_free>>;
using MdCtx = std::unique_ptr<EVP_MD_CTX, Deleter<&EVP_MD_CTX_free>>;

inline Bn newBn() { return Bn(BN_new()); }

// A big-endian unsigned integer; nullptr when OpenSSL fails.
inline Bn bnFrom(std::span<const std::uint8_t> bytes) {
  return Bn(BN_bin2bn(bytes.data(), static_cast<int>(bytes.size()), nullptr));
}

// `v` big-endian in exactly `width` bytes; nullopt when it does not fit.
inline std::optional<std::vector<std::uint8_t>> bytesOf(const BIGNUM* v, std::size_t width) {
  std::vector<std::uint8_t> out(width);
  if (v == nullptr || BN_bn2binpad(v, out.data(), static_cast<int>(width)) < 0) return std::nullopt;
  return out;
}

}  // namespace tokensim::ossl
