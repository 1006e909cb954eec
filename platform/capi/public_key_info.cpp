// CryptExportPublicKeyInfo and CryptImportPublicKeyInfo over the provider's
// PUBLICKEYBLOB.
#include "velk/capi.h"

#include "public_key_blob.h"

#include <algorithm>
#include <cstring>

namespace {

// Sets the last error and returns FALSE, so a failing path is a single return statement.
BOOL Fail(std::uint32_t code) {
  velk_set_last_error(code);
  return FALSE;
}

// Destroys a key while keeping the caller's last error.
void DestroyQuietly(HCRYPTKEY key) {
  // The destroy can set its own last error. Restoring the saved one keeps the failed step's error
  // for the caller, which the export test expecting NTE_BAD_KEY_STATE relies on.
  const std::uint32_t saved = velk_get_last_error();
  velk_CryptDestroyKey(key);
  velk_set_last_error(saved);
}

}  // namespace

extern "C" {

VELK_API BOOL velk_CryptExportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwKeySpec,
                                            DWORD dwCertEncodingType, BYTE* pbInfo,
                                            DWORD* pcbInfo) {
  if (pcbInfo == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0)
    return Fail(VELK_ERROR_INVALID_PARAMETER);
  HCRYPTKEY key = 0;
  if (!velk_CryptGetUserKey(hProv, dwKeySpec, &key)) return FALSE;
  DWORD length = 0;
  // This first export only sizes the blob. Once CryptGetUserKey has succeeded, the key is
  // destroyed on every path out.
  if (!velk_CryptExportKey(key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) {
    DestroyQuietly(key);
    return FALSE;
  }
  velk::capi::Bytes blob(length);
  if (!velk_CryptExportKey(key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) {
    DestroyQuietly(key);
    return FALSE;
  }
  DestroyQuietly(key);
  // The filling call may report fewer bytes than the sizing call; the blob is cut to that length
  // and never grown past its buffer.
  blob.resize(std::min<std::size_t>(length, blob.size()));
  const std::optional<velk::capi::Bytes> der = velk::capi::SpkiFromPublicKeyBlob(blob);
  if (!der) return Fail(NTE_BAD_PUBLIC_KEY);
  const DWORD needed = static_cast<DWORD>(der->size());
  // With no output buffer, only the needed size is reported, as a successful size query.
  if (pbInfo == nullptr) {
    *pcbInfo = needed;
    return TRUE;
  }
  // A buffer that is too small gets the needed size back with ERROR_MORE_DATA, and nothing is
  // copied.
  if (*pcbInfo < needed) {
    *pcbInfo = needed;
    return Fail(ERROR_MORE_DATA);
  }
  std::memcpy(pbInfo, der->data(), der->size());
  *pcbInfo = needed;
  return TRUE;
}

VELK_API BOOL velk_CryptImportPublicKeyInfo(HCRYPTPROV hProv, DWORD dwCertEncodingType,
                                            const BYTE* pbInfo, DWORD cbInfo, HCRYPTKEY* phKey) {
  if (pbInfo == nullptr || phKey == nullptr || (dwCertEncodingType & X509_ASN_ENCODING) == 0)
    return Fail(VELK_ERROR_INVALID_PARAMETER);
  const std::optional<velk::capi::Bytes> blob =
      velk::capi::PublicKeyBlobFromSpki({pbInfo, cbInfo});
  if (!blob) return Fail(NTE_BAD_PUBLIC_KEY);
  // The converted blob is imported with no import key and flags 0.
  return velk_CryptImportKey(hProv, blob->data(), static_cast<DWORD>(blob->size()), 0, 0, phKey);
}

}  // extern "C"
