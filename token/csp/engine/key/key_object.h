// A CryptoAPI key object: a tagged record, one of an RSA key pair (or
// public key), an SM2 key pair (or public key) and a session key, owned by
// the context that made it. Session-key bytes are wiped when the object
// goes.
#pragma once

#include "capi/provider.h"
#include "skf/skf.h"

#include <array>
#include <cstdint>
#include <variant>

namespace dornfel {

struct RsaKey {
  RSAPUBLICKEYBLOBEX publicKey{};
  HCONTAINER container = nullptr;  // none for an imported public key
};

struct Sm2Key {
  ECCPUBLICKEYBLOB publicKey{};
  HCONTAINER container = nullptr;
};

struct SessionKey {
  SessionKey() = default;
  SessionKey(const SessionKey&) = default;
  SessionKey& operator=(const SessionKey&) = default;
  ~SessionKey();

  std::array<BYTE, 32> key{};
  DWORD keyLength = 0;
  std::array<BYTE, 32> salt{};
  DWORD saltLength = 0;
  std::array<BYTE, 32> iv{};
  DWORD ivLength = 0;
  DWORD padding = 0;  // 1: PKCS#5 padding at the final block
  DWORD mode = 0;     // CRYPT_MODE_...
  // A message encrypted or decrypted in pieces is one CBC chain: the last
  // cipher block of a piece is the next piece's IV, until the final piece.
  std::array<BYTE, 32> chain{};
  bool chaining = false;
};

struct KeyObject {
  HCRYPTPROV owner = 0;
  ALG_ID algorithm = 0;
  bool exportable = false;
  std::variant<RsaKey, Sm2Key, SessionKey> material;
};

bool IsRsa(ALG_ID algorithm);
bool IsSm2(ALG_ID algorithm);
bool IsSession(ALG_ID algorithm);

}  // namespace dornfel
