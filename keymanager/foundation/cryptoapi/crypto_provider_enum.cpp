/*
 * Lists the key containers of a named provider into one process-wide record, which GetProvider
 * then reads by index, and uses that list to find the container whose key matches a certificate.
 * EnumProvider must run before GetProvider; each run replaces the record, and its mutex guards
 * every read and write. ImportCert calls EnumProvider, copies the names, then opens each container
 * with CCryptoProvider until one accepts the certificate.
 */
#include "foundation/cryptoapi/crypto_provider_enum.h"

#include "foundation/cryptoapi/crypto_provider.h"
#include "foundation/support/code_page.h"
#include "foundation/support/length_rule.h"
#include "foundation/support/trace.h"
#include "velk/capi.h"

#include <algorithm>
#include <cstring>
#include <mutex>
#include <string>
#include <vector>

namespace tessmoor {
namespace {

// Capacity, in char16_t units, that ImportCert requires of the container-name buffer.
constexpr uint32_t kContainerChars = 64;
// Bytes offered per container name; the vector gets one more so a terminator always fits.
constexpr DWORD kNameBuffer = 512;

// The last enumeration: its provider and container names.
struct Enumeration {
  std::mutex mutex;
  std::string provider;
  std::vector<std::string> containers;
};
// A function-local static built on first use and shared by every caller and thread.
Enumeration& LastEnumeration() {
  static Enumeration enumeration;
  return enumeration;
}

}  // namespace

KeyManagerResult CCryptoProviderEnum::EnumProvider(const char* providerName, uint32_t* count) {
  static constexpr char kTag[] = "CCryptoProviderEnum::EnumProvider";
  KM_TRACE_BEGIN(kTag);
  if (providerName == nullptr || providerName[0] == '\0' || count == nullptr) {
    KM_TRACE_ERROR(kTag, "lpcsCSPName or pulCount is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  Enumeration& last = LastEnumeration();
  std::lock_guard lock(last.mutex);
  // The record is cleared before the acquire, so any failure or empty result leaves no names and
  // GetProvider refuses every index until the next successful run.
  last.provider = providerName;
  last.containers.clear();
  HCRYPTPROV prov = 0;
  if (!velk_CryptAcquireContextA(&prov, nullptr, providerName, PROV_RSA_FULL, CRYPT_SILENT)) {
    const uint32_t error = velk_get_last_error();
    // NTE_BAD_KEYSET from the acquire counts as zero containers, not as an error.
    if (error == NTE_BAD_KEYSET) {
      *count = 0;
      KM_TRACE_END(kTag);
      return KMR_SUCCESS;
    }
    KM_TRACE_ERROR(kTag, "CryptAcquireContextA() failed! ulRes=0x%x", error);
    return ConvertWin32Error(error);
  }
  std::vector<char> name(kNameBuffer + 1);
  uint32_t error = 0;
  // CRYPT_FIRST on the first call and CRYPT_NEXT after; the loop ends only when a call fails, and
  // ERROR_NO_MORE_ITEMS is the normal end.
  for (DWORD flags = CRYPT_FIRST;; flags = CRYPT_NEXT) {
    DWORD length = kNameBuffer;
    if (!velk_CryptGetProvParam(prov, PP_ENUMCONTAINERS, reinterpret_cast<BYTE*>(name.data()),
                                &length, flags)) {
      error = velk_get_last_error();
      break;
    }
    // The terminator is written at min(length, 512), whether or not length counts one; index 512
    // is the extra byte.
    name[std::min<DWORD>(length, kNameBuffer)] = '\0';
    last.containers.emplace_back(name.data());
    KM_TRACE(kTag, "%d:%s", static_cast<int>(last.containers.size() - 1), name.data());
  }
  velk_CryptReleaseContext(prov, 0);
  // Any other error discards the partial list and leaves *count unchanged.
  if (error != ERROR_NO_MORE_ITEMS) {
    KM_TRACE_ERROR(kTag, "CryptGetProvParam() failed! ulRes=0x%x", error);
    last.containers.clear();
    return ConvertWin32Error(error);
  }
  *count = static_cast<uint32_t>(last.containers.size());
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

KeyManagerResult CCryptoProviderEnum::GetProvider(uint32_t index, char* out, uint32_t* length) {
  static constexpr char kTag[] = "CCryptoProviderEnum::GetProvider";
  Enumeration& last = LastEnumeration();
  std::lock_guard lock(last.mutex);
  if (index >= last.containers.size() || length == nullptr) {
    KM_TRACE_ERROR(kTag, "ulIndex is incorrected or pulCount is NULL! ulIndex=0x%x", index);
    return KMR_BAD_ARGUMENT;
  }
  const std::string& name = last.containers[index];
  return CopyOut(kTag, {reinterpret_cast<const uint8_t*>(name.c_str()), name.size() + 1},
                 reinterpret_cast<uint8_t*>(out), length);
}

KeyManagerResult CCryptoProviderEnum::ImportCert(const char* providerName, uint32_t usage,
                                                 const uint8_t* der, uint32_t length,
                                                 char16_t* container, uint32_t* containerLength) {
  static constexpr char kTag[] = "CCryptoProviderEnum::ImportCert";
  KM_TRACE_BEGIN(kTag);
  if (providerName == nullptr || providerName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsCSPName or pulCount is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (der == nullptr || length == 0) {
    KM_TRACE_ERROR(kTag, "lpbtCertData or ulCertLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (containerLength == nullptr) {
    KM_TRACE_ERROR(kTag, "pulContainerLen is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  // The output capacity is checked before any container is touched.
  if (const auto answered =
          CheckOutLength({kTag, nullptr, "Buffer is to small!"}, kContainerChars, container, containerLength)) {
    return *answered;
  }
  uint32_t count = 0;
  // EnumProvider takes the mutex itself, so it is called without holding it.
  KeyManagerResult result = EnumProvider(providerName, &count);
  if (result != KMR_SUCCESS || count == 0) {
    KM_TRACE_ERROR(kTag, "EnumProvider() failed or container is not exist! rv = 0x%x", result);
    return result != KMR_SUCCESS ? result : KMR_CONTAINER_NOT_FOUND;
  }
  std::vector<std::string> names;
  {
    Enumeration& last = LastEnumeration();
    std::lock_guard lock(last.mutex);
    // Copying the names under the lock keeps another enumeration from changing the list while each
    // container is tried.
    names = last.containers;
  }
  for (const std::string& name : names) {
    CCryptoProvider provider;
    result = provider.OpenByName(providerName, name.c_str());
    if (result != KMR_SUCCESS) {
      KM_TRACE_ERROR(kTag, "pProvider->OpenByName() whith container: %s failed! ulRes = 0x%x",
                     name.c_str(), result);
      continue;
    }
    result = provider.ImportCert(usage, der, length);
    // A container whose key differs from the certificate's, or that lacks the key, is skipped; if
    // none accepts it, the last container's failure is returned.
    if (result != KMR_SUCCESS) continue;
    KM_TRACE(kTag, "New certificate has been imported to container:%s", name.c_str());
    // A name that fails to convert goes out empty; for a 3-character name, 4 units are copied and
    // *containerLength becomes 3.
    const std::u16string wide = CodePageToWide(name, CodePage::Ansi).value_or(std::u16string());
    // The name goes out with its terminator; the length stored is its characters.
    result = CopyOut(LengthLog{kTag, nullptr, "Buffer is to small!"},
                     std::span<const char16_t>(wide.c_str(), wide.size() + 1), container, containerLength,
                     static_cast<uint32_t>(wide.size()));
    if (result == KMR_SUCCESS) KM_TRACE_END(kTag);
    return result;
  }
  return result;
}

KeyManagerResult CCryptoProviderEnum::DestoryProvider(const char* providerName,
                                                      const char* container) {
  static constexpr char kTag[] = "CCryptoProviderEnum::DestoryProvider";
  KM_TRACE_BEGIN(kTag);
  if (providerName == nullptr || providerName[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsCSPName is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  if (container == nullptr || container[0] == '\0') {
    KM_TRACE_ERROR(kTag, "lpcsContainer is NULL!");
    return KMR_BAD_ARGUMENT;
  }
  HCRYPTPROV prov = 0;
  // CRYPT_DELETEKEYSET deletes the container and leaves no valid context, so none is released.
  if (!velk_CryptAcquireContextA(&prov, container, providerName, PROV_RSA_FULL,
                                 CRYPT_DELETEKEYSET)) {
    const uint32_t error = velk_get_last_error();
    KM_TRACE_ERROR(kTag, "CryptAcquireContextA() failed! ulRes=0x%x", error);
    return ConvertWin32Error(error);
  }
  KM_TRACE(kTag, "CSP container has deleted!");
  KM_TRACE_END(kTag);
  return KMR_SUCCESS;
}

}  // namespace tessmoor
