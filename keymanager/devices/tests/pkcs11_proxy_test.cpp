// The PKCS#11 binding: on libhalvex.so over emulated tokens (listing,
// events, a library another user initialised) and on a partial stand-in
// (missing entries, refused initialisation, no function list).
#include "devices/p11_error.h"
#include "devices/tests/p11_token.h"

#include <dlfcn.h>

#include <fstream>
#include <thread>

namespace tessmoor::testing {
namespace {

// Adds nothing to HalvexTest; the tests use its sim_ to put emulated token files in place and take
// them away, and load HALVEX_LIBRARY over them.
class HalvexBinding : public HalvexTest {};

// The token is inserted before Load, so it must come back from GetDevices as a present device and
// must not also be reported through the event callback.
TEST_F(HalvexBinding, ListsPresentTokensAndDrainsTheirPendingEvents) {
  sim_.insert(kP11Reader);
  SlotEvents events;
  // The proxy gets a callback and the SlotEvents it writes into; the later checks read what was
  // recorded in events.seen, under events.lock.
  SdkInitArgs args{1, &SlotEvents::Callback, &events};
  CPKCS11Proxy proxy(kCspName);
  ASSERT_EQ(proxy.Load(HALVEX_LIBRARY, "", &args), 0u);
  // Nothing else in the process has initialised the library here, so the proxy must have done it
  // and owns its finalisation.
  EXPECT_TRUE(proxy.InitialisedByUs());
  std::vector<std::unique_ptr<CDeviceFake>> devices;
  ASSERT_EQ(proxy.GetDevices(&devices), 0u);
  ASSERT_EQ(devices.size(), 1u);
  // The emulated reader shows up as slot 2; the event test below expects the same slot in both of
  // its events.
  EXPECT_EQ(devices[0]->SlotId(), 2u);
  EXPECT_EQ(devices[0]->GetSdkType(), SDK_TYPE_PKCS11);
  EXPECT_EQ(devices[0]->Proxy(), &proxy);
  EXPECT_EQ(devices[0]->CspName(), kCspName);
  // The token that was there at load is the loader's, not an event: three
  // polls later none has been reported.
  EXPECT_FALSE(events.WaitFor(1, 3 * CPKCS11Proxy::kPollInterval));
  // Each device holds the proxy's address, as checked above, so the devices are released before
  // the proxy unloads.
  devices.clear();
  EXPECT_EQ(proxy.Unload(), 0u);
}

// Here the token arrives after Load, so only the polling thread can find it, and its insertion and
// removal must each reach the callback.
TEST_F(HalvexBinding, InsertionAndRemovalOfATokenFileReachTheCallback) {
  SlotEvents events;
  SdkInitArgs args{1, &SlotEvents::Callback, &events};
  CPKCS11Proxy proxy(kCspName);
  ASSERT_EQ(proxy.Load(HALVEX_LIBRARY, "", &args), 0u);
  sim_.insert(kP11Reader);
  // The events come at the next poll; the wait is only a bound for a
  // test that would otherwise hang.
  ASSERT_TRUE(events.WaitFor(1, 60 * CPKCS11Proxy::kPollInterval));
  // remove returns true only if the token file was there to take away.
  ASSERT_TRUE(sim_.remove(kP11Reader));
  ASSERT_TRUE(events.WaitFor(2, 60 * CPKCS11Proxy::kPollInterval));
  {
    std::lock_guard guard(events.lock);
    // Each tuple is (slot, event kind, flag); the flag is true for the insertion and false for the
    // removal, and the order must match the order of the events.
    const std::vector<std::tuple<uint32_t, uint32_t, bool>> expected{{2, DEVICE_EVENT_INSERTED, true},
                                                                      {2, DEVICE_EVENT_REMOVED, false}};
    EXPECT_EQ(events.seen, expected);
  }
  // The thread sleeps on a signal the stop gives; Unload joins it.
  EXPECT_EQ(proxy.Unload(), 0u);
  // After Unload the proxy reports itself as not loaded.
  EXPECT_FALSE(proxy.IsLoaded());
}

// A library already initialised by another user of the process loads, and
// is left initialised for that user; one the binding initialised itself is
// finalised at unload.
TEST_F(HalvexBinding, FinalisesOnlyWhatItInitialised) {
  sim_.insert(kP11Reader);
  // dlopen of a path that is already loaded returns the same library, so an initialisation done
  // through this handle is the one the proxy sees.
  void* own = dlopen(HALVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(own, nullptr) << dlerror();
  CK_FUNCTION_LIST_PTR list = nullptr;
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(own, "C_GetFunctionList"));
  ASSERT_NE(getList, nullptr);
  ASSERT_EQ(getList(&list), CKR_OK);
  SdkInitArgs args;

  // The order matters. In the first pass the test finalises the library itself, so the second pass
  // starts on an uninitialised library and the proxy must initialise it.
  for (const bool initialisedFirst : {true, false}) {
    SCOPED_TRACE(initialisedFirst ? "initialised by the test" : "initialised by the binding");
    if (initialisedFirst) {
      ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
    }
    CPKCS11Proxy proxy(kCspName);
    ASSERT_EQ(proxy.Load(HALVEX_LIBRARY, "", &args), 0u);
    // The proxy counts as the initialiser only when the test did not call C_Initialize first.
    EXPECT_EQ(proxy.InitialisedByUs(), !initialisedFirst);
    std::vector<std::unique_ptr<CDeviceFake>> devices;
    EXPECT_EQ(proxy.GetDevices(&devices), 0u);
    EXPECT_EQ(devices.size(), 1u);
    devices.clear();
    EXPECT_EQ(proxy.Unload(), 0u);
    CK_ULONG count = 0;
    if (initialisedFirst) {
      // The library still answers after Unload, so the proxy left it initialised; the test
      // finalises it here to hand the next pass a fresh library.
      EXPECT_EQ(list->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
      EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
    } else {
      // The library reports itself not initialised, which shows the proxy's Unload called
      // C_Finalize.
      EXPECT_EQ(list->C_GetSlotList(CK_TRUE, nullptr, &count), CKR_CRYPTOKI_NOT_INITIALIZED);
    }
  }
  // This drops the test's own reference to the library.
  dlclose(own);
}

class PartialLibrary : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("VELK_P11_PARTIAL_LOG", (dir_ / "calls").c_str(), 1);
    unsetenv("VELK_P11_PARTIAL_INIT");
  }
  void TearDown() override {
    unsetenv("VELK_P11_PARTIAL_LOG");
    unsetenv("VELK_P11_PARTIAL_INIT");
  }
  // If the log file does not exist, the stream yields no lines and the result is empty;
  // LoadRefusals relies on this.
  std::vector<std::string> Calls() const {
    std::ifstream in(dir_ / "calls");
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
  }

