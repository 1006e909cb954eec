/*
 * Runs block-cipher operations in pieces through OpenSSL EVP. Input collects in the operation's
 * held buffer, and runHeld sends as many whole blocks as readyBytes allows through a fresh
 * context. For chained modes the last cipher block is saved in op.chain as the next IV.
 * finishOperation adds or strips PKCS#7 padding, and for a MAC it answers the final chain value.
 * The family comes from the identifier with its low byte masked: 0x2000 and 0x4000 are triple DES
 * with 8-byte blocks, and every other family uses SM4 with kCipherBlock.
 */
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

// Each row gives chained, mac, block and key length; the SM4 and SM1 rows keep the default 16 and
// 16, and SM1 rows count only when the card's sm1StandIn flag is set.
constexpr AlgorithmRow kAlgorithms[] = {
    {SGD_SM4_ECB, false, {false, false}}, {SGD_SM4_CBC, false, {true, false}},
    {SGD_SM4_MAC, false, {true, true}},   {SGD_SM1_ECB, true, {false, false}},
    {SGD_SM1_CBC, true, {true, false}},   {SGD_SM1_MAC, true, {true, true}},
    {SGD_3DES2_ECB, false, {false, false, 8, 16}}, {SGD_3DES2_CBC, false, {true, false, 8, 16}},
    {SGD_3DES3_ECB, false, {false, false, 8, 24}}, {SGD_3DES3_CBC, false, {true, false, 8, 24}},
};

// The OpenSSL cipher of an operation: SM4 (the SM1 stand-in too) or triple DES.
const EVP_CIPHER* evpCipherOf(const BlockOperation& op) {
  const std::uint32_t family = op.algId & ~0xFFu;
  if (family == 0x2000) return op.chained ? EVP_des_ede_cbc() : EVP_des_ede_ecb();
  if (family == 0x4000) return op.chained ? EVP_des_ede3_cbc() : EVP_des_ede3_ecb();
  // Every family other than 0x2000 and 0x4000, SM1 included, runs on SM4 here.
  return op.chained ? EVP_sm4_cbc() : EVP_sm4_ecb();
}

// Whole blocks through SM4 (ECB, or CBC from `op.chain`), the chain moved on.
std::optional<std::vector<std::uint8_t>> runBlocks(BlockOperation& op,
                                                   std::span<const std::uint8_t> key,
                                                   std::span<const std::uint8_t> in) {
  // Empty input returns empty output without touching op.chain.
  if (in.empty()) return std::vector<std::uint8_t>{};
  const bool encrypt = op.direction != BlockDirection::decrypt;
  // Each call makes a new context, so continuity between calls lives only in op.chain, which is
  // passed as the IV for chained modes.
  std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), evpCipherOf(op), nullptr, key.data(),
                        op.chained ? op.chain.data() : nullptr, encrypt ? 1 : 0) != 1 ||
      EVP_CIPHER_CTX_set_padding(ctx.get(), 0) != 1) {
    return std::nullopt;
  }
  const std::size_t block = cipherBlockOf(op.algId);
  // The buffer is one block larger so that EVP has room, and it is cut back once the total written
  // is confirmed to equal the input.
  std::vector<std::uint8_t> out(in.size() + block);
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
    const std::uint8_t* last = (encrypt ? out.data() + out.size() : in.data() + in.size()) - block;
    std::copy_n(last, block, op.chain.begin());
  }
  return out;
}

// How much of the held input may go through now.
std::size_t readyBytes(const BlockOperation& op) {
  const std::size_t n = op.held.size();
  const std::size_t block = cipherBlockOf(op.algId);
  // With 40 held bytes and 16-byte blocks, 8 are kept and 32 go through. A padded decryption
  // holding 32 keeps 16 back so that finishOperation has the padding block.
  std::size_t keep = n % block;
  if (op.direction == BlockDirection::decrypt && op.padding && keep == 0) {
    keep = std::min(n, block);
  }
  return n - keep;
}

