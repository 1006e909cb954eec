// The device facade's routing table on recording device objects: which
// side serves each operation, what a missing side or a bad key algorithm
// answers (and that nothing is called then), the login flag and the
// pending key with their owners, and a released device.
#include "devices/device.h"
#include "devices/tests/gm_test_data.h"
#include "devices/tests/recording_device.h"
#include "foundation/support/log_file.h"

#include "child_holder.h"
#include "testkit.h"
#include "velk/platform.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <thread>

namespace tessmoor::testing {
namespace {

// The host-wide record of a card's clear is kept only against a hold stamp
// older than a clock tick or so; the tests that expect it wait that long.
void OutlastFreshHolds() { std::this_thread::sleep_for(std::chrono::milliseconds(150)); }

enum class Sides { Both, P11Only, SkfOnly, None };

struct Fixture {
  CallRecord record;
  std::shared_ptr<CDevice> device;

  Fixture(Sides sides, uint32_t defaultType, std::map<std::string, KeyManagerResult> results = {}) {
    std::unique_ptr<RecordingDevice> p11;
    std::unique_ptr<RecordingDevice> skf;
    if (sides == Sides::Both || sides == Sides::P11Only) {
      p11 = std::make_unique<RecordingDevice>(SDK_TYPE_PKCS11, "SN01", &record);
      p11->results = results;
    }
    if (sides == Sides::Both || sides == Sides::SkfOnly) {
      skf = std::make_unique<RecordingDevice>(SDK_TYPE_SKF, "SN01", &record);
      skf->results = results;
    }
    device = std::make_shared<CDevice>(std::move(p11), std::move(skf), defaultType);
  }
};

using Op = std::function<KeyManagerResult(CDevice&)>;

struct OpCase {
  const char* name;
  uint32_t selector;  // key algorithm or SdkType where the route uses one
  Op call;
};

const uint8_t kBytes[4] = {1, 2, 3, 4};

// Every routed operation, called with `selector` where it takes one.
std::vector<OpCase> AllOps(uint32_t alg, uint32_t sdkType) {
  return {
      {"GetDevStatus", 0, [](CDevice& d) { uint32_t s; return d.GetDevStatus(&s); }},
      {"IsDefaultPIN", 0, [](CDevice& d) { int v; return d.IsDefaultPIN(&v); }},
      {"Initiliaze", 0, [](CDevice& d) { return d.Initiliaze("APP", kBytes, 4, "so", "user", 5, "L"); }},
      {"GetSN", 0, [](CDevice& d) { uint8_t o[64]; uint32_t l = 64; return d.GetSN(o, &l); }},
      {"GetLabel", 0, [](CDevice& d) { uint8_t o[64]; uint32_t l = 64; return d.GetLabel(o, &l); }},
      {"GetManufacturer", 0, [](CDevice& d) { uint8_t o[64]; uint32_t l = 64; return d.GetManufacturer(o, &l); }},
      {"SetLabel", 0, [](CDevice& d) { return d.SetLabel("L"); }},
      {"ChangePIN", 0, [](CDevice& d) { uint32_t r; return d.ChangePIN(1, "a", "b", &r); }},
      {"UnLockPIN", 0, [](CDevice& d) { uint32_t r; return d.UnLockPIN("a", "b", &r); }},
      {"GetCertCount", 0, [](CDevice& d) { uint32_t c; return d.GetCertCount(&c, 0); }},
      {"VerifyPIN", 0, [](CDevice& d) { uint32_t r; return d.VerifyPIN(7, 1, "1234", &r); }},
      {"OpenSession", alg, [alg](CDevice& d) { CSession* s = nullptr; return d.OpenSession(alg, 1, &s); }},
      {"CloseSession", alg, [alg](CDevice& d) { return d.CloseSession(alg, nullptr); }},
      {"GenCertRequest", alg,
       [alg](CDevice& d) { uint32_t l = 0; return d.GenCertRequest(1, alg, 2048, "CN=x", nullptr, &l); }},
      {"ImportKeyPair", alg, [alg](CDevice& d) { return d.ImportKeyPair(alg, kBytes, 4); }},
      {"ImportCert", alg, [alg](CDevice& d) { return d.ImportCert(alg, 1, kBytes, 4); }},
      {"ImportDualCertAndKeyPair", alg,
       [alg](CDevice& d) { return d.ImportDualCertAndKeyPair(alg, kBytes, 4, kBytes, 4, kBytes, 4, "so"); }},
      {"ImportDualCert", alg, [alg](CDevice& d) { return d.ImportDualCert(alg, kBytes, 4, kBytes, 4); }},
      {"ImportPfx12", 0, [](CDevice& d) { return d.ImportPfx12(kBytes, 4, "pw"); }},
      {"DecryptLra", 0, [](CDevice& d) { uint8_t o[8]; uint32_t l = 8; return d.DecryptLra(kBytes, 4, o, &l); }},
      {"DeleteContainer", sdkType, [sdkType](CDevice& d) { return d.DeleteContainer(sdkType, "c", 0); }},
  };
}

class DeviceRouting : public ::testing::Test {
 protected:
  void SetUp() override { CLogFile::GetInstance().Initialize(true, 0, u"C:\\kmlog"); }
  void TearDown() override { CLogFile::GetInstance().Initialize(false, 0, u""); }
  std::string Log() const { return LogFilesUnder(sim_.root()); }
  tokensim::testkit::SimFolder sim_;  // a fresh system root for the log
};

// Which side serves each operation, on a token with both views, for each
// default side and key algorithm.
TEST_F(DeviceRouting, EachOperationReachesItsSide) {
  struct Case {
    uint32_t defaultType;
    uint32_t alg;
    uint32_t sdkType;
  };
  for (const Case c : {Case{SDK_TYPE_PKCS11, KEY_ALG_RSA, SDK_TYPE_SKF}, Case{SDK_TYPE_SKF, KEY_ALG_SM2, 0},
                       Case{SDK_TYPE_PKCS11, KEY_ALG_SM2, SDK_TYPE_PKCS11}, Case{SDK_TYPE_SKF, KEY_ALG_RSA, 9}}) {
    const std::string byDefault = c.defaultType == SDK_TYPE_PKCS11 ? "P11 " : "SKF ";
    const std::string byAlg = c.alg == KEY_ALG_RSA ? "P11 " : "SKF ";
    const std::string bySdk = c.sdkType == SDK_TYPE_PKCS11 ? "P11 " : c.sdkType == SDK_TYPE_SKF ? "SKF " : byDefault;
    const std::map<std::string, std::string> expectedSide{
        {"VerifyPIN", "SKF "},         {"OpenSession", byAlg},       {"CloseSession", byAlg},
        {"GenCertRequest", byAlg},     {"ImportKeyPair", byAlg},     {"ImportCert", byAlg},
        {"ImportDualCertAndKeyPair", byAlg}, {"ImportDualCert", byAlg}, {"ImportPfx12", "P11 "},
        {"DecryptLra", "P11 "},        {"DeleteContainer", bySdk}};
    for (const OpCase& op : AllOps(c.alg, c.sdkType)) {
      SCOPED_TRACE(std::string(op.name) + " default " + std::to_string(c.defaultType) + " alg " +
                   std::to_string(c.alg) + " sdk " + std::to_string(c.sdkType));
      // A device of an earlier case went without ending its login: the
      // card counts as cleared for this one.
      velk_login_cleared("SN01");
      Fixture f(Sides::Both, c.defaultType);
      EXPECT_EQ(op.call(*f.device), 0u);
      auto it = expectedSide.find(op.name);
      const std::string side = it == expectedSide.end() ? byDefault : it->second;
      std::vector<std::string> expected{side + op.name};
      // A PIN verified on the SKF side logs the PKCS#11 side in as well; the
      // token's serial number names it among the host-wide login holds.
      if (std::string_view(op.name) == "VerifyPIN") expected = {"SKF GetSN", "SKF VerifyPIN", "P11 VerifyPIN"};
      EXPECT_EQ(f.record.Take(), expected);
      // A clear is recorded only against a hold old enough to be told from
      // the next one.
      if (std::string_view(op.name) == "VerifyPIN") OutlastFreshHolds();
    }
  }
}

// A side that is missing answers without calling the other one; the line
// the facade logs names what was missing.
TEST_F(DeviceRouting, AMissingSideAnswersWithoutACall) {
  struct Case {
    Sides sides;
    uint32_t defaultType;
    const char* op;
    uint32_t alg;
    uint32_t sdkType;
    KeyManagerResult expected;
    const char* line;
  };
  const Case cases[] = {
      {Sides::P11Only, SDK_TYPE_SKF, "GetDevStatus", KEY_ALG_RSA, 0, KMR_MISSING_STATE, "m_pDefaultObj is NULL!"},
      {Sides::P11Only, SDK_TYPE_SKF, "VerifyPIN", KEY_ALG_RSA, 0, KMR_MISSING_STATE, "m_pDefaultObj is NULL!"},
      {Sides::P11Only, SDK_TYPE_PKCS11, "OpenSession", KEY_ALG_SM2, 0, KMR_MISSING_STATE,
       "The interface is not found! ulAlg=0x2"},
      {Sides::P11Only, SDK_TYPE_PKCS11, "ImportCert", KEY_ALG_SM2, 0, KMR_MISSING_STATE,
       "The interface is not found! ulType=0x2"},
      {Sides::SkfOnly, SDK_TYPE_SKF, "GenCertRequest", KEY_ALG_RSA, 0, KMR_MISSING_STATE,
       "The interface is not found! ulType=0x1"},
      {Sides::SkfOnly, SDK_TYPE_SKF, "ImportPfx12", KEY_ALG_RSA, 0, KMR_MISSING_STATE, "m_pP11DevObj is NULL!"},
      {Sides::SkfOnly, SDK_TYPE_SKF, "DecryptLra", KEY_ALG_RSA, 0, KMR_MISSING_STATE, "m_pP11DevObj is NULL!"},
      {Sides::SkfOnly, SDK_TYPE_SKF, "DeleteContainer", KEY_ALG_RSA, SDK_TYPE_PKCS11, KMR_BAD_ARGUMENT,
       "The SDK interface object is NOT found! ulSDKType=0x2"},
      {Sides::P11Only, SDK_TYPE_SKF, "DeleteContainer", KEY_ALG_RSA, 0, KMR_BAD_ARGUMENT,
       "The SDK interface object is NOT found! ulSDKType=0x0"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.op) + " expecting " + c.line);
    Fixture f(c.sides, c.defaultType);
    for (const OpCase& op : AllOps(c.alg, c.sdkType)) {
      if (std::string(op.name) != c.op) continue;
      EXPECT_EQ(op.call(*f.device), c.expected);
    }
    EXPECT_TRUE(f.record.Take().empty());
    EXPECT_TRUE(LogHolds(Log(), c.line));
  }
}

// A key algorithm other than 1 or 2 is refused before a side is chosen.
TEST_F(DeviceRouting, AnUnknownKeyAlgorithmIsRefusedFirst) {
  Fixture f(Sides::Both, SDK_TYPE_PKCS11);
  for (const OpCase& op : AllOps(3, 0)) {
    if (op.selector != 3) continue;
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(*f.device), KMR_BAD_ARGUMENT);
  }
  EXPECT_TRUE(f.record.Take().empty());
  const std::string log = Log();
  EXPECT_TRUE(LogHolds(log, "ulAlg is wrong! ulType=0x3"));
  EXPECT_TRUE(LogHolds(log, "ulType is wrong! ulType=0x3"));
  // An SKF-less device leaves the session output alone.
  Fixture p11Only(Sides::P11Only, SDK_TYPE_PKCS11);
  CSession* untouched = reinterpret_cast<CSession*>(0x1234);
  EXPECT_EQ(p11Only.device->OpenSession(KEY_ALG_SM2, 1, &untouched), KMR_MISSING_STATE);
  EXPECT_EQ(untouched, reinterpret_cast<CSession*>(0x1234));
}

