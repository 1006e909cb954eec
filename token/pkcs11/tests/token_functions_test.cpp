// The token functions against emulated tokens and the software token:
// token information, mechanisms, initialising a token and its PINs, and
// random bytes.
#include "device_layer.h"
#include "halvex_test_support.h"
#include "library_context.h"
#include "login.h"
#include "object_store.h"
#include "token_functions.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>

namespace {

using namespace halvextest;
using namespace halvex;

CK_UTF8CHAR_PTR u(const char* s) { return reinterpret_cast<CK_UTF8CHAR_PTR>(const_cast<char*>(s)); }

class TokenFunctions : public TokenTest {
 protected:
  void SetUp() override {
    TokenTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    sim_.insert(reader(0));  // factory-fresh
    ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  }
  void TearDown() override {
    if (isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }
  CK_SESSION_HANDLE open(CK_SLOT_ID slot, CK_FLAGS flags = CKF_SERIAL_SESSION | CKF_RW_SESSION) {
    CK_SESSION_HANDLE h = 0;
    EXPECT_EQ(C_OpenSession(slot, flags, nullptr, nullptr, &h), CKR_OK);
    return h;
  }
  CK_RV initToken(const char* pin, const char* label32) {
    return C_InitToken(2, u(pin), strlen(pin), u(label32));
  }
  // The software token's user PIN written as its setting.
  static bool setSoftUserPin(const char* pin) {
    const std::string setting = makeSoftPinSetting(bytes(pin), 1000);
    return setMachineValue(kSettingsKey, kSoftUserPinValue, VELK_REG_SZ, setting.c_str(),
                           static_cast<uint32_t>(setting.size() + 1));
  }
  static std::span<const uint8_t> bytes(const char* s) {
    return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), strlen(s));
  }
  static std::string label32(const std::string& text) {
    std::string l = text;
    l.resize(32, ' ');
    return l;
  }
  TOKEN_STRUCT& usb() {
    SLOT_LIST* slot = nullptr;
    CII_GetSlotInfoBySlotId(2, &slot);
    return *slot->token;
  }
};

TEST_F(TokenFunctions, TokenInfoAndMechanisms) {
  CK_TOKEN_INFO info{};
  std::memset(info.utcTime, 'Z', sizeof info.utcTime);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 12), "KivSoftToken");
  // No user PIN set yet; no dual-function operations claimed.
  EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.utcTime), 16), std::string(16, 'Z'));
  ASSERT_EQ(C_GetTokenInfo(2, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_RNG | CKF_LOGIN_REQUIRED);  // factory-fresh: blank
  EXPECT_EQ(C_GetTokenInfo(3, &info), CKR_TOKEN_NOT_PRESENT);
  EXPECT_EQ(C_GetTokenInfo(7, &info), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetTokenInfo(2, nullptr), CKR_ARGUMENTS_BAD);

  CK_ULONG count = 0;
  ASSERT_EQ(C_GetMechanismList(2, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 49u);
  std::vector<CK_MECHANISM_TYPE> list(49);
  count = 48;
  EXPECT_EQ(C_GetMechanismList(2, list.data(), &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 49u);
  // The software token runs none of the card's SM1, SM4, SM2 and SM3.
  ASSERT_EQ(C_GetMechanismList(1, list.data(), &count), CKR_OK);
  EXPECT_EQ(count, 36u);
  EXPECT_EQ(list.front(), CKM_RSA_PKCS_KEY_PAIR_GEN);
  EXPECT_EQ(list[count - 1], CKM_SSL3_KEY_AND_MAC_DERIVE);
  EXPECT_EQ(std::find(list.begin(), list.begin() + count, CKM_SM4_CBC), list.begin() + count);
  CK_MECHANISM_INFO mech{};
  ASSERT_EQ(C_GetMechanismInfo(2, CKM_DES3_CBC, &mech), CKR_OK);
  EXPECT_EQ(mech.ulMinKeySize, 16u);
  EXPECT_EQ(mech.ulMaxKeySize, 24u);
  ASSERT_EQ(C_GetMechanismInfo(2, CKM_EC_KEY_PAIR_GEN, &mech), CKR_OK);
  EXPECT_NE(mech.flags & CKF_GENERATE_KEY_PAIR, 0u);
  EXPECT_EQ(C_GetMechanismInfo(2, CKM_SM3_ECSM2, &mech), CKR_OK);
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_EC_KEY_PAIR_GEN, &mech), CKR_MECHANISM_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(3, CKM_MD5, &mech), CKR_SLOT_ID_INVALID);
  EXPECT_EQ(C_GetMechanismInfo(2, CKM_SM4_CBC, &mech), CKR_OK);
  EXPECT_EQ(C_GetMechanismInfo(1, CKM_SM4_CBC, &mech), CKR_MECHANISM_INVALID);
}

