// CGMMsgHash: a digest computed on an SKF token, fed in pieces. With an SM2
// public key and SM3 the token first hashes the SM2 Z value of that key and
// the user identity, so the result is the digest an SM2 signature covers.
// Also the hashing engine of the token's signing and verifying handlers.
#ifndef TESSMOOR_DEVICES_GM_MSG_HASH_H
#define TESSMOOR_DEVICES_GM_MSG_HASH_H

#include "devices/gm_device_proxy.h"
#include "foundation/crypto/crypto_msg.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace tessmoor {

// Data reaches the token in pieces of at most this many bytes.
inline constexpr uint32_t kSkfPieceLength = 1024;

// The SKF digest identifier of a digest flag; 0 for one the token has none
// for.
uint32_t SkfDigestId(uint32_t digestFlag);

class CGMMsgHash : public CCryptoMsg {
 public:
  CGMMsgHash(const CGMDeviceProxy* proxy, DEVHANDLE device) : m_proxy(proxy), m_hDev(device) {}
  CGMMsgHash(const CGMMsgHash&) = delete;
  CGMMsgHash& operator=(const CGMMsgHash&) = delete;
  // Ends a digest never finished and closes the hash handle.
  ~CGMMsgHash() override;

  // Set before Init by the handler that owns this hash: the SM2 key whose Z
  // value precedes the data (SM3 only).
  void set_PublicKey(const ECCPUBLICKEYBLOB& key) { m_publicKey = key; }

  // alg: one digest flag (0x4000 SM3, 0x400 SHA-1, 0x200 MD5, 0x800
  // SHA-256); param: the user identity, used only with a public key.
  KeyManagerResult Init(uint32_t alg, std::span<const uint8_t> param, uint32_t totalLen, IStream* out) override;
  // Pieces of at most 1024 bytes, in order; the last flag is not used.
  KeyManagerResult Update(std::span<const uint8_t> data, bool last) override;
  // Without out the token's digest length; with a buffer (capacity
  // *outLen) the digest, which ends the hash.
  KeyManagerResult Final(std::span<const uint8_t> in, uint8_t* out, uint32_t* outLen) override;

 private:
  HANDLE m_hHash = nullptr;
  bool m_finished = false;
  const CGMDeviceProxy* m_proxy;  // not owned
  DEVHANDLE m_hDev;               // not owned
  std::optional<ECCPUBLICKEYBLOB> m_publicKey;
};

// Hashes `data` on the token in one go: Init, Update, Final into `digest`
// (capacity *digestLen). With a public key, SM3 takes the Z value first.
KeyManagerResult HashOnToken(const CGMDeviceProxy* proxy, DEVHANDLE device, uint32_t digestFlag,
                             const ECCPUBLICKEYBLOB* publicKey, std::span<const uint8_t> userId,
                             std::span<const uint8_t> data, uint8_t* digest, uint32_t* digestLen);

}  // namespace tessmoor

#endif
