// Sessions and login against emulated tokens and the software token:
// handles, the session and login state tables, PIN results, and sessions
// that end with their token.
#include "device_layer.h"
#include "halvex_test_support.h"
#include "login.h"

#include <cstring>
#include <functional>

namespace {

using namespace halvextest;
using namespace halvex;

// The SO PIN that prepareToken writes to each emulated token; the tests log in as CKU_SO with this
// same text.
constexpr char kSoPin[] = "SoPin#1234";
// The default user PIN of a prepared token, which these tests never set; wrong PINs such as
// "00000000" or "11111111" get CKR_PIN_INCORRECT.
constexpr char kUserPin[] = "40620937";

// Gives a string literal the non-const CK_UTF8CHAR_PTR type that the PIN arguments take; the
// length is always passed separately, so the terminating NUL is never counted.
CK_UTF8CHAR_PTR pinText(const char* s) {
  return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s));
}

class Sessions : public TokenTest {
 protected:
  // Finalizes only when a test left the library initialized, so every test starts with its own
  // C_Initialize and no session carries over into the next test.
  void TearDown() override {
    if (isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }
  // A token with its application (SO PIN kSoPin, user PIN the default).
  void prepareToken(int n, const std::string& serial = "TSIM0000000001") {
    tokensim::FactorySettings settings;
    settings.serial = serial;
    // Inserts the emulated token into reader n with the given serial; the last test gives its two
    // tokens different serials.
    sim_.insert(reader(n), settings);
    CII_LoadDeviceSettings();
    DEVHANDLE dev = nullptr;
    ASSERT_EQ(CII_Kiv_ConnectDevice(reader(n), &dev), 0u);
    // Erases the device, then creates the SO PIN from the bytes of kSoPin without a trailing NUL;
    // a failing ASSERT here returns from this helper only.
    ASSERT_EQ(CII_Kiv_EraseDevice(dev), 0u);
    const std::span<const uint8_t> so(reinterpret_cast<const uint8_t*>(kSoPin), strlen(kSoPin));
    ASSERT_EQ(CII_Kiv_CreateOSPin(dev, so), 0u);
    // Closes the handle used for preparation; the tests call C_Initialize only after this.
    CII_Kiv_CloseDeviceHandle(dev);
  }
  // Defaults to a read/write serial session. EXPECT rather than ASSERT lets the test go on, and a
  // failed open returns handle 0, which every session function refuses.
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  // Reads the state of a session whose handle the test expects to be valid.
  CK_STATE state(CK_SESSION_HANDLE h) {
    CK_SESSION_INFO info{};
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_OK);
    return info.state;
  }
  CK_RV login(CK_SESSION_HANDLE h, CK_USER_TYPE type, const char* pin) {
    return C_Login(h, type, pinText(pin), strlen(pin));
  }
  // Reads the library's own token record for a slot, so tests can check counters and flags such as
  // ulSessionCount directly; the slot id must name a slot that holds a token.
  TOKEN_STRUCT& token(CK_SLOT_ID id) {
    SLOT_LIST* slot = nullptr;
    CII_GetSlotInfoBySlotId(id, &slot);
    return *slot->token;
  }
};

