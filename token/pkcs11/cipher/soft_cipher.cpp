// RC2, RC4, DES and triple DES on OpenSSL's low-level key schedules: the
// PKCS#11 keys carry no parity, so DES keys are set unchecked, which only
// the deprecated interfaces offer. AES blocks come from the module's own
// OpenSSL context; the chaining and padding are this file's for every
// block cipher.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "soft_cipher.h"

#include "mechanism_params.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>

#include <cstring>
#include <vector>

namespace halvex {
namespace {

// The block size of RC2, DES and triple DES, and so also the IV length and the DES key length
// checked here; AES uses Block16 instead.
constexpr size_t kBlock = 8;

// The IV must be exactly 8 bytes; a NULL parameter or any other length gives
// CKR_MECHANISM_PARAM_INVALID.
CK_RV ivParameter(const void* parameter, CK_ULONG length, Block8* iv) {
  if (parameter == nullptr || length != kBlock) return CKR_MECHANISM_PARAM_INVALID;
  std::memcpy(iv->data(), parameter, kBlock);
  return CKR_OK;
}

// The key is copied into a DES_cblock because the schedule call takes one; being unchecked, no
// parity or weak-key test refuses the key. The copy is wiped after use.
void desKey(const uint8_t* bytes, DES_key_schedule* schedule) {
  DES_cblock block;
  std::memcpy(block, bytes, kBlock);
  DES_set_key_unchecked(&block, schedule);
  OPENSSL_cleanse(block, sizeof block);
}

// Wipes a work buffer when it goes.
struct Work {
  std::vector<uint8_t> bytes;
  explicit Work(size_t n) : bytes(n) {}
  // Runs on every return path, so the plaintext or ciphertext copies never outlive the call.
  ~Work() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
  uint8_t* data() { return bytes.data(); }
};

}  // namespace

// Callers return when the result is not CKR_OK or when `query` is set. For example, a NULL out
// with 16 needed gives CKR_OK and 16; a 10-byte buffer gives CKR_BUFFER_TOO_SMALL and 16. On
// success the capacity in *outLength is replaced by the length produced.
CK_RV sizeOutput(uint8_t* out, CK_ULONG* outLength, size_t needed, bool* query) {
  *query = out == nullptr;
  if (out != nullptr && *outLength < needed) {
    *outLength = needed;
    return CKR_BUFFER_TOO_SMALL;
  }
  *outLength = needed;
  return CKR_OK;
}

// A linear scan of the table; on false, *algorithm and *mode are left as they were. RC4's row
// carries ecb, and rc4Apply takes no mode.
bool softCipherMechanism(CK_MECHANISM_TYPE mechanism, SoftAlgorithm* algorithm, ChainMode* mode) {
  struct Row { CK_MECHANISM_TYPE m; SoftAlgorithm a; ChainMode c; };
  static constexpr Row kRows[] = {
      {CKM_RC2_ECB, SoftAlgorithm::rc2, ChainMode::ecb},
      {CKM_RC2_CBC, SoftAlgorithm::rc2, ChainMode::cbc},
      {CKM_RC2_CBC_PAD, SoftAlgorithm::rc2, ChainMode::cbcPad},
      {CKM_RC4, SoftAlgorithm::rc4, ChainMode::ecb},
      {CKM_DES_ECB, SoftAlgorithm::des, ChainMode::ecb},
      {CKM_DES_CBC, SoftAlgorithm::des, ChainMode::cbc},
      {CKM_DES_CBC_PAD, SoftAlgorithm::des, ChainMode::cbcPad},
      {CKM_DES3_ECB, SoftAlgorithm::des3, ChainMode::ecb},
      {CKM_DES3_CBC, SoftAlgorithm::des3, ChainMode::cbc},
      {CKM_DES3_CBC_PAD, SoftAlgorithm::des3, ChainMode::cbcPad},
      {CKM_AES_ECB, SoftAlgorithm::aes, ChainMode::ecb},
      {CKM_AES_CBC, SoftAlgorithm::aes, ChainMode::cbc},
      {CKM_AES_CBC_PAD, SoftAlgorithm::aes, ChainMode::cbcPad},
  };
  for (const Row& r : kRows) {
    if (r.m == mechanism) {
      *algorithm = r.a;
      *mode = r.c;
      return true;
    }
  }
  return false;
}

CK_RV rc2Setup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, RC2_KEY* schedule, Block8* iv) {
  // The default when CKM_RC2_ECB has no parameter at all.
  CK_ULONG bits = 1024;
  if (mechanism == CKM_RC2_ECB) {
    // Either no parameter (NULL with length 0) or exactly one CK_ULONG; a NULL pointer with a
    // length, or a pointer with length 0, is refused.
    if (parameter != nullptr || parameterLength != 0) {
      if (parameter == nullptr || parameterLength != sizeof(CK_RC2_PARAMS)) {
        return CKR_MECHANISM_PARAM_INVALID;
      }
      // memcpy reads the caller's bytes without needing the pointer to be aligned for CK_ULONG;
      // the same holds for the struct copy below.
      std::memcpy(&bits, parameter, sizeof bits);
    }
  } else {
    if (parameter == nullptr || parameterLength != sizeof(CK_RC2_CBC_PARAMS)) {
      return CKR_MECHANISM_PARAM_INVALID;
    }
    CK_RC2_CBC_PARAMS p;
    std::memcpy(&p, parameter, sizeof p);
    bits = p.ulEffectiveBits;
    std::memcpy(iv->data(), p.iv, kBlock);
  }
  // Checked for both forms, e.g. a CBC parameter with ulEffectiveBits 40 passes and 2048 is
  // refused.
  if (bits == 0 || bits > 1024) return CKR_MECHANISM_PARAM_INVALID;
  if (key.empty() || key.size() > 128) return CKR_KEY_SIZE_RANGE;
  // The checks above keep both the key length (at most 128) and the bits (at most 1024) within
  // int.
  RC2_set_key(schedule, static_cast<int>(key.size()), key.data(), static_cast<int>(bits));
  return CKR_OK;
}

