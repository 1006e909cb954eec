// skfdemo: the SKF library at work on a token, one small step after another.
// Loads libpemberx.so by path (as the suite's libraries load each other),
// lists the token readers, connects to the first, sends one raw command,
// opens the application "VELK_APP" (creating it after device
// authentication when the token has none), verifies the user PIN, changes
// it and back, creates a container, writes a file and reads it back, and
// disconnects. Each step prints what it did; the first failure ends the run
// with its SAR code.
//
//   skfdemo [--skf PATH]     default: ../lib/libpemberx.so next to this program
#include <dlfcn.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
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

// The SKF functions the demo calls, bound by name. The device
// authentication and PIN functions are optional: without them the device
// authentication goes through raw commands and the PIN steps say they were
// skipped.
struct SkfApi {
  decltype(&SKF_EnumDev) EnumDev = nullptr;
  decltype(&SKF_ConnectDev) ConnectDev = nullptr;
  decltype(&SKF_DisConnectDev) DisConnectDev = nullptr;
  decltype(&SKF_Transmit) Transmit = nullptr;
  decltype(&SKF_CreateApplication) CreateApplication = nullptr;
  decltype(&SKF_OpenApplication) OpenApplication = nullptr;
  decltype(&SKF_CloseApplication) CloseApplication = nullptr;
  decltype(&SKF_CreateContainer) CreateContainer = nullptr;
  decltype(&SKF_OpenContainer) OpenContainer = nullptr;
  decltype(&SKF_CloseContainer) CloseContainer = nullptr;
  decltype(&SKF_CreateFile) CreateFile = nullptr;
  decltype(&SKF_WriteFile) WriteFile = nullptr;
  decltype(&SKF_ReadFile) ReadFile = nullptr;
  decltype(&SKF_GenRandom) GenRandom = nullptr;
  decltype(&SKF_DevAuth) DevAuth = nullptr;
  decltype(&SKF_VerifyPIN) VerifyPIN = nullptr;
  decltype(&SKF_ChangePIN) ChangePIN = nullptr;
};

// What the demo makes on the token.
constexpr char kAppName[] = "VELK_APP";
constexpr char kAdminPin[] = "88888888";
constexpr char kUserPin[] = "12345678";
constexpr char kOtherUserPin[] = "87654321";
constexpr char kContainerName[] = "VELK_DEMO";
constexpr char kFileName[] = "demo.txt";
constexpr char kFileText[] = "Written by skfdemo through libpemberx.so.";
// The factory device-authentication key of the tokens.
constexpr std::array<unsigned char, 16> kFactoryDevKey = {'9', '0', '7', '1', '3', '5', '0', '6',
                                                          '2', '4', '0', '8', '1', '7', '3', '5'};

struct Demo {
  std::filesystem::path libraryPath;
  Library library;
  SkfApi skf;
  std::vector<std::string> readers;
  DEVHANDLE device = nullptr;
  HAPPLICATION application = nullptr;
  HCONTAINER container = nullptr;

  Demo() = default;
  Demo(const Demo&) = delete;
  Demo& operator=(const Demo&) = delete;
  // A run that stops half-way still lets go of the token.
  ~Demo() {
    if (container != nullptr) skf.CloseContainer(container);
    if (application != nullptr) skf.CloseApplication(application);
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
      !bind(lib, "SKF_Transmit", d.skf.Transmit) ||
      !bind(lib, "SKF_CreateApplication", d.skf.CreateApplication) ||
      !bind(lib, "SKF_OpenApplication", d.skf.OpenApplication) ||
      !bind(lib, "SKF_CloseApplication", d.skf.CloseApplication) ||
      !bind(lib, "SKF_CreateContainer", d.skf.CreateContainer) ||
      !bind(lib, "SKF_OpenContainer", d.skf.OpenContainer) ||
      !bind(lib, "SKF_CloseContainer", d.skf.CloseContainer) ||
      !bind(lib, "SKF_CreateFile", d.skf.CreateFile) ||
      !bind(lib, "SKF_WriteFile", d.skf.WriteFile) || !bind(lib, "SKF_ReadFile", d.skf.ReadFile)) {
    return failed(SAR_FAIL, dlerror());
  }
  bind(lib, "SKF_GenRandom", d.skf.GenRandom);
  bind(lib, "SKF_DevAuth", d.skf.DevAuth);
  bind(lib, "SKF_VerifyPIN", d.skf.VerifyPIN);
  bind(lib, "SKF_ChangePIN", d.skf.ChangePIN);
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

// The 16-byte cryptogram of a device authentication: the challenge,
// zero-padded to one block, SM4-ECB under the device key.
std::array<BYTE, 16> authCryptogram(std::span<const BYTE> challenge) {
  std::array<BYTE, 16> block{};
  std::memcpy(block.data(), challenge.data(), std::min<std::size_t>(challenge.size(), 16));
  std::array<BYTE, 16> out{};
  int len = 0;
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  if (ctx != nullptr && EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, kFactoryDevKey.data(), nullptr) == 1) {
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    EVP_EncryptUpdate(ctx, out.data(), &len, block.data(), static_cast<int>(block.size()));
  }
  EVP_CIPHER_CTX_free(ctx);
  return out;
}

