// The software block and stream ciphers of the PKCS#11 module: RC2, RC4,
// DES, triple DES and AES in ECB, CBC and CBC with block padding. The key
// schedules, the running IV and the bytes carried between updates live in
// the caller's operation context; this layer works on views of them.
// Every output follows the PKCS#11 length protocol: a NULL output asks for
// the length, a short one gives CKR_BUFFER_TOO_SMALL with the length
// needed, and nothing is written past the caller's stated capacity.
#pragma once

#include "library_context.h"
#include "pkcs11/pkcs11.h"

#include <openssl/des.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <array>
#include <cstdint>
#include <functional>
#include <span>

namespace halvex {

enum class SoftAlgorithm { rc2, rc4, des, des3, aes };
enum class ChainMode { ecb, cbc, cbcPad };
using Block8 = std::array<uint8_t, 8>;
using Block16 = std::array<uint8_t, 16>;
inline constexpr size_t kMaxCipherBlock = 16;

// The mechanisms this layer runs, with their algorithm and chaining; false
// for any other mechanism.
bool softCipherMechanism(CK_MECHANISM_TYPE mechanism, SoftAlgorithm* algorithm, ChainMode* mode);

// ---- key set-up (the mechanism's parameter checked against its layout) ----
// RC2: CKM_RC2_ECB takes no parameter (1024 effective bits) or a CK_ULONG;
// the CBC forms a CK_RC2_CBC_PARAMS. Effective bits 1 to 1024, keys of 1 to
// 128 bytes.
CK_RV rc2Setup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, RC2_KEY* schedule, Block8* iv);
// RC4: keys of 1 to 256 bytes.
CK_RV rc4Setup(std::span<const uint8_t> key, RC4_KEY* state);
// DES: an 8-byte key; the CBC forms an 8-byte IV.
CK_RV desSetup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, DES_key_schedule* schedule, Block8* iv);
// Triple DES: 16 bytes (K3 = K1) or 24 bytes; the CBC forms an 8-byte IV.
CK_RV des3Setup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
                std::span<const uint8_t> key, std::span<DES_key_schedule, 3> schedules, Block8* iv);

// AES: keys of 16, 24 or 32 bytes; the CBC forms a 16-byte IV. The key is
// set up in the module's own OpenSSL context, for both directions.
struct AesKey {
  CipherCtxPtr encrypt;
  CipherCtxPtr decrypt;
};
CK_RV aesSetup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, AesKey* aes, Block16* iv);

// One block (8 bytes; 16 for AES), ECB, in the given direction.
using BlockFunction = std::function<void(const uint8_t* in, uint8_t* out, bool encrypt)>;
BlockFunction rc2Block(RC2_KEY* schedule);
BlockFunction desBlock(DES_key_schedule* schedule);
BlockFunction des3Block(std::span<DES_key_schedule, 3> schedules);
BlockFunction aesBlock(AesKey* key);

// A block cipher in its chaining mode over the caller's running state; the
// IV's size is the cipher's block size, the carry buffer's the same.
class BlockChain {
 public:
  BlockChain(BlockFunction block, ChainMode mode, bool encrypt, std::span<uint8_t> iv,
             std::span<uint8_t> carry, uint32_t& carried)
      : block_(std::move(block)), mode_(mode), encrypt_(encrypt), iv_(iv), carry_(carry),
        carried_(carried), size_(iv.size()) {}

  // One-part operation; *outLength is the capacity of `out` (ignored when
  // `out` is null) and receives the length.
  CK_RV oneShot(std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength);
  // Whole blocks out, the rest carried; a padded decryption also holds its
  // last whole block back for the final.
  CK_RV update(std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength);
  CK_RV final(uint8_t* out, CK_ULONG* outLength);

 private:
  void blocks(const uint8_t* in, size_t length, uint8_t* out);
  int unpadBlock(const uint8_t* cipherBlock, uint8_t* plain);

  BlockFunction block_;
  ChainMode mode_;
  bool encrypt_;
  std::span<uint8_t> iv_;
  std::span<uint8_t> carry_;
  uint32_t& carried_;
  size_t size_;  // the block size
};

// RC4 over the input (one-part and update alike).
CK_RV rc4Apply(RC4_KEY* state, std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength);

// Checks the padding of a deciphered last block in constant time: its last
// byte p must be 1 to the block size and the last p bytes all equal to p.
// The number of data bytes in the block, or -1.
int checkBlockPadding(std::span<const uint8_t> block);

// Stores the length a call produces; CKR_BUFFER_TOO_SMALL when the
// caller's buffer cannot hold it. `query` is set for a NULL output.
CK_RV sizeOutput(uint8_t* out, CK_ULONG* outLength, size_t needed, bool* query);

}  // namespace halvex