CK_RV rc4Setup(std::span<const uint8_t> key, RC4_KEY* state) {
  if (key.empty() || key.size() > 256) return CKR_KEY_SIZE_RANGE;
  RC4_set_key(state, static_cast<int>(key.size()), key.data());
  return CKR_OK;
}

CK_RV desSetup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, DES_key_schedule* schedule, Block8* iv) {
  // The key length is checked before the IV, so a wrong key is reported as CKR_KEY_SIZE_RANGE even
  // when the IV is also wrong. ECB never reads the parameter.
  if (key.size() != kBlock) return CKR_KEY_SIZE_RANGE;
  if (mechanism != CKM_DES_ECB) {
    if (const CK_RV rv = ivParameter(parameter, parameterLength, iv); rv != CKR_OK) return rv;
  }
  desKey(key.data(), schedule);
  return CKR_OK;
}

CK_RV des3Setup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
                std::span<const uint8_t> key, std::span<DES_key_schedule, 3> schedules, Block8* iv) {
  if (key.size() != 16 && key.size() != 24) return CKR_KEY_SIZE_RANGE;
  if (mechanism != CKM_DES3_ECB) {
    if (const CK_RV rv = ivParameter(parameter, parameterLength, iv); rv != CKR_OK) return rv;
  }
  desKey(key.data(), &schedules[0]);
  desKey(key.data() + 8, &schedules[1]);
  // A 16-byte key builds K1, K2, K1: the third schedule reuses bytes 0 to 7.
  desKey(key.size() == 24 ? key.data() + 16 : key.data(), &schedules[2]);
  return CKR_OK;
}

