// The dispatcher's CryptoAPI functions: each resolves its handles in the live
// sets, calls the provider's entry point with the inner handles outside any
// lock of its own, and passes the provider's result and last error through.
#include "velk/capi.h"

#include "handle_table.h"
#include "provider_library.h"

namespace velk::capi {
namespace {

// Records `code` as the last error and answers FALSE. Every early return below that rejects a
// handle or argument goes through it. A provider's own FALSE is returned as is, so the provider's
// last error is what the caller sees.
BOOL Fail(std::uint32_t code) {
  velk_set_last_error(code);
  return FALSE;
}

// The single handle table through which every function below resolves contexts, keys and hashes.
HandleTable& Table() { return HandleTable::Instance(); }

// A second handle of a call that must belong to the first one's context;
// 0 stands for none.
struct Companion {
  // False when a nonzero handle did not resolve or resolved to another context. A zero handle
  // leaves it true.
  bool ok = true;
  // The lookup result for the companion handle; empty when the handle was 0 or unknown.
  std::optional<Use> use;
  // The provider's own object for the companion. It is what reaches the provider, and it stays 0
  // when there is no companion, so the provider is told "none".
  std::uintptr_t inner = 0;
};
// Checks that the companion resolves and reports the same context as `first`. For example,
// exporting a key of context 1 under an exchange key of context 2 gives ok false, and the provider
// never receives an inner object that belongs to another context.
Companion UseCompanion(ObjectKind kind, std::uintptr_t handle, const Use& first) {
  // Zero means "no companion": ok stays true and inner stays 0. Callers that require a companion
  // (DeriveKey, VerifySignature) test the handle for 0 themselves.
  if (handle == 0) return Companion{};
  // Starts as not ok, so a failed lookup stays a failure even before the context comparison.
  Companion companion{false, Table().UseObject(kind, handle), 0};
  companion.ok = companion.use && companion.use->context() == first.context();
  // The inner object is read only once the companion has proven valid.
  if (companion.ok) companion.inner = companion.use->innerObject();
  return companion;
}

// Registers a key or hash the provider just made; when the context was
// released meanwhile the provider's object is dropped again.
BOOL Register(ObjectKind kind, const Use& use, std::uintptr_t inner, std::uintptr_t* out) {
  // The new dispatcher handle is recorded under the call's context. A result of 0 means the table
  // refused it.
  const std::uintptr_t handle = Table().AddObject(kind, use.context(), inner);
  if (handle == 0) {
    // Destroys the provider object with the same inner context, so nothing is left that no handle
    // can name. The destroy's own result is ignored, and the caller gets NTE_BAD_UID.
    if (kind == ObjectKind::key) use.provider().DestroyKey(use.innerContext(), inner);
    else use.provider().DestroyHash(use.innerContext(), inner);
    return Fail(NTE_BAD_UID);
  }
  *out = handle;
  return TRUE;
}

}  // namespace
}  // namespace velk::capi

using velk::capi::Fail;
using velk::capi::ObjectKind;
using velk::capi::Table;

extern "C" {

// Finds the provider by name and type, lets it acquire its own context, and wraps that inner
// context in a dispatcher handle. When the provider's AcquireContext fails, FALSE is returned
// without Fail, so its last error passes through.
VELK_API BOOL velk_CryptAcquireContextA(HCRYPTPROV* phProv, LPCSTR szContainer, LPCSTR szProvider,
                                        DWORD dwProvType, DWORD dwFlags) {
  if (phProv == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  const velk::capi::ProviderLookup found = velk::capi::FindProvider(szProvider, dwProvType);
  if (found.error != 0) return Fail(found.error);
  // The table handed to the provider. pszProvName points into the provider record's name string,
  // so it stays valid only while that string is unchanged.
  VTableProvStruc table{};
  table.Version = 3;
  table.dwProvType = dwProvType;
  table.pszProvName = const_cast<char*>(found.provider->name.c_str());
  HCRYPTPROV inner = 0;
  if (!found.provider->AcquireContext(&inner, szContainer, dwFlags, &table)) return FALSE;
  // Deleting a key set leaves no context to wrap. With CRYPT_DELETEKEYSET and an inner handle of
  // 0, nothing is registered and the caller gets 0 with TRUE.
  if ((dwFlags & CRYPT_DELETEKEYSET) != 0 && inner == 0) {
    *phProv = 0;
    return TRUE;
  }
  *phProv = Table().AddContext(found.provider, inner);
  return TRUE;
}

// The handle is retired in the table before the provider is called. A handle that no longer
// resolves, or cannot be retired, yields NTE_BAD_UID, and ReleaseContext is not reached.
VELK_API BOOL velk_CryptReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use || !Table().RetireContext(hProv, *use)) return Fail(NTE_BAD_UID);
  return use->provider().ReleaseContext(use->innerContext(), dwFlags);
}

