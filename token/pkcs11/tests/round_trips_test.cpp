// The card commands Halvex sends per call, read from the emulated reader's
// exchange trace: a session keeps its containers open and their public
// keys read, so a signature sends the signing commands only; the login
// makes no store file that is there; what a session kept open is closed at
// its logout, its end and its token's removal; a token changed by another
// process (a container added, a certificate or key put into one that was
// there) is seen at the next search, also where file times are whole
// seconds.
#include "device_layer.h"
#include "module_test_support.h"
#include "one_second.h"
#include "slot_list.h"

#include "velk/platform.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

namespace {

// A change stamp this recent reads as changed at every look (two changes
// in one clock tick must not pass for one): a search that should find the
// token unchanged comes after the last change has settled and one search
// has seen the settled stamp.
void outlastFreshStamp() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

using namespace halvextest;
using halvex::SLOT_LIST;
using halvex::TOKEN_STRUCT;

// Instruction bytes of the card commands.
constexpr uint8_t kOpenApplication = 0x26;
constexpr uint8_t kCreateFile = 0x30;
constexpr uint8_t kOpenContainer = 0x42;
constexpr uint8_t kCloseContainer = 0x44;
constexpr uint8_t kContainerInfo = 0x4A;
constexpr uint8_t kExportPublicKey = 0x88;
constexpr uint8_t kEccSign = 0x74;
constexpr uint8_t kRsaPrivate = 0xF3;
constexpr uint8_t kDigestInit = 0xB4;
constexpr uint8_t kDigestUpdate = 0xB8;
constexpr uint8_t kDigestFinal = 0xBA;
constexpr uint8_t kClearSecureState = 0x1C;
constexpr uint8_t kReadFile = 0x38;
constexpr uint8_t kEnumContainer = 0x46;

using Ins = std::vector<uint8_t>;

class RoundTrips : public LoggedInTokens {
 protected:
  // The instruction bytes of the commands `call` sends.
  template <typename Call>
  Ins commandsOf(Call&& call) {
    sim_.enableTrace(reader(0));
    call();
    Ins ins;
    for (const auto& line : sim_.trace(reader(0))) {
      if (line.direction == '>' && line.bytes.size() > 1) ins.push_back(line.bytes[1]);
    }
    fs::remove(sim_.dir() / (reader(0) + ".trace"));
    return ins;
  }

  TOKEN_STRUCT& token() {
    SLOT_LIST* slot = nullptr;
    EXPECT_EQ(halvex::CII_GetSlotInfoBySlotId(kUsb, &slot), CKR_OK);
    return *slot->token;
  }

  // A key pair generated in the container `label`; its private key.
  CK_OBJECT_HANDLE generate(CK_MECHANISM_TYPE mechanism, const char* label) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    CK_ULONG bits = 1024;
    CK_BYTE e[] = {1, 0, 1};
    CK_BBOOL yes = CK_TRUE;
    std::vector<CK_ATTRIBUTE> pub = {{CKA_LABEL, const_cast<char*>(label), strlen(label)}};
    if (mechanism == CKM_RSA_PKCS_KEY_PAIR_GEN) {
      pub.push_back({CKA_MODULUS_BITS, &bits, sizeof bits});
      pub.push_back({CKA_PUBLIC_EXPONENT, e, 3});
    }
    CK_ATTRIBUTE pri[] = {{CKA_TOKEN, &yes, 1}, {CKA_SIGN, &yes, 1}, {CKA_PRIVATE, &yes, 1}};
    CK_OBJECT_HANDLE hPub = 0, hPri = 0;
    EXPECT_EQ(C_GenerateKeyPair(usb_, &m, pub.data(), pub.size(), pri, 3, &hPub, &hPri), CKR_OK);
    return hPri;
  }