// A failing side's result passes through unchanged and its line names the
// member that served it (the imports name the bare operation).
TEST_F(DeviceRouting, FailuresPassThroughWithTheirLine) {
  struct Case {
    const char* op;
    uint32_t defaultType;
    const char* line;
  };
  const Case cases[] = {
      {"GetDevStatus", SDK_TYPE_PKCS11, "m_pDefaultObj->GetDevStatus() failed! ulRes=0x81000061"},
      {"VerifyPIN", SDK_TYPE_PKCS11, "m_pSkfDevObj->VerifyPIN() failed! ulRes=0x81000061"},
      {"ImportPfx12", SDK_TYPE_SKF, "m_pP11DevObj->ImportPfx12() failed! ulRes=0x81000061"},
      {"DeleteContainer", SDK_TYPE_SKF, "pImplDevice->DeleteContainer() failed! ulRes=0x81000061"},
      {"ImportCert", SDK_TYPE_SKF, "ImportCert() failed! ulRes=0x81000061"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.op);
    Fixture f(Sides::Both, c.defaultType, {{c.op, 0x81000061u}});
    for (const OpCase& op : AllOps(KEY_ALG_RSA, 0)) {
      if (std::string(op.name) != c.op) continue;
      EXPECT_EQ(op.call(*f.device), 0x81000061u);
    }
    EXPECT_TRUE(LogHolds(Log(), c.line)) << c.line;
  }
  // The imports' line names no object.
  EXPECT_FALSE(LogHolds(Log(), "->ImportCert()"));
}