// A raw command; the status word, or 0 when no answer came.
ULONG rawCommand(Demo& d, std::vector<BYTE> command, std::vector<BYTE>& data) {
  std::vector<BYTE> answer(16384 + 2);
  ULONG length = 0;
  d.skf.Transmit(d.device, command.data(), static_cast<ULONG>(command.size()), answer.data(), &length);
  if (length + 2 > answer.size()) return 0;
  data.assign(answer.begin(), answer.begin() + length);
  return (static_cast<ULONG>(answer[length]) << 8) | answer[length + 1];
}

// Device authentication with the factory key: SKF_GenRandom and
// SKF_DevAuth where the library has them, raw commands otherwise.
StepResult deviceAuthentication(Demo& d) {
  if (d.skf.GenRandom != nullptr && d.skf.DevAuth != nullptr) {
    std::array<BYTE, 8> challenge{};
    if (const ULONG rv = d.skf.GenRandom(d.device, challenge.data(), 8); rv != SAR_OK) {
      return failed(rv, "asking for a challenge (SKF_GenRandom)");
    }
    std::array<BYTE, 16> cryptogram = authCryptogram(challenge);
    if (const ULONG rv = d.skf.DevAuth(d.device, cryptogram.data(), 16); rv != SAR_OK) {
      return failed(rv, "device authentication (SKF_DevAuth)");
    }
    std::printf("    device authenticated (SKF_GenRandom, SKF_DevAuth)\n");
    return ok();
  }
  std::vector<BYTE> challenge;
  if (const ULONG sw = rawCommand(d, {0x80, 0x50, 0x00, 0x00, 0x00, 0x00, 0x08}, challenge);
      sw != 0x9000 || challenge.size() != 8) {
    return failed(SAR_CARD_STATUS_ERR, "asking for a challenge");
  }
  const std::array<BYTE, 16> cryptogram = authCryptogram(challenge);
  std::vector<BYTE> command = {0x80, 0x10, 0x00, 0x00, 0x00, 0x00, 0x10};
  command.insert(command.end(), cryptogram.begin(), cryptogram.end());
  std::vector<BYTE> none;
  if (const ULONG sw = rawCommand(d, command, none); sw != 0x9000) {
    return failed(SAR_CARD_STATUS_ERR, "device authentication refused");
  }
  std::printf("    device authenticated (raw commands)\n");
  return ok();
}

StepResult openOrCreateApplication(Demo& d) {
  std::string name = kAppName;
  const ULONG opened = d.skf.OpenApplication(d.device, name.data(), &d.application);
  if (opened == SAR_OK) {
    std::printf("    opened the application %s (SKF_OpenApplication)\n", kAppName);
    return ok();
  }
  d.application = nullptr;
  if (opened != SAR_APPLICATION_NOT_EXISTS) return failed(opened, "opening the application");
  std::printf("    the token has no application %s yet; creating needs device authentication\n",
              kAppName);
  if (StepResult auth = deviceAuthentication(d); auth.code != SAR_OK) return auth;
  std::string admin = kAdminPin, user = kUserPin;
  if (const ULONG rv = d.skf.CreateApplication(d.device, name.data(), admin.data(), 15, user.data(),
                                               15, SECURE_USER_ACCOUNT, &d.application);
      rv != SAR_OK) {
    d.application = nullptr;
    return failed(rv, "creating the application");
  }
  std::printf("    created and opened the application %s (SKF_CreateApplication)\n", kAppName);
  return ok();
}