  CK_RV signInit(CK_MECHANISM_TYPE mechanism, CK_OBJECT_HANDLE key, CK_SESSION_HANDLE s = 0) {
    CK_MECHANISM m{mechanism, nullptr, 0};
    return C_SignInit(s != 0 ? s : usb_, &m, key);
  }
  CK_RV sign(CK_SESSION_HANDLE s = 0) {
    Bytes data(64, 0x5A), signature(512);
    CK_ULONG length = signature.size();
    return C_Sign(s != 0 ? s : usb_, data.data(), data.size(), signature.data(), &length);
  }

  CK_SESSION_INFO info_{};

  // Runs `change` in a process of its own (its own connection, the
  // application opened and the user PIN verified) on the container `name`,
  // calling Pemberx's exports directly, not through this module. What the
  // change puts into its output comes back; the child's failure fails the
  // test.
  template <typename Change>
  Bytes changeInAnotherProcess(const char* name, Change&& change) {
    int pipeFds[2];
    EXPECT_EQ(pipe(pipeFds), 0);
    const pid_t child = fork();
    EXPECT_NE(child, -1);
    if (child == 0) {
      close(pipeFds[0]);
      halvex::SKF_FUNCTION_LIST& skf = halvex::skfFunctionList();
      std::string readerName = reader(0);
      char appName[] = "VELK_APP";
      char pin[] = "40620937";
      std::string container(name);
      DEVHANDLE device = nullptr;
      HAPPLICATION app = nullptr;
      HCONTAINER c = nullptr;
      ULONG retries = 0;
      Bytes out;
      const bool ok = skf.SKF_ConnectDev(readerName.data(), &device) == SAR_OK &&
                      skf.SKF_OpenApplication(device, appName, &app) == SAR_OK &&
                      skf.SKF_VerifyPIN(app, USER_TYPE, pin, &retries) == SAR_OK &&
                      skf.SKF_OpenContainer(app, container.data(), &c) == SAR_OK &&
                      change(skf, c, out) &&
                      write(pipeFds[1], out.data(), out.size()) == static_cast<ssize_t>(out.size());
      _exit(ok ? 0 : 1);
    }
    close(pipeFds[1]);
    Bytes out;
    uint8_t chunk[256];
    for (ssize_t got; (got = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
      out.insert(out.end(), chunk, chunk + got);
    }
    close(pipeFds[0]);
    int status = -1;
    EXPECT_EQ(waitpid(child, &status, 0), child);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the change failed";
    return out;
  }

  // The objects of class `cls` in the container `name`.
  std::vector<CK_OBJECT_HANDLE> inContainer(const char* name, CK_OBJECT_CLASS cls) {
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &cls, sizeof cls},
                        {VORN_SELF_NAME, const_cast<char*>(name), strlen(name)}};
    EXPECT_EQ(C_FindObjectsInit(usb_, t, 2), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(8);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(usb_, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
    found.resize(count);
    return found;
  }

  Bytes attribute(CK_OBJECT_HANDLE h, CK_ATTRIBUTE_TYPE type) {
    CK_ATTRIBUTE a{type, nullptr, 0};
    EXPECT_EQ(C_GetAttributeValue(usb_, h, &a, 1), CKR_OK) << type;
    if (a.ulValueLen == CK_UNAVAILABLE_INFORMATION) return {};
    Bytes out(a.ulValueLen);
    a.pValue = out.data();
    EXPECT_EQ(C_GetAttributeValue(usb_, h, &a, 1), CKR_OK) << type;
    return out;
  }

  size_t findAll(CK_SESSION_HANDLE s) {
    EXPECT_EQ(C_FindObjectsInit(s, nullptr, 0), CKR_OK);
    std::vector<CK_OBJECT_HANDLE> found(128);
    CK_ULONG count = 0;
    EXPECT_EQ(C_FindObjects(s, found.data(), found.size(), &count), CKR_OK);
    EXPECT_EQ(C_FindObjectsFinal(s), CKR_OK);
    return count;
  }
};

// The first operation of a session opens the container and reads its
// public key; every later one sends only the commands that do the work.
TEST_F(RoundTrips, SigningSendsTheWorkingCommandsOnly) {
  const CK_OBJECT_HANDLE rsa = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-rsa");
  const CK_OBJECT_HANDLE sm2 = generate(CKM_EC_KEY_PAIR_GEN, "rt-sm2");
  struct Step {
    const char* what;
    CK_MECHANISM_TYPE mechanism;
    CK_OBJECT_HANDLE key;
    Ins init;
    Ins sign;
  };
  const Step steps[] = {
      // The application and the container opened, the public key read (its
      // length kept with the container handle): the signature alone follows.
      {"RSA first", CKM_SHA256_RSA_PKCS, rsa, {kOpenApplication, kOpenContainer, kExportPublicKey},
       {kRsaPrivate}},
      {"RSA again", CKM_SHA256_RSA_PKCS, rsa, {}, {kRsaPrivate}},
      // The digest made on the host: the signature alone reaches the card.
      {"SM2 first", CKM_SM3_ECSM2, sm2, {kOpenContainer}, {kEccSign}},
      {"SM2 again", CKM_SM3_ECSM2, sm2, {}, {kEccSign}},
      {"RSA after SM2", CKM_SHA256_RSA_PKCS, rsa, {}, {kRsaPrivate}},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    EXPECT_EQ(commandsOf([&] { EXPECT_EQ(signInit(s.mechanism, s.key), CKR_OK); }), s.init);
    EXPECT_EQ(commandsOf([&] { EXPECT_EQ(sign(), CKR_OK); }), s.sign);
  }
  // Another session opens its own.
  const CK_SESSION_HANDLE other = open(kUsb);
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsa, other), CKR_OK); }),
            (Ins{kOpenApplication, kOpenContainer, kExportPublicKey}));
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(sign(other), CKR_OK); }), (Ins{kRsaPrivate}));
}

