// The provider's live objects: contexts, keys and hashes, each behind a
// handle of its own. A handle table hands out shared owners, so an object
// destroyed on one thread stays alive for a call already using it; each
// object's mutex orders the calls that change it.
#pragma once

#include "capi/provider.h"
#include "private_key_blob.h"
#include "secret_bytes.h"

#include <openssl/evp.h>

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

namespace velk::softcsp {

using capi::PkeyPtr;
using capi::SecretBytes;
using Bytes = std::vector<std::uint8_t>;
using CipherCtxPtr = OpenSslPtr<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>;
using MdCtxPtr = OpenSslPtr<EVP_MD_CTX, EVP_MD_CTX_free>;

inline constexpr char kProviderName[] = "Microsoft Enhanced Cryptographic Provider v1.0";

// A key pair of a container; in a verification context it lives only in
// memory.
struct HeldPair {
  DWORD spec = 0;
  ALG_ID algorithm = 0;
  bool exportable = false;
  std::shared_ptr<EVP_PKEY> key;
  Bytes certificate;
};

struct Context {
  std::string container;  // empty for a verification context
  bool verify = false;
  std::mutex mutex;
  std::map<DWORD, HeldPair> memoryPairs;     // verification context only
  std::vector<std::string> enumeration;      // PP_ENUMCONTAINERS snapshot
  std::size_t enumerationAt = 0;
  bool enumerationStarted = false;
  std::size_t algorithmAt = 0;               // PP_ENUMALGS(_EX) position
};

enum class KeyKind { Pair, Public, Session };

struct Key {
  HCRYPTPROV owner = 0;
  KeyKind kind = KeyKind::Session;
  ALG_ID algorithm = 0;
  DWORD spec = 0;  // pairs: AT_KEYEXCHANGE or AT_SIGNATURE
  bool exportable = false;
  std::shared_ptr<EVP_PKEY> rsa;  // pairs and public keys
  SecretBytes secret;             // session keys
  std::mutex mutex;
  Bytes iv;
  DWORD mode = CRYPT_MODE_CBC;
  CipherCtxPtr running;  // a cipher between a first and the final piece
  bool runningEncrypts = false;
};

struct Hash {
  HCRYPTPROV owner = 0;
  ALG_ID algorithm = 0;
  std::mutex mutex;
  MdCtxPtr ctx;
  Bytes value;  // set once finished
  bool finished = false;
};

HCRYPTPROV NextHandle();

template <typename T>
class Table {
 public:
  uintptr_t Add(std::shared_ptr<T> object) {
    const uintptr_t handle = NextHandle();
    std::lock_guard lock(mutex_);
    objects_.emplace(handle, std::move(object));
    return handle;
  }
  std::shared_ptr<T> Find(uintptr_t handle) const {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    return it == objects_.end() ? nullptr : it->second;
  }
  std::shared_ptr<T> Remove(uintptr_t handle) {
    std::lock_guard lock(mutex_);
    const auto it = objects_.find(handle);
    if (it == objects_.end()) return nullptr;
    std::shared_ptr<T> object = std::move(it->second);
    objects_.erase(it);
    return object;
  }
  // Drops every object whose owner is `owner`.
  void RemoveOwnedBy(uintptr_t owner) {
    std::lock_guard lock(mutex_);
    std::erase_if(objects_, [owner](const auto& entry) { return entry.second->owner == owner; });
  }

 private:
  mutable std::mutex mutex_;
  std::unordered_map<uintptr_t, std::shared_ptr<T>> objects_;
};

Table<Context>& Contexts();
Table<Key>& Keys();
Table<Hash>& Hashes();

// Sets the thread's last error and returns FALSE.
BOOL Fail(std::uint32_t error);

// The two-call rule: NULL out gives the size; a short capacity
// ERROR_MORE_DATA with the size; otherwise the bytes are copied.
BOOL PutBytes(const std::uint8_t* bytes, std::size_t size, BYTE* out, DWORD* capacity);
BOOL PutDword(DWORD value, BYTE* out, DWORD* capacity);

// The key of a handle when it belongs to the context; else sets
// NTE_BAD_UID (no such context) or NTE_BAD_KEY and returns null.
std::shared_ptr<Key> KeyOf(HCRYPTPROV hProv, HCRYPTKEY hKey);
std::shared_ptr<Hash> HashOf(HCRYPTPROV hProv, HCRYPTHASH hHash);

// OpenSSL objects of this provider: DES needs the legacy implementations,
// which are loaded into a library context of the provider's own rather than
// into the process's default one.
OSSL_LIB_CTX* Library();

}  // namespace velk::softcsp
