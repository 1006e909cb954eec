// Sessions and login against emulated tokens and the software token:
// handles, the session and login state tables, PIN results, and sessions
// that end with their token.
#include "device_layer.h"
#include "halvex_test_support.h"
#include "login.h"

#include <cstring>

namespace {

using namespace halvextest;
using namespace halvex;

constexpr char kSoPin[] = "SoPin#1234";
constexpr char kUserPin[] = "40620937";

CK_UTF8CHAR_PTR pinText(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

class Sessions : public TokenTest {
 protected:
  void TearDown() override {
    if (isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }
  // A token with its application (SO PIN kSoPin, user PIN the default).
  void prepareToken(int n, const std::string& serial = "TSIM0000000001") {
    tokensim::FactorySettings settings;
    settings.serial = serial;
    sim_.insert(reader(n), settings);
    CII_LoadDeviceSettings();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(CII_Kiv_ConnectDevice(reader(n), &dev), 0u);
    ASSERT_EQ(CII_Kiv_EraseDevice(dev), 0u);
    const std::span<const uint8_t> so(reinterpret_cast<const uint8_t*>(kSoPin), strlen(kSoPin));
    ASSERT_EQ(CII_Kiv_CreateOSPin(dev, so), 0u);
    CII_Kiv_CloseDeviceHandle(dev);
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const char* pin) {
    return C_Login(h, type, pinText(pin), strlen(pin));
  }
  TOKEN_STRUCT& token(CK_SLOT_ID id) {
    SLOT_LIST* slot = nullptr;
    CII_GetSlotInfoBySlotId(id, &slot);
    return *slot->token;
  }
};

TEST_F(Sessions, HandlesAndClosing) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(open(2), 12u);
  EXPECT_EQ(open(2, CKF_SERIAL_SESSION), 22u);
  EXPECT_EQ(open(2), 32u);
  EXPECT_EQ(open(1), 11u);
  EXPECT_EQ(open(1), 21u);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(2, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(token(2).tokenInfo.ulSessionCount, 3u);
  EXPECT_EQ(token(2).tokenInfo.ulRwSessionCount, 2u);
  CK_SESSION_INFO info{};
  ASSERT_EQ(C_GetSessionInfo(22, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 2u);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(C_CloseSession(22), CKR_OK);
  EXPECT_EQ(C_CloseSession(22), CKR_SESSION_HANDLE_INVALID);
  for (CK_SESSION_HANDLE bad : {20ul, 26ul, 29ul}) {
    EXPECT_EQ(C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID) << bad;
  }
  EXPECT_EQ(C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(42, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(12, nullptr), CKR_ARGUMENTS_BAD);
  // Full 64-bit handles: one that only agrees in its low 32 bits is not found.
  EXPECT_EQ(C_GetSessionInfo(12 + (1ul << 32) * 10, &info), CKR_SESSION_HANDLE_INVALID);
  ASSERT_EQ(C_CloseAllSessions(2), CKR_OK);
  EXPECT_EQ(token(2).tokenInfo.ulSessionCount, 0u);
  EXPECT_EQ(C_GetSessionInfo(12, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, UserLoginMovesEverySessionAndLogoutBack) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(2);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(login(ro, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  ASSERT_EQ(login(ro, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);  // the token's, not the login's
  EXPECT_EQ(open(2), 32u);
  EXPECT_EQ(state(32), CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(C_Login(rw, 2, pinText(kUserPin), 8), CKR_USER_TYPE_INVALID);
  EXPECT_NE(errorLog().find("------>CKU_CONTEXT_SPECIFIC is not supportted"), std::string::npos);
}

TEST_F(Sessions, SoLoginAndReadOnlySessions) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(2);
  EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(state(open(2)), CKS_RW_SO_FUNCTIONS);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);  // the token's, not the login's
}

TEST_F(Sessions, PinResultsAndTheLastSession) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE rw = open(2);
  const std::string longPin(64, '4');
  sim_.enableTrace(reader(0));
  EXPECT_EQ(login(rw, CKU_USER, longPin.c_str()), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  for (int i = 0; i < 14; ++i) ASSERT_EQ(login(rw, CKU_USER, "11111111"), CKR_PIN_INCORRECT) << i;
  EXPECT_EQ(login(rw, CKU_USER, "11111111"), CKR_PIN_LOCKED);
  EXPECT_EQ(login(rw, CKU_USER, kUserPin), CKR_PIN_LOCKED);
  // The SO is still fine; closing the only session logs it out.
  ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(state(open(2)), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Sessions, SoftTokenPinsFromTheSettings) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE h = open(1);
  // No setting: no login.
  EXPECT_EQ(login(h, CKU_USER, "1234"), CKR_PIN_INCORRECT);
  const auto bytes = [](const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
  };
  const std::string user = makeSoftPinSetting(bytes("1234"), 1000);
  const std::string so = makeSoftPinSetting(bytes("so-secret"), 1000);
  ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftUserPinValue, VELK_REG_SZ, user.c_str(),
                              static_cast<uint32_t>(user.size() + 1)));
  ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftSoPinValue, VELK_REG_SZ, so.c_str(),
                              static_cast<uint32_t>(so.size() + 1)));
  EXPECT_EQ(user.rfind("pbkdf2-sha256$1000$", 0), 0u);
  EXPECT_EQ(login(h, CKU_USER, "12345"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(h, CKU_USER, "so-secret"), CKR_PIN_INCORRECT);
  EXPECT_NE(token(1).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  ASSERT_EQ(login(h, CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_NE(token(1).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  ASSERT_EQ(login(h, CKU_SO, "so-secret"), CKR_OK);
  // Malformed settings refuse every PIN.
  for (const char* bad : {"plain-1234", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$10$zz$" ,
                          "pbkdf2-sha256$99999999999$0011$0011"}) {
    ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftUserPinValue, VELK_REG_SZ, bad,
                                static_cast<uint32_t>(strlen(bad) + 1)));
    EXPECT_EQ(verifySoftPin(kSoftUserPinValue, bytes("1234")), CKR_PIN_INCORRECT) << bad;
  }
}

TEST_F(Sessions, SessionsEndWithTheirTokenInEitherOrder) {
  prepareToken(0, "SERIAL-A");
  prepareToken(1, "SERIAL-B");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE a = open(2);
  const CK_SESSION_HANDLE b = open(3);
  CK_SESSION_INFO info{};
  CK_SLOT_ID ids[5];
  CK_ULONG count = 5;
  // A removed, then B: B's session lives until its own token goes.
  sim_.remove(reader(0));
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_OK);
  sim_.remove(reader(1));
  count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_DEVICE_REMOVED);
  // The other order.
  prepareToken(0, "SERIAL-A");
  prepareToken(1, "SERIAL-B");
  for (int i = 0; i < 2; ++i) {
    count = 5;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  }
  ASSERT_EQ(count, 3u);  // slot 1 and the two USB tokens
  const CK_SESSION_HANDLE a2 = open(2);
  const CK_SESSION_HANDLE b2 = open(3);
  sim_.remove(reader(1));
  count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(a2, &info), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(b2, &info), CKR_DEVICE_REMOVED);
}

}  // namespace
