// Login state and the card behind it, through the module's exports: what
// the card is left holding when a login ends, SO and user PIN rules, PIN
// lengths, a token pulled and put back, result codes and the texts and
// flags of the information calls.
#include "device_layer.h"
#include "module_test_support.h"
#include "slot_list.h"

#include <algorithm>
#include <cstring>
#include <future>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace halvextest;

constexpr char kUserPin[] = "40620937";
constexpr char kSoPin[] = "SoPin#9";

CK_RV login(CK_SESSION_HANDLE s, CK_USER_TYPE type, const char* pin) {
  return C_Login(s, type, utf8(pin), strlen(pin));
}

class LoginCard : public LoggedInTokens {
 protected:
  std::string cardVerified() { return cardVerifiedPins(sim_, reader(0)); }
  // The card's own description (counters, never keys).
  std::string cardText() {
    const auto card = sim_.load(reader(0));
    return card ? card->describe() : std::string();
  }
  CK_OBJECT_HANDLE privateSessionData(CK_SESSION_HANDLE s) {
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
    char value[] = "private bytes";
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {CKA_TOKEN, &no, 1},
                        {CKA_PRIVATE, &yes, 1},
                        {CKA_VALUE, value, sizeof value - 1}};
    CK_OBJECT_HANDLE h = 0;
    EXPECT_EQ(C_CreateObject(s, t, 4, &h), CKR_OK);
    return h;
  }
  CK_FLAGS tokenFlags(CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags;
  }
};

// Every way a login ends leaves the card with no PIN verified, so another
// program on the same card cannot use the user's keys.
TEST_F(LoginCard, EndOfLoginClearsTheCardsSecurityState) {
  struct Case {
    const char* name;
    void (*end)(CK_SESSION_HANDLE);
  };
  const Case cases[] = {
      {"logout", [](CK_SESSION_HANDLE s) { EXPECT_EQ(C_Logout(s), CKR_OK); }},
      {"last_session_closed", [](CK_SESSION_HANDLE s) { EXPECT_EQ(C_CloseSession(s), CKR_OK); }},
      {"all_sessions_closed", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_CloseAllSessions(kUsb), CKR_OK); }},
      {"finalize", [](CK_SESSION_HANDLE) { EXPECT_EQ(C_Finalize(nullptr), CKR_OK); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (!halvex::isInitialized()) {
      ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
    }
    C_CloseAllSessions(kUsb);
    const CK_SESSION_HANDLE s = open(kUsb);
    ASSERT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
    ASSERT_EQ(cardVerified(), "VELK_APP user");
    c.end(s);
    EXPECT_EQ(cardVerified(), "none");
  }
}

TEST_F(LoginCard, LogoutDestroysPrivateSessionObjectsOnly) {
  for (const CK_SESSION_HANDLE s : {soft_, usb_}) {
    SCOPED_TRACE(s);
    const CK_OBJECT_HANDLE priv = privateSessionData(s);
    CK_OBJECT_CLASS cls = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    CK_ATTRIBUTE pub[] = {{CKA_CLASS, &cls, sizeof cls}, {CKA_TOKEN, &no, 1}, {CKA_PRIVATE, &no, 1}};
    CK_OBJECT_HANDLE kept = 0;
    ASSERT_EQ(C_CreateObject(s, pub, 3, &kept), CKR_OK);
    ASSERT_EQ(C_Logout(s), CKR_OK);
    const char* pin = s == soft_ ? "1234" : kUserPin;
    ASSERT_EQ(login(s, CKU_USER, pin), CKR_OK);
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(s, priv, &size), CKR_OBJECT_HANDLE_INVALID);
    EXPECT_EQ(C_GetObjectSize(s, kept, &size), CKR_OK);
  }
}