// A key generated again into a container is read again by the sessions.
TEST_F(RoundTrips, ANewKeyInAContainerIsReadAgain) {
  const CK_OBJECT_HANDLE first = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-again");
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, first), CKR_OK);
  ASSERT_EQ(sign(), CKR_OK);
  const CK_OBJECT_HANDLE second = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-again");
  const Ins init = commandsOf([&] { EXPECT_EQ(signInit(CKM_SHA256_RSA_PKCS, second), CKR_OK); });
  EXPECT_NE(std::find(init.begin(), init.end(), kExportPublicKey), init.end());
  EXPECT_EQ(sign(), CKR_OK);
}

// What a session kept open is closed on the card when its login ends and
// when the session ends; a closed container is opened again afterwards.
TEST_F(RoundTrips, KeptContainersCloseAtLogoutAndSessionEnd) {
  const CK_OBJECT_HANDLE rsa = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-close");
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsa), CKR_OK);
  ASSERT_EQ(sign(), CKR_OK);
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(C_Logout(usb_), CKR_OK); }),
            (Ins{kCloseContainer, kOpenApplication, kClearSecureState}));
  ASSERT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK);
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsa), CKR_OK); }),
            (Ins{kOpenApplication, kOpenContainer, kExportPublicKey}));
  ASSERT_EQ(sign(), CKR_OK);
  // Another session keeps the login: closing this one closes its container only.
  open(kUsb);
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(C_CloseSession(usb_), CKR_OK); }), (Ins{kCloseContainer}));
  usb_ = 0;
}

// A token taken out with a container open: its sessions end with it and
// their containers are closed (the handles no longer work).
TEST_F(RoundTrips, KeptContainersCloseWhenTheTokenGoes) {
  const CK_OBJECT_HANDLE rsa = generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-removed");
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsa), CKR_OK);
  ASSERT_EQ(sign(), CKR_OK);
  HCONTAINER kept = nullptr;
  ASSERT_EQ(token().sessions.back().context.containers.open(token().device, "rt-removed", &kept),
            SAR_OK);
  ULONG type = 0;
  ASSERT_EQ(SKF_CALL(SKF_GetContainerType, kept, &type), SAR_OK);
  ASSERT_EQ(signInit(CKM_SHA256_RSA_PKCS, rsa), CKR_OK);
  sim_.addFault(reader(0), "pull");
  EXPECT_NE(sign(), CKR_OK);
  EXPECT_EQ(C_GetSessionInfo(usb_, &info_), CKR_SESSION_HANDLE_INVALID);
  EXPECT_EQ(SKF_CALL(SKF_GetContainerType, kept, &type), static_cast<ULONG>(SAR_INVALIDHANDLEERR));
}

