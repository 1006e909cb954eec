// Shared by the tests that call the module's exports: an initialised module
// with the emulated token in slot 2 initialised (SO PIN "SoPin#9", blank
// label), finalised again at the end; optionally also the software token
// in slot 1 (user PIN "1234") with a user session logged in on each.
#pragma once

#include "halvex_test_support.h"
#include "login.h"
#include "pkcs11/pkcs11.h"
#include "system_info.h"

#include <cstring>
#include <span>
#include <string>

namespace halvextest {

inline CK_UTF8CHAR_PTR utf8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

inline constexpr CK_SLOT_ID kSoft = 1;
inline constexpr CK_SLOT_ID kUsb = 2;

// What the emulated card in `readerName` says about its verified PINs
// ("none", "VELK_APP user", ...).
inline std::string cardVerifiedPins(const tokensim::testkit::SimFolder& sim,
                                    const std::string& readerName) {
  const auto card = sim.load(readerName);
  if (!card) return "no card";
  const std::string text = card->describe();
  const size_t at = text.find("verified PINs: ");
  if (at == std::string::npos) return "unknown";
  return text.substr(at + 15, text.find('\n', at) - at - 15);
}

class ModuleTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    initialiseModule({});
  }
  void TearDown() override {
    if (halvex::isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }

  // The emulated card made with `factory`, the module initialised and the
  // card's token initialised.
  void initialiseModule(const tokensim::FactorySettings& factory) {
    fs::create_directories(sim_.root() / "c" / "halvex");
    sim_.insert(reader(0), factory);
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::string label(32, ' ');
    ASSERT_EQ(C_InitToken(kUsb, utf8("SoPin#9"), 7, utf8(label.c_str())), CKR_OK);
  }

  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
};

// Both tokens with a read-write user session logged in on each.
class LoggedInTokens : public ModuleTest {
 protected:
  void SetUp() override { startLoggedIn({}); }

  void startLoggedIn(const tokensim::FactorySettings& factory) {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    // The software token's PIN is a machine setting, read at C_Initialize.
    const std::string pin = halvex::makeSoftPinSetting(bytes("1234"), 1000);
    ASSERT_TRUE(setMachineValue(halvex::kSettingsKey, halvex::kSoftUserPinValue, VELK_REG_SZ,
                                pin.c_str(), static_cast<uint32_t>(pin.size() + 1)));
    ASSERT_NO_FATAL_FAILURE(initialiseModule(factory));
    soft_ = open(kSoft);
    usb_ = open(kUsb);
    ASSERT_EQ(C_Login(soft_, CKU_USER, utf8("1234"), 4), CKR_OK);
    ASSERT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  }

  static std::span<const uint8_t> bytes(const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
  }

  CK_SESSION_HANDLE soft_ = 0;
  CK_SESSION_HANDLE usb_ = 0;
};

}  // namespace halvextest
