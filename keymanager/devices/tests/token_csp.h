// The token's CSP as an installer registers it ("LQT Corvane CSP": Grisholt
// over Dornfel, through which the PKCS#11 side works with RSA keys) and the
// software provider (PKCS#12 files are opened through it); the token's PIN
// dialogs are answered with one PIN from a script in a test's folder.
// Needs GRISHOLT_LIBRARY, DORNFEL_LIBRARY, YLVANE_SCRIPT_LIBRARY,
// SOFTCSP_LIBRARY, VELKREG_TOOL and VELK_SOURCE_DIR.
#pragma once

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "devices/tests/p11_token.h"

namespace tessmoor::testing {

// Undone when it goes: the script's variables unset, Grisholt unloaded.
class TokenCsp {
 public:
  TokenCsp() = default;
  TokenCsp(const TokenCsp&) = delete;
  TokenCsp& operator=(const TokenCsp&) = delete;
  ~TokenCsp() {
    ::unsetenv("VELK_YLVANE_SCRIPT");
    ::unsetenv("VELK_YLVANE_TRANSCRIPT");
    if (shell_ != nullptr) dlclose(shell_);
  }

  void Register(const std::filesystem::path& folder, const std::string& pin) {
    ASSERT_TRUE(SetDeviceStackValue("CSPPath", DORNFEL_LIBRARY));
    ASSERT_TRUE(SetDeviceStackValue("YlvanePath", YLVANE_SCRIPT_LIBRARY));
    shell_ = dlopen(GRISHOLT_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(shell_, nullptr);
    auto registerServer = reinterpret_cast<int32_t (*)()>(dlsym(shell_, "DllRegisterServer"));
    ASSERT_NE(registerServer, nullptr);
    ASSERT_EQ(registerServer(), 0);
    ASSERT_EQ(std::system((std::string("'") + VELK_SOURCE_DIR + "/scripts/register-softcsp' '" + VELKREG_TOOL + "' '" +
                           SOFTCSP_LIBRARY + "' >/dev/null 2>&1")
                              .c_str()),
              0);
    const std::filesystem::path script = folder / "dialogs.script";
    ::setenv("VELK_YLVANE_SCRIPT", script.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", (folder / "dialogs.transcript").c_str(), 1);
    std::ofstream lines(script, std::ios::trunc);
    for (int i = 0; i < 400; ++i) lines << "pin " << pin << '\n';
  }

 private:
  void* shell_ = nullptr;
};

}  // namespace tessmoor::testing
