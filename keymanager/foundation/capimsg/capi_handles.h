// What the CryptoAPI message handlers share: owners for the handles they
// make, the digest they choose from AlgorithmFlags, the description text,
// and the certificate forms CryptoAPI takes.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CAPI_HANDLES_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CAPI_HANDLES_H

// The identifiers come before the CryptoAPI header, whose macros share
// some of their names.
#include "foundation/crypto/algorithm_ids.h"
#include "foundation/certificate/x509_certificate.h"
#include "foundation/support/result_codes.h"
#include "velk/capi_msg.h"
#include "velk/com.h"

#include <cstdint>
#include <span>
#include <utility>
#include <vector>

namespace tessmoor {

// A CryptoAPI handle destroyed with its owner.
template <BOOL (*Destroy)(std::uintptr_t)>
class CapiHandle {
 public:
  CapiHandle() = default;
  CapiHandle(const CapiHandle&) = delete;
  CapiHandle& operator=(const CapiHandle&) = delete;
  ~CapiHandle() { reset(); }

  void reset() {
    if (handle_ != 0) Destroy(std::exchange(handle_, 0));
  }
  // Adopts a handle a call returned.
  void adopt(std::uintptr_t handle) {
    reset();
    handle_ = handle;
  }
  std::uintptr_t* put() {
    reset();
    return &handle_;
  }
  std::uintptr_t get() const { return handle_; }
  explicit operator bool() const { return handle_ != 0; }

 private:
  std::uintptr_t handle_ = 0;
};

using CapiHash = CapiHandle<velk_CryptDestroyHash>;
using CapiKey = CapiHandle<velk_CryptDestroyKey>;
using CapiMsg = CapiHandle<velk_CryptMsgClose>;

// The thread's last CryptoAPI error, as the handlers return it.
inline KeyManagerResult LastCapiError() { return static_cast<KeyManagerResult>(velk_get_last_error()); }

// 0x8100000B "m_hProv is NULL!" without a provider handle.
KeyManagerResult RequireProvider(const char* tag, HCRYPTPROV prov);

// A new hash of `digest` on the provider; a hash already there is
// 0x8100000B "m_hHash is NOT NULL!".
KeyManagerResult CreateHash(const char* tag, HCRYPTPROV prov, ALG_ID digest, CapiHash& hash);

// One piece of content into the hash: a null or empty piece is 0x81000004,
// no hash 0x8100000B, a provider failure its own error.
KeyManagerResult HashPiece(const char* tag, const CapiHash& hash, std::span<const uint8_t> data);

// One piece of content into a message with `last` as its final flag: no
// message is 0x8100000B (logged as `missing`), a failure the error of the
// message functions.
KeyManagerResult MsgPiece(const char* tag, const CapiMsg& msg, const char* missing, std::span<const uint8_t> data,
                          bool last);

// The digest for signing and verification, tried in the order SHA-1,
// SHA-256, MD5 (logged as chosen); anything else 0x81000011.
KeyManagerResult ChooseDigest(const char* tag, uint32_t flags, ALG_ID& digest);

// The description text: at most 255 bytes, kept terminated; longer gives
// 0x8100000F.
inline constexpr size_t kDescriptionSize = 256;
KeyManagerResult CopyDescription(const char* tag, std::span<const uint8_t> param,
                                 char (&description)[kDescriptionSize]);

// The certificate's DER; empty when it has none.
std::vector<uint8_t> CertificateDer(const CX509Certificate& cert);

// Writes all of `bytes` to the stream; a short write is 0x8100001D.
KeyManagerResult WriteToStream(const char* tag, IStream* stream, std::span<const uint8_t> bytes);

}  // namespace tessmoor

#endif