// The dispatcher handle is swapped for the inner context; every other argument and the result pass
// through unchanged.
VELK_API BOOL velk_CryptGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  return use->provider().GetProvParam(use->innerContext(), dwParam, pbData, pdwDataLen, dwFlags);
}

// Checks run in order: context first, then the output pointer. A call with both an unknown handle
// and a null phKey therefore reports NTE_BAD_UID.
VELK_API BOOL velk_CryptGenKey(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  if (phKey == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!use->provider().GenKey(use->innerContext(), Algid, dwFlags, &inner)) return FALSE;
  return velk::capi::Register(ObjectKind::key, *use, inner, phKey);
}

// The base hash is mandatory here. UseCompanion treats 0 as none, so the explicit zero test turns
// a missing hash into NTE_BAD_HASH. A hash of another context fails the same way.
VELK_API BOOL velk_CryptDeriveKey(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData,
                                  DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  const velk::capi::Companion base = velk::capi::UseCompanion(ObjectKind::hash, hBaseData, *use);
  if (hBaseData == 0 || !base.ok) return Fail(NTE_BAD_HASH);
  if (phKey == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!use->provider().DeriveKey(use->innerContext(), Algid, base.inner, dwFlags, &inner))
    return FALSE;
  return velk::capi::Register(ObjectKind::key, *use, inner, phKey);
}

// Each successful call registers a new dispatcher key handle for the provider's user key, exactly
// like a generated key.
VELK_API BOOL velk_CryptGetUserKey(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  if (phUserKey == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!use->provider().GetUserKey(use->innerContext(), dwKeySpec, &inner)) return FALSE;
  return velk::capi::Register(ObjectKind::key, *use, inner, phUserKey);
}

// Retire before destroy, as in ReleaseContext. A key that cannot be resolved or retired gives
// NTE_BAD_KEY, and the provider is not called.
VELK_API BOOL velk_CryptDestroyKey(HCRYPTKEY hKey) {
  std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use || !Table().RetireObject(ObjectKind::key, hKey, *use)) return Fail(NTE_BAD_KEY);
  return use->provider().DestroyKey(use->innerContext(), use->innerObject());
}

// hExpKey may be 0, passing inner 0 to the provider. A nonzero one must share hKey's context.
VELK_API BOOL velk_CryptExportKey(HCRYPTKEY hKey, HCRYPTKEY hExpKey, DWORD dwBlobType,
                                  DWORD dwFlags, BYTE* pbData, DWORD* pdwDataLen) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use) return Fail(NTE_BAD_KEY);
  const velk::capi::Companion exchange = velk::capi::UseCompanion(ObjectKind::key, hExpKey, *use);
  if (!exchange.ok) return Fail(NTE_BAD_KEY);
  return use->provider().ExportKey(use->innerContext(), use->innerObject(), exchange.inner,
                                   dwBlobType, dwFlags, pbData, pdwDataLen);
}

// The optional unwrap key is checked against the context named by hProv, not against any key.
VELK_API BOOL velk_CryptImportKey(HCRYPTPROV hProv, const BYTE* pbData, DWORD dwDataLen,
                                  HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  const velk::capi::Companion unwrap = velk::capi::UseCompanion(ObjectKind::key, hPubKey, *use);
  if (!unwrap.ok) return Fail(NTE_BAD_KEY);
  if (phKey == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTKEY inner = 0;
  if (!use->provider().ImportKey(use->innerContext(), pbData, dwDataLen, unwrap.inner, dwFlags,
                                 &inner))
    return FALSE;
  return velk::capi::Register(ObjectKind::key, *use, inner, phKey);
}

VELK_API BOOL velk_CryptSetKeyParam(HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                                    DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use) return Fail(NTE_BAD_KEY);
  return use->provider().SetKeyParam(use->innerContext(), use->innerObject(), dwParam, pbData,
                                     dwFlags);
}

VELK_API BOOL velk_CryptGetKeyParam(HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                                    DWORD* pdwDataLen, DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use) return Fail(NTE_BAD_KEY);
  return use->provider().GetKeyParam(use->innerContext(), use->innerObject(), dwParam, pbData,
                                     pdwDataLen, dwFlags);
}

// hKey is optional. When given, it must belong to hProv's context, or the call fails with
// NTE_BAD_KEY.
VELK_API BOOL velk_CryptCreateHash(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTKEY hKey, DWORD dwFlags,
                                   HCRYPTHASH* phHash) {
  const std::optional<velk::capi::Use> use = Table().UseContext(hProv);
  if (!use) return Fail(NTE_BAD_UID);
  const velk::capi::Companion key = velk::capi::UseCompanion(ObjectKind::key, hKey, *use);
  if (!key.ok) return Fail(NTE_BAD_KEY);
  if (phHash == nullptr) return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTHASH inner = 0;
  if (!use->provider().CreateHash(use->innerContext(), Algid, key.inner, dwFlags, &inner))
    return FALSE;
  return velk::capi::Register(ObjectKind::hash, *use, inner, phHash);
}