TEST_F(DeviceRouting, LoginFlagFollowsTheLastVerificationWithItsOwner) {
  Fixture f(Sides::Both, SDK_TYPE_PKCS11, {});
  int loggedIn = -1;
  DeviceOwnerId owner = 99;
  ASSERT_EQ(f.device->IsLoginned(&loggedIn, &owner), 0u);
  EXPECT_EQ(loggedIn, 0);
  EXPECT_EQ(owner, 0u);
  uint32_t left = 77;
  ASSERT_EQ(f.device->VerifyPIN(41, PIN_TYPE_USER, "1234", &left), 0u);
  EXPECT_EQ(left, 0u) << "a success reports no retries left";
  ASSERT_EQ(f.device->IsLoginned(&loggedIn, &owner), 0u);
  EXPECT_EQ(loggedIn, 1);
  EXPECT_EQ(owner, 41u);
  // ChangePIN leaves the flag; ResetLogin clears it.
  ASSERT_EQ(f.device->ChangePIN(PIN_TYPE_USER, "1234", "5678", &left), 0u);
  ASSERT_EQ(f.device->IsLoginned(&loggedIn), 0u);
  EXPECT_EQ(loggedIn, 1);
  f.device->ResetLogin();
  ASSERT_EQ(f.device->IsLoginned(&loggedIn), 0u);
  EXPECT_EQ(loggedIn, 0);

  // A failed verification after a success leaves the device logged out,
  // with the retries the side reported.
  ASSERT_EQ(f.device->VerifyPIN(41, PIN_TYPE_USER, "1234", &left), 0u);
  Fixture failing(Sides::Both, SDK_TYPE_PKCS11, {{"VerifyPIN", KMR_SKF_PIN_INCORRECT}});
  ASSERT_EQ(failing.device->VerifyPIN(41, PIN_TYPE_USER, "1234", &left), KMR_SKF_PIN_INCORRECT);
  EXPECT_EQ(left, 5u);
  ASSERT_EQ(failing.device->IsLoginned(&loggedIn, &owner), 0u);
  EXPECT_EQ(loggedIn, 0);
  EXPECT_EQ(owner, 0u);
}

