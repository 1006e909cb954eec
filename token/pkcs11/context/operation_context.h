// Operation contexts: each running digest, cipher, signature or
// verification of a session keeps one, holding its mechanism, the token's
// device and an inner context with the key material and the running cipher
// or hash state. Everything a context owns (key records, the software RSA
// key, SKF hash and session-key handles) goes with it.
#pragma once

#include "hash_state.h"
#include "key_records.h"
#include "pkcs11/pkcs11.h"
#include "skf/skf.h"
#include "skf_handle.h"
#include "soft_cipher.h"
#include "sm3_hash.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <variant>

namespace halvex {

// Operation codes of CII_MallocCtx.
enum OperationKind : uint32_t {
  kOpEncrypt = 0,
  kOpDecrypt = 1,
  kOpDigest = 2,
  kOpSign = 3,
  kOpVerify = 4,
};

// The container name field: 255 characters and the terminating NUL.
inline constexpr size_t kContainerNameSize = 256;

// An OpenSSL key shared between the operations that use it (parsed once),
// and a context ready to sign with it (PKCS#1 v1.5 padding).
using SoftKey = std::shared_ptr<EVP_PKEY>;
using SoftSigner = std::shared_ptr<EVP_PKEY_CTX>;

// The key of an asymmetric cipher, signature or verification. On the
// container path the container name is set and the key stays on the token
// (only the public parts and the bit length are held); on the software path
// the name is empty and the records carry the key.
struct KeyContext {
  uint32_t keyClass = 0;  // CKO_PUBLIC_KEY (2) or CKO_PRIVATE_KEY (3); 0 none
  std::array<char, kContainerNameSize> containerName{};
  bool signingPair = true;  // the container's signing pair, else its exchange pair
  SoftKey softKey;          // the software RSA key, when one was built
  SoftSigner softSigner;    // signing: the key's prepared signing context
  std::unique_ptr<RsaPublicKey> rsaPublic;
  std::unique_ptr<RsaPrivateKey> rsaPrivate;
  std::unique_ptr<Sm2PublicKey> sm2Public;
  std::unique_ptr<Sm2PrivateKey> sm2Private;

  bool onContainer() const { return containerName[0] != '\0'; }
  std::string container() const { return std::string(containerName.data()); }
};

// Software block ciphers: the key schedule, the IV of the CBC forms and the
// input carried over to the next call. Wiped when they go. Their state
// carries the key, so it is saved only when the Init marks the key
// saveable (not sensitive, extractable).
struct Rc2Context {
  bool keySaveable = false;  // the key is neither sensitive nor unextractable
  RC2_KEY schedule{};
  std::array<uint8_t, 8> iv{};
  std::array<uint8_t, 8> carry{};
  uint32_t carried = 0;
  ~Rc2Context() { OPENSSL_cleanse(this, sizeof *this); }
};

struct Rc4Context {
  bool keySaveable = false;  // the key is neither sensitive nor unextractable
  RC4_KEY state{};
  ~Rc4Context() { OPENSSL_cleanse(this, sizeof *this); }
};

struct DesContext {
  bool keySaveable = false;  // the key is neither sensitive nor unextractable
  std::array<uint8_t, 8> key{};
  DES_key_schedule schedule{};
  std::array<uint8_t, 8> iv{};
  std::array<uint8_t, 8> carry{};
  uint32_t carried = 0;
  ~DesContext() { OPENSSL_cleanse(this, sizeof *this); }
};

// Key forms of triple DES.
inline constexpr uint32_t kDes3TwoKeys = 20;    // 16-byte key, the third key is the first
inline constexpr uint32_t kDes3ThreeKeys = 21;  // 24-byte key

struct Des3Context {
  bool keySaveable = false;  // the key is neither sensitive nor unextractable
  std::array<std::array<uint8_t, 8>, 3> keys{};
  std::array<DES_key_schedule, 3> schedules{};
  std::array<uint8_t, 8> iv{};
  std::array<uint8_t, 8> carry{};
  uint32_t carried = 0;
  uint32_t keyForm = 0;
  ~Des3Context() { OPENSSL_cleanse(this, sizeof *this); }
};

// AES keys up to 32 bytes, run by the module's own OpenSSL context.
struct AesContext {
  bool keySaveable = false;  // the key is neither sensitive nor unextractable
  std::array<uint8_t, 32> key{};
  uint32_t keyLength = 0;
  AesKey cipher;
  std::array<uint8_t, 16> iv{};
  std::array<uint8_t, 16> carry{};
  uint32_t carried = 0;
  ~AesContext() {
    OPENSSL_cleanse(key.data(), key.size());
    OPENSSL_cleanse(iv.data(), iv.size());
    OPENSSL_cleanse(carry.data(), carry.size());
  }
};

// SM1 and SM4 run on the token: the context holds its session-key handle,
// empty until the token's Init.
struct TokenCipherContext {
  SkfHandle sessionKey;
};

// A digest: the software hash, or SM3 (on the token or the host).
struct DigestContext {
  HashState hash;
  Sm3Hash sm3;
};

// The data a signature or verification collects for CKM_RSA_PKCS and
// CKM_ECSM2.
inline constexpr size_t kCollectedSize = 512;

struct SignContext {
  KeyContext key;
  HashState hash;  // the mechanism's software hash, if any
  Sm3Hash sm3;     // CKM_SM3_ECSM2: SM3 on the token or the host
  std::array<uint8_t, kCollectedSize> collected{};
  uint32_t collectedLength = 0;
  ~SignContext() { OPENSSL_cleanse(collected.data(), collected.size()); }
};

using InnerContext = std::variant<std::monostate, KeyContext, Rc2Context, Rc4Context, DesContext,
                                  Des3Context, TokenCipherContext, DigestContext, SignContext,
                                  AesContext>;

class SessionContainers;

struct OPERATION_CTX {
  InnerContext inner;
  CK_MECHANISM_TYPE mechanism = 0;
  DEVHANDLE device = nullptr;  // the token's device; null on the software token
  // The containers the operation's session keeps open (the session outlives
  // its operations); null outside a session.
  SessionContainers* containers = nullptr;