// The login leaves a store file that is there alone; a token without one
// gets it. Before the PIN goes, the card changed since (the logout cleared
// its PINs) is asked whether the token is still the one the session is on:
// the store's header, unchanged, tells it.
TEST_F(RoundTrips, LoginMakesTheStoreFileOnlyWhenItIsMissing) {
  ASSERT_EQ(C_Logout(usb_), CKR_OK);
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK); }),
            (Ins{kOpenApplication, kReadFile, kOpenApplication, 0x50, 0x18}));
  // The file deleted behind the library's back, which then starts afresh.
  HAPPLICATION app = nullptr;
  char appName[] = "VELK_APP";
  char fileName[] = "tokendb";
  ASSERT_EQ(SKF_CALL(SKF_OpenApplication, token().device, appName, &app), SAR_OK);
  ASSERT_EQ(SKF_CALL(SKF_DeleteFile, app, fileName), SAR_OK);
  SKF_CALL(SKF_CloseApplication, app);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  usb_ = open(kUsb);
  const Ins login = commandsOf([&] { EXPECT_EQ(C_Login(usb_, CKU_USER, utf8("40620937"), 8), CKR_OK); });
  EXPECT_NE(std::find(login.begin(), login.end(), kCreateFile), login.end());
}

// A search of an unchanged token reads the store's header and the
// container list, nothing more; a change made through the SKF library in
// this process, or a store written, makes the next search read it all.
TEST_F(RoundTrips, SearchesOfAnUnchangedTokenSendTwoCommands) {
  generate(CKM_EC_KEY_PAIR_GEN, "rt-one");
  generate(CKM_RSA_PKCS_KEY_PAIR_GEN, "rt-two");
  const size_t first = findAll(usb_);
  EXPECT_EQ(first, 4u);
  outlastFreshStamp();
  findAll(usb_);  // the last search saw the fresh stamp: this one reads once more
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(findAll(usb_), first); }), (Ins{kReadFile, kEnumContainer}));

  // A certificate put into a container with an SKF call.
  HCONTAINER c = nullptr;
  HAPPLICATION app = nullptr;
  char appName[] = "VELK_APP";
  char name[] = "rt-one";
  ASSERT_EQ(SKF_CALL(SKF_OpenApplication, token().device, appName, &app), SAR_OK);
  ASSERT_EQ(SKF_CALL(SKF_OpenContainer, app, name, &c), SAR_OK);
  Bytes cert(300, 0x30);
  ASSERT_EQ(SKF_CALL(SKF_ImportCertificate, c, TRUE, cert.data(), static_cast<ULONG>(cert.size())), SAR_OK);
  SKF_CALL(SKF_CloseContainer, c);
  SKF_CALL(SKF_CloseApplication, app);
  EXPECT_GT(commandsOf([&] { EXPECT_EQ(findAll(usb_), first + 1); }).size(), 2u);
  outlastFreshStamp();
  findAll(usb_);  // the last search saw the fresh stamp: this one reads once more
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(findAll(usb_), first + 1); }).size(), 2u);

  // A token object written to the store.
  CK_OBJECT_CLASS data = CKO_DATA;
  CK_BBOOL yes = CK_TRUE;
  CK_ATTRIBUTE object[] = {{CKA_CLASS, &data, sizeof data}, {CKA_TOKEN, &yes, 1}};
  CK_OBJECT_HANDLE h = 0;
  ASSERT_EQ(C_CreateObject(usb_, object, 2, &h), CKR_OK);
  EXPECT_GT(commandsOf([&] { EXPECT_EQ(findAll(usb_), first + 2); }).size(), 2u);
  outlastFreshStamp();
  findAll(usb_);  // the last search saw the fresh stamp: this one reads once more
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(findAll(usb_), first + 2); }).size(), 2u);
}