// A login ends on the card as well: the PKCS#11 view logs out and the SKF
// view clears the card's security state, unless another program holds a
// login to the token (the card stays open for it). A PIN for work on the
// SKF side alone is verified there only; a failed verification ends what
// the card kept.
TEST_F(DeviceRouting, ALoginEndsOnTheCardUnlessAnotherProgramHoldsOne) {
  using Calls = std::vector<std::string>;
  Fixture f(Sides::Both, SDK_TYPE_SKF);
  uint32_t left = 0;
  ASSERT_EQ(f.device->VerifyPIN(3, PIN_TYPE_USER, "1234", &left, false), 0u);
  EXPECT_EQ(f.record.Take(), (Calls{"SKF GetSN", "SKF VerifyPIN"}));
  EXPECT_FALSE(f.device->Pkcs11ViewLoggedIn());
  EXPECT_EQ(velk_login_count("SN01"), 1) << "held while the login is kept";
  f.device->EndLogin();
  EXPECT_EQ(f.record.Take(), (Calls{"P11 Logout", "SKF Logout"}));
  EXPECT_EQ(velk_login_count("SN01"), 0);
  int loggedIn = -1;
  ASSERT_EQ(f.device->IsLoginned(&loggedIn), 0u);
  EXPECT_EQ(loggedIn, 0);

  // Another program holds a login to the same token meanwhile.
  int toChild[2];
  int toParent[2];
  ASSERT_EQ(pipe(toChild), 0);
  ASSERT_EQ(pipe(toParent), 0);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    velk_login* hold = velk_login_hold("SN01");
    char c = hold != nullptr ? 'h' : 'x';
    if (write(toParent[1], &c, 1) != 1 || read(toChild[0], &c, 1) != 1) _exit(2);
    _exit(hold != nullptr ? 0 : 1);
  }
  char held = 0;
  ASSERT_EQ(read(toParent[0], &held, 1), 1);
  ASSERT_EQ(held, 'h');
  ASSERT_EQ(f.device->VerifyPIN(3, PIN_TYPE_USER, "1234", &left), 0u);
  EXPECT_EQ(f.record.Take(), (Calls{"SKF VerifyPIN", "P11 VerifyPIN"}));
  EXPECT_TRUE(f.device->Pkcs11ViewLoggedIn());
  f.device->EndLogin();
  EXPECT_EQ(f.record.Take(), (Calls{"P11 Logout"})) << "the card stays open for the other program";
  const char go = 'g';
  ASSERT_EQ(write(toChild[1], &go, 1), 1);
  int status = -1;
  ASSERT_EQ(waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  for (int fd : {toChild[0], toChild[1], toParent[0], toParent[1]}) close(fd);

  // The other program ended holding its login: the card is cleared before
  // the next verification too.
  Fixture failing(Sides::Both, SDK_TYPE_SKF, {{"VerifyPIN", KMR_SKF_PIN_INCORRECT}});
  EXPECT_EQ(failing.device->VerifyPIN(3, PIN_TYPE_USER, "bad", &left), KMR_SKF_PIN_INCORRECT);
  EXPECT_EQ(failing.record.Take(),
            (Calls{"SKF GetSN", "SKF Logout", "SKF VerifyPIN", "P11 Logout", "SKF Logout"}));
}