TEST_F(Sessions, HandlesAndClosing) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Handles follow slot + 10 × n for the n-th session opened on that slot: slot 2 gives 12, 22 and
  // 32, and slot 1 gives 11 and 21, whatever the read/write flag.
  EXPECT_EQ(open(2), 12u);
  EXPECT_EQ(open(2, CKF_SERIAL_SESSION), 22u);
  EXPECT_EQ(open(2), 32u);
  EXPECT_EQ(open(1), 11u);
  EXPECT_EQ(open(1), 21u);
  CK_SESSION_HANDLE h = 0;
  // Without CKF_SERIAL_SESSION the open is refused.
  EXPECT_EQ(C_OpenSession(2, CKF_RW_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_PARALLEL_NOT_SUPPORTED);
  EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  // Slot 3 has no token here, because only reader 0, which appears as slot 2, was prepared.
  EXPECT_EQ(C_OpenSession(3, CKF_SERIAL_SESSION, nullptr, nullptr, &h), CKR_TOKEN_NOT_PRESENT);
  // Three sessions were opened on slot 2, two of them read/write (12 and 32); the refused opens
  // added to neither count.
  EXPECT_EQ(token(2).tokenInfo.ulSessionCount, 3u);
  EXPECT_EQ(token(2).tokenInfo.ulRwSessionCount, 2u);
  CK_SESSION_INFO info{};
  // Session 22 was opened without CKF_RW_SESSION, so it reports only CKF_SERIAL_SESSION and the
  // read-only public state.
  ASSERT_EQ(C_GetSessionInfo(22, &info), CKR_OK);
  EXPECT_EQ(info.slotID, 2u);
  EXPECT_EQ(info.flags, CKF_SERIAL_SESSION);
  EXPECT_EQ(info.state, CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(C_CloseSession(22), CKR_OK);
  // The second close of the same handle finds no session.
  EXPECT_EQ(C_CloseSession(22), CKR_SESSION_HANDLE_INVALID);
  // By the slot + 10 × n pattern these name slots 0, 6 and 9, where nothing was opened; each is
  // refused.
  for (CK_SESSION_HANDLE bad : {20ul, 26ul, 29ul}) {
    EXPECT_EQ(C_GetSessionInfo(bad, &info), CKR_SESSION_HANDLE_INVALID) << bad;
  }
  EXPECT_EQ(C_GetSessionInfo(0, &info), CKR_SESSION_HANDLE_INVALID);
  // 42 would be the fourth session on slot 2, which was never opened.
  EXPECT_EQ(C_GetSessionInfo(42, &info), CKR_SESSION_HANDLE_INVALID);
  // Handle 12 is valid, so the null info pointer is what gets refused.
  EXPECT_EQ(C_GetSessionInfo(12, nullptr), CKR_ARGUMENTS_BAD);
  // Full 64-bit handles: one that only agrees in its low 32 bits is not found.
  EXPECT_EQ(C_GetSessionInfo(12 + (1ul << 32) * 10, &info), CKR_SESSION_HANDLE_INVALID);
  // Closing all sessions of slot 2 brings its count back to zero and invalidates 12 together with
  // the others.
  ASSERT_EQ(C_CloseAllSessions(2), CKR_OK);
  EXPECT_EQ(token(2).tokenInfo.ulSessionCount, 0u);
  EXPECT_EQ(C_GetSessionInfo(12, &info), CKR_SESSION_HANDLE_INVALID);
}

TEST_F(Sessions, UserLoginMovesEverySessionAndLogoutBack) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(2);
  // CKF_LOGIN_REQUIRED is a token flag: it stays set through every login and logout, as the checks
  // below repeat.
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_EQ(login(ro, CKU_USER, "00000000"), CKR_PIN_INCORRECT);
  // A single login, here through a read-only session, moves every open session of the token into
  // its user state, read-only or read/write according to that session's own flags.
  ASSERT_EQ(login(ro, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(state(rw), CKS_RW_USER_FUNCTIONS);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);  // the token's, not the login's
  // A session opened while the user is logged in starts in the user state, and its handle
  // continues the slot's sequence at 32.
  EXPECT_EQ(open(2), 32u);
  EXPECT_EQ(state(32), CKS_RW_USER_FUNCTIONS);
  // Logging in the same user again, or the SO while the user is logged in, is refused and the
  // state does not change.
  EXPECT_EQ(login(rw, CKU_USER, kUserPin), CKR_USER_ALREADY_LOGGED_IN);
  EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_USER_ANOTHER_ALREADY_LOGGED_IN);
  // Logging out through a different session from the one used to log in still ends the login for
  // all sessions.
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(state(ro), CKS_RO_PUBLIC_SESSION);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  // A second logout finds no one logged in.
  EXPECT_EQ(C_Logout(rw), CKR_USER_NOT_LOGGED_IN);
  // Type 2 is CKU_CONTEXT_SPECIFIC in PKCS#11. The refusal is also logged, and the log text is
  // matched exactly as the module writes it.
  EXPECT_EQ(C_Login(rw, 2, pinText(kUserPin), 8), CKR_USER_TYPE_INVALID);
  EXPECT_NE(errorLog().find("------>CKU_CONTEXT_SPECIFIC is not supportted"), std::string::npos);
}