  template <typename T>
  T* as() { return std::get_if<T>(&inner); }
  template <typename T>
  const T* as() const { return std::get_if<T>(&inner); }
};

using OperationCtxPtr = std::unique_ptr<OPERATION_CTX>;

// The software RSA keys a session built last, with the records they were
// built from: a key is parsed once and used by every later operation whose
// record is the same.
struct SoftKeyCache {
  std::unique_ptr<RsaPrivateKey> privateRecord;
  SoftKey privateKey;
  SoftSigner privateSigner;
  std::unique_ptr<RsaPublicKey> publicRecord;
  SoftKey publicKey;
};

// A zeroed context for `operation` whose mechanism is set and whose device
// is null, with the inner context the mechanism needs:
//  - encryption, decryption: SM1/SM4 a token cipher context (no key yet);
//    CKM_RSA_PKCS, CKM_RSA_X_509 a key context with an RSA record for key
//    class 2 or 3, CKM_ECSM2 the same with SM2 records; RC2, RC4, DES,
//    triple DES and AES their cipher contexts; any other mechanism none;
//  - digest: a digest context;
//  - signing, verification: a signature context; the RSA mechanisms get an
//    RSA private-key record (signing, key class 3) or public-key record
//    (verification, key class 2).
// CKR_HOST_MEMORY when an allocation fails (nothing is left allocated).
CK_RV CII_MallocCtx(CK_MECHANISM_TYPE mechanism, OperationCtxPtr* out, CK_OBJECT_CLASS keyClass,
                    OperationKind operation);

// Release a context and all it owns; null is accepted. The second form also
// clears the caller's pointer. Both return CKR_OK.
CK_RV CII_FreeCtx(OperationCtxPtr context, OperationKind operation);
CK_RV CII_FreeCtxAndClear(OperationCtxPtr& context, OperationKind operation);

// True for the RSA mechanisms of signing and verification.
bool isRsaSignMechanism(CK_MECHANISM_TYPE mechanism);
// True for CKM_SM1_* and CKM_SM4_* (the ciphers that run on the token).
bool isTokenCipherMechanism(CK_MECHANISM_TYPE mechanism);

}  // namespace halvex