// A program that held a login to the token was killed: before this
// program verifies a PIN, the card's security state is cleared through the
// SKF view, once; a login ended here tells the holds the card is clear, and
// a device released without ending its login leaves that to the next one.
TEST_F(DeviceRouting, ALoginLeftByAKilledProgramIsClearedBeforeAVerification) {
  using Calls = std::vector<std::string>;
  ChildHolder killed([]() -> GiveBack {
    velk_login* hold = velk_login_hold("SN01");
    if (hold == nullptr) return {};
    return [hold] {
      velk_login_release(hold);
      return 0;
    };
  });
  ASSERT_TRUE(killed.held());
  killed.killAndReap();
  ASSERT_EQ(velk_login_abandoned("SN01"), 1);

  Fixture f(Sides::Both, SDK_TYPE_SKF);
  uint32_t left = 0;
  ASSERT_EQ(f.device->VerifyPIN(3, PIN_TYPE_USER, "1234", &left, false), 0u);
  EXPECT_EQ(f.record.Take(), (Calls{"SKF GetSN", "SKF Logout", "SKF VerifyPIN"}));
  OutlastFreshHolds();
  f.device->EndLogin();
  EXPECT_EQ(f.record.Take(), (Calls{"P11 Logout", "SKF Logout"}));
  EXPECT_EQ(velk_login_abandoned("SN01"), 0);
  ASSERT_EQ(f.device->VerifyPIN(3, PIN_TYPE_USER, "1234", &left, false), 0u);
  EXPECT_EQ(f.record.Take(), (Calls{"SKF VerifyPIN"}));
  f.device->Release();
  EXPECT_EQ(velk_login_abandoned("SN01"), 1);
}

