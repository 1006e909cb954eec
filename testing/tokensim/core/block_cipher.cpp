#include "block_cipher.h"

#include <algorithm>
#include <memory>

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include "algorithm_ids.h"

namespace tokensim {

namespace {

struct CipherCtxFree {
  void operator()(EVP_CIPHER_CTX* ctx) const { EVP_CIPHER_CTX_free(ctx); }
};

struct AlgorithmRow {
  std::uint32_t algId;
  bool sm1;
  CipherAlgorithm algorithm;
};

constexpr AlgorithmRow kAlgorithms[] = {
    {SGD_SM4_ECB, false, {false, false}}, {SGD_SM4_CBC, false, {true, false}},
    {SGD_SM4_MAC, false, {true, true}},   {SGD_SM1_ECB, true, {false, false}},
    {SGD_SM1_CBC, true, {true, false}},   {SGD_SM1_MAC, true, {true, true}},
};

// Whole blocks through SM4 (ECB, or CBC from `op.chain`), the chain moved on.
std::optional<std::vector<std::uint8_t>> runBlocks(BlockOperation& op,
                                                   std::span<const std::uint8_t, 16> key,
                                                   std::span<const std::uint8_t> in) {
  if (in.empty()) return std::vector<std::uint8_t>{};
  const bool encrypt = op.direction != BlockDirection::decrypt;
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), op.chained ? EVP_sm4_cbc() : EVP_sm4_ecb(), nullptr, key.data(),
                        op.chained ? op.chain.data() : nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  std::vector<std::uint8_t> out(in.size() + kCipherBlock);
  int written = 0;
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), out.data(), &written, in.data(), static_cast<int>(in.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), out.data() + written, &tail) != 1 ||
      static_cast<std::size_t>(written + tail) != in.size()) {
    return std::nullopt;
  }
  out.resize(in.size());
  if (op.chained) {
    // The next IV is the last cipher block: output when encrypting, input when decrypting.
    const std::uint8_t* last = (encrypt ? out.data() + out.size() : in.data() + in.size()) - kCipherBlock;
    std::copy_n(last, kCipherBlock, op.chain.begin());
  }
  return out;
}

// How much of the held input may go through now.
std::size_t readyBytes(const BlockOperation& op) {
  const std::size_t n = op.held.size();
  std::size_t keep = n % kCipherBlock;
  if (op.direction == BlockDirection::decrypt && op.padding && keep == 0) {
    keep = std::min(n, kCipherBlock);
  }
  return n - keep;
}

BlockResult runHeld(BlockOperation& op, std::span<const std::uint8_t, 16> key, std::size_t count) {
  const auto out = runBlocks(op, key, std::span(op.held).first(count));
  OPENSSL_cleanse(op.held.data(), count);
  op.held.erase(op.held.begin(), op.held.begin() + static_cast<std::ptrdiff_t>(count));
  if (!out) return {sw::noPreciseDiagnosis, {}};
  if (count > 0) op.started = true;
  if (op.direction == BlockDirection::mac) return {};
  return {sw::ok, *out};
}

}  // namespace

std::optional<CipherAlgorithm> cipherAlgorithmOf(const PersistentState& card, std::uint32_t algId) {
  for (const auto& row : kAlgorithms) {
    if (row.algId == algId && (!row.sm1 || card.sm1StandIn)) return row.algorithm;
  }
  return std::nullopt;
}

BlockResult continueOperation(BlockOperation& op, std::span<const std::uint8_t, 16> key,
                              std::span<const std::uint8_t> in) {
  op.held.insert(op.held.end(), in.begin(), in.end());
  return runHeld(op, key, readyBytes(op));
}

BlockResult finishOperation(BlockOperation& op, std::span<const std::uint8_t, 16> key) {
  const std::size_t held = op.held.size();
  if (op.direction == BlockDirection::decrypt) {
    if (!op.padding) return held == 0 ? BlockResult{} : BlockResult{sw::wrongLength, {}};
    if (held != kCipherBlock) return {sw::wrongLength, {}};
    auto result = runHeld(op, key, held);
    if (!result.ok()) return result;
    // PKCS#7: n bytes of value n, 1 <= n <= 16.
    const std::uint8_t n = result.data.back();
    const bool good = n >= 1 && n <= kCipherBlock &&
                      std::all_of(result.data.end() - n, result.data.end(),
                                  [n](std::uint8_t b) { return b == n; });
    if (!good) {
      OPENSSL_cleanse(result.data.data(), result.data.size());
      return {sw::wrongData, {}};
    }
    result.data.resize(kCipherBlock - n);
    return result;
  }
  if (op.padding) {
    const auto n = static_cast<std::uint8_t>(kCipherBlock - held);
    op.held.insert(op.held.end(), n, n);
  } else if (held != 0 || (op.direction == BlockDirection::mac && !op.started)) {
    // Without padding the input must end on a block, and a MAC needs one.
    return {sw::wrongLength, {}};
  }
  auto result = runHeld(op, key, op.held.size());
  if (!result.ok() || op.direction != BlockDirection::mac) return result;
  return {sw::ok, std::vector<std::uint8_t>(op.chain.begin(), op.chain.end())};
}

}  // namespace tokensim