TEST_F(Sessions, SoLoginAndReadOnlySessions) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(2);
  // The SO login is refused while any read-only session is open on the token.
  EXPECT_EQ(login(rw, CKU_SO, kSoPin), CKR_SESSION_READ_ONLY_EXISTS);
  ASSERT_EQ(C_CloseSession(ro), CKR_OK);
  // Once the read-only session is closed, the SO can log in.
  ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_SO_FUNCTIONS);
  CK_SESSION_HANDLE h = 0;
  // While the SO is logged in, a read-only session cannot be opened, but a read/write one opens
  // directly in the SO state.
  EXPECT_EQ(C_OpenSession(2, CKF_SERIAL_SESSION, nullptr, nullptr, &h),
            CKR_SESSION_READ_WRITE_SO_EXISTS);
  EXPECT_EQ(state(open(2)), CKS_RW_SO_FUNCTIONS);
  // The SO logout returns the session to the public read/write state.
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(state(rw), CKS_RW_PUBLIC_SESSION);
  EXPECT_NE(token(2).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);  // the token's, not the login's
}

TEST_F(Sessions, PinResultsAndTheLastSession) {
  prepareToken(0);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE rw = open(2);
  // A 64-character PIN is beyond the accepted length; the empty trace shows that no command
  // reached the emulated token for it.
  const std::string longPin(64, '4');
  sim_.enableTrace(reader(0));
  EXPECT_EQ(login(rw, CKU_USER, longPin.c_str()), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  // A null PIN with a nonzero length is refused as bad arguments.
  EXPECT_EQ(C_Login(rw, CKU_USER, nullptr, 4), CKR_ARGUMENTS_BAD);
  // Fourteen wrong user PINs each get CKR_PIN_INCORRECT; the fifteenth wrong PIN, and after it
  // even the right one, get CKR_PIN_LOCKED. The index is printed at the first attempt that
  // differs.
  for (int i = 0; i < 14; ++i) ASSERT_EQ(login(rw, CKU_USER, "11111111"), CKR_PIN_INCORRECT) << i;
  EXPECT_EQ(login(rw, CKU_USER, "11111111"), CKR_PIN_LOCKED);
  EXPECT_EQ(login(rw, CKU_USER, kUserPin), CKR_PIN_LOCKED);
  // The SO is still fine; closing the only session logs it out.
  ASSERT_EQ(login(rw, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  EXPECT_EQ(state(open(2)), CKS_RW_PUBLIC_SESSION);
}

TEST_F(Sessions, SoftTokenPinsFromTheSettings) {
  // No emulated token is prepared; slot 1, the software token, opens without one.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  const CK_SESSION_HANDLE h = open(1);
  // No setting: no login, and the answer says the user PIN is not set.
  EXPECT_EQ(login(h, CKU_USER, "1234"), CKR_USER_PIN_NOT_INITIALIZED);
  const auto bytes = [](const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
  };
  // Turns a PIN and the count 1000 into a settings string; the check below shows that the string
  // starts with "pbkdf2-sha256$1000$".
  const std::string user = makeSoftPinSetting(bytes("1234"), 1000);
  const std::string so = makeSoftPinSetting(bytes("so-secret"), 1000);
  // The size passed includes the terminating NUL.
  ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftUserPinValue, VELK_REG_SZ, user.c_str(),
                              static_cast<uint32_t>(user.size() + 1)));
  ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftSoPinValue, VELK_REG_SZ, so.c_str(),
                              static_cast<uint32_t>(so.size() + 1)));
  EXPECT_EQ(user.rfind("pbkdf2-sha256$1000$", 0), 0u);
  // The settings written after C_Initialize take effect at the next login. A near miss and the
  // SO's PIN are both wrong for the user.
  EXPECT_EQ(login(h, CKU_USER, "12345"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(h, CKU_USER, "so-secret"), CKR_PIN_INCORRECT);
  EXPECT_NE(token(1).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  ASSERT_EQ(login(h, CKU_USER, "1234"), CKR_OK);
  EXPECT_EQ(state(h), CKS_RW_USER_FUNCTIONS);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_NE(token(1).tokenInfo.flags & CKF_LOGIN_REQUIRED, 0u);
  // The SO PIN comes from its own setting and is checked the same way.
  ASSERT_EQ(login(h, CKU_SO, "so-secret"), CKR_OK);
  // Malformed settings refuse every PIN.
  for (const char* bad : {"plain-1234", "pbkdf2-sha256$0$00$00", "pbkdf2-sha256$10$zz$" ,
                          "pbkdf2-sha256$99999999999$0011$0011"}) {
    // The four strings are, in order: a value without the scheme, a zero count, a field of non-hex
    // digits, and a count above 2^32. verifySoftPin is called directly, with no session.
    ASSERT_TRUE(setMachineValue(kSettingsKey, kSoftUserPinValue, VELK_REG_SZ, bad,
                                static_cast<uint32_t>(strlen(bad) + 1)));
    EXPECT_EQ(verifySoftPin(kSoftUserPinValue, bytes("1234")), CKR_PIN_INCORRECT) << bad;
  }
}

TEST_F(Sessions, SessionsEndWithTheirTokenInEitherOrder) {
  prepareToken(0, "SERIAL-A");
  prepareToken(1, "SERIAL-B");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Slot 2 holds the token of reader 0, and slot 3 the token of reader 1.
  const CK_SESSION_HANDLE a = open(2);
  const CK_SESSION_HANDLE b = open(3);
  CK_SESSION_INFO info{};
  CK_SLOT_ID ids[5];
  CK_ULONG count = 5;
  // A removed, then B: B's session lives until its own token goes.
  sim_.remove(reader(0));
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  // After the removal and a C_GetSlotList, the first use of a reports CKR_DEVICE_REMOVED once;
  // after that the handle names no session.
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GetSessionInfo(a, &info), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_OK);
  sim_.remove(reader(1));
  // count is an in/out size, so it is reset to the array's capacity before every C_GetSlotList.
  count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(b, &info), CKR_DEVICE_REMOVED);
  // The other order.
  prepareToken(0, "SERIAL-A");
  prepareToken(1, "SERIAL-B");
  // After reinsertion the slot list is read twice, and after the second call it holds three slots.
  for (int i = 0; i < 2; ++i) {
    count = 5;
    ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  }
  ASSERT_EQ(count, 3u);  // slot 1 and the two USB tokens
  const CK_SESSION_HANDLE a2 = open(2);
  const CK_SESSION_HANDLE b2 = open(3);
  // This time B goes first, and A's session outlives it.
  sim_.remove(reader(1));
  count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(a2, &info), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(b2, &info), CKR_DEVICE_REMOVED);
}

}  // namespace