TEST_F(DeviceRouting, FailedVerificationClearsAnEarlierLogin) {
  CallRecord record;
  auto skf = std::make_unique<RecordingDevice>(SDK_TYPE_SKF, "SN", &record);
  RecordingDevice* skfView = skf.get();
  CDevice device(nullptr, std::move(skf), SDK_TYPE_SKF);
  uint32_t left = 0;
  ASSERT_EQ(device.VerifyPIN(5, PIN_TYPE_USER, "1234", &left), 0u);
  skfView->results["VerifyPIN"] = KMR_SKF_PIN_INCORRECT;
  EXPECT_EQ(device.VerifyPIN(5, PIN_TYPE_USER, "bad", &left), KMR_SKF_PIN_INCORRECT);
  int loggedIn = -1;
  ASSERT_EQ(device.IsLoginned(&loggedIn), 0u);
  EXPECT_EQ(loggedIn, 0);
}

// Each owner's pending key is its own: another owner's request neither
// replaces nor clears it.
TEST_F(DeviceRouting, PendingAuthorisationKeysAreKeptPerOwner) {
  Fixture f(Sides::Both, SDK_TYPE_PKCS11);
  std::array<uint8_t, kAuthCodeKeyLength> key{};
  for (size_t i = 0; i < key.size(); ++i) key[i] = static_cast<uint8_t>(i + 1);
  std::array<uint8_t, kAuthCodeKeyLength> other = key;
  other[0] ^= 0xFF;
  std::array<uint8_t, kAuthCodeKeyLength> read{};
  EXPECT_FALSE(f.device->GetAuthCodeKey(3, &read));
  const uint8_t shortKey[16] = {};
  EXPECT_EQ(f.device->SetAuthCodeKey(3, shortKey), KMR_BAD_ARGUMENT);
  EXPECT_FALSE(f.device->GetAuthCodeKey(3, &read));
  ASSERT_EQ(f.device->SetAuthCodeKey(3, key), 0u);
  ASSERT_EQ(f.device->SetAuthCodeKey(5, other), 0u);
  ASSERT_TRUE(f.device->GetAuthCodeKey(3, &read));
  EXPECT_EQ(read, key);
  ASSERT_TRUE(f.device->GetAuthCodeKey(5, &read));
  EXPECT_EQ(read, other);
  EXPECT_FALSE(f.device->GetAuthCodeKey(4, &read));
  // A second key of one owner replaces only that owner's.
  ASSERT_EQ(f.device->SetAuthCodeKey(5, key), 0u);
  ASSERT_TRUE(f.device->GetAuthCodeKey(5, &read));
  EXPECT_EQ(read, key);
  f.device->ClearAuthCodeKey(3);
  EXPECT_FALSE(f.device->GetAuthCodeKey(3, &read));
  EXPECT_TRUE(f.device->GetAuthCodeKey(5, &read));
  // A release forgets the keys and the login.
  ASSERT_EQ(f.device->SetAuthCodeKey(4, key), 0u);
  uint32_t left = 0;
  ASSERT_EQ(f.device->VerifyPIN(4, PIN_TYPE_USER, "1234", &left), 0u);
  f.device->Release();
  EXPECT_FALSE(f.device->GetAuthCodeKey(4, &read));
  EXPECT_FALSE(f.device->GetAuthCodeKey(5, &read));
  int loggedIn = -1;
  ASSERT_EQ(f.device->IsLoginned(&loggedIn), 0u);
  EXPECT_EQ(loggedIn, 0);
}

// A released device keeps answering, with 0x8100000B, and calls nothing;
// its views were disconnected and destroyed.
TEST_F(DeviceRouting, AReleasedDeviceAnswersMissingState) {
  CallRecord record;
  int destroyed = 0;
  auto p11 = std::make_unique<RecordingDevice>(SDK_TYPE_PKCS11, "SN", &record);
  auto skf = std::make_unique<RecordingDevice>(SDK_TYPE_SKF, "SN", &record);
  p11->destroyed_ = &destroyed;
  skf->destroyed_ = &destroyed;
  auto device = std::make_shared<CDevice>(std::move(p11), std::move(skf), SDK_TYPE_SKF);
  device->Release();
  EXPECT_EQ(destroyed, 2);
  EXPECT_TRUE(device->IsReleased());
  for (const OpCase& op : AllOps(KEY_ALG_RSA, SDK_TYPE_SKF)) {
    SCOPED_TRACE(op.name);
    EXPECT_EQ(op.call(*device), KMR_MISSING_STATE);
  }
  EXPECT_TRUE(record.Take().empty());
  EXPECT_EQ(device->DefaultSdkType(), 0u);
}

}  // namespace
}  // namespace tessmoor::testing
