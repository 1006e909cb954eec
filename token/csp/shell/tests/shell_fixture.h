// Grisholt under test: a fresh system root, the device stack's key, and
// private copies of libgrisholt.so (each copy loads its engine once, so
// every scenario gets its own).
#pragma once

#include "capi/provider.h"
#include "fake_control.h"
#include "registry_fixture.h"

#include <dlfcn.h>

#include <filesystem>
#include <string>

namespace shelltest {

inline constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
inline constexpr char kProviderKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\LQT Corvane CSP";

// One loaded copy of the shell with its exports bound.
struct ShellCopy {
  explicit ShellCopy(const std::filesystem::path& file) : path(file) {
    module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
#define SHELLTEST_BIND(name, params, args) \
  entries.name = reinterpret_cast<PFN_CP##name>(dlsym(module, "CP" #name));
    CAPI_PROVIDER_ENTRIES(SHELLTEST_BIND)
#undef SHELLTEST_BIND
    registerServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllRegisterServer"));
    unregisterServer = reinterpret_cast<HRESULT (*)()>(dlsym(module, "DllUnregisterServer"));
  }
  ShellCopy(const ShellCopy&) = delete;
  ShellCopy& operator=(const ShellCopy&) = delete;
  ~ShellCopy() {
    if (module != nullptr) dlclose(module);
  }

  std::filesystem::path path;
  void* module = nullptr;
  struct {
#define SHELLTEST_FIELD(name, params, args) PFN_CP##name name = nullptr;
    CAPI_PROVIDER_ENTRIES(SHELLTEST_FIELD)
#undef SHELLTEST_FIELD
  } entries;
  HRESULT (*registerServer)() = nullptr;
  HRESULT (*unregisterServer)() = nullptr;
};

class ShellTest : public regtest::RegistryTest {
 protected:
  // A private copy of the built shell under the test's root.
  std::filesystem::path CopyShell(const std::string& fileName) const {
    const std::filesystem::path copy = std::filesystem::path(root_) / fileName;
    std::filesystem::copy_file(GRISHOLT_LIBRARY, copy,
                               std::filesystem::copy_options::overwrite_existing);
    return copy;
  }
  static std::int32_t SetEnginePath(const std::string& path) {
    return regtest::setAt(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, "CSPPath", VELK_REG_SZ,
                          regtest::sz(path));
  }
  static bool ProviderKeyExists() {
    VELK_HKEY key = nullptr;
    if (velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kProviderKey, VELK_KEY_READ, &key) != 0)
      return false;
    velk_reg_close_key(key);
    return true;
  }
};

}  // namespace shelltest
