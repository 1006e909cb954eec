// The velk_cert_* entry points: contexts, properties and the store handle
// table. A store handle is a number never reused; each call holds its own
// reference to the store, so a close on another thread never frees it under
// the call.
#include "cert_context.h"
#include "system_store.h"
#include "velk/certstore.h"
#include "velk/registry.h"

#include <openssl/sha.h>

#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <new>

namespace velk::cert {
namespace {

// Maps numeric store ids to shared stores under one mutex. A handle is just its id cast to a
// pointer. Ids only increase from 0x10000, so no handle is null, and a closed handle's number is
// never handed out again.
class StoreTable {
 public:
  // The id comes from NextId beforehand because the store is opened with it before it is
  // registered here.
  VELK_HCERTSTORE Insert(std::shared_ptr<SystemStore> store, std::uint64_t id) {
    std::lock_guard guard(lock_);
    stores_.emplace(id, std::move(store));
    return reinterpret_cast<VELK_HCERTSTORE>(static_cast<std::uintptr_t>(id));
  }
  std::uint64_t NextId() {
    std::lock_guard guard(lock_);
    return nextId_++;
  }
  // Returns a shared_ptr copy, so the caller keeps the store alive even if Erase runs on another
  // thread meanwhile.
  std::shared_ptr<SystemStore> Find(VELK_HCERTSTORE handle) {
    std::lock_guard guard(lock_);
    const auto it = stores_.find(reinterpret_cast<std::uintptr_t>(handle));
    return it == stores_.end() ? nullptr : it->second;
  }
  // True only when the handle was present; closing the same handle twice fails the second time.
  bool Erase(VELK_HCERTSTORE handle) {
    std::lock_guard guard(lock_);
    return stores_.erase(reinterpret_cast<std::uintptr_t>(handle)) == 1;
  }

 private:
  std::mutex lock_;
  std::uint64_t nextId_ = 0x10000;
  std::map<std::uint64_t, std::shared_ptr<SystemStore>> stores_;
};

StoreTable& Stores() {
  static StoreTable table;
  return table;
}

// Runs fn and turns any exception into the failure value, setting last error to NOT_ENOUGH_MEMORY
// for bad_alloc and for everything else alike. Being noexcept, it lets no exception cross the C
// boundary.
template <typename T, typename Fn>
T guarded(T failure, Fn&& fn) noexcept {
  try {
    return fn();
  } catch (const std::bad_alloc&) {
    velk_set_last_error(VELK_ERROR_NOT_ENOUGH_MEMORY);
  } catch (...) {
    velk_set_last_error(VELK_ERROR_NOT_ENOUGH_MEMORY);
  }
  return failure;
}

// Sets the last error and returns 0, so callers can write return fail(code).
int fail(std::uint32_t err) {
  velk_set_last_error(err);
  return 0;
}

// Copies a property into the caller's buffer by the two-call rule.
int copyOut(std::span<const std::uint8_t> bytes, void* data, std::uint32_t* size) {
  const auto needed = static_cast<std::uint32_t>(bytes.size());
  // A null buffer is a size query: *size receives the needed count (20 for a SHA-1 hash) and the
  // call succeeds.
  if (data == nullptr) {
    *size = needed;
    return 1;
  }
  // When the buffer is too small, nothing is written; *size gets the needed count and the call
  // fails with MORE_DATA.
  if (*size < needed) {
    *size = needed;
    return fail(VELK_ERROR_MORE_DATA);
  }
  std::memcpy(data, bytes.data(), needed);
  *size = needed;
  return 1;
}

// The self-relative key-provider buffer: the record, then the container and
// the provider as NUL-terminated UTF-16.
int copyKeyProv(const KeyProvInfo& info, void* data, std::uint32_t* size) {
  // The record, then each string with its NUL as UTF-16; a 3-character container takes (3 + 1) * 2
  // = 8 bytes.
  const std::size_t head = sizeof(velk_cert_key_prov_info);
  const std::size_t containerBytes = (info.container.size() + 1) * sizeof(char16_t);
  const std::size_t providerBytes = (info.provider.size() + 1) * sizeof(char16_t);
  const auto needed = static_cast<std::uint32_t>(head + containerBytes + providerBytes);
  if (data == nullptr) {
    *size = needed;
    return 1;
  }
  if (*size < needed) {
    *size = needed;
    return fail(VELK_ERROR_MORE_DATA);
  }
  auto* base = static_cast<std::uint8_t*>(data);
  // The record's text pointers aim into this same output buffer, just after the record, so they
  // stay valid only while the caller's buffer does.
  auto* container = reinterpret_cast<std::uint16_t*>(base + head);
  auto* provider = reinterpret_cast<std::uint16_t*>(base + head + containerBytes);
  std::memcpy(container, info.container.c_str(), containerBytes);
  std::memcpy(provider, info.provider.c_str(), providerBytes);
  velk_cert_key_prov_info record{container, provider, info.providerType, info.flags, info.keySpec};
  // The record is copied last, once the strings it points to are in place.
  std::memcpy(base, &record, head);
  *size = needed;
  return 1;
}

// Copies UTF-16 units up to the terminating zero; a null pointer gives an empty string.
std::u16string textOf(const std::uint16_t* text) {
  std::u16string out;
  if (text == nullptr) return out;
  for (; *text != 0; ++text) out.push_back(static_cast<char16_t>(*text));
  return out;
}

}  // namespace
}  // namespace velk::cert