CK_RV aesSetup(CK_MECHANISM_TYPE mechanism, const void* parameter, CK_ULONG parameterLength,
               std::span<const uint8_t> key, AesKey* aes, Block16* iv) {
  // The key length alone picks the OpenSSL cipher; the chaining is done by BlockChain, so every
  // form uses the ECB cipher.
  const char* name = key.size() == 16   ? "AES-128-ECB"
                     : key.size() == 24 ? "AES-192-ECB"
                     : key.size() == 32 ? "AES-256-ECB"
                                        : nullptr;
  if (name == nullptr) return CKR_KEY_SIZE_RANGE;
  if (mechanism != CKM_AES_ECB) {
    if (parameter == nullptr || parameterLength != iv->size()) return CKR_MECHANISM_PARAM_INVALID;
    std::memcpy(iv->data(), parameter, iv->size());
  }
  // Fetched from the module's own OpenSSL library context.
  const CipherPtr cipher = fetchCipher(name);
  if (!cipher) return CKR_FUNCTION_FAILED;
  // reset frees any contexts left from an earlier set-up of the same AesKey.
  aes->encrypt.reset(EVP_CIPHER_CTX_new());
  aes->decrypt.reset(EVP_CIPHER_CTX_new());
  if (!aes->encrypt || !aes->decrypt ||
      EVP_EncryptInit_ex2(aes->encrypt.get(), cipher.get(), key.data(), nullptr, nullptr) != 1 ||
      EVP_DecryptInit_ex2(aes->decrypt.get(), cipher.get(), key.data(), nullptr, nullptr) != 1) {
    return CKR_FUNCTION_FAILED;
  }
  // Whole blocks only: the chain pads.
  EVP_CIPHER_CTX_set_padding(aes->encrypt.get(), 0);
  EVP_CIPHER_CTX_set_padding(aes->decrypt.get(), 0);
  return CKR_OK;
}

BlockFunction aesBlock(AesKey* key) {
  // The lambda holds only the pointer, so the AesKey must outlive the returned function. With
  // padding off, one 16-byte update yields its 16 output bytes at once.
  return [key](const uint8_t* in, uint8_t* out, bool encrypt) {
    int length = 0;
    EVP_CipherUpdate(encrypt ? key->encrypt.get() : key->decrypt.get(), out, &length, in, 16);
  };
}

BlockFunction rc2Block(RC2_KEY* schedule) {
  // Holds the schedule pointer only; the schedule must outlive the function.
  return [schedule](const uint8_t* in, uint8_t* out, bool encrypt) {
    RC2_ecb_encrypt(in, out, schedule, encrypt ? RC2_ENCRYPT : RC2_DECRYPT);
  };
}

BlockFunction desBlock(DES_key_schedule* schedule) {
  return [schedule](const uint8_t* in, uint8_t* out, bool encrypt) {
    // The input is copied into a DES_cblock, so `in` and `out` may also be the same buffer.
    DES_cblock tmp;
    std::memcpy(tmp, in, kBlock);
    DES_ecb_encrypt(&tmp, reinterpret_cast<DES_cblock*>(out), schedule,
                    encrypt ? DES_ENCRYPT : DES_DECRYPT);
  };
}

BlockFunction des3Block(std::span<DES_key_schedule, 3> schedules) {
  // The raw pointer to the three schedules is captured, so their storage must outlive the
  // function.
  DES_key_schedule* s = schedules.data();
  return [s](const uint8_t* in, uint8_t* out, bool encrypt) {
    DES_cblock tmp;
    std::memcpy(tmp, in, kBlock);
    DES_ecb3_encrypt(&tmp, reinterpret_cast<DES_cblock*>(out), &s[0], &s[1], &s[2],
                     encrypt ? DES_ENCRYPT : DES_DECRYPT);
  };
}

int checkBlockPadding(std::span<const uint8_t> block) {
  const size_t n = block.size();
  if (n == 0) return -1;
  const unsigned p = block[n - 1];
  // good stays all ones while p is 1 to n and every padding byte equals p.
  unsigned good = 0u - static_cast<unsigned>((p - 1) < n);
  for (size_t i = 0; i < n; ++i) {
    // inPad is all ones for the last p positions and differs is all ones for a byte unequal to p;
    // a padding byte that differs clears good. Every byte is visited whatever p is.
    const unsigned inPad = 0u - static_cast<unsigned>(i + p >= n);
    const unsigned differs = 0u - static_cast<unsigned>((block[i] ^ p) != 0);
    good &= ~(inPad & differs);
  }
  // For example, n = 8 ending in 03 03 03 gives 5 data bytes; a full block of 08 gives 0.
  return good == ~0u ? static_cast<int>(n - p) : -1;
}

