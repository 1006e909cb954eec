// Emulated tokens made ready for the provider through the SKF library, as a
// personalisation program would: the device stack's configuration in the
// registry, "VELK_APP" with its PINs and containers, the container list read
// back. Shared by the engine's test fixture and the provider road, a plain
// program, so nothing here needs a test framework.
#pragma once

#include "skf/skf.h"
#include "testkit.h"
#include "velk/registry.h"

#include <openssl/evp.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
inline constexpr char kApplication[] = "VELK_APP";
inline constexpr char kUserPin[] = "1234";
inline constexpr char kAdminPin[] = "admin88";

// Reader i: "QMX CCID KEY 0 ii 00" (the SKF library lists only readers
// named "QMX CCID KEY 0 ...").
inline std::string Reader(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "QMX CCID KEY 0 %02d 00", i);
  return name;
}

using tokensim::testkit::Sm4Ecb;

// Sets a text value of the device stack's configuration (the library paths);
// the registry's status.
inline std::int32_t SetDeviceStackText(const char* name, const std::string& value) {
  VELK_HKEY key = nullptr;
  std::int32_t status =
      velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, VELK_KEY_ALL_ACCESS, &key);
  if (status != 0) return status;
  status = velk_reg_set_value(key, name, VELK_REG_SZ,
                              reinterpret_cast<const std::uint8_t*>(value.c_str()),
                              static_cast<std::uint32_t>(value.size() + 1));
  velk_reg_close_key(key);
  return status;
}

struct TokenSetup {
  std::string label = "TOKENSIM";  // the card's factory label
  bool application = true;         // false: a blank card
  DWORD userRetries = 6;
  std::vector<std::string> containers;
};

// "VELK_APP" (user PIN kUserPin) with the containers asked for, made on the
// token in `reader`; the card then forgets the PIN, so the provider asks for
// it itself. The name of the step that failed, empty when all went through.
inline std::string Personalise(const std::string& reader, const TokenSetup& setup = {}) {
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(reader.c_str()), &dev) != SAR_OK) return "SKF_ConnectDev";
  const std::string failed = [&]() -> std::string {
    Bytes challenge(8);
    if (SKF_GenRandom(dev, challenge.data(), 8) != SAR_OK) return "SKF_GenRandom";
    challenge.resize(16, 0);
    Bytes cryptogram = Sm4Ecb(tokensim::kDefaultDevKey, challenge);
    if (SKF_DevAuth(dev, cryptogram.data(), 16) != SAR_OK) return "SKF_DevAuth";
    HAPPLICATION app = nullptr;
    if (SKF_CreateApplication(dev, const_cast<char*>(kApplication), const_cast<char*>(kAdminPin),
                              6, const_cast<char*>(kUserPin), setup.userRetries,
                              SECURE_ANYONE_ACCOUNT, &app) != SAR_OK) {
      return "SKF_CreateApplication";
    }
    const std::string step = [&]() -> std::string {
      if (!setup.containers.empty()) {
        ULONG retries = 0;
        if (SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retries) != SAR_OK)
          return "SKF_VerifyPIN";
        for (const std::string& name : setup.containers) {
          HCONTAINER container = nullptr;
          if (SKF_CreateContainer(app, const_cast<char*>(name.c_str()), &container) != SAR_OK)
            return "SKF_CreateContainer " + name;
          SKF_CloseContainer(container);
        }
      }
      return SKF_ClearSecureState(app) == SAR_OK ? "" : "SKF_ClearSecureState";
    }();
    SKF_CloseApplication(app);
    return step;
  }();
  if (SKF_DisConnectDev(dev) != SAR_OK && failed.empty()) return "SKF_DisConnectDev";
  return failed;
}

// A token in `reader`, personalised unless the setup asks for a blank card.
// As Personalise: the step that failed, empty when all went through.
inline std::string InsertToken(const tokensim::testkit::SimFolder& sim, const std::string& reader,
                               const TokenSetup& setup = {}) {
  tokensim::FactorySettings settings;
  settings.label = setup.label;
  sim.insert(reader, settings);
  return setup.application ? Personalise(reader, setup) : "";
}

// The container names on the token in `reader`, read through the SKF
// library.
inline std::vector<std::string> Containers(const std::string& reader) {
  std::vector<std::string> names;
  DEVHANDLE dev = nullptr;
  if (SKF_ConnectDev(const_cast<char*>(reader.c_str()), &dev) != SAR_OK) return names;
  HAPPLICATION app = nullptr;
  if (SKF_OpenApplication(dev, const_cast<char*>(kApplication), &app) == SAR_OK) {
    std::vector<char> list(4096);
    ULONG size = static_cast<ULONG>(list.size());
    if (SKF_EnumContainer(app, list.data(), &size) == SAR_OK) {
      for (std::size_t at = 0; at < size && list[at] != '\0';) {
        names.emplace_back(list.data() + at);
        at += names.back().size() + 1;
      }
    }
    SKF_CloseApplication(app);
  }
  SKF_DisConnectDev(dev);
  return names;
}

}  // namespace enginetest