TEST_F(TokenFunctions, InitTokenRefusalsThenABlankTokenIsInitialised) {
  const std::string label = label32("My token");
  const std::string longPin(33, '7');
  sim_.enableTrace(reader(0));
  EXPECT_EQ(initToken(longPin.c_str(), label.c_str()), CKR_PIN_LEN_RANGE);
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  const CK_SESSION_HANDLE h = open(2);
  EXPECT_EQ(initToken("SoPin#9", label.c_str()), CKR_SESSION_EXISTS);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);

  ASSERT_EQ(initToken("SoPin#9", label.c_str()), CKR_OK);
  std::string deviceLabel;
  ASSERT_EQ(CII_Kiv_GetUserLabel(usb().device, &deviceLabel), 0u);
  EXPECT_EQ(deviceLabel, "My token");  // the blanks trimmed
  // The token information shows it at once, blank-padded.
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(2, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), label);
  // The default user PIN, then the SO sets the user PIN.
  const CK_SESSION_HANDLE rw = open(2);
  EXPECT_EQ(C_InitPIN(rw, u("11112222"), 8), CKR_USER_NOT_LOGGED_IN);
  ASSERT_EQ(C_Login(rw, CKU_SO, u("SoPin#9"), 7), CKR_OK);
  EXPECT_EQ(C_InitPIN(rw, u(""), 0), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(C_InitPIN(rw, u("11112222"), 8), CKR_OK);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(C_Login(rw, CKU_USER, u("40620937"), 8), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(rw, CKU_USER, u("11112222"), 8), CKR_OK);
  // A second initialisation with a wrong SO PIN changes nothing; with the
  // right one it starts the token afresh.
  ASSERT_EQ(C_CloseSession(rw), CKR_OK);
  ASSERT_EQ(initToken("Other#SO", label32("Second").c_str()), CKR_PIN_INCORRECT);
  EXPECT_NE(errorLog().find("------>CII_Kiv_CheckOSPin"), std::string::npos);
  CK_SESSION_HANDLE again = open(2);
  EXPECT_EQ(C_Login(again, CKU_USER, u("11112222"), 8), CKR_OK);
  ASSERT_EQ(C_CloseSession(again), CKR_OK);
  ASSERT_EQ(initToken("SoPin#9", label32("Second").c_str()), CKR_OK);
  again = open(2);
  EXPECT_EQ(C_Login(again, CKU_USER, u("40620937"), 8), CKR_OK);
}