using namespace velk::cert;

extern "C" {

VELK_API const velk_cert_context* velk_cert_create(const uint8_t* der, uint32_t size) {
  return guarded<const velk_cert_context*>(nullptr, [&]() -> const velk_cert_context* {
    // A null pointer fails with the same bad-tag error as bytes that are not exactly one
    // certificate.
    velk_cert_context* ctx = der == nullptr ? nullptr : NewContext(std::span(der, size));
    if (ctx == nullptr) velk_set_last_error(VELK_CRYPT_E_ASN1_BADTAG);
    return ctx;
  });
}

VELK_API const velk_cert_context* velk_cert_duplicate(const velk_cert_context* ctx) {
  // A relaxed increment is enough because the caller already holds a reference that keeps the
  // context alive.
  if (ctx != nullptr) const_cast<velk_cert_context*>(ctx)->refs.fetch_add(1, std::memory_order_relaxed);
  return ctx;
}

VELK_API int velk_cert_free(const velk_cert_context* ctx) {
  if (ctx == nullptr) return 1;
  auto* owned = const_cast<velk_cert_context*>(ctx);
  // The thread that drops the last reference deletes the context; acq_rel makes the other threads'
  // earlier writes visible before that delete. Null is accepted as success.
  if (owned->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) delete owned;
  return 1;
}

VELK_API const uint8_t* velk_cert_encoded(const velk_cert_context* ctx, uint32_t* size) {
  if (ctx == nullptr) return nullptr;
  if (size != nullptr) *size = static_cast<uint32_t>(ctx->der.size());
  // Points into the context's own DER, valid only while a reference is held.
  return ctx->der.data();
}

VELK_API struct x509_st* velk_cert_x509(const velk_cert_context* ctx) {
  // The X509 stays owned by the context and is freed with it.
  return ctx != nullptr ? ctx->x509.get() : nullptr;
}

VELK_API int velk_cert_get_property(const velk_cert_context* ctx, uint32_t prop_id, void* data, uint32_t* size) {
  return guarded(0, [&]() -> int {
    if (ctx == nullptr || size == nullptr) return fail(VELK_E_INVALIDARG);
    switch (prop_id) {
      case VELK_CERT_KEY_PROV_INFO_PROP_ID: {
        const auto info = GetKeyProv(*ctx);
        if (!info) return fail(VELK_CRYPT_E_NOT_FOUND);
        return copyKeyProv(*info, data, size);
      }
      case VELK_CERT_SHA1_HASH_PROP_ID: {
        // The hash is computed from the DER on every call; it is not stored.
        std::uint8_t digest[20];
        SHA1(ctx->der.data(), ctx->der.size(), digest);
        return copyOut(digest, data, size);
      }
      case VELK_CERT_KEY_IDENTIFIER_PROP_ID:
        // Empty only when the certificate had neither a subject key identifier nor public key
        // bits.
        if (ctx->keyIdentifier.empty()) return fail(VELK_CRYPT_E_NOT_FOUND);
        return copyOut(ctx->keyIdentifier, data, size);
      default:
        return fail(VELK_CRYPT_E_NOT_FOUND);
    }
  });
}

VELK_API int velk_cert_set_property(const velk_cert_context* ctx, uint32_t prop_id, uint32_t /*flags*/,
                                    const void* data) {
  return guarded(0, [&]() -> int {
    // Only the key-provider property can be set; the flags argument is ignored.
    if (ctx == nullptr || prop_id != VELK_CERT_KEY_PROV_INFO_PROP_ID) return fail(VELK_E_INVALIDARG);
    std::optional<KeyProvInfo> info;
    // Null data leaves info empty, which clears the property.
    if (data != nullptr) {
      const auto* record = static_cast<const velk_cert_key_prov_info*>(data);
      info = KeyProvInfo{textOf(record->container_name), textOf(record->provider_name), record->provider_type,
                         record->flags, record->key_spec};
    }
    // The strings are decoded before locking, so the lock covers only the assignment.
    std::lock_guard guard(ctx->lock);
    const_cast<velk_cert_context*>(ctx)->keyProv = std::move(info);
    return 1;
  });
}

VELK_API VELK_HCERTSTORE velk_cert_open_system_store(const char* name, uint32_t flags) {
  return guarded<VELK_HCERTSTORE>(nullptr, [&]() -> VELK_HCERTSTORE {
    // The id is taken before opening so the store knows its own serial; when opening fails, that
    // id is simply never used.
    const std::uint64_t id = Stores().NextId();
    std::uint32_t err = 0;
    std::shared_ptr<SystemStore> store = SystemStore::Open(id, name, flags, err);
    if (!store) {
      velk_set_last_error(err);
      return nullptr;
    }
    return Stores().Insert(std::move(store), id);
  });
}

VELK_API int velk_cert_close_store(VELK_HCERTSTORE store) {
  if (store == nullptr) return 1;
  // Closing null succeeds; an unknown or already closed handle fails with INVALID_HANDLE. Calls
  // still holding the store from Find keep it alive until they return.
  return Stores().Erase(store) ? 1 : fail(VELK_ERROR_INVALID_HANDLE);
}

VELK_API const velk_cert_context* velk_cert_enum(VELK_HCERTSTORE store, const velk_cert_context* prev) {
  return guarded<const velk_cert_context*>(nullptr, [&]() -> const velk_cert_context* {
    const auto owner = Stores().Find(store);
    std::uint32_t err = VELK_ERROR_INVALID_HANDLE;
    // Next runs before prev is freed because it works from prev. The caller's reference to prev is
    // released on every path, including a bad handle.
    velk_cert_context* next = owner ? owner->Next(prev, err) : nullptr;
    velk_cert_free(prev);
    if (next == nullptr) velk_set_last_error(err);
    return next;
  });
}

VELK_API const velk_cert_context* velk_cert_find_issuer(VELK_HCERTSTORE store, const velk_cert_context* subject,
                                                        const velk_cert_context* prev) {
  return guarded<const velk_cert_context*>(nullptr, [&]() -> const velk_cert_context* {
    const auto owner = Stores().Find(store);
    // The error defaults to invalid handle when there is no store and to invalid argument when
    // subject is null; NextIssuer may overwrite it.
    std::uint32_t err = owner ? VELK_E_INVALIDARG : static_cast<std::uint32_t>(VELK_ERROR_INVALID_HANDLE);
    velk_cert_context* next = owner && subject != nullptr ? owner->NextIssuer(*subject, prev, err) : nullptr;
    velk_cert_free(prev);
    if (next == nullptr) velk_set_last_error(err);
    return next;
  });
}

VELK_API int velk_cert_add_to_store(VELK_HCERTSTORE store, const velk_cert_context* ctx, uint32_t disposition,
                                    const velk_cert_context** added) {
  return guarded(0, [&]() -> int {
    // *added is cleared first so it is null on every failure path.
    if (added != nullptr) *added = nullptr;
    const auto owner = Stores().Find(store);
    if (!owner) return fail(VELK_ERROR_INVALID_HANDLE);
    // Only the replace-existing disposition is accepted.
    if (ctx == nullptr || disposition != VELK_CERT_STORE_ADD_REPLACE_EXISTING) return fail(VELK_E_INVALIDARG);
    velk_cert_context* copy = nullptr;
    // A copy of the stored context is requested only when the caller asked for one.
    const std::uint32_t err = owner->Add(*ctx, added != nullptr ? &copy : nullptr);
    if (err != 0) return fail(err);
    if (added != nullptr) *added = copy;
    return 1;
  });
}

VELK_API int velk_cert_delete_from_store(const velk_cert_context* ctx) {
  return guarded(0, [&]() -> int {
    if (ctx == nullptr) return fail(VELK_E_INVALIDARG);
    // The caller's reference is released whether or not the delete succeeds.
    const std::uint32_t err = DeleteStored(*ctx);
    velk_cert_free(ctx);
    return err == 0 ? 1 : fail(err);
  });
}

}  // extern "C"
