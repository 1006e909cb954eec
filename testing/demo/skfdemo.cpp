// skfdemo: the SKF library at work on a token, one small step after another.
// Loads libpemberx.so by path (as the suite's libraries load each other),
// lists the token readers, connects to the first, sends one raw command and
// disconnects. Each step prints what it did; the first failure ends the run
// with its SAR code.
//
//   skfdemo [--skf PATH]     default: ../lib/libpemberx.so next to this program
#include <dlfcn.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "skf/skf.h"

namespace {

struct LibraryClose {
  void operator()(void* handle) const { dlclose(handle); }
};
using Library = std::unique_ptr<void, LibraryClose>;

// The SKF functions the demo calls, bound by name.
struct SkfApi {
  decltype(&SKF_EnumDev) EnumDev = nullptr;
  decltype(&SKF_ConnectDev) ConnectDev = nullptr;
  decltype(&SKF_DisConnectDev) DisConnectDev = nullptr;
  decltype(&SKF_Transmit) Transmit = nullptr;
};

struct Demo {
  std::filesystem::path libraryPath;
  Library library;
  SkfApi skf;
  std::vector<std::string> readers;
  DEVHANDLE device = nullptr;

  Demo() = default;
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;
  // A run that stops half-way still lets go of the token.
  ~Demo() {
    if (device != nullptr) skf.DisConnectDev(device);
  }
};

// A step's result: SAR_OK, or the failing code with a reason.
struct StepResult {
  ULONG code = SAR_OK;
  std::string reason;
};
StepResult ok() { return {}; }
StepResult failed(ULONG code, std::string reason) { return {code, std::move(reason)}; }

void printHexLines(std::span<const BYTE> bytes) {
  constexpr std::size_t kPerLine = 32;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    if (i % kPerLine == 0) std::printf("%s    ", i == 0 ? "" : "\n");
    std::printf("%02X", bytes[i]);
  }
  std::printf("\n");
}

template <class Fn>
bool bind(void* library, const char* name, Fn*& out) {
  out = reinterpret_cast<Fn*>(dlsym(library, name));
  return out != nullptr;
}

StepResult loadLibrary(Demo& d) {
  d.library.reset(dlopen(d.libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL));
  if (!d.library) return failed(SAR_FAIL, dlerror());
  void* lib = d.library.get();
  if (!bind(lib, "SKF_EnumDev", d.skf.EnumDev) || !bind(lib, "SKF_ConnectDev", d.skf.ConnectDev) ||
      !bind(lib, "SKF_DisConnectDev", d.skf.DisConnectDev) ||
      !bind(lib, "SKF_Transmit", d.skf.Transmit)) {
    return failed(SAR_FAIL, dlerror());
  }
  std::printf("    loaded %s\n", d.libraryPath.c_str());
  return ok();
}

StepResult listTokens(Demo& d) {
  ULONG size = 0;
  if (const ULONG rv = d.skf.EnumDev(TRUE, nullptr, &size); rv != SAR_OK) {
    return failed(rv, "asking for the list length");
  }
  std::vector<char> names(size + 2, '\0');
  if (const ULONG rv = d.skf.EnumDev(TRUE, names.data(), &size); rv != SAR_OK) {
    return failed(rv, "reading the list");
  }
  for (const char* p = names.data(); *p != '\0'; p += std::string_view(p).size() + 1) {
    d.readers.emplace_back(p);
    std::printf("    token reader: %s\n", p);
  }
  if (d.readers.empty()) return failed(SAR_FAIL, "no token reader");
  return ok();
}

StepResult connectFirst(Demo& d) {
  std::string name = d.readers.front();
  if (const ULONG rv = d.skf.ConnectDev(name.data(), &d.device); rv != SAR_OK) {
    d.device = nullptr;
    return failed(rv, "connecting to " + name);
  }
  std::printf("    connected to %s\n", name.c_str());
  return ok();
}

StepResult getDeviceInfo(Demo& d) {
  BYTE command[] = {0x80, 0x04, 0x00, 0x00, 0x00, 0x00, 0x00};
  std::vector<BYTE> answer(16384 + 2);
  ULONG length = static_cast<ULONG>(answer.size());
  std::printf("    command: 80 04 00 00 00 00 00 (GET DEVICE INFO)\n");
  const ULONG rv = d.skf.Transmit(d.device, command, sizeof command, answer.data(), &length);
  if (length + 2 <= answer.size()) {
    std::printf("    answer: %u data bytes, status word %02X%02X\n", length, answer[length],
                answer[length + 1]);
    printHexLines(std::span(answer).first(length));
  }
  if (rv != SAR_OK) return failed(rv, "the card refused the command");
  return ok();
}

StepResult disconnect(Demo& d) {
  const ULONG rv = d.skf.DisConnectDev(d.device);
  d.device = nullptr;
  if (rv != SAR_OK) return failed(rv, "disconnecting");
  return ok();
}

struct Step {
  const char* title;
  std::function<StepResult(Demo&)> run;
};

const Step kSteps[] = {
    {"load the SKF library", loadLibrary},
    {"list the tokens (SKF_EnumDev)", listTokens},
    {"connect to the first token (SKF_ConnectDev)", connectFirst},
    {"send one raw command (SKF_Transmit)", getDeviceInfo},
    {"disconnect (SKF_DisConnectDev)", disconnect},
};

std::filesystem::path defaultLibrary() {
  std::error_code ec;
  const auto self = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "libpemberx.so";
  return self.parent_path().parent_path() / "lib" / "libpemberx.so";
}

}  // namespace

int main(int argc, char** argv) {
  Demo demo;
  demo.libraryPath = defaultLibrary();
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    if (a == "--skf" && i + 1 < argc) {
      demo.libraryPath = argv[++i];
    } else {
      std::fprintf(stderr, "usage: skfdemo [--skf PATH-TO-libpemberx.so]\n");
      return 2;
    }
  }

  int number = 0;
  for (const Step& step : kSteps) {
    std::printf("step %d: %s\n", ++number, step.title);
    const StepResult result = step.run(demo);
    if (result.code != SAR_OK) {
      std::printf("step %d failed: SAR 0x%08X (%s)\n", number, result.code, result.reason.c_str());
      return 1;
    }
    std::printf("step %d: ok\n", number);
  }
  std::printf("skfdemo: all steps done\n");
  return 0;
}
