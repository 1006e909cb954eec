#include "system_root.h"

#include "velk/platform.h"

#include <cstdlib>
#include <memory>

namespace velk {

namespace {
constexpr const char* kDefaultRoot = VELK_DEFAULT_ROOT;

const char* rootText() {
  const char* env = std::getenv("VELK_ROOT");
  return (env != nullptr && env[0] != '\0') ? env : kDefaultRoot;
}

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
}  // namespace

std::string_view systemRoot() { return rootText(); }

std::string canonicalSystemRoot() {
  const char* root = rootText();
  std::unique_ptr<char, FreeDeleter> resolved(realpath(root, nullptr));
  std::string out = resolved ? std::string(resolved.get()) : std::string(root);
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

}  // namespace velk

extern "C" VELK_API const char* velk_root(void) { return velk::rootText(); }