BlockResult runHeld(BlockOperation& op, std::span<const std::uint8_t> key, std::size_t count) {
  const auto out = runBlocks(op, key, std::span(op.held).first(count));
  // The consumed input is wiped and erased even when the cipher fails, so a failed step loses
  // those bytes.
  OPENSSL_cleanse(op.held.data(), count);
  op.held.erase(op.held.begin(), op.held.begin() + static_cast<std::ptrdiff_t>(count));
  if (!out) return {sw::noPreciseDiagnosis, {}};
  // Records that at least one block went through, which lets finishOperation refuse an unpadded
  // MAC over no input.
  if (count > 0) op.started = true;
  // MAC steps answer no data; their result lives in op.chain.
  if (op.direction == BlockDirection::mac) return {};
  return {sw::ok, *out};
}

}  // namespace

std::size_t cipherBlockOf(std::uint32_t algId) {
  const std::uint32_t family = algId & ~0xFFu;
  // SGD_3DES3_CBC (0x4002) masks to 0x4000 and gives 8.
  return family == 0x2000 || family == 0x4000 ? 8 : kCipherBlock;
}

std::size_t cipherKeyLengthOf(std::uint32_t algId) { return (algId & ~0xFFu) == 0x4000 ? 24 : 16; }

std::optional<CipherAlgorithm> cipherAlgorithmOf(const PersistentState& card, std::uint32_t algId) {
  for (const auto& row : kAlgorithms) {
    if (row.algId == algId && (!row.sm1 || card.sm1StandIn)) return row.algorithm;
  }
  return std::nullopt;
}

BlockResult continueOperation(BlockOperation& op, std::span<const std::uint8_t> key,
                              std::span<const std::uint8_t> in) {
  op.held.insert(op.held.end(), in.begin(), in.end());
  return runHeld(op, key, readyBytes(op));
}

BlockResult finishOperation(BlockOperation& op, std::span<const std::uint8_t> key) {
  const std::size_t held = op.held.size();
  const std::size_t block = cipherBlockOf(op.algId);
  if (op.direction == BlockDirection::decrypt) {
    // An unpadded decryption has already answered every whole block, so any leftover means the
    // input did not end on a block.
    if (!op.padding) return held == 0 ? BlockResult{} : BlockResult{sw::wrongLength, {}};
    // readyBytes held back exactly one block; any other count (such as 4 leftover bytes) means the
    // ciphertext did not end on a block.
    if (held != block) return {sw::wrongLength, {}};
    auto result = runHeld(op, key, held);
    if (!result.ok()) return result;
    // PKCS#7: n bytes of value n, 1 <= n <= the block.
    const std::uint8_t n = result.data.back();
    // The block is exactly `block` bytes long, so n within 1 to block keeps end minus n in range;
    // a block ending 03 03 03 keeps 13 bytes.
    const bool good = n >= 1 && n <= block &&
                      std::all_of(result.data.end() - n, result.data.end(),
                                  [n](std::uint8_t b) { return b == n; });
    if (!good) {
      OPENSSL_cleanse(result.data.data(), result.data.size());
      return {sw::wrongData, {}};
    }
    result.data.resize(block - n);
    return result;
  }
  if (op.padding) {
    // 5 held bytes in a 16-byte block get 11 bytes of 0x0B; with none held a whole block of 0x10
    // is added, for a MAC as well.
    const auto n = static_cast<std::uint8_t>(block - held);
    op.held.insert(op.held.end(), n, n);
  } else if (held != 0 || (op.direction == BlockDirection::mac && !op.started)) {
    // Without padding the input must end on a block, and a MAC needs one.
    return {sw::wrongLength, {}};
  }
  auto result = runHeld(op, key, op.held.size());
  if (!result.ok() || op.direction != BlockDirection::mac) return result;
  // The MAC is the chain value after the last block, which is the CBC-MAC.
  return {sw::ok, std::vector<std::uint8_t>(op.chain.begin(), op.chain.end())};
}

}  // namespace tokensim
