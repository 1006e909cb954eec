// Registered providers: the registry lookup and the binding of the library.
#include "provider_library.h"

#include "velk/capi.h"
#include "velk/registry.h"

#include <map>
#include <mutex>
#include <optional>
#include <vector>

namespace velk::capi {
namespace {

// Longest "Image Path" accepted, with its terminator (MAX_PATH).
constexpr std::uint32_t kImagePathCapacity = 260;

// Closes the opened registry key on every return path of FindProvider.
class KeyOwner {
 public:
  KeyOwner() = default;
  KeyOwner(const KeyOwner&) = delete;
  KeyOwner& operator=(const KeyOwner&) = delete;
  ~KeyOwner() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }
  VELK_HKEY* out() { return &key_; }
  VELK_HKEY get() const { return key_; }

 private:
  VELK_HKEY key_ = nullptr;
};

std::optional<std::uint32_t> ReadDword(VELK_HKEY key, const char* name) {
  std::uint8_t data[4] = {};
  std::uint32_t type = 0;
  std::uint32_t size = sizeof data;
  if (velk_reg_query_value(key, name, &type, data, &size) != VELK_ERROR_SUCCESS ||
      type != VELK_REG_DWORD || size != 4)
    return std::nullopt;
  // The four bytes are read as little-endian.
  return std::uint32_t{data[0]} | std::uint32_t{data[1]} << 8 | std::uint32_t{data[2]} << 16 |
         std::uint32_t{data[3]} << 24;
}

// A REG_SZ value of at most capacity - 1 bytes; any other type, or a
// longer text, counts as missing.
std::optional<std::string> ReadText(VELK_HKEY key, const char* name, std::uint32_t capacity) {
  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // The first query only learns the type and size. A size above capacity is rejected before any
  // buffer is made.
  if (velk_reg_query_value(key, name, &type, nullptr, &size) != VELK_ERROR_SUCCESS ||
      type != VELK_REG_SZ || size > capacity)
    return std::nullopt;
  std::vector<std::uint8_t> data(size);
  if (size != 0 &&
      velk_reg_query_value(key, name, &type, data.data(), &size) != VELK_ERROR_SUCCESS)
    return std::nullopt;
  // The text ends at the first NUL, if there is one. Example: with capacity 260, a 260-byte value
  // including its terminator gives 259 characters and passes, while an empty value fails.
  std::string text(data.begin(), data.begin() + size);
  text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
  if (text.empty() || text.size() > capacity - 1) return std::nullopt;
  return text;
}

struct LoadedLibrary {
  std::uint32_t error = 0;
  std::shared_ptr<const Provider> entries;  // name and type left empty
};

// One binding per path, never unloaded.
LoadedLibrary LoadLibraryOnce(const std::string& path) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Provider>> loaded;
  std::lock_guard lock(mutex);
  // Only successful bindings are cached, so a failed load is tried again on the next lookup.
  if (auto it = loaded.find(path); it != loaded.end()) return {0, it->second};
  void* library = velk_library_load(path.c_str());
  if (library == nullptr) return {NTE_PROV_DLL_NOT_FOUND, nullptr};
  auto provider = std::make_shared<Provider>();
  bool complete = true;
// Binds each entry point named "CP" followed by its field name. A single missing symbol makes the
// whole library fail, and the library is then freed.
#define VELK_CAPI_BIND(name, params, args)                                                 \
  provider->name = reinterpret_cast<PFN_CP##name>(velk_library_symbol(library, "CP" #name)); \
  complete = complete && provider->name != nullptr;
  CAPI_PROVIDER_ENTRIES(VELK_CAPI_BIND)
#undef VELK_CAPI_BIND
  if (!complete) {
    velk_library_free(library);
    return {NTE_PROVIDER_DLL_FAIL, nullptr};
  }
  loaded.emplace(path, provider);
  return {0, provider};
}

}  // namespace

ProviderLookup FindProvider(const char* name, DWORD type) {
  if (name == nullptr) return {NTE_PROV_TYPE_NOT_DEF, nullptr};
  const std::string keyPath = std::string(VELK_CAPI_PROVIDER_KEY) + "\\" + name;
  KeyOwner key;
  // An empty name, or one containing a backslash, is rejected before the path is used, so a name
  // cannot reach a key outside the providers' key.
  if (name[0] == '\0' || std::string_view(name).find('\\') != std::string_view::npos ||
      velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, keyPath.c_str(), VELK_KEY_READ, key.out()) !=
          VELK_ERROR_SUCCESS)
    return {NTE_KEYSET_NOT_DEF, nullptr};
  const std::optional<std::uint32_t> registeredType = ReadDword(key.get(), "Type");
  if (!registeredType) return {NTE_PROV_TYPE_ENTRY_BAD, nullptr};
  // The registered Type must be a 4-byte REG_DWORD equal to the requested type.
  if (*registeredType != type) return {NTE_PROV_TYPE_NO_MATCH, nullptr};
  const std::optional<std::string> image = ReadText(key.get(), "Image Path", kImagePathCapacity);
  if (!image) return {NTE_PROV_DLL_NOT_FOUND, nullptr};
  LoadedLibrary library = LoadLibraryOnce(*image);
  if (library.error != 0) return {library.error, nullptr};
  // A copy of the shared entry table gets this name and type. The cached table stays unnamed and
  // can serve every name registered with the same image path.
  auto provider = std::make_shared<Provider>(*library.entries);
  provider->name = name;
  provider->type = type;
  return {0, provider};
}

}  // namespace velk::capi