VELK_API BOOL velk_CryptHashData(HCRYPTHASH hHash, const BYTE* pbData, DWORD dwDataLen,
                                 DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use) return Fail(NTE_BAD_HASH);
  return use->provider().HashData(use->innerContext(), use->innerObject(), pbData, dwDataLen,
                                  dwFlags);
}

VELK_API BOOL velk_CryptGetHashParam(HCRYPTHASH hHash, DWORD dwParam, BYTE* pbData,
                                     DWORD* pdwDataLen, DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use) return Fail(NTE_BAD_HASH);
  return use->provider().GetHashParam(use->innerContext(), use->innerObject(), dwParam, pbData,
                                      pdwDataLen, dwFlags);
}

VELK_API BOOL velk_CryptSetHashParam(HCRYPTHASH hHash, DWORD dwParam, const BYTE* pbData,
                                     DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use) return Fail(NTE_BAD_HASH);
  return use->provider().SetHashParam(use->innerContext(), use->innerObject(), dwParam, pbData,
                                      dwFlags);
}

// Same retire-then-destroy order as CryptDestroyKey, with NTE_BAD_HASH as the rejection.
VELK_API BOOL velk_CryptDestroyHash(HCRYPTHASH hHash) {
  std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use || !Table().RetireObject(ObjectKind::hash, hHash, *use)) return Fail(NTE_BAD_HASH);
  return use->provider().DestroyHash(use->innerContext(), use->innerObject());
}

// The description argument is ignored; the provider always receives nullptr in its place.
VELK_API BOOL velk_CryptSignHashA(HCRYPTHASH hHash, DWORD dwKeySpec, LPCSTR /*szDescription*/,
                                  DWORD dwFlags, BYTE* pbSignature, DWORD* pdwSigLen) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use) return Fail(NTE_BAD_HASH);
  return use->provider().SignHash(use->innerContext(), use->innerObject(), dwKeySpec, nullptr,
                                  dwFlags, pbSignature, pdwSigLen);
}

// The public key is mandatory and must belong to the hash's context. A zero handle or a foreign
// key gives NTE_BAD_KEY.
VELK_API BOOL velk_CryptVerifySignatureA(HCRYPTHASH hHash, const BYTE* pbSignature,
                                         DWORD dwSigLen, HCRYPTKEY hPubKey,
                                         LPCSTR /*szDescription*/, DWORD dwFlags) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::hash, hHash);
  if (!use) return Fail(NTE_BAD_HASH);
  const velk::capi::Companion key = velk::capi::UseCompanion(ObjectKind::key, hPubKey, *use);
  if (hPubKey == 0 || !key.ok) return Fail(NTE_BAD_KEY);
  return use->provider().VerifySignature(use->innerContext(), use->innerObject(), pbSignature,
                                         dwSigLen, key.inner, nullptr, dwFlags);
}

// hHash is optional. When given, it must share the key's context, otherwise the call fails with
// NTE_BAD_HASH.
VELK_API BOOL velk_CryptEncrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                BYTE* pbData, DWORD* pdwDataLen, DWORD dwBufLen) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use) return Fail(NTE_BAD_KEY);
  const velk::capi::Companion hash = velk::capi::UseCompanion(ObjectKind::hash, hHash, *use);
  if (!hash.ok) return Fail(NTE_BAD_HASH);
  return use->provider().Encrypt(use->innerContext(), use->innerObject(), hash.inner, Final,
                                 dwFlags, pbData, pdwDataLen, dwBufLen);
}

// Same companion rule as CryptEncrypt. The decrypted length comes back through pdwDataLen from the
// provider.
VELK_API BOOL velk_CryptDecrypt(HCRYPTKEY hKey, HCRYPTHASH hHash, BOOL Final, DWORD dwFlags,
                                BYTE* pbData, DWORD* pdwDataLen) {
  const std::optional<velk::capi::Use> use = Table().UseObject(ObjectKind::key, hKey);
  if (!use) return Fail(NTE_BAD_KEY);
  const velk::capi::Companion hash = velk::capi::UseCompanion(ObjectKind::hash, hHash, *use);
  if (!hash.ok) return Fail(NTE_BAD_HASH);
  return use->provider().Decrypt(use->innerContext(), use->innerObject(), hash.inner, Final,
                                 dwFlags, pbData, pdwDataLen);
}

}  // extern "C"