StepResult verifyUserPin(Demo& d) {
  if (d.skf.VerifyPIN == nullptr) {
    std::printf("    skipped: this library has no SKF_VerifyPIN\n");
    return ok();
  }
  std::string pin = kUserPin;
  ULONG retries = 0;
  if (const ULONG rv = d.skf.VerifyPIN(d.application, USER_TYPE, pin.data(), &retries); rv != SAR_OK) {
    return failed(rv, "verifying the user PIN");
  }
  std::printf("    user PIN verified (SKF_VerifyPIN)\n");
  return ok();
}

StepResult changeUserPinAndBack(Demo& d) {
  if (d.skf.ChangePIN == nullptr) {
    std::printf("    skipped: this library has no SKF_ChangePIN\n");
    return ok();
  }
  std::string current = kUserPin, other = kOtherUserPin;
  ULONG retries = 0;
  if (const ULONG rv = d.skf.ChangePIN(d.application, USER_TYPE, current.data(), other.data(), &retries);
      rv != SAR_OK) {
    return failed(rv, "changing the user PIN");
  }
  std::printf("    user PIN changed (SKF_ChangePIN)\n");
  if (const ULONG rv = d.skf.ChangePIN(d.application, USER_TYPE, other.data(), current.data(), &retries);
      rv != SAR_OK) {
    return failed(rv, "changing the user PIN back");
  }
  std::printf("    user PIN changed back (SKF_ChangePIN)\n");
  return ok();
}

StepResult createContainer(Demo& d) {
  std::string name = kContainerName;
  ULONG rv = d.skf.CreateContainer(d.application, name.data(), &d.container);
  if (rv == SAR_OK) {
    std::printf("    created the container %s (SKF_CreateContainer)\n", kContainerName);
    return ok();
  }
  d.container = nullptr;
  if (rv != SAR_CREATE_CONTAINER_ERR) return failed(rv, "creating the container");
  rv = d.skf.OpenContainer(d.application, name.data(), &d.container);
  if (rv != SAR_OK) {
    d.container = nullptr;
    return failed(rv, "opening the existing container");
  }
  std::printf("    the container %s was there already: opened it (SKF_OpenContainer)\n", kContainerName);
  return ok();
}

StepResult writeAndReadFile(Demo& d) {
  std::string name = kFileName;
  const ULONG created = d.skf.CreateFile(d.application, name.data(), 256, SECURE_ANYONE_ACCOUNT,
                                         SECURE_USER_ACCOUNT);
  if (created != SAR_OK && created != SAR_FILE_ALREADY_EXIST) return failed(created, "creating the file");
  std::printf("    file %s %s (SKF_CreateFile)\n", kFileName,
              created == SAR_OK ? "created" : "was there already");
  std::vector<BYTE> text(kFileText, kFileText + std::strlen(kFileText));
  if (const ULONG rv = d.skf.WriteFile(d.application, name.data(), 0, text.data(),
                                       static_cast<ULONG>(text.size()));
      rv != SAR_OK) {
    return failed(rv, "writing the file");
  }
  std::printf("    wrote %zu bytes (SKF_WriteFile)\n", text.size());
  std::vector<BYTE> back(256);
  ULONG length = 0;
  if (const ULONG rv = d.skf.ReadFile(d.application, name.data(), 0, static_cast<ULONG>(back.size()),
                                      back.data(), &length);
      rv != SAR_OK) {
    return failed(rv, "reading the file");
  }
  back.resize(length);
  std::printf("    read %u bytes (SKF_ReadFile): \"%.*s\"\n", length, static_cast<int>(length),
              reinterpret_cast<const char*>(back.data()));
  if (back != text) return failed(SAR_FAIL, "the file does not hold what was written");
  return ok();
}

StepResult closeHandles(Demo& d) {
  const ULONG container = d.skf.CloseContainer(d.container);
  d.container = nullptr;
  if (container != SAR_OK) return failed(container, "closing the container");
  const ULONG application = d.skf.CloseApplication(d.application);
  d.application = nullptr;
  if (application != SAR_OK) return failed(application, "closing the application");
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
    {"open or create the application VELK_APP", openOrCreateApplication},
    {"verify the user PIN", verifyUserPin},
    {"change the user PIN and change it back", changeUserPinAndBack},
    {"create a container", createContainer},
    {"write a file and read it back", writeAndReadFile},
    {"close the container and the application", closeHandles},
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
