// Shared by the tests of key generation, ciphers and wrapping: an initialised
// module with the software token in slot 1 (user PIN "1234") and an
// emulated token in slot 2 (SM1 stand-in, user PIN "40620937"), sessions
// logged in on both, and attribute helpers.
#pragma once

#include "halvex_test_support.h"
#include "device_layer.h"
#include "login.h"
#include "pkcs11/pkcs11.h"
#include "system_info.h"

#include <cstring>
#include <string>
#include <vector>

namespace halvextest {

inline CK_UTF8CHAR_PTR text8(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

class KeyTest : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    fs::create_directories(sim_.root() / "c" / "halvex");
    tokensim::FactorySettings factory;
    factory.sm1StandIn = true;
    sim_.insert(reader(0), factory);
    const auto bytes = [](const char* s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
    };
    const std::string user = halvex::makeSoftPinSetting(bytes("1234"), 1000);
    ASSERT_TRUE(setMachineValue(halvex::kSettingsKey, halvex::kSoftUserPinValue, VELK_REG_SZ,
                                user.c_str(), static_cast<uint32_t>(user.size() + 1)));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    std::string label(32, ' ');
    ASSERT_EQ(C_InitToken(2, text8("SoPin#9"), 7, text8(label.c_str())), CKR_OK);
    soft_ = open(1);
    usb_ = open(2);
    ASSERT_EQ(C_Login(soft_, CKU_USER, text8("1234"), 4), CKR_OK);
    ASSERT_EQ(C_Login(usb_, CKU_USER, text8("40620937"), 8), CKR_OK);
  }
  void TearDown() override {
    if (halvex::isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  Bytes attribute(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    if (C_GetAttributeValue(s, h, &a, 1) != CKR_OK || a.ulValueLen == CK_UNAVAILABLE_INFORMATION) {
      return {};
    }
    Bytes value(a.ulValueLen);
    a.pValue = value.data();
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return value;
  }
  CK_ULONG number(CK_SESSION_HANDLE s, CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ULONG v = ~0ul;
    CK_ATTRIBUTE a{type, &v, sizeof v};
    EXPECT_EQ(C_GetAttributeValue(s, h, &a, 1), CKR_OK);
    return v;
  }
  // A session secret key with the given value.
  CK_OBJECT_HANDLE secretKey(CK_SESSION_HANDLE s, CK_KEY_TYPE type, const Bytes& value,
                             bool extractable = true) {
    CK_OBJECT_CLASS cls = CKO_SECRET_KEY;
    CK_BBOOL ex = extractable ? CK_TRUE : CK_FALSE;
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_KEY_TYPE, &type, sizeof type},
                        {CKA_EXTRACTABLE, &ex, 1},
                        {CKA_VALUE, const_cast<uint8_t*>(value.data()), value.size()}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 4, &h), CKR_OK);
    return h;
  }

  CK_SESSION_HANDLE soft_ = 0;
  CK_SESSION_HANDLE usb_ = 0;
};

}  // namespace halvextest