TEST_F(TokenFunctions, SetPinOnTheUsbToken) {
  ASSERT_EQ(initToken("SoPin#9", label32("T").c_str()), CKR_OK);
  const CK_SESSION_HANDLE ro = open(2, CKF_SERIAL_SESSION);
  const CK_SESSION_HANDLE rw = open(2);
  EXPECT_EQ(C_SetPIN(ro, u("40620937"), 8, u("55556666"), 8), CKR_SESSION_READ_ONLY);
  EXPECT_EQ(C_SetPIN(rw, u("00000000"), 8, u("55556666"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_SetPIN(rw, u("40620937"), 8, u(""), 0), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(C_SetPIN(rw, u("40620937"), 8, u("55556666"), 8), CKR_OK);
  CK_SESSION_INFO info{};
  C_GetSessionInfo(ro, &info);
  EXPECT_EQ(info.state, CKS_RO_USER_FUNCTIONS);
  EXPECT_EQ(usb().userLoggedIn, 1u);
  // The login the card took from the old PIN is held like C_Login's, so
  // that another program's logout leaves it on the card.
  ASSERT_FALSE(usb().serial.empty());
  EXPECT_TRUE(usb().loginHold);
  EXPECT_EQ(velk_login_count(usb().serial.c_str()), 1);
  ASSERT_EQ(C_Logout(rw), CKR_OK);
  EXPECT_EQ(velk_login_count(usb().serial.c_str()), 0);
  ASSERT_EQ(C_Login(rw, CKU_USER, u("55556666"), 8), CKR_OK);
}

TEST_F(TokenFunctions, SetPinWithTheSoLoggedInLeavesTheUserOut) {
  ASSERT_EQ(initToken("SoPin#9", label32("T").c_str()), CKR_OK);
  const CK_SESSION_HANDLE rw = open(2);
  ASSERT_EQ(C_Login(rw, CKU_SO, u("SoPin#9"), 7), CKR_OK);
  ASSERT_EQ(C_SetPIN(rw, u("40620937"), 8, u("55556666"), 8), CKR_OK);
  EXPECT_EQ(usb().userLoggedIn, 0u);
  EXPECT_EQ(usb().soLoggedIn, 1u);
}

TEST_F(TokenFunctions, SetPinOnTheSoftTokenWritesANewHash) {
  ASSERT_TRUE(setSoftUserPin("1234"));
  const CK_SESSION_HANDLE h = open(1);
  EXPECT_EQ(C_SetPIN(h, u("9999"), 4, u("5678"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_SetPIN(h, u("1234"), 4, u("5678"), 4), CKR_OK);
  CK_SESSION_INFO info{};
  C_GetSessionInfo(h, &info);
  EXPECT_EQ(info.state, CKS_RW_USER_FUNCTIONS);
  EXPECT_EQ(verifySoftPin(kSoftUserPinValue, bytes("1234")), CKR_PIN_INCORRECT);
  EXPECT_EQ(verifySoftPin(kSoftUserPinValue, bytes("5678")), CKR_OK);
}

// The software token set up as a token is: C_InitToken with its SO PIN
// (a token without one takes it as its first) destroys its objects, sets
// the label and leaves the user PIN unset until the SO sets it.
TEST_F(TokenFunctions, SoftTokenInitialisedAndItsUserPinSet) {
  ASSERT_TRUE(setSoftUserPin("1234"));
  CK_TOKEN_INFO info{};
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  // An object that the initialisation destroys.
  CK_SESSION_HANDLE h = open(1);
  ASSERT_EQ(C_Login(h, CKU_USER, u("1234"), 4), CKR_OK);
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE obj = 0;
  ASSERT_EQ(C_CreateObject(h, t, 2, &obj), CKR_OK);
  EXPECT_EQ(C_InitToken(1, u("SoftSO#1"), 8, u(label32("Mine").c_str())), CKR_SESSION_EXISTS);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);

  // No SO PIN yet: this one becomes it. Then only it re-initialises.
  ASSERT_EQ(C_InitToken(1, u("SoftSO#1"), 8, u(label32("Mine").c_str())), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.label), 32), label32("Mine"));
  EXPECT_EQ(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  EXPECT_EQ(C_InitToken(1, u("OtherSO"), 7, u(label32("Theirs").c_str())), CKR_PIN_INCORRECT);
  h = open(1);
  EXPECT_EQ(C_Login(h, CKU_USER, u("1234"), 4), CKR_USER_PIN_NOT_INITIALIZED);
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 9;
  ASSERT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);

  // The SO sets the user PIN; the user logs in with it.
  ASSERT_EQ(C_Login(h, CKU_SO, u("SoftSO#1"), 8), CKR_OK);
  EXPECT_EQ(C_InitPIN(h, u(""), 0), CKR_PIN_LEN_RANGE);
  ASSERT_EQ(C_InitPIN(h, u("2468"), 4), CKR_OK);
  ASSERT_EQ(C_GetTokenInfo(1, &info), CKR_OK);
  EXPECT_NE(info.flags & CKF_USER_PIN_INITIALIZED, 0u);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  EXPECT_EQ(C_Login(h, CKU_USER, u("2468"), 4), CKR_OK);
}

// The software token's settings are the account's own, in a file beside
// its store: while it has none, the machine's are read; its first write
// takes the machine's others over, and the machine's are never written.
TEST_F(TokenFunctions, SoftTokenSettingsAreTheAccountsOwnBesideItsStore) {
  const std::string machineSo = makeSoftPinSetting(bytes("MachineSO"), 1000);
  const std::string machineUser = makeSoftPinSetting(bytes("1234"), 1000);
  ASSERT_TRUE(setMachineText(kSettingsKey, kSoftSoPinValue, machineSo));
  ASSERT_TRUE(setMachineText(kSettingsKey, kSoftUserPinValue, machineUser));
  ASSERT_TRUE(setMachineText(kSettingsKey, kSoftLabelValue, "Machine"));
  const auto info = [] {
    CK_TOKEN_INFO token{};
    EXPECT_EQ(C_GetTokenInfo(1, &token), CKR_OK);
    std::string label(reinterpret_cast<char*>(token.label), sizeof token.label);
    label.erase(label.find_last_not_of(' ') + 1);
    return label + ((token.flags & CKF_USER_PIN_INITIALIZED) != 0 ? " +user" : " -user");
  };
  EXPECT_EQ(info(), "Machine +user");

  CK_SESSION_HANDLE h = open(1);
  ASSERT_EQ(C_Login(h, CKU_SO, u("MachineSO"), 9), CKR_OK);
  ASSERT_EQ(C_InitPIN(h, u("2468"), 4), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  const fs::path records = fs::path(softStorePath()).parent_path() / "tokenpin.db";
  struct stat st {};
  ASSERT_EQ(lstat(records.c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(machineText(kSettingsKey, kSoftUserPinValue), machineUser);
  EXPECT_EQ(C_Login(h, CKU_USER, u("1234"), 4), CKR_PIN_INCORRECT);
  ASSERT_EQ(C_Login(h, CKU_USER, u("2468"), 4), CKR_OK);
  ASSERT_EQ(C_Logout(h), CKR_OK);
  // The machine's user PIN changed later does not reach the account's.
  ASSERT_TRUE(setMachineText(kSettingsKey, kSoftUserPinValue, makeSoftPinSetting(bytes("1111"), 1000)));
  EXPECT_EQ(C_Login(h, CKU_USER, u("1111"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(info(), "Machine +user");
  ASSERT_EQ(C_CloseSession(h), CKR_OK);

  // Initialised with the SO PIN it took over; a label keeps any byte.
  ASSERT_EQ(C_InitToken(1, u("MachineSO"), 9, u(label32("50% of\nus").c_str())), CKR_OK);
  EXPECT_EQ(info(), "50% of\nus -user");
  EXPECT_EQ(machineText(kSettingsKey, kSoftSoPinValue), machineSo);
  EXPECT_EQ(machineText(kSettingsKey, kSoftLabelValue), "Machine");
}

// The flags follow the card: a blank token (no application) is neither
// initialised nor has a user PIN, and says so to a login, until C_InitToken
// makes the application with the default user PIN.
TEST_F(TokenFunctions, ABlankTokenIsNotInitialisedUntilInitToken) {
  const CK_FLAGS both = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_INITIALIZED;
  const auto flags = [] {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(2, &info), CKR_OK);
    return info.flags;
  };
  EXPECT_EQ(flags() & both, 0u);
  CK_SESSION_HANDLE h = open(2);
  EXPECT_EQ(C_Login(h, CKU_USER, u("40620937"), 8), CKR_USER_PIN_NOT_INITIALIZED);
  EXPECT_EQ(usb().userLoggedIn, 0u);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);

  ASSERT_EQ(initToken("SoPin#9", label32("T").c_str()), CKR_OK);
  EXPECT_EQ(flags() & both, both);
  h = open(2);
  EXPECT_EQ(C_Login(h, CKU_USER, u("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(C_Login(h, CKU_USER, u("40620937"), 8), CKR_OK);
  ASSERT_EQ(C_CloseSession(h), CKR_OK);

  // Erased behind the module's back (another program, a reset tool): the
  // next answer says blank again.
  ASSERT_EQ(CII_Kiv_EraseDevice(usb().device), 0u);
  EXPECT_EQ(flags() & both, 0u);
}

// An object made after C_InitToken, equal to one the initialisation
// destroyed, is the new token's: read back through its handle and found.
TEST_F(TokenFunctions, AnObjectMadeAfterAUsbInitIsKept) {
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
  const auto makeObject = [&](CK_SESSION_HANDLE h) {
    CK_OBJECT_HANDLE obj = 0;
    EXPECT_EQ(C_CreateObject(h, t, 2, &obj), CKR_OK);
    return obj;
  };
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round == 0 ? "on the blank token's first init" : "after an init that destroyed it");
    ASSERT_EQ(initToken("SoPin#9", label32("T").c_str()), CKR_OK);
    const CK_SESSION_HANDLE h = open(2);
    ASSERT_EQ(C_Login(h, CKU_USER, u("40620937"), 8), CKR_OK);
    const CK_OBJECT_HANDLE obj = makeObject(h);
    CK_ATTRIBUTE cls = {CKA_CLASS, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(h, obj, &cls, 1), CKR_OK);
    ASSERT_EQ(C_FindObjectsInit(h, t, 2), CKR_OK);
    CK_OBJECT_HANDLE found[4];
    CK_ULONG count = 0;
    ASSERT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
    EXPECT_EQ(count, 1u);
    ASSERT_EQ(C_FindObjectsFinal(h), CKR_OK);
    ASSERT_EQ(C_CloseSession(h), CKR_OK);
  }
}

// A blank token (no application yet) is searched like any other and holds
// nothing.
TEST_F(TokenFunctions, ABlankTokenHoldsNoObjects) {
  const CK_SESSION_HANDLE h = open(2, CKF_SERIAL_SESSION);
  ASSERT_EQ(C_FindObjectsInit(h, nullptr, 0), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 9;
  ASSERT_EQ(C_FindObjects(h, found, 4, &count), CKR_OK);
  EXPECT_EQ(count, 0u);
  EXPECT_EQ(C_FindObjectsFinal(h), CKR_OK);
}

// The user-PIN flags follow the card's retry counter (15 tries), and a
// wrong PIN on the software token is remembered until a right one.
TEST_F(TokenFunctions, UserPinFlagsFollowTheRetries) {
  ASSERT_EQ(initToken("SoPin#9", label32("T").c_str()), CKR_OK);
  const CK_SESSION_HANDLE h = open(2);
  const auto flags = [](CK_SLOT_ID slot) {
    CK_TOKEN_INFO info{};
    EXPECT_EQ(C_GetTokenInfo(slot, &info), CKR_OK);
    return info.flags & (CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY | CKF_USER_PIN_LOCKED);
  };
  EXPECT_EQ(flags(2), 0u);
  EXPECT_EQ(C_Login(h, CKU_USER, u("00000000"), 8), CKR_PIN_INCORRECT);
  EXPECT_EQ(flags(2), CKF_USER_PIN_COUNT_LOW);
  for (int i = 0; i < 13; ++i) C_Login(h, CKU_USER, u("00000000"), 8);
  EXPECT_EQ(flags(2), CKF_USER_PIN_COUNT_LOW | CKF_USER_PIN_FINAL_TRY);
  EXPECT_EQ(C_Login(h, CKU_USER, u("00000000"), 8), CKR_PIN_LOCKED);
  EXPECT_EQ(flags(2), CKF_USER_PIN_LOCKED);

  ASSERT_TRUE(setSoftUserPin("1234"));
  const CK_SESSION_HANDLE soft = open(1);
  EXPECT_EQ(C_Login(soft, CKU_USER, u("4321"), 4), CKR_PIN_INCORRECT);
  EXPECT_EQ(flags(1), CKF_USER_PIN_COUNT_LOW);
  ASSERT_EQ(C_Login(soft, CKU_USER, u("1234"), 4), CKR_OK);
  EXPECT_EQ(flags(1), 0u);
}

// The host program's OpenSSL settings are not the module's: with default
// properties that no provider meets (as a program that configured its own
// providers or engine may have), the software token's PIN check, RSA key
// generation, signatures, digests and random bytes still run. (The emulated
// card here runs in this process on the host's OpenSSL, so it stays out.)
TEST_F(TokenFunctions, HostOpenSslSettingsAreNotUsed) {
  ASSERT_TRUE(setSoftUserPin("1234"));
  ASSERT_EQ(EVP_set_default_properties(nullptr, "provider=no-such-provider"), 1);
  struct Restore {
    ~Restore() { EVP_set_default_properties(nullptr, ""); }
  } restore;
  {
    // The host's own fetches now fail.
    EVP_MD* md = EVP_MD_fetch(nullptr, "SHA256", nullptr);
    EXPECT_EQ(md, nullptr);
    EVP_MD_free(md);
  }
  const CK_SESSION_HANDLE h = open(1);
  ASSERT_EQ(C_Login(h, CKU_USER, u("1234"), 4), CKR_OK);
  CK_MECHANISM gen{CKM_RSA_PKCS_KEY_PAIR_GEN, nullptr, 0};
  CK_ULONG bits = 1024;
  CK_BYTE e[] = {1, 0, 1};
  CK_ATTRIBUTE pub[] = {{CKA_MODULUS_BITS, &bits, sizeof bits}, {CKA_PUBLIC_EXPONENT, e, 3}};
  CK_OBJECT_HANDLE hPub = 0, hPri = 0;
  ASSERT_EQ(C_GenerateKeyPair(h, &gen, pub, 2, nullptr, 0, &hPub, &hPri), CKR_OK);
  CK_MECHANISM sha256Rsa{CKM_SHA256_RSA_PKCS, nullptr, 0};
  CK_BYTE data[] = {'a', 'b', 'c'};
  CK_BYTE signature[128];
  CK_ULONG n = sizeof signature;
  ASSERT_EQ(C_SignInit(h, &sha256Rsa, hPri), CKR_OK);
  ASSERT_EQ(C_Sign(h, data, sizeof data, signature, &n), CKR_OK);
  ASSERT_EQ(C_VerifyInit(h, &sha256Rsa, hPub), CKR_OK);
  EXPECT_EQ(C_Verify(h, data, sizeof data, signature, n), CKR_OK);
  CK_MECHANISM sha256{CKM_SHA256, nullptr, 0};
  CK_BYTE digest[32];
  n = sizeof digest;
  ASSERT_EQ(C_DigestInit(h, &sha256), CKR_OK);
  ASSERT_EQ(C_Digest(h, data, sizeof data, digest, &n), CKR_OK);
  EXPECT_EQ(digest[0], 0xBA);  // SHA-256 of "abc" begins BA 78 16 BF
  EXPECT_EQ(digest[1], 0x78);
  CK_BYTE random[16] = {};
  EXPECT_EQ(C_GenerateRandom(h, random, sizeof random), CKR_OK);
}

TEST_F(TokenFunctions, RandomBytesInPartsAndInSoftware) {
  const CK_SESSION_HANDLE usbSession = open(2);
  const CK_SESSION_HANDLE softSession = open(1);
  sim_.enableTrace(reader(0));
  std::vector<uint8_t> soft(1000, 0);
  ASSERT_EQ(C_GenerateRandom(softSession, soft.data(), soft.size()), CKR_OK);
  EXPECT_TRUE(sim_.trace(reader(0)).empty());  // never the device
  EXPECT_NE(soft, std::vector<uint8_t>(1000, 0));
  std::vector<uint8_t> hard(300, 0);
  ASSERT_EQ(C_GenerateRandom(usbSession, hard.data(), hard.size()), CKR_OK);
  size_t commands = 0;
  for (const auto& line : sim_.trace(reader(0))) commands += line.direction == '>';
  EXPECT_EQ(commands, 3u);  // 128 + 128 + 44
  // The tail was filled too.
  EXPECT_NE(std::vector<uint8_t>(hard.end() - 40, hard.end()), std::vector<uint8_t>(40, 0));
  EXPECT_EQ(C_GenerateRandom(usbSession, nullptr, 4), CKR_ARGUMENTS_BAD);
}

// A seed reaches the software token's own generator (its primary generator
// reseeds); a USB token's random bytes are the card's, which takes none.
TEST_F(TokenFunctions, SeedRandomPerToken) {
  const auto reseeds = [] {
    unsigned int count = 0;
    OSSL_PARAM params[] = {OSSL_PARAM_construct_uint(OSSL_DRBG_PARAM_RESEED_COUNTER, &count),
                           OSSL_PARAM_construct_end()};
    EXPECT_EQ(EVP_RAND_CTX_get_params(RAND_get0_primary(cryptoContext()), params), 1);
    return count;
  };
  const CK_SESSION_HANDLE soft = open(1);
  const CK_SESSION_HANDLE usb = open(2);
  std::vector<uint8_t> seed(100000, 0x5A);  // any length goes in
  const unsigned before = reseeds();
  ASSERT_EQ(C_SeedRandom(soft, seed.data(), seed.size()), CKR_OK);
  EXPECT_GT(reseeds(), before);
  std::vector<uint8_t> bytes(64, 0);
  ASSERT_EQ(C_GenerateRandom(soft, bytes.data(), bytes.size()), CKR_OK);
  EXPECT_NE(bytes, std::vector<uint8_t>(64, 0));
  EXPECT_EQ(C_SeedRandom(soft, nullptr, 0), CKR_OK);

  sim_.enableTrace(reader(0));
  const unsigned afterSoft = reseeds();
  EXPECT_EQ(C_SeedRandom(usb, seed.data(), 32), CKR_RANDOM_SEED_NOT_SUPPORTED);
  EXPECT_EQ(reseeds(), afterSoft);
  EXPECT_TRUE(sim_.trace(reader(0)).empty());
  EXPECT_EQ(C_SeedRandom(usb, nullptr, 4), CKR_ARGUMENTS_BAD);
}

}  // namespace