  tokensim::testkit::SimFolder sim_;
  // This must be declared after sim_, because it is initialised from sim_ and members are
  // constructed in declaration order.
  std::filesystem::path dir_ = sim_.dir();
  SdkInitArgs args_;
};

// The library loads but lacks some entries. Calls to them must fail through the wrapper's own
// answer, both at the proxy and at a device built on it.
TEST_F(PartialLibrary, AMissingEntryAnswersThroughTheWrapper) {
  CPKCS11Proxy proxy(kCspName);
  CK_SESSION_HANDLE session = 0;
  // Nothing loaded: every wrapper answers without a call.
  EXPECT_EQ(proxy.OpenSession(3, &session), CKR_FUNCTION_FAILED);
  ASSERT_EQ(proxy.Load(P11_PARTIAL_LIBRARY, "", &args_), 0u);
  // The library does provide C_OpenSession, so a session opens once it is loaded.
  ASSERT_EQ(proxy.OpenSession(3, &session), CKR_OK);
  char pin[] = "1234";
  // Call takes a member pointer into CK_FUNCTION_LIST and forwards the arguments. C_Login is
  // absent from this library, so the result is CKR_FUNCTION_FAILED.
  EXPECT_EQ(proxy.Call(&CK_FUNCTION_LIST::C_Login, session, CK_USER_TYPE{CKU_USER},
                       reinterpret_cast<CK_UTF8CHAR_PTR>(pin), CK_ULONG{4}),
            CKR_FUNCTION_FAILED);
  // A device on it: what the library lacks comes back as the mapped code.
  CPKCS11Device device(&proxy, 3, kCspName);
  ASSERT_EQ(device.Connect(), 0u);
  uint32_t left = 0;
  // At the device level the missing login comes back as ConvertP11Error's mapping of
  // CKR_FUNCTION_FAILED.
  EXPECT_EQ(device.VerifyPIN(PIN_TYPE_USER, "1234", &left), ConvertP11Error(CKR_FUNCTION_FAILED));
  uint8_t random[8];
  // GenRandom is expected to return KMR_FAILED itself, not a code mapped from PKCS#11.
  EXPECT_EQ(device.GenRandom(random, sizeof random), KMR_FAILED);
  EXPECT_EQ(proxy.Unload(), 0u);
  // The log holds only initialisation and finalisation; the session opened above is not among the
  // logged calls.
  EXPECT_EQ(Calls(), (std::vector<std::string>{"C_Initialize", "C_Finalize"}));
}

TEST_F(PartialLibrary, InitialisationAnswers) {
  struct Case {
    const char* answer;
    KeyManagerResult load;
    std::vector<std::string> calls;  // through Unload
  };
  // Each answer string is what the library returns from C_Initialize. Load's result and whether
  // C_Finalize follows at Unload both depend on it.
  const Case cases[] = {
      {"0", KMR_SUCCESS, {"C_Initialize", "C_Finalize"}},
      {"191", KMR_SUCCESS, {"C_Initialize"}},        // another user's: left alone
      {"5", KMR_UNKNOWN_ERROR, {"C_Initialize"}},    // refused: unloaded at once
      {"1A0", KMR_P11_MUTEX_BAD, {"C_Initialize"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    // The log is removed first so that each case's calls start from an empty file.
    std::filesystem::remove(dir_ / "calls");
    setenv("VELK_P11_PARTIAL_INIT", c.answer, 1);
    CPKCS11Proxy proxy(kCspName);
    EXPECT_EQ(proxy.Load(P11_PARTIAL_LIBRARY, "", &args_), c.load);
    // A Load that fails leaves the proxy unloaded, as the cases with the refused answers show.
    EXPECT_EQ(proxy.IsLoaded(), c.load == KMR_SUCCESS);
    // Unload returns 0 even on a proxy whose Load failed.
    EXPECT_EQ(proxy.Unload(), 0u);
    EXPECT_EQ(Calls(), c.calls);
  }
}

TEST_F(PartialLibrary, LoadRefusals) {
  CPKCS11Proxy proxy(kCspName);
  // When the library has no function list, Load returns KMR_NOT_SUPPORTED before any PKCS#11 call,
  // so nothing is logged.
  EXPECT_EQ(proxy.Load(P11_NO_LIST_LIBRARY, "", &args_), KMR_NOT_SUPPORTED);
  EXPECT_FALSE(proxy.IsLoaded());
  EXPECT_TRUE(Calls().empty());
  // An empty path and null arguments are both rejected as bad arguments.
  EXPECT_EQ(proxy.Load("", "", &args_), KMR_BAD_ARGUMENT);
  EXPECT_EQ(proxy.Load(P11_PARTIAL_LIBRARY, "", nullptr), KMR_BAD_ARGUMENT);
  // A missing library file only has to fail; the exact code is not fixed.
  EXPECT_NE(proxy.Load((dir_ / "absent.so").c_str(), "", &args_), KMR_SUCCESS);
  EXPECT_FALSE(proxy.IsLoaded());
  std::vector<std::unique_ptr<CDeviceFake>> devices;
  // Listing devices on an unloaded proxy reports missing state.
  EXPECT_EQ(proxy.GetDevices(&devices), KMR_MISSING_STATE);
}

// Some PKCS#11 codes share one result, such as the two cancel codes and the not-supported and
// rejected pair. Codes outside the table, such as 0x4 and 0x0A000001, get the same result as
// CKR_GENERAL_ERROR. The vendor values 0x8800003D and 0x8800003E land on the results of
// CKR_PIN_INCORRECT and CKR_PIN_LOCKED.
TEST(P11ErrorMap, RowsAndUnlisted) {
  const std::pair<uint64_t, KeyManagerResult> rows[] = {
      {CKR_OK, 0},
      {CKR_CANCEL, 0x81000007},
      {CKR_FUNCTION_CANCELED, 0x81000007},
      {CKR_GENERAL_ERROR, 0x81000001},
      {0x4, 0x81000001},
      {CKR_FUNCTION_FAILED, 0x81000006},
      {CKR_NO_EVENT, 0x8100004D},
      {CKR_DATA_INVALID, 0x8100000E},
      {CKR_ENCRYPTED_DATA_LEN_RANGE, 0x8100000F},
      {CKR_DEVICE_MEMORY, 0x8100005D},
      {CKR_FUNCTION_NOT_SUPPORTED, 0x81000005},
      {CKR_FUNCTION_REJECTED, 0x81000005},
      {CKR_KEY_NEEDED, 0x8100008C},
      {CKR_KEY_CHANGED, 0x8100008D},
      {CKR_OBJECT_HANDLE_INVALID, 0x81000064},
      {CKR_PIN_INCORRECT, 0x8100004F},
      {CKR_PIN_LOCKED, 0x81000050},
      {CKR_SIGNATURE_INVALID, 0x8100009E},
      {CKR_USER_ALREADY_LOGGED_IN, 0x81000059},
      {CKR_USER_NOT_LOGGED_IN, 0x8100005A},
      {CKR_USER_ANOTHER_ALREADY_LOGGED_IN, 0x810000AD},
      {CKR_STATE_UNSAVEABLE, 0x810000B2},
      {CKR_SAVED_STATE_INVALID, 0x810000B3},
      {CKR_CRYPTOKI_NOT_INITIALIZED, 0x81000002},
      {CKR_CRYPTOKI_ALREADY_INITIALIZED, 0x81000003},
      {CKR_MUTEX_NOT_LOCKED, 0x810000B6},
      {CKR_VENDOR_DEFINED, 0x810000B7},
      {0x8800003D, 0x8100004F},
      {0x8800003E, 0x81000050},
      {0x8800003F, 0x81000001},
      {0x0A000001, 0x81000001},
  };
  // On a failure the PKCS#11 code is printed in hex, so the row that failed can be found.
  for (const auto& [p11, km] : rows) EXPECT_EQ(ConvertP11Error(p11), km) << std::hex << p11;
}

}  // namespace
}  // namespace tessmoor::testing
