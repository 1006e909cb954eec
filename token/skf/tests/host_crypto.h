// The host side of the cipher, digest and MAC tests: what OpenSSL computes
// for the same input, and the records the exports take.
#pragma once

#include "skf/skf.h"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <string_view>
#include <vector>

namespace skftest {

using Bytes = std::vector<std::uint8_t>;
using Key16 = std::array<std::uint8_t, 16>;

inline Bytes Pattern(std::size_t n, std::uint8_t seed) {
  Bytes b(n);
  for (std::size_t i = 0; i < n; ++i) b[i] = static_cast<std::uint8_t>(seed + 7 * i);
  return b;
}

// SM4 encryption or decryption by OpenSSL; ECB when `iv` is empty.
inline Bytes Sm4(bool encrypt, const Key16& key, const Bytes& iv, bool padding, const Bytes& in) {
  Bytes out(in.size() + 32);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_CipherInit_ex(ctx, iv.empty() ? EVP_sm4_ecb() : EVP_sm4_cbc(), nullptr, key.data(),
                    iv.empty() ? nullptr : iv.data(), encrypt ? 1 : 0);
  EVP_CIPHER_CTX_set_padding(ctx, padding ? 1 : 0);
  EVP_CipherUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  const int ok = EVP_CipherFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(ok == 1 ? static_cast<std::size_t>(len + tail) : 0);
  return out;
}

inline Bytes Digest(const EVP_MD* md, const Bytes& in) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int len = 0;
  EVP_Digest(in.data(), in.size(), out.data(), &len, md, nullptr);
  out.resize(len);
  return out;
}

// BLOCKCIPHERPARAM with the IV (at most 32 bytes) and the padding type.
inline BLOCKCIPHERPARAM Param(const Bytes& iv, ULONG padding) {
  BLOCKCIPHERPARAM p{};
  std::copy(iv.begin(), iv.end(), p.IV);
  p.IVLen = static_cast<ULONG>(iv.size());
  p.PaddingType = padding;
  p.FeedBitLen = 0;
  return p;
}

inline Bytes Cat(const Bytes& a, const Bytes& b) {
  Bytes all = a;
  all.insert(all.end(), b.begin(), b.end());
  return all;
}

inline Bytes Sub(const Bytes& b, std::size_t at, std::size_t n) {
  return Bytes(b.begin() + static_cast<std::ptrdiff_t>(at),
               b.begin() + static_cast<std::ptrdiff_t>(at + n));
}

}  // namespace skftest
