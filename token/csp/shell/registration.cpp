// Self-registration as the provider "LQT Corvane CSP" of type 1, as
// regsvr32 would run it: "Image Path" is the absolute path of this very
// library file, found through the dynamic loader.
#include "capi/provider.h"
#include "velk/registry.h"

#include <dlfcn.h>

#include <climits>
#include <cstdlib>
#include <string>

namespace {

constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider";
constexpr char kProviderName[] = "LQT Corvane CSP";
constexpr HRESULT kInvalidHandle = static_cast<HRESULT>(0x80070006u);
constexpr HRESULT kInvalidName = static_cast<HRESULT>(0x8007007Bu);

// Positive codes keep their low 16 bits under 0x80070000, e.g. 5 becomes 0x80070005; zero and
// negative values pass through, so success stays 0.
HRESULT FromWin32(std::int32_t code) {
  return code > 0 ? static_cast<HRESULT>(0x80070000u | (static_cast<std::uint32_t>(code) & 0xFFFFu))
                  : static_cast<HRESULT>(code);
}

// Owns one registry handle: out() lends its slot to a create call, and Close or destruction
// releases it and clears it, so a second Close does nothing.
class KeyOwner {
 public:
  KeyOwner() = default;
  KeyOwner(const KeyOwner&) = delete;
  KeyOwner& operator=(const KeyOwner&) = delete;
  ~KeyOwner() { Close(); }
  VELK_HKEY* out() { return &key_; }
  VELK_HKEY get() const { return key_; }
  void Close() {
    if (key_ != nullptr) velk_reg_close_key(key_);
    key_ = nullptr;
  }

 private:
  VELK_HKEY key_ = nullptr;
};

// Removes the provider key; errors are of no interest to either caller.
void DeleteProviderKey() {
  KeyOwner parent;
  // The parent is opened with create, so a missing parent is made rather than failing; only the
  // provider's subtree is then deleted.
  if (velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kProviderKey, VELK_KEY_ALL_ACCESS,
                          parent.out()) == VELK_ERROR_SUCCESS)
    velk_reg_delete_tree(parent.get(), kProviderName);
}

// This library's own file, absolute.
bool OwnPath(std::string& path) {
  Dl_info info{};
  // dladdr on a function of this library names the file holding it rather than the host program;
  // realpath then makes it absolute.
  if (dladdr(reinterpret_cast<void*>(&DllRegisterServer), &info) == 0 ||
      info.dli_fname == nullptr)
    return false;
  char resolved[PATH_MAX];
  if (realpath(info.dli_fname, resolved) == nullptr) return false;
  path = resolved;
  return true;
}

HRESULT Register() {
  std::string path;
  if (!OwnPath(path)) return kInvalidHandle;
  // If there were no slash, rfind's npos plus 1 wraps to 0 and the whole path is the file name.
  const std::string fileName = path.substr(path.rfind('/') + 1);
  // A name without a dot, e.g. "grisholt", fails before any key is touched; DllRegisterServer
  // still deletes a key left by an earlier registration.
  if (fileName.find('.') == std::string::npos) return kInvalidName;
  KeyOwner parent;
  KeyOwner provider;
  std::int32_t status = velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kProviderKey,
                                            VELK_KEY_ALL_ACCESS, parent.out());
  if (status == VELK_ERROR_SUCCESS)
    status = velk_reg_create_key(parent.get(), kProviderName, VELK_KEY_ALL_ACCESS,
                                 provider.out());
  // Only the provider key is needed for the values, so the parent is released early.
  parent.Close();
  if (status == VELK_ERROR_SUCCESS)
    status = velk_reg_set_value(provider.get(), "Image Path", VELK_REG_SZ,
                                reinterpret_cast<const std::uint8_t*>(path.c_str()),
                                static_cast<std::uint32_t>(path.size() + 1));
  if (status == VELK_ERROR_SUCCESS) {
    // Four bytes, low byte first: PROV_RSA_FULL followed by zeros.
    const std::uint8_t type[4] = {PROV_RSA_FULL, 0, 0, 0};
    status = velk_reg_set_value(provider.get(), "Type", VELK_REG_DWORD, type, sizeof type);
  }
  return FromWin32(status);
}

}  // namespace

extern "C" {

CAPI_PROVIDER_API HRESULT DllRegisterServer(void) {
  const HRESULT result = Register();
  // Any failure rolls back by deleting the provider key, so no half-written registration stays.
  if (result != 0) DeleteProviderKey();
  return result;
}

CAPI_PROVIDER_API HRESULT DllUnregisterServer(void) {
  DeleteProviderKey();
  // Reports success whether or not a key existed or could be removed.
  return 0;
}

}  // extern "C"
