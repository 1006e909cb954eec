// Dornfel's exports on emulated tokens (libpcsc-sim), the real Pemberx and
// the scripted dialogs: a fresh token folder and system root per test, the
// device stack's configuration, tokens personalised with "VELK_APP", the
// dialog script and its transcript.
#pragma once

#include "capi/provider.h"
#include "skf/skf.h"
#include "testkit.h"
#include "velk/platform.h"
#include "velk/registry.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

// The engine's exports, linked from libdornfel.so.
extern "C" {
#define ENGINETEST_DECLARE(name, params, args) BOOL KivCP##name params;
CAPI_PROVIDER_ENTRIES(ENGINETEST_DECLARE)
#undef ENGINETEST_DECLARE
}

namespace enginetest {

using Bytes = std::vector<std::uint8_t>;

inline constexpr char kDeviceStackKey[] =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
inline constexpr char kUserPin[] = "1234";
inline constexpr char kAdminPin[] = "admin88";

// Reader i: "QMX CCID KEY 0 ii 00" (the SKF library lists only readers
// named "QMX CCID KEY 0 ...").
inline std::string Reader(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "QMX CCID KEY 0 %02d 00", i);
  return name;
}

inline Bytes Sm4Ecb(const std::array<std::uint8_t, 16>& key, const Bytes& in) {
  Bytes out(in.size() + 16);
  EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
  int len = 0, tail = 0;
  EVP_EncryptInit_ex(ctx, EVP_sm4_ecb(), nullptr, key.data(), nullptr);
  EVP_CIPHER_CTX_set_padding(ctx, 0);
  EVP_EncryptUpdate(ctx, out.data(), &len, in.data(), static_cast<int>(in.size()));
  EVP_EncryptFinal_ex(ctx, out.data() + len, &tail);
  EVP_CIPHER_CTX_free(ctx);
  out.resize(static_cast<std::size_t>(len + tail));
  return out;
}

struct TokenSetup {
  std::string label = "TOKENSIM";
  bool application = true;
  DWORD userRetries = 6;
  std::vector<std::string> containers;
};

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    ASSERT_EQ(SetPath("SKFPath", PEMBERX_LIBRARY), 0);
    ASSERT_EQ(SetPath("YlvanePath", YLVANE_SCRIPT_LIBRARY), 0);
    script_ = sim_.root() / "dialog.script";
    transcript_ = sim_.root() / "dialog.transcript";
    ::setenv("VELK_YLVANE_SCRIPT", script_.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", transcript_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELK_YLVANE_SCRIPT");
    ::unsetenv("VELK_YLVANE_TRANSCRIPT");
  }

  static std::int32_t SetPath(const char* name, const std::string& path) {
    VELK_HKEY key = nullptr;
    std::int32_t status =
        velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, VELK_KEY_ALL_ACCESS, &key);
    if (status != 0) return status;
    status = velk_reg_set_value(key, name, VELK_REG_SZ,
                                reinterpret_cast<const std::uint8_t*>(path.c_str()),
                                static_cast<std::uint32_t>(path.size() + 1));
    velk_reg_close_key(key);
    return status;
  }

  // A token in reader `reader`, with "VELK_APP" (user PIN kUserPin) and the
  // containers asked for, made through the SKF library as a personalisation
  // program would.
  void Insert(const std::string& reader, const TokenSetup& setup = {}) {
    tokensim::FactorySettings settings;
    settings.label = setup.label;
    sim_.insert(reader, settings);
    if (!setup.application) return;
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(SKF_ConnectDev(const_cast<char*>(reader.c_str()), &dev), SAR_OK);
    Bytes challenge(8);
    ASSERT_EQ(SKF_GenRandom(dev, challenge.data(), 8), SAR_OK);
    challenge.resize(16, 0);
    Bytes cryptogram = Sm4Ecb(tokensim::kDefaultDevKey, challenge);
    ASSERT_EQ(SKF_DevAuth(dev, cryptogram.data(), 16), SAR_OK);
    HAPPLICATION app = nullptr;
    ASSERT_EQ(SKF_CreateApplication(dev, const_cast<char*>("VELK_APP"),
                                    const_cast<char*>(kAdminPin), 6,
                                    const_cast<char*>(kUserPin), setup.userRetries,
                                    SECURE_ANYONE_ACCOUNT, &app),
              SAR_OK);
    if (!setup.containers.empty()) {
      ULONG retries = 0;
      ASSERT_EQ(SKF_VerifyPIN(app, USER_TYPE, const_cast<char*>(kUserPin), &retries), SAR_OK);
      for (const std::string& name : setup.containers) {
        HCONTAINER container = nullptr;
        ASSERT_EQ(SKF_CreateContainer(app, const_cast<char*>(name.c_str()), &container), SAR_OK);
        SKF_CloseContainer(container);
      }
    }
    // The card forgets the PIN: the engine asks for it itself.
    ASSERT_EQ(SKF_ClearSecureState(app), SAR_OK);
    SKF_CloseApplication(app);
    ASSERT_EQ(SKF_DisConnectDev(dev), SAR_OK);
  }

  // The container names on the token, read through the SKF library.
  std::vector<std::string> Containers(const std::string& reader) {
    std::vector<std::string> names;
    DEVHANDLE dev = nullptr;
    if (SKF_ConnectDev(const_cast<char*>(reader.c_str()), &dev) != SAR_OK) return names;
    HAPPLICATION app = nullptr;
    if (SKF_OpenApplication(dev, const_cast<char*>("VELK_APP"), &app) == SAR_OK) {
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

  // The dialog answers, one per line.
  void Script(const std::vector<std::string>& lines) const {
    std::ofstream out(script_, std::ios::trunc);
    for (const std::string& line : lines) out << line << '\n';
  }
  std::vector<std::string> Transcript() const {
    std::vector<std::string> lines;
    std::ifstream in(transcript_);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }
  std::string Log() const {
    std::ifstream in(sim_.root() / "c" / "kivlog" / "kivcsplog.log", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }

  // Acquire with the last error; the handle in *prov.
  std::uint32_t Acquire(HCRYPTPROV* prov, const char* container, DWORD flags) {
    velk_set_last_error(0);
    return KivCPAcquireContext(prov, container, flags, nullptr) ? 0 : velk_get_last_error();
  }

  // The context's PP_CONTAINER text.
  static std::string ContainerOf(HCRYPTPROV prov) {
    DWORD length = 0;
    if (!KivCPGetProvParam(prov, PP_CONTAINER, nullptr, &length, 0)) return "(error)";
    std::string name(length, '\0');
    if (!KivCPGetProvParam(prov, PP_CONTAINER, reinterpret_cast<BYTE*>(name.data()), &length, 0))
      return "(error)";
    name.resize(length);
    return name;
  }

  tokensim::testkit::SimFolder sim_;
  std::filesystem::path script_;
  std::filesystem::path transcript_;
};

}  // namespace enginetest
