// The P1 envelope's content through a CryptoAPI session key: chunks of at
// most 1024 bytes (each in a 1088-byte buffer, room for the padding block)
// written to the output stream. Bytes that do not fill a chunk wait for the
// next piece, so the provider sees whole blocks until the final chunk
// whatever lengths the caller's pieces have.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_SESSION_CIPHER_H
#define TESSMOOR_FOUNDATION_CAPIMSG_SESSION_CIPHER_H

#include "foundation/capimsg/capi_handles.h"
#include "velk/com_ptr.h"

#include <openssl/crypto.h>

#include <vector>

namespace tessmoor {

// The largest piece one envelope Update takes (100 MiB).
inline constexpr uint32_t kMaxCapiEnvelopePiece = 0x6400000;

// The CryptoAPI form of a SymmetricAlgorithmId: algorithm and mode;
// anything CryptoAPI does not offer is 0x81000004 "ulAlg is wrong!".
KeyManagerResult MapSymmetricAlgorithm(const char* tag, uint32_t alg, ALG_ID& algorithm, DWORD& mode);

// A piece over kMaxCapiEnvelopePiece bytes is 0x8100000F.
KeyManagerResult CheckEnvelopePiece(const char* tag, std::span<const uint8_t> data);

// A block the message functions streamed, written to the envelope's
// stream; whether all of it was written.
bool WriteStreamed(const char* tag, IStream* stream, const BYTE* data, DWORD length);

// The block length of a CryptoAPI session-key algorithm.
size_t BlockLength(ALG_ID algorithm);

// What envelope Init takes first: the algorithm mapped, then the output
// stream held (replacing one held before); no stream is 0x81000004.
KeyManagerResult EnvelopeTarget(const char* tag, uint32_t alg, IStream* out, ALG_ID& algorithm, DWORD& mode,
                                velk::ComPtr<IStream>& held);

// Sets the session key's mode and, for CBC, its IV.
KeyManagerResult SetKeyMode(const char* tag, HCRYPTKEY key, DWORD mode, const uint8_t* iv);

// In CBC the IV of each chunk after the first is set to the last cipher
// block before it: the chaining state a provider keeps anyway, and the
// chaining itself for a provider that starts every call from the key's IV.
class SessionCipher {
 public:
  explicit SessionCipher(bool encrypt) : encrypt_(encrypt) {}
  SessionCipher(const SessionCipher&) = delete;
  SessionCipher& operator=(const SessionCipher&) = delete;
  ~SessionCipher() { OPENSSL_cleanse(pending_.data(), pending_.size()); }
  // The key's mode and block length, before the first piece.
  void set_Mode(DWORD mode, size_t block) {
    mode_ = mode;
    block_ = block;
  }
  // One piece; the final chunk is marked final when `last`. No key is
  // 0x8100000B.
  KeyManagerResult Feed(const char* tag, HCRYPTKEY key, std::span<const uint8_t> data, bool last, IStream* out);

 private:
  bool encrypt_;
  DWORD mode_ = 0;
  size_t block_ = 8;
  std::vector<uint8_t> chainIv_;  // the last cipher block so far
  std::vector<uint8_t> pending_;  // content waiting for a whole chunk
};

}  // namespace tessmoor

#endif
