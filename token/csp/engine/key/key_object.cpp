/*
 * Wipes the session-key and salt bytes when a SessionKey object is destroyed, and sorts algorithm
 * identifiers into RSA, SM2 or one of four session ciphers.
 */
#include "key_object.h"

#include <openssl/crypto.h>

namespace dornfel {

SessionKey::~SessionKey() {
  OPENSSL_cleanse(key.data(), key.size());
  OPENSSL_cleanse(salt.data(), salt.size());
}

bool IsRsa(ALG_ID algorithm) { return algorithm == CALG_RSA_KEYX || algorithm == CALG_RSA_SIGN; }
bool IsSm2(ALG_ID algorithm) { return algorithm == CALG_SM2_KEYX || algorithm == CALG_SM2_SIGN; }
bool IsSession(ALG_ID algorithm) {
  return algorithm == CALG_DES || algorithm == CALG_3DES || algorithm == CALG_SM1 ||
         algorithm == CALG_SM4;
}

}  // namespace dornfel