namespace {

// Every function that works in a session answers a handle that names no
// open session with CKR_SESSION_HANDLE_INVALID, before it looks at any
// other argument: the handle 0, one never given, one closed, and one of an
// empty slot. All arguments but the handle are null or zero.
TEST_F(Sessions, EveryFunctionRefusesABadSessionHandle) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The calls go through the function list, so every entry point is reached the way a PKCS#11
  // application reaches it, including those the tests never call by name.
  CK_FUNCTION_LIST_PTR f = nullptr;
  ASSERT_EQ(C_GetFunctionList(&f), CKR_OK);
  // A slot 1 handle that was valid and is now closed. The handle 13 used below would belong to
  // slot 3, where no token was prepared in this test.
  const CK_SESSION_HANDLE closed = open(1);
  ASSERT_EQ(C_CloseSession(closed), CKR_OK);
  using Call = std::function<CK_RV(CK_SESSION_HANDLE)>;
  // Each lambda captures f by reference. If a function checked any other argument before the
  // handle, it would return a different code and fail the check.
  const std::pair<const char*, Call> calls[] = {
      {"C_CloseSession", [&](CK_SESSION_HANDLE h) { return f->C_CloseSession(h); }},
      {"C_GetSessionInfo", [&](CK_SESSION_HANDLE h) { return f->C_GetSessionInfo(h, nullptr); }},
      {"C_GetOperationState", [&](CK_SESSION_HANDLE h) { return f->C_GetOperationState(h, nullptr, nullptr); }},
      {"C_SetOperationState", [&](CK_SESSION_HANDLE h) { return f->C_SetOperationState(h, nullptr, 0, 0, 0); }},
      {"C_Login", [&](CK_SESSION_HANDLE h) { return f->C_Login(h, CKU_USER, nullptr, 0); }},
      {"C_Logout", [&](CK_SESSION_HANDLE h) { return f->C_Logout(h); }},
      {"C_InitPIN", [&](CK_SESSION_HANDLE h) { return f->C_InitPIN(h, nullptr, 0); }},
      {"C_SetPIN", [&](CK_SESSION_HANDLE h) { return f->C_SetPIN(h, nullptr, 0, nullptr, 0); }},
      {"C_CreateObject", [&](CK_SESSION_HANDLE h) { return f->C_CreateObject(h, nullptr, 0, nullptr); }},
      {"C_CopyObject", [&](CK_SESSION_HANDLE h) { return f->C_CopyObject(h, 0, nullptr, 0, nullptr); }},
      {"C_DestroyObject", [&](CK_SESSION_HANDLE h) { return f->C_DestroyObject(h, 0); }},
      {"C_GetObjectSize", [&](CK_SESSION_HANDLE h) { return f->C_GetObjectSize(h, 0, nullptr); }},
      {"C_GetAttributeValue", [&](CK_SESSION_HANDLE h) { return f->C_GetAttributeValue(h, 0, nullptr, 0); }},
      {"C_SetAttributeValue", [&](CK_SESSION_HANDLE h) { return f->C_SetAttributeValue(h, 0, nullptr, 0); }},
      {"C_FindObjectsInit", [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsInit(h, nullptr, 0); }},
      {"C_FindObjects", [&](CK_SESSION_HANDLE h) { return f->C_FindObjects(h, nullptr, 0, nullptr); }},
      {"C_FindObjectsFinal", [&](CK_SESSION_HANDLE h) { return f->C_FindObjectsFinal(h); }},
      {"C_EncryptInit", [&](CK_SESSION_HANDLE h) { return f->C_EncryptInit(h, nullptr, 0); }},
      {"C_Encrypt", [&](CK_SESSION_HANDLE h) { return f->C_Encrypt(h, nullptr, 0, nullptr, nullptr); }},
      {"C_EncryptUpdate", [&](CK_SESSION_HANDLE h) { return f->C_EncryptUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"C_EncryptFinal", [&](CK_SESSION_HANDLE h) { return f->C_EncryptFinal(h, nullptr, nullptr); }},
      {"C_DecryptInit", [&](CK_SESSION_HANDLE h) { return f->C_DecryptInit(h, nullptr, 0); }},
      {"C_Decrypt", [&](CK_SESSION_HANDLE h) { return f->C_Decrypt(h, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptUpdate", [&](CK_SESSION_HANDLE h) { return f->C_DecryptUpdate(h, nullptr, 0, nullptr, nullptr); }},
      {"C_DecryptFinal", [&](CK_SESSION_HANDLE h) { return f->C_DecryptFinal(h, nullptr, nullptr); }},
      {"C_DigestInit", [&](CK_SESSION_HANDLE h) { return f->C_DigestInit(h, nullptr); }},
      {"C_Digest", [&](CK_SESSION_HANDLE h) { return f->C_Digest(h, nullptr, 0, nullptr, nullptr); }},
      {"C_DigestUpdate", [&](CK_SESSION_HANDLE h) { return f->C_DigestUpdate(h, nullptr, 0); }},
      {"C_DigestKey", [&](CK_SESSION_HANDLE h) { return f->C_DigestKey(h, 0); }},
      {"C_DigestFinal", [&](CK_SESSION_HANDLE h) { return f->C_DigestFinal(h, nullptr, nullptr); }},
      {"C_SignInit", [&](CK_SESSION_HANDLE h) { return f->C_SignInit(h, nullptr, 0); }},
      {"C_Sign", [&](CK_SESSION_HANDLE h) { return f->C_Sign(h, nullptr, 0, nullptr, nullptr); }},
      {"C_SignUpdate", [&](CK_SESSION_HANDLE h) { return f->C_SignUpdate(h, nullptr, 0); }},
      {"C_SignFinal", [&](CK_SESSION_HANDLE h) { return f->C_SignFinal(h, nullptr, nullptr); }},
      {"C_VerifyInit", [&](CK_SESSION_HANDLE h) { return f->C_VerifyInit(h, nullptr, 0); }},
      {"C_Verify", [&](CK_SESSION_HANDLE h) { return f->C_Verify(h, nullptr, 0, nullptr, 0); }},
      {"C_VerifyUpdate", [&](CK_SESSION_HANDLE h) { return f->C_VerifyUpdate(h, nullptr, 0); }},
      {"C_VerifyFinal", [&](CK_SESSION_HANDLE h) { return f->C_VerifyFinal(h, nullptr, 0); }},
      {"C_GenerateKey", [&](CK_SESSION_HANDLE h) { return f->C_GenerateKey(h, nullptr, nullptr, 0, nullptr); }},
      {"C_GenerateKeyPair",
       [&](CK_SESSION_HANDLE h) {
         return f->C_GenerateKeyPair(h, nullptr, nullptr, 0, nullptr, 0, nullptr, nullptr);
       }},
      {"C_WrapKey", [&](CK_SESSION_HANDLE h) { return f->C_WrapKey(h, nullptr, 0, 0, nullptr, nullptr); }},
      {"C_UnwrapKey",
       [&](CK_SESSION_HANDLE h) { return f->C_UnwrapKey(h, nullptr, 0, nullptr, 0, nullptr, 0, nullptr); }},
      {"C_DeriveKey", [&](CK_SESSION_HANDLE h) { return f->C_DeriveKey(h, nullptr, 0, nullptr, 0, nullptr); }},
      {"C_SeedRandom", [&](CK_SESSION_HANDLE h) { return f->C_SeedRandom(h, nullptr, 0); }},
      {"C_GenerateRandom", [&](CK_SESSION_HANDLE h) { return f->C_GenerateRandom(h, nullptr, 0); }},
  };
  // The function name and the handle are printed with any failure, so each pair can be told apart.
  for (const auto& [name, call] : calls) {
    for (const CK_SESSION_HANDLE bad : {CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{99999}, closed,
                                        CK_SESSION_HANDLE{13}}) {
      EXPECT_EQ(call(bad), CKR_SESSION_HANDLE_INVALID) << name << " " << bad;
    }
  }
  // C_SeedRandom on a good session: its arguments are checked, the seed is
  // mixed into the software token's generator.
  const CK_SESSION_HANDLE h = open(1);
  CK_BYTE seed[8] = {1, 2, 3, 4, 5, 6, 7, 8};
  EXPECT_EQ(C_SeedRandom(h, nullptr, 4), CKR_ARGUMENTS_BAD);
  EXPECT_EQ(C_SeedRandom(h, seed, sizeof seed), CKR_OK);
}

}  // namespace