// `length` is a multiple of the block size in every caller. In CBC, iv_ ends as the last
// ciphertext block, so the next call continues the chain.
void BlockChain::blocks(const uint8_t* in, size_t length, uint8_t* out) {
  uint8_t buffer[kMaxCipherBlock];
  for (size_t off = 0; off < length; off += size_) {
    if (mode_ == ChainMode::ecb) {
      block_(in + off, out + off, encrypt_);
      continue;
    }
    if (encrypt_) {
      for (size_t i = 0; i < size_; ++i) buffer[i] = in[off + i] ^ iv_[i];
      block_(buffer, out + off, true);
      std::memcpy(iv_.data(), out + off, size_);
    } else {
      // The ciphertext is saved before decrypting, since writing `out` could overwrite it, and it
      // becomes the next IV.
      uint8_t next[kMaxCipherBlock];
      std::memcpy(next, in + off, size_);  // in and out may be one buffer
      block_(next, buffer, false);
      for (size_t i = 0; i < size_; ++i) out[off + i] = buffer[i] ^ iv_[i];
      std::memcpy(iv_.data(), next, size_);
    }
  }
  OPENSSL_cleanse(buffer, sizeof buffer);
}

// Deciphers one block through the chain, which advances iv_, and returns the data byte count from
// the padding check.
int BlockChain::unpadBlock(const uint8_t* cipherBlock, uint8_t* plain) {
  blocks(cipherBlock, size_, plain);
  return checkBlockPadding(std::span<const uint8_t>(plain, size_));
}

CK_RV BlockChain::oneShot(std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength) {
  bool query = false;
  // Without padding the input must be whole blocks; an empty input is valid and produces 0 bytes.
  // The work copy lets `input` and `out` overlap.
  if (mode_ != ChainMode::cbcPad) {
    if (input.size() % size_ != 0) return CKR_DATA_LEN_RANGE;
    if (const CK_RV rv = sizeOutput(out, outLength, input.size(), &query); rv != CKR_OK || query) {
      return rv;
    }
    Work work(input.size());
    if (!input.empty()) std::memcpy(work.data(), input.data(), input.size());
    blocks(work.data(), input.size(), work.data());
    if (!input.empty()) std::memcpy(out, work.data(), input.size());
    return CKR_OK;
  }
  if (encrypt_) {
    // Always adds 1 to a full block of padding: with 8-byte blocks, 13 bytes give 16 (pad 3) and
    // 16 bytes give 24 (pad 8).
    const size_t total = input.size() - input.size() % size_ + size_;
    if (const CK_RV rv = sizeOutput(out, outLength, total, &query); rv != CKR_OK || query) return rv;
    Work work(total);
    if (!input.empty()) std::memcpy(work.data(), input.data(), input.size());
    const uint8_t pad = static_cast<uint8_t>(total - input.size());
    std::memset(work.data() + input.size(), pad, pad);
    blocks(work.data(), total, work.data());
    std::memcpy(out, work.data(), total);
    return CKR_OK;
  }
  if (input.empty() || input.size() % size_ != 0) return CKR_DATA_LEN_RANGE;
  if (out == nullptr) {
    *outLength = input.size();
    return CKR_OK;
  }
  // The plain length is known only once the last block is opened; a buffer
  // found short then leaves the chain as it was, for the call with room.
  Block16 chainBefore{};
  std::memcpy(chainBefore.data(), iv_.data(), size_);
  Work work(input.size());
  std::memcpy(work.data(), input.data(), input.size());
  const size_t whole = input.size() - size_;
  blocks(work.data(), whole, work.data());
  const int last = unpadBlock(work.data() + whole, work.data() + whole);
  if (last < 0) return CKR_DATA_LEN_RANGE;
  // For example, 24 input bytes whose last block ends in 03 give 16 + 5 = 21 plain bytes.
  const size_t plain = whole + static_cast<size_t>(last);
  const CK_RV rv = sizeOutput(out, outLength, plain, &query);
  if (rv == CKR_OK && plain != 0) std::memcpy(out, work.data(), plain);
  if (rv == CKR_BUFFER_TOO_SMALL) std::memcpy(iv_.data(), chainBefore.data(), size_);
  return rv;
}

