/*
 * Wraps OpenSSL's SM4 ECB and CBC ciphers for whole-block data. Each public function picks the
 * cipher and the direction and hands off to run, which turns padding off and rejects input that is
 * not a multiple of kSm4Block.
 */
#include "sm4.h"

#include <memory>

#include <openssl/evp.h>

namespace tokensim {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

std::optional<std::vector<std::uint8_t>> run(const EVP_CIPHER* cipher, bool encrypt,
                                             std::span<const std::uint8_t, 16> key,
                                             const std::uint8_t* iv,
                                             std::span<const std::uint8_t> in) {
  // With padding off, input that is not block-aligned would make the final step fail, so it is
  // refused up front. Empty input passes and yields an empty result.
  if (in.size() % kSm4Block != 0) return std::nullopt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  // One block of slack beyond the input size leaves room for EVP_CipherFinal_ex; the vector is
  // then cut to the bytes actually written.
  std::vector<std::uint8_t> out(in.size() + kSm4Block);
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1) {
    return std::nullopt;
  }
  out.resize(static_cast<std::size_t>(written + tail));
  return out;
}

}  // namespace

std::optional<std::vector<std::uint8_t>> sm4EcbEncrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t> plain) {
  // ECB takes no IV, hence nullptr.
  return run(EVP_sm4_ecb(), true, key, nullptr, plain);
}

std::optional<std::vector<std::uint8_t>> sm4EcbDecrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t> cipher) {
  return run(EVP_sm4_ecb(), false, key, nullptr, cipher);
}

std::optional<std::vector<std::uint8_t>> sm4CbcEncrypt(std::span<const std::uint8_t, 16> key,
                                                       std::span<const std::uint8_t, 16> iv,
                                                       std::span<const std::uint8_t> plain) {
  return run(EVP_sm4_cbc(), true, key, iv.data(), plain);
}

}  // namespace tokensim