// C_InitToken erases a token that holds its application only for the SO PIN
// that the card knows; a wrong one changes nothing.
TEST_F(LoginCard, InitTokenChecksTheSoPinOfAnInitialisedToken) {
  C_CloseAllSessions(kUsb);
  std::string label(32, ' ');
  label.replace(0, 5, "Other");
  EXPECT_EQ(C_InitToken(kUsb, utf8("Wrong#1"), 7, utf8(label.c_str())), CKR_PIN_INCORRECT);
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(kUsb, &info), CKR_OK);
  EXPECT_NE(std::string(reinterpret_cast<char*>(info.label), 32).substr(0, 5), "Other");
  // The SO PIN is still the one the token was initialised with.
  const CK_SESSION_HANDLE s = open(kUsb);
  EXPECT_EQ(login(s, CKU_SO, "Wrong#1"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(s, CKU_SO, kSoPin), CKR_OK);
  ASSERT_EQ(C_Logout(s), CKR_OK);
  ASSERT_EQ(C_CloseSession(s), CKR_OK);
  // The right SO PIN initialises it again.
  EXPECT_EQ(C_InitToken(kUsb, utf8(kSoPin), 7, utf8(label.c_str())), CKR_OK);
  EXPECT_EQ(cardVerified(), "none");
  // An initialisation that fails after the card took the SO PIN (the erase
  // refused for a device key that is not the token's) leaves it unverified.
  ASSERT_TRUE(setMachineValue(halvex::kSettingsKey, "DevAuthKey", VELK_REG_BINARY, "0123456789ABCDEF", 16));
  halvex::CII_LoadDeviceSettings();
  EXPECT_EQ(C_InitToken(kUsb, utf8(kSoPin), 7, utf8(label.c_str())), CKR_GENERAL_ERROR);
  EXPECT_EQ(cardVerified(), "none");
}

// C_InitPIN sets a user PIN that is no longer the default without spending
// a try of it.
TEST_F(LoginCard, InitPinSpendsNoUserPinTry) {
  ASSERT_EQ(C_SetPIN(usb_, utf8(kUserPin), 8, utf8("Changed#1"), 9), CKR_OK);
  C_CloseAllSessions(kUsb);
  ASSERT_NE(cardText().find("user PIN: 15 of 15 tries left"), std::string::npos);
  const CK_SESSION_HANDLE so = open(kUsb);
  ASSERT_EQ(login(so, CKU_SO, kSoPin), CKR_OK);
  EXPECT_EQ(C_InitPIN(so, utf8("Fresh#123"), 9), CKR_OK);
  ASSERT_EQ(C_Logout(so), CKR_OK);
  // The user PIN's counter is whole: no wrong try was made with it.
  EXPECT_NE(cardText().find("user PIN: 15 of 15 tries left"), std::string::npos) << cardText();
  EXPECT_EQ(login(so, CKU_USER, "Changed#1"), CKR_PIN_INCORRECT);
  EXPECT_EQ(login(so, CKU_USER, "Fresh#123"), CKR_OK);
}

// A PIN outside the token's limits never reaches the card.
TEST_F(LoginCard, PinsOutsideTheLengthLimitsStopBeforeTheCard) {
  ASSERT_EQ(C_Logout(usb_), CKR_OK);
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  const std::string longPin(33, '7');
  static char empty[] = "";
  struct Case {
    const char* name;
    CK_UTF8CHAR_PTR pin;
    CK_ULONG length;
    CK_RV login;  // no PIN pad: a login without a PIN is a bad argument
  };
  const Case cases[] = {
      {"null", nullptr, 0, CKR_ARGUMENTS_BAD},
      {"empty", utf8(empty), 0, CKR_PIN_LEN_RANGE},
      {"longer_than_max", utf8(longPin.c_str()), 33, CKR_PIN_LEN_RANGE},
  };
  sim_.enableTrace(reader(0));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(C_Login(usb_, CKU_USER, c.pin, c.length), c.login);
    EXPECT_EQ(C_Login(usb_, CKU_SO, c.pin, c.length), c.login);
    EXPECT_EQ(C_SetPIN(usb_, c.pin, c.length, utf8("NewPin#1"), 8), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_SetPIN(usb_, utf8(kUserPin), 8, c.pin, c.length), CKR_PIN_LEN_RANGE);
    EXPECT_EQ(C_Login(soft_, CKU_SO, c.pin, c.length), c.login);
  }
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  C_CloseAllSessions(kUsb);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string label(32, ' ');
    EXPECT_EQ(C_InitToken(kUsb, c.pin, c.length, utf8(label.c_str())), CKR_PIN_LEN_RANGE);
  }
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  // The right PIN still works: no try was spent.
  const CK_SESSION_HANDLE s = open(kUsb);
  EXPECT_EQ(login(s, CKU_USER, kUserPin), CKR_OK);
}

