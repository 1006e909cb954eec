// Loading and binding the SKF and dialog libraries.
#include "bound_libraries.h"

#include "device_stack_config.h"
#include "velk/platform.h"

#include <optional>
#include <string>

namespace dornfel {
namespace {

// Loads the dialog library and the SKF library once per process, from paths read from the device
// stack's configuration. It resolves their exported functions into two tables of pointers and
// frees both modules when the static holder is destroyed. Exports reach the tables through
// LoadBoundLibraries, SkfTable and DialogTable. A module or symbol that fails to load leaves its
// pointers null, and the dialog wrappers turn a null pointer into a fixed answer.
constexpr std::uint32_t kYlvanePathCapacity = 512;
constexpr std::uint32_t kSkfPathCapacity = 256;

class LoadedLibraries {
 public:
  LoadedLibraries() = default;
  LoadedLibraries(const LoadedLibraries&) = delete;
  LoadedLibraries& operator=(const LoadedLibraries&) = delete;
  ~LoadedLibraries() {
    if (skfModule_ != nullptr) velk_library_free(skfModule_);
    if (dialogModule_ != nullptr) velk_library_free(dialogModule_);
  }

  // call_once runs LoadBoth for the first caller only; if LoadBoth throws, the flag stays unset
  // and the next call tries again.
  void Load() { std::call_once(once_, [this] { LoadBoth(); }); }
  const SkfFunctions& skf() const { return skf_; }
  const DialogFunctions& dialogs() const { return dialogs_; }

 private:
  static void* LoadConfigured(const char* valueName, std::uint32_t capacity) {
    const std::optional<std::string> path = csp::ReadDeviceStackPath(valueName, capacity);
    // A path that cannot be read gives null without calling the loader.
    return path ? velk_library_load(path->c_str()) : nullptr;
  }

  void LoadBoth() {
    // The dialog library is loaded before the SKF library.
    dialogModule_ = LoadConfigured("YlvanePath", kYlvanePathCapacity);
    if (dialogModule_ != nullptr) {
      dialogs_.selectLabel = reinterpret_cast<SelectLabelFn>(
          velk_library_symbol(dialogModule_, "KivTokenSelectLabel"));
      dialogs_.getUserPin =
          reinterpret_cast<GetUserPinFn>(velk_library_symbol(dialogModule_, "KivTokenGetUserPin"));
      dialogs_.processing =
          reinterpret_cast<ProcessingFn>(velk_library_symbol(dialogModule_, "KivTokenProcessing"));
      dialogs_.printStatus = reinterpret_cast<PrintStatusFn>(
          velk_library_symbol(dialogModule_, "KivTokenPrintStatus"));
    }
    skfModule_ = LoadConfigured("SKFPath", kSkfPathCapacity);
    if (skfModule_ != nullptr) {
// Expands once per name listed in DORNFEL_SKF_FUNCTIONS, casting the symbol "SKF_<name>" to the
// type of the declared SKF_<name>.
#define DORNFEL_SKF_BIND(name)                  \
  skf_.name = reinterpret_cast<decltype(&SKF_##name)>( \
      velk_library_symbol(skfModule_, "SKF_" #name));
      DORNFEL_SKF_FUNCTIONS(DORNFEL_SKF_BIND)
#undef DORNFEL_SKF_BIND
    }
  }

  std::once_flag once_;
  void* skfModule_ = nullptr;
  void* dialogModule_ = nullptr;
  SkfFunctions skf_;
  DialogFunctions dialogs_;
};

LoadedLibraries& Libraries() {
  // Built on the first call and destroyed when the process or engine unloads; its destructor frees
  // whichever modules loaded.
  static LoadedLibraries libraries;
  return libraries;
}

// Made when the engine is loaded, so no two first calls can race to make it.
std::recursive_mutex engineLock;

}  // namespace

void LoadBoundLibraries() { Libraries().Load(); }
const SkfFunctions& SkfTable() { return Libraries().skf(); }
const DialogFunctions& DialogTable() { return Libraries().dialogs(); }

ULONG DialogSelectLabel(char** labels, INT32 count, INT32* index) {
  const SelectLabelFn function = DialogTable().selectLabel;
  return function != nullptr ? function(labels, count, index) : SAR_FAIL;
}

ULONG DialogGetUserPin(BYTE* pin, INT32* length) {
  const GetUserPinFn function = DialogTable().getUserPin;
  return function != nullptr ? function(pin, length) : SAR_FAIL;
}

ULONG DialogPrintStatus(INT32 status) {
  const PrintStatusFn function = DialogTable().printStatus;
  return function != nullptr ? function(status) : 0;
}

std::recursive_mutex& EngineLock() { return engineLock; }

}  // namespace dornfel
