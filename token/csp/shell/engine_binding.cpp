// Loading the engine by the configured path.
#include "engine_binding.h"

#include "device_stack_config.h"
#include "log_variant.h"
#include "velk/platform.h"

#include <mutex>
#include <optional>
#include <string>

namespace grisholt {
namespace {

// Capacity handed to ReadDeviceStackPath; the tests show a 511-byte path loading and a 512-byte
// path counted as no path.
constexpr std::uint32_t kEnginePathCapacity = 512;
constexpr int kDebugLevel = 4;

void Debug(std::string_view message, int line) {
  kivlog::Write(kivlog::kCspShellLog, kDebugLevel, __FILE__, line, message, 0);
}

// The engine module and its entries; the module is freed when the shell
// is unloaded.
class LoadedEngine {
 public:
  LoadedEngine() = default;
  LoadedEngine(const LoadedEngine&) = delete;
  LoadedEngine& operator=(const LoadedEngine&) = delete;
  ~LoadedEngine() {
    if (module_ != nullptr) velk_library_free(module_);
  }

  const EngineEntries& Get() {
    // std::call_once runs Load for the first caller only, and concurrent callers wait for it; a
    // failed load is never retried, so the entries stay null for the module's life.
    std::call_once(once_, [this] { Load(); });
    return entries_;
  }

 private:
  void Load() {
    Debug(csp::kDeviceStackKey, __LINE__);
    Debug("CSPPath", __LINE__);
    const std::optional<std::string> path =
        csp::ReadDeviceStackPath("CSPPath", kEnginePathCapacity);
    // With no path or an unloadable library, every entry stays null, which the forwarders turn
    // into NTE_PROVIDER_DLL_FAIL.
    if (!path) return;
    module_ = velk_library_load(path->c_str());
    if (module_ == nullptr) return;
#define GRISHOLT_BIND(name, params, args) \
  entries_.name = reinterpret_cast<PFN_CP##name>(velk_library_symbol(module_, "KivCP" #name));
    // Binds each entry to "KivCP" plus its name, e.g. "KivCPAcquireContext"; a symbol the library
    // lacks fails only that entry.
    CAPI_PROVIDER_ENTRIES(GRISHOLT_BIND)
#undef GRISHOLT_BIND
  }

  std::once_flag once_;
  void* module_ = nullptr;
  EngineEntries entries_;
};

// Namespace-scope object, so its destructor frees the module when the shell is unloaded.
LoadedEngine loadedEngine;

}  // namespace

const EngineEntries& Engine() { return loadedEngine.Get(); }

}  // namespace grisholt