// A token pulled and put back in its reader is a removal and an insertion.
TEST_F(LoginCard, TokenPulledAndPutBackEndsItsSessions) {
  const CK_SESSION_HANDLE other = open(kUsb, CKF_SERIAL_SESSION);
  const CK_OBJECT_HANDLE priv = privateSessionData(usb_);
  ASSERT_TRUE(sim_.remove(reader(0)));
  tokensim::FactorySettings factory;
  sim_.insert(reader(0), factory);
  CK_BYTE random[16] = {};
  EXPECT_EQ(C_GenerateRandom(usb_, random, sizeof random), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GenerateRandom(usb_, random, sizeof random), CKR_SESSION_HANDLE_INVALID);
  CK_SESSION_INFO info{};
  EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_DEVICE_REMOVED);
  EXPECT_EQ(C_GetSessionInfo(other, &info), CKR_SESSION_HANDLE_INVALID);
  // The token in the reader now is a new one: no login, no cached objects,
  // and a new session works.
  std::vector<CK_SLOT_ID> slots(5);
  CK_ULONG count = 5;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, slots.data(), &count), CKR_OK);
  ASSERT_EQ(count, 2u);  // the software token, then the USB token
  const CK_SESSION_HANDLE fresh = open(slots[1]);
  EXPECT_NE(fresh, usb_);
  EXPECT_EQ(C_GenerateRandom(fresh, random, sizeof random), CKR_OK);
  ASSERT_EQ(C_GetSessionInfo(fresh, &info), CKR_OK);
  EXPECT_EQ(info.state, CKS_RW_PUBLIC_SESSION);
  CK_ULONG size = 0;
  EXPECT_EQ(C_GetObjectSize(fresh, priv, &size), CKR_OBJECT_HANDLE_INVALID);
  // The factory-fresh token holds no application: it is initialised anew.
  ASSERT_EQ(C_CloseSession(fresh), CKR_OK);
  std::string label(32, ' ');
  ASSERT_EQ(C_InitToken(slots[1], utf8(kSoPin), 7, utf8(label.c_str())), CKR_OK);
  const CK_SESSION_HANDLE again = open(slots[1]);
  EXPECT_EQ(login(again, CKU_USER, kUserPin), CKR_OK);
}

// Result codes of handles, operations and initialisation as PKCS#11 fixes them.
// A PIN check that could not be carried out is no wrong PIN: while another
// program holds the lock every card command takes (past its bound), or the
// software token's records cannot be read, a login with the right PIN
// answers CKR_DEVICE_ERROR and spends no try; the same login then works.
TEST_F(LoginCard, ALoginNotCarriedOutIsNoWrongPin) {
  ASSERT_EQ(C_Logout(usb_), CKR_OK);
  ASSERT_EQ(C_Logout(soft_), CKR_OK);
  {
    std::promise<bool> held;
    std::promise<void> release;
    // Held by a thread of its own: the lock belongs to the thread that took it.
    std::thread holder([&] {
      velk_mutex* mutex = velk_mutex_create("Global\\PEMBERXMUTEX");
      const bool got = mutex != nullptr && velk_mutex_wait(mutex, 0) == VELK_WAIT_OBJECT_0;
      held.set_value(got);
      release.get_future().wait();
      if (got) velk_mutex_release(mutex);
      if (mutex != nullptr) velk_mutex_close(mutex);
    });
    const bool got = held.get_future().get();
    EXPECT_TRUE(got);
    if (got) {
      EXPECT_EQ(login(usb_, CKU_USER, kUserPin), CKR_DEVICE_ERROR);
    }
    release.set_value();
    holder.join();
  }
  EXPECT_EQ(tokenFlags(kUsb) & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY), 0u);
  EXPECT_EQ(login(usb_, CKU_USER, kUserPin), CKR_OK);

  const fs::path records = sim_.root() / "c" / "halvex" / "tokenpin.db";
  fs::remove(records);
  fs::create_symlink(sim_.root() / "elsewhere", records);
  EXPECT_EQ(login(soft_, CKU_USER, "1234"), CKR_DEVICE_ERROR);
  fs::remove(records);
  EXPECT_EQ(tokenFlags(kSoft) & CKF_USER_PIN_COUNT_LOW, 0u);
  EXPECT_EQ(login(soft_, CKU_USER, "1234"), CKR_OK);
}