// An empty token reader is never connected to (PC/SC tells it is empty),
// so it cannot delay a listing; a token put into it gets its slot.
TEST_F(RoundTrips, AnEmptyReaderIsSkippedUntilATokenArrives) {
  sim_.addEmptyReader(reader(1));
  const auto present = [] {
    CK_SLOT_ID ids[5] = {};
    CK_ULONG count = 5;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + count);
  };
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{1, 2}));
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{1, 2}));
  EXPECT_EQ(sim_.refusedConnects(reader(1)), 0u);
  sim_.insert(reader(1));
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{1, 2, 3}));
}

// Another process adds a container between two searches: the second one
// finds its objects.
TEST_F(RoundTrips, AChangeByAnotherProcessIsSeenAtTheNextSearch) {
  generate(CKM_EC_KEY_PAIR_GEN, "rt-mine");
  const size_t before = findAll(usb_);
  const pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A process of its own: its own connection, application and container.
    std::string name = reader(0);
    char appName[] = "VELK_APP";
    char pin[] = "40620937";
    char container[] = "from-another-process";
    DEVHANDLE device = nullptr;
    HAPPLICATION app = nullptr;
    HCONTAINER c = nullptr;
    ULONG retries = 0;
    ECCPUBLICKEYBLOB blob{};
    const bool ok = SKF_CALL(SKF_ConnectDev, name.data(), &device) == SAR_OK &&
                    SKF_CALL(SKF_OpenApplication, device, appName, &app) == SAR_OK &&
                    SKF_CALL(SKF_VerifyPIN, app, USER_TYPE, pin, &retries) == SAR_OK &&
                    SKF_CALL(SKF_CreateContainer, app, container, &c) == SAR_OK &&
                    SKF_CALL(SKF_GenECCKeyPair, c, halvex::kSm2SignAlgId, &blob) == SAR_OK;
    _exit(ok ? 0 : 1);
  }
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(findAll(usb_), before + 2);
  CK_ATTRIBUTE byName[] = {{VORN_SELF_NAME, const_cast<char*>("from-another-process"), 20}};
  ASSERT_EQ(C_FindObjectsInit(usb_, byName, 1), CKR_OK);
  CK_OBJECT_HANDLE found[4];
  CK_ULONG count = 0;
  ASSERT_EQ(C_FindObjects(usb_, found, 4, &count), CKR_OK);
  ASSERT_EQ(C_FindObjectsFinal(usb_), CKR_OK);
  EXPECT_EQ(count, 2u);
}

// Another process puts a certificate into a container that was already
// there (the container list and the store stay as they were): the next
// search lists it, and the one after that sends two commands again.
TEST_F(RoundTrips, ACertificateImportedByAnotherProcessIsSeenAtTheNextSearch) {
  generate(CKM_EC_KEY_PAIR_GEN, "rt-mine");
  const size_t before = findAll(usb_);
  ASSERT_TRUE(inContainer("rt-mine", CKO_CERTIFICATE).empty());
  Bytes cert(300);
  for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 7);
  changeInAnotherProcess("rt-mine", [&](halvex::SKF_FUNCTION_LIST& skf, HCONTAINER c, Bytes&) {
    const ULONG size = static_cast<ULONG>(cert.size());
    return skf.SKF_ImportCertificate(c, TRUE, cert.data(), size) == SAR_OK;
  });
  EXPECT_GT(commandsOf([&] { EXPECT_EQ(findAll(usb_), before + 1); }).size(), 2u);
  const auto certs = inContainer("rt-mine", CKO_CERTIFICATE);
  ASSERT_EQ(certs.size(), 1u);
  EXPECT_EQ(attribute(certs[0], CKA_VALUE), cert);
  outlastFreshStamp();
  findAll(usb_);  // the last search saw the fresh stamp: this one reads once more
  EXPECT_EQ(commandsOf([&] { EXPECT_EQ(findAll(usb_), before + 1); }),
            (Ins{kReadFile, kEnumContainer}));
}