CK_RV BlockChain::update(std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength) {
  bool query = false;
  // With 8-byte blocks, 3 carried plus 13 new gives total 16 and keep 0.
  const size_t total = carried_ + input.size();
  size_t keep = total % size_;
  // A padded decryption holds back a whole last block, since only the final knows whether it
  // carries the padding; in the example above keep becomes 8 and 8 bytes go out.
  if (!encrypt_ && mode_ == ChainMode::cbcPad && keep == 0 && total >= size_) keep = size_;
  const size_t whole = total - keep;
  // Both a query and a short buffer return here, before the carry or the chain changes, so the
  // same call can be repeated.
  if (const CK_RV rv = sizeOutput(out, outLength, whole, &query); rv != CKR_OK || query) return rv;
  Work joined(total);
  if (carried_ != 0) std::memcpy(joined.data(), carry_.data(), carried_);
  if (!input.empty()) std::memcpy(joined.data() + carried_, input.data(), input.size());
  if (whole != 0) {
    blocks(joined.data(), whole, joined.data());
    std::memcpy(out, joined.data(), whole);
  }
  if (keep != 0) std::memcpy(carry_.data(), joined.data() + whole, keep);
  // keep never exceeds the block size, so the carry buffer always holds it.
  carried_ = static_cast<uint32_t>(keep);
  return CKR_OK;
}

CK_RV BlockChain::final(uint8_t* out, CK_ULONG* outLength) {
  bool query = false;
  if (mode_ != ChainMode::cbcPad) {
    // Bytes left over mean the input was not whole blocks; otherwise nothing is written, even when
    // `out` is NULL.
    if (carried_ != 0) return CKR_DATA_LEN_RANGE;
    *outLength = 0;
    return CKR_OK;
  }
  if (encrypt_) {
    if (const CK_RV rv = sizeOutput(out, outLength, size_, &query); rv != CKR_OK || query) return rv;
    uint8_t last[kMaxCipherBlock];
    std::memcpy(last, carry_.data(), carried_);
    // Between 1 and the block size: 5 carried of 8 gives pad 3, and 0 carried gives a full block
    // of 08.
    const uint8_t pad = static_cast<uint8_t>(size_ - carried_);
    std::memset(last + carried_, pad, pad);
    blocks(last, size_, out);
    OPENSSL_cleanse(last, sizeof last);
    carried_ = 0;
    return CKR_OK;
  }
  // Holds only when update kept back a block, which needs at least one whole block of input in
  // all.
  if (carried_ != size_) return CKR_DATA_LEN_RANGE;
  if (out == nullptr) {
    *outLength = size_;
    return CKR_OK;
  }
  // As in a one-part decryption: a short buffer keeps the last block and
  // the chain for the call with room.
  Block16 chainBefore{};
  std::memcpy(chainBefore.data(), iv_.data(), size_);
  uint8_t plain[kMaxCipherBlock];
  const int last = unpadBlock(carry_.data(), plain);
  CK_RV rv = CKR_DATA_LEN_RANGE;
  if (last >= 0) {
    rv = sizeOutput(out, outLength, static_cast<size_t>(last), &query);
    if (rv == CKR_OK && last != 0) std::memcpy(out, plain, static_cast<size_t>(last));
  }
  OPENSSL_cleanse(plain, sizeof plain);
  // A short buffer keeps the carried block and restores the chain, so the final can be called
  // again; any other result, bad padding included, drops the carry.
  if (rv == CKR_BUFFER_TOO_SMALL) {
    std::memcpy(iv_.data(), chainBefore.data(), size_);
  } else {
    carried_ = 0;
  }
  return rv;
}

// The output length always equals the input length. The RC4 state advances with each call, so
// successive calls continue one keystream; a query or a short buffer returns before the state is
// touched.
CK_RV rc4Apply(RC4_KEY* state, std::span<const uint8_t> input, uint8_t* out, CK_ULONG* outLength) {
  bool query = false;
  if (const CK_RV rv = sizeOutput(out, outLength, input.size(), &query); rv != CKR_OK || query) {
    return rv;
  }
  if (!input.empty()) RC4(state, input.size(), input.data(), out);
  return CKR_OK;
}

}  // namespace halvex