TEST_F(LoginCard, ResultCodes) {
  const CK_OBJECT_HANDLE obj = privateSessionData(soft_);
  const CK_SESSION_HANDLE closed = open(kSoft);
  ASSERT_EQ(C_CloseSession(closed), CKR_OK);
  CK_SESSION_INFO info{};
  for (const CK_SESSION_HANDLE h : {closed, CK_SESSION_HANDLE{0}, CK_SESSION_HANDLE{17},
                                    CK_SESSION_HANDLE{10}, soft_ + 1000}) {
    SCOPED_TRACE(h);
    EXPECT_EQ(C_GetSessionInfo(h, &info), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_CloseSession(h), CKR_SESSION_HANDLE_INVALID);
    CK_ULONG size = 0;
    EXPECT_EQ(C_GetObjectSize(h, obj, &size), CKR_SESSION_HANDLE_INVALID);
    char buffer[32];
    CK_ATTRIBUTE a{CKA_VALUE, buffer, sizeof buffer};
    EXPECT_EQ(C_GetAttributeValue(h, obj, &a, 1), CKR_SESSION_HANDLE_INVALID);
    EXPECT_EQ(C_DigestUpdate(h, nullptr, 0), CKR_SESSION_HANDLE_INVALID);
  }
  // Operations that were never started.
  CK_BYTE data[16] = {};
  CK_BYTE out[512];
  CK_ULONG outLength = sizeof out;
  for (const CK_SESSION_HANDLE s : {soft_, usb_}) {
    SCOPED_TRACE(s);
    EXPECT_EQ(C_DigestUpdate(s, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_Digest(s, data, sizeof data, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_DigestFinal(s, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_Sign(s, data, sizeof data, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_SignUpdate(s, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_SignFinal(s, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_Verify(s, data, sizeof data, out, 64), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_VerifyUpdate(s, data, sizeof data), CKR_OPERATION_NOT_INITIALIZED);
    EXPECT_EQ(C_VerifyFinal(s, out, 64), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_Encrypt(s, data, sizeof data, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_Decrypt(s, data, sizeof data, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
    outLength = sizeof out;
    EXPECT_EQ(C_DecryptFinal(s, out, &outLength), CKR_OPERATION_NOT_INITIALIZED);
  }
  // C_Initialize's reserved pointer must be null.
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  CK_C_INITIALIZE_ARGS args{};
  args.pReserved = &args;
  EXPECT_EQ(C_Initialize(&args), CKR_ARGUMENTS_BAD);
  EXPECT_FALSE(halvex::isInitialized());
}

template <size_t N>
bool blankPadded(const CK_UTF8CHAR (&field)[N]) {
  return std::find(field, field + N, '\0') == field + N;
}

// Text fields are blank-padded without a terminator; login does not change
// the token's flags; session handles are not given twice.
TEST_F(LoginCard, InformationTextsFlagsAndHandles) {
  CK_INFO info{};
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_TRUE(blankPadded(info.manufacturerID));
  EXPECT_TRUE(blankPadded(info.libraryDescription));
  for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
    SCOPED_TRACE(slot);
    CK_SLOT_INFO slotInfo{};
    ASSERT_EQ(C_GetSlotInfo(slot, &slotInfo), CKR_OK);
    EXPECT_TRUE(blankPadded(slotInfo.slotDescription));
    EXPECT_TRUE(blankPadded(slotInfo.manufacturerID));
    CK_TOKEN_INFO t{};
    ASSERT_EQ(C_GetTokenInfo(slot, &t), CKR_OK);
    EXPECT_TRUE(blankPadded(t.label));
    EXPECT_TRUE(blankPadded(t.manufacturerID));
    EXPECT_TRUE(blankPadded(t.model));
    EXPECT_TRUE(blankPadded(t.serialNumber));
  }
  // Logged in now (the fixture), out, and in again: the flags stay.
  const CK_FLAGS loggedIn = tokenFlags(kUsb);
  EXPECT_NE(loggedIn & CKF_LOGIN_REQUIRED, 0u);
  EXPECT_NE(loggedIn & CKF_USER_PIN_INITIALIZED, 0u);
  ASSERT_EQ(C_Logout(usb_), CKR_OK);
  EXPECT_EQ(tokenFlags(kUsb), loggedIn);
  ASSERT_EQ(login(usb_, CKU_USER, kUserPin), CKR_OK);
  EXPECT_EQ(tokenFlags(kUsb), loggedIn);

  std::set<CK_SESSION_HANDLE> seen = {soft_, usb_};
  for (int round = 0; round < 2; ++round) {
    for (const CK_SLOT_ID slot : {kSoft, kUsb}) {
      const CK_SESSION_HANDLE h = open(slot);
      EXPECT_TRUE(seen.insert(h).second) << h;
      ASSERT_EQ(C_CloseSession(h), CKR_OK);
    }
    // Finalised and initialised again, and the token pulled and put back.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_TRUE(sim_.remove(reader(0)));
    sim_.insert(reader(0));
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
}

}  // namespace