// A file system that keeps whole seconds (ctest runs this case once more on
// such file times) gives a change the stamp of an earlier one in its
// second: a certificate another process imports in the second of the last
// search, after a change earlier in that second, is listed at the next
// search all the same.
TEST_F(RoundTrips, ACertificateImportedInTheSameSecondAsTheLastSearchIsSeen) {
  using namespace std::chrono_literals;
  generate(CKM_EC_KEY_PAIR_GEN, "rt-mine");
  for (int attempt = 0; attempt < 3; ++attempt) {
    Bytes cert(300);
    for (size_t i = 0; i < cert.size(); ++i) cert[i] = static_cast<uint8_t>(i * 7 + attempt);
    const time_t second = velktest::startNextSecond(20ms);
    // As any program's change through the SKF library moves it.
    velk_shared_counter_add(halvex::kSkfChangesCounter);
    velktest::sleepUntilInto(second, 150ms);  // past the window of fine file times
    findAll(usb_);
    findAll(usb_);  // the stamp this search keeps is the one the change left
    changeInAnotherProcess("rt-mine", [&](halvex::SKF_FUNCTION_LIST& skf, HCONTAINER c, Bytes&) {
      return skf.SKF_ImportCertificate(c, TRUE, cert.data(), static_cast<ULONG>(cert.size())) == SAR_OK;
    });
    const auto certs = inContainer("rt-mine", CKO_CERTIFICATE);
    ASSERT_EQ(certs.size(), 1u) << "the certificate another process imported is not listed";
    EXPECT_EQ(attribute(certs[0], CKA_VALUE), cert);
    if (velktest::currentSecond() == second) break;  // else the steps spanned two seconds: again
  }
}

// Another process generates a new key pair in a container that was
// already there: the next search lists its public key.
TEST_F(RoundTrips, AKeyPairRegeneratedByAnotherProcessIsSeenAtTheNextSearch) {
  generate(CKM_EC_KEY_PAIR_GEN, "rt-mine");
  EXPECT_EQ(findAll(usb_), 2u);
  const auto keys = inContainer("rt-mine", CKO_PUBLIC_KEY);
  ASSERT_EQ(keys.size(), 1u);
  const Bytes oldPoint = attribute(keys[0], CKA_EC_POINT);
  ASSERT_GE(oldPoint.size(), 64u);
  // X and Y of the new key, 32 bytes each.
  const Bytes xy = changeInAnotherProcess(
      "rt-mine", [](halvex::SKF_FUNCTION_LIST& skf, HCONTAINER c, Bytes& out) {
        ECCPUBLICKEYBLOB blob{};
        if (skf.SKF_GenECCKeyPair(c, halvex::kSm2SignAlgId, &blob) != SAR_OK) return false;
        out.assign(blob.XCoordinate + 32, blob.XCoordinate + 64);
        out.insert(out.end(), blob.YCoordinate + 32, blob.YCoordinate + 64);
        return true;
      });
  ASSERT_EQ(xy.size(), 64u);
  // The old key's objects made by C_GenerateKeyPair stay in the store;
  // the card's new key is listed beside them.
  bool listed = false;
  for (CK_OBJECT_HANDLE h : inContainer("rt-mine", CKO_PUBLIC_KEY)) {
    const Bytes point = attribute(h, CKA_EC_POINT);
    ASSERT_GE(point.size(), 64u);
    listed = listed || Bytes(point.end() - 64, point.end()) == xy;
  }
  EXPECT_TRUE(listed) << "the regenerated key is not listed";
  EXPECT_NE(Bytes(oldPoint.end() - 64, oldPoint.end()), xy);
}

}  // namespace
