/*
 * Helpers that envelope handlers share for CryptoAPI session keys, together with
 * SessionCipher::Feed, which encrypts or decrypts streamed content in chunks. Feed appends each
 * piece to pending_ and processes 1024-byte chunks while more than a chunk waits, or everything
 * when last is set. Each result goes to the output stream, and the remainder waits for the next
 * call. set_Mode must come before the first Feed, because CBC chaining reads mode_ and block_.
 */
#include "foundation/capimsg/session_cipher.h"

#include "foundation/support/trace.h"

#include <algorithm>
#include <array>

namespace tessmoor {
namespace {

constexpr size_t kChunk = 1024;
constexpr size_t kChunkBuffer = 1088;

}  // namespace

KeyManagerResult CheckEnvelopePiece(const char* tag, std::span<const uint8_t> data) {
  // The limit is inclusive: exactly kMaxCapiEnvelopePiece bytes pass.
  if (data.size() <= kMaxCapiEnvelopePiece) return KMR_SUCCESS;
  KM_TRACE_ERROR(tag, "ulInLen is wrong! ulInLen=0x%x", static_cast<uint32_t>(data.size()));
  return KMR_LENGTH_OUT_OF_RANGE;
}

// Without a stream nothing is written, so any non-zero length reports false.
bool WriteStreamed(const char* tag, IStream* stream, const BYTE* data, DWORD length) {
  ULONG written = 0;
  if (stream != nullptr) stream->Write(data, length, &written);
  KM_TRACE(tag, "Recieved length:0x%x, written length:0x%x", length, written);
  return written == length;
}

size_t BlockLength(ALG_ID algorithm) { return algorithm == CALG_DES || algorithm == CALG_3DES ? 8 : 16; }

KeyManagerResult MapSymmetricAlgorithm(const char* tag, uint32_t alg, ALG_ID& algorithm, DWORD& mode) {
  const SymmetricAlgorithm* row = FindSymmetricAlgorithm(alg);
  // A table row whose cryptoApiAlg is 0 is refused in the same way as an unknown alg.
  if (row == nullptr || row->cryptoApiAlg == 0) {
    KM_TRACE_ERROR(tag, "ulAlg is wrong! ulAlg=0x%x", alg);
    return KMR_BAD_ARGUMENT;
  }
  algorithm = row->cryptoApiAlg;
  mode = row->cryptoApiMode;
  return KMR_SUCCESS;
}

KeyManagerResult EnvelopeTarget(const char* tag, uint32_t alg, IStream* out, ALG_ID& algorithm, DWORD& mode,
                                velk::ComPtr<IStream>& held) {
  if (const KeyManagerResult res = MapSymmetricAlgorithm(tag, alg, algorithm, mode); res != KMR_SUCCESS) return res;
  if (out == nullptr) {
    KM_TRACE_ERROR(tag, "pOutputStream is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  held = velk::ComPtr<IStream>::Retain(out);
  return KMR_SUCCESS;
}

KeyManagerResult SetKeyMode(const char* tag, HCRYPTKEY key, DWORD mode, const uint8_t* iv) {
  if (!velk_CryptSetKeyParam(key, KP_MODE, reinterpret_cast<const BYTE*>(&mode), 0)) {
    KM_TRACE_ERROR(tag, "CryptSetKeyParam() with KP_MODE failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  // The IV is read only in CBC mode, so iv may be null for other modes.
  if (mode == CRYPT_MODE_CBC && !velk_CryptSetKeyParam(key, KP_IV, iv, 0)) {
    KM_TRACE_ERROR(tag, "CryptSetKeyParam() with KP_IV failed! ulRes=0x%x", velk_get_last_error());
    return LastCapiError();
  }
  return KMR_SUCCESS;
}

KeyManagerResult SessionCipher::Feed(const char* tag, HCRYPTKEY key, std::span<const uint8_t> data, bool last,
                                     IStream* out) {
  if (key == 0) {
    KM_TRACE_ERROR(tag, "m_hSymmKey is NULL!");
    return KMR_MISSING_STATE;
  }
  pending_.insert(pending_.end(), data.begin(), data.end());
  std::array<uint8_t, kChunkBuffer> buffer{};
  size_t at = 0;
  KeyManagerResult result = KMR_SUCCESS;
  for (;;) {
    const size_t remaining = pending_.size() - at;
    // Unless last is set, a chunk is cut only while more than 1024 bytes wait. For example, 2500
    // pending bytes give two 1024-byte chunks and leave 452; with last set, those 452 go as the
    // final chunk. With last set and nothing pending, one empty final call still runs.
    if (!last && remaining <= kChunk) break;
    const size_t n = std::min(kChunk, remaining);
    const BOOL final = last && n == remaining ? TRUE : FALSE;
    std::copy_n(pending_.begin() + static_cast<std::ptrdiff_t>(at), n, buffer.begin());
    // On the first chunk chainIv_ is empty, so the key's own IV stands.
    if (mode_ == CRYPT_MODE_CBC && !chainIv_.empty() && !velk_CryptSetKeyParam(key, KP_IV, chainIv_.data(), 0)) {
      KM_TRACE_ERROR(tag, "CryptSetKeyParam() with KP_IV failed! ulRes=0x%x", velk_get_last_error());
      result = LastCapiError();
      break;
    }
    // Decrypting, the chunk's last cipher block is the next IV.
    if (!encrypt_ && n >= block_) chainIv_.assign(buffer.begin() + (n - block_), buffer.begin() + n);
    // Decryption captured its IV before this call because the buffer is overwritten in place;
    // encryption takes its IV from the output afterwards. Padding on a final encrypted chunk can
    // push length past n, within the 1088-byte buffer.
    DWORD length = static_cast<DWORD>(n);
    const BOOL done = encrypt_ ? velk_CryptEncrypt(key, 0, final, 0, buffer.data(), &length, kChunkBuffer)
                               : velk_CryptDecrypt(key, 0, final, 0, buffer.data(), &length);
    if (!done) {
      if (encrypt_) KM_TRACE_ERROR(tag, "CryptEncrypt() failed! ulRes=0x%x", velk_get_last_error());
      else KM_TRACE_ERROR(tag, "CryptDecrypt() failed! ulRes=0x%x", velk_get_last_error());
      result = LastCapiError();
      break;
    }
    if (encrypt_ && length >= block_) chainIv_.assign(buffer.begin() + (length - block_), buffer.begin() + length);
    result = WriteToStream(tag, out, std::span<const uint8_t>(buffer.data(), length));
    at += n;
    if (result != KMR_SUCCESS || final) break;
  }
  // The buffer and the consumed part of pending_ are wiped before the erase. The unconsumed tail
  // stays for the next Feed, and the destructor wipes it.
  OPENSSL_cleanse(buffer.data(), buffer.size());
  OPENSSL_cleanse(pending_.data(), at);
  pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(at));
  return result;
}

}  // namespace tessmoor
