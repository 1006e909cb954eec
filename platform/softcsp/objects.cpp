/*
 * Backs the declarations of objects.h: handles come from one counter shared by the context, key
 * and hash tables, and lookups return a key or hash only when it belongs to the given context. The
 * output helpers follow the two-call size rule and record failures through Fail. Library builds
 * the OpenSSL library context once, on first use.
 */
#include "objects.h"

#include "velk/platform.h"

#include <openssl/provider.h>

#include <cstring>

namespace velk::softcsp {

HCRYPTPROV NextHandle() {
  // A single counter serves all three tables, so no two objects share a handle. It starts above
  // zero, so a handle is not 0, which callers treat as no key.
  static std::atomic<HCRYPTPROV> next{0x5C50000};
  return next.fetch_add(4);
}

Table<Context>& Contexts() {
  static Table<Context> table;
  return table;
}
Table<Key>& Keys() {
  static Table<Key> table;
  return table;
}
Table<Hash>& Hashes() {
  static Table<Hash> table;
  return table;
}

BOOL Fail(std::uint32_t error) {
  velk_set_last_error(error);
  return FALSE;
}

BOOL PutBytes(const std::uint8_t* bytes, std::size_t size, BYTE* out, DWORD* capacity) {
  if (capacity == nullptr) return Fail(NTE_BAD_DATA);
  if (out == nullptr) {
    *capacity = static_cast<DWORD>(size);
    return TRUE;
  }
  if (*capacity < size) {
    *capacity = static_cast<DWORD>(size);
    return Fail(ERROR_MORE_DATA);
  }
  if (size != 0) std::memcpy(out, bytes, size);
  *capacity = static_cast<DWORD>(size);
  return TRUE;
}

BOOL PutDword(DWORD value, BYTE* out, DWORD* capacity) {
  std::uint8_t bytes[4];
  // The value is written little-endian, so 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<std::uint8_t>(value >> (8 * i));
  return PutBytes(bytes, sizeof bytes, out, capacity);
}

std::shared_ptr<Key> KeyOf(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  if (!Contexts().Find(hProv)) {
    Fail(NTE_BAD_UID);
    return nullptr;
  }
  std::shared_ptr<Key> key = Keys().Find(hKey);
  // A key of another context counts as no key at all.
  if (!key || key->owner != hProv) {
    Fail(NTE_BAD_KEY);
    return nullptr;
  }
  return key;
}

std::shared_ptr<Hash> HashOf(HCRYPTPROV hProv, HCRYPTHASH hHash) {
  if (!Contexts().Find(hProv)) {
    Fail(NTE_BAD_UID);
    return nullptr;
  }
  std::shared_ptr<Hash> hash = Hashes().Find(hHash);
  if (!hash || hash->owner != hProv) {
    Fail(NTE_BAD_HASH);
    return nullptr;
  }
  return hash;
}

OSSL_LIB_CTX* Library() {
  // The static initializer runs once, even with threads. If creation fails, every call returns
  // null.
  static OSSL_LIB_CTX* const library = [] {
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    if (ctx != nullptr) {
      OSSL_PROVIDER_load(ctx, "default");
      OSSL_PROVIDER_load(ctx, "legacy");
    }
    return ctx;
  }();
  return library;
}

}  // namespace velk::softcsp
