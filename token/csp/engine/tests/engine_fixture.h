// Dornfel's exports on emulated tokens (libpcsc-sim), the real Pemberx and
// the scripted dialogs: a fresh token folder and system root per test, the
// device stack's configuration, tokens personalised with "VELK_APP"
// (token_setup.h), the dialog script and its transcript.
#pragma once

#include "capi/provider.h"
#include "skf/skf.h"
#include "testkit.h"
#include "token_setup.h"
#include "velk/platform.h"
#include "velk/registry.h"

#include <gtest/gtest.h>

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

class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(sim_.root() / "c" / "kivlog");
    ASSERT_EQ(SetDeviceStackText("SKFPath", PEMBERX_LIBRARY), 0);
    ASSERT_EQ(SetDeviceStackText("YlvanePath", YLVANE_SCRIPT_LIBRARY), 0);
    script_ = sim_.root() / "dialog.script";
    transcript_ = sim_.root() / "dialog.transcript";
    ::setenv("VELK_YLVANE_SCRIPT", script_.c_str(), 1);
    ::setenv("VELK_YLVANE_TRANSCRIPT", transcript_.c_str(), 1);
  }
  void TearDown() override {
    ::unsetenv("VELK_YLVANE_SCRIPT");
    ::unsetenv("VELK_YLVANE_TRANSCRIPT");
  }

  // A token in `reader`, personalised as the setup asks.
  void Insert(const std::string& reader, const TokenSetup& setup = {}) {
    ASSERT_EQ(InsertToken(sim_, reader, setup), "") << "failed step for " << reader;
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

// A token in reader 0 with the containers "K" and "S" and a context open on
// each: RSA pairs go into "K", SM2 pairs into "S", since a container holds
// one kind.
class KeyPairTest : public EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (HasFatalFailure()) return;
    Insert(Reader(0), TokenSetup{.containers = {"K", "S"}});
    if (HasFatalFailure()) return;
    ASSERT_EQ(Acquire(&prov_, "K", 0), 0u);
    ASSERT_EQ(Acquire(&sm2Prov_, "S", 0), 0u);
  }
  void TearDown() override {
    if (prov_ != 0) KivCPReleaseContext(prov_, 0);
    if (sm2Prov_ != 0) KivCPReleaseContext(sm2Prov_, 0);
    EngineTest::TearDown();
  }

  // The PUBLICKEYBLOB of a key, empty on failure.
  static Bytes PublicBlob(HCRYPTKEY key) {
    DWORD length = 0;
    if (!KivCPExportKey(0, key, 0, PUBLICKEYBLOB, 0, nullptr, &length)) return {};
    Bytes blob(length);
    if (!KivCPExportKey(0, key, 0, PUBLICKEYBLOB, 0, blob.data(), &length)) return {};
    blob.resize(length);
    return blob;
  }

  HCRYPTPROV prov_ = 0;
  HCRYPTPROV sm2Prov_ = 0;
};

}  // namespace enginetest
