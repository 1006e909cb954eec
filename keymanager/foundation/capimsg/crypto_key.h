// CCryptoKey: one CryptoAPI key that deciphers a buffer block by block: an
// RSA key pair one key-length block at a time, a triple-DES key in 1024-byte
// chunks.
#ifndef TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_KEY_H
#define TESSMOOR_FOUNDATION_CAPIMSG_CRYPTO_KEY_H

#include "foundation/capimsg/capi_handles.h"

namespace tessmoor {

class CCryptoKey {
 public:
  // The key stays its creator's.
  void set_Key(HCRYPTKEY key) { key_ = key; }

  // The two-call rule on the estimated plaintext length: RSA (length /
  // key bytes) x (key bytes - 11), triple-DES the cipher length. A cipher
  // that is not whole RSA blocks is 0x8100000E; other keys 0x81000005.
  KeyManagerResult Decrypt(const uint8_t* cipher, uint32_t len, uint8_t* out, uint32_t* outLen);

 private:
  HCRYPTKEY key_ = 0;
};

}  // namespace tessmoor

#endif
