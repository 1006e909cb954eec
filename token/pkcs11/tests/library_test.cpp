// The life cycle and the slots: C_Initialize in its three locking modes,
// C_Finalize and C_GetInfo; slots and token records following emulated
// tokens as they come and go; C_WaitForSlotEvent polling and blocked.
#include "halvex_test_support.h"
#include "life_cycle.h"
#include "slot_list.h"

#include <chrono>
#include <cstring>
#include <future>
#include <thread>

namespace {

using namespace halvextest;
using namespace halvex;
using namespace std::chrono_literals;

// Mutex functions that count their calls (and can be told to fail).
struct Counting {
  // Shared by all four callbacks and static, so the test can still read them after C_Finalize;
  // reset() clears them before each test and each case.
  static inline int creates = 0, destroys = 0, locks = 0, unlocks = 0;
  // When set, lock() fails with CKR_GENERAL_ERROR, and C_Initialize is then expected to report
  // CKR_MUTEX_BAD.
  static inline bool failLock = false;
  static CK_RV create(CK_VOID_PTR_PTR m) {
    ++creates;
    *m = &creates;
    return CKR_OK;
  }
  static CK_RV destroy(CK_VOID_PTR) {
    ++destroys;
    return CKR_OK;
  }
  static CK_RV lock(CK_VOID_PTR) {
    ++locks;
    // Every call is counted, including one that fails.
    return failLock ? CKR_GENERAL_ERROR : CKR_OK;
  }
  static CK_RV unlock(CK_VOID_PTR) {
    ++unlocks;
    return CKR_OK;
  }
  // The comma operator lets one statement zero every counter and clear failLock.
  static void reset() { creates = destroys = locks = unlocks = 0, failLock = false; }
  // All four functions, flags 0 and pReserved null: the mode in which the library must use the
  // caller's mutex functions.
  static CK_C_INITIALIZE_ARGS args() { return {create, destroy, lock, unlock, 0, nullptr}; }
};

// Each test starts with no mutex calls counted and the library uninitialised, and ends with
// C_Finalize only when the test left it initialised.
class Library : public TokenTest {
 protected:
  void SetUp() override {
    // Reset before the base SetUp, so counts from the previous test cannot carry over into this
    // one.
    Counting::reset();
    TokenTest::SetUp();
  }
  void TearDown() override {
    // Finalising unconditionally would return CKR_CRYPTOKI_NOT_INITIALIZED in the tests that
    // already finalised.
    if (isInitialized()) C_Finalize(nullptr);
    TokenTest::TearDown();
  }
  // The USB slots C_GetSlotList(TRUE) lists: after slot 1, whose software
  // token is always present and listed first.
  std::vector<CK_SLOT_ID> presentSlots() {
    // Eight entries, more than the five slots C_GetSlotList(CK_FALSE) reports, so the listing
    // never hits CKR_BUFFER_TOO_SMALL.
    CK_SLOT_ID ids[8] = {};
    CK_ULONG count = 8;
    EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, &count), CKR_OK);
    // The failure is recorded, and the whole list is returned unchanged, so the caller's own
    // comparison still shows what was listed.
    if (count == 0 || ids[0] != kSoftSlot) {
      ADD_FAILURE() << "slot 1 is not listed first";
      return std::vector<CK_SLOT_ID>(ids, ids + count);
    }
    // Only the USB slots are returned: a listing of {1, 2, 3} gives {2, 3}.
    return std::vector<CK_SLOT_ID>(ids + 1, ids + count);
  }
  // The serial number in the token record of a slot, without its blank
  // padding ("" when empty).
  std::string serialIn(CK_SLOT_ID id) {
    SLOT_LIST* slot = nullptr;
    // An unknown slot id and a slot without a token record both give "".
    if (CII_GetSlotInfoBySlotId(id, &slot) != CKR_OK || !slot->token) return "";
    const auto& sn = slot->token->tokenInfo.serialNumber;
    // The field is fixed-size with no terminator, so all of it is copied and the trailing blanks
    // are cut afterwards.
    std::string serial(reinterpret_cast<const char*>(sn), sizeof sn);
    // For an all-blank field, find_last_not_of returns npos, npos + 1 wraps to 0, and erase(0)
    // leaves "".
    serial.erase(serial.find_last_not_of(' ') + 1);
    return serial;
  }
  // Factory settings that differ only in the serial, so the tests can tell which token sits in
  // which slot.
  static tokensim::FactorySettings serial(const std::string& s) {
    tokensim::FactorySettings f;
    f.serial = s;
    return f;
  }
};

TEST_F(Library, InitialiseInfoFinalise) {
  CK_INFO info{};
  // Both calls are refused before the first C_Initialize.
  EXPECT_EQ(C_GetInfo(&info), CKR_CRYPTOKI_NOT_INITIALIZED);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // A second C_Initialize is refused without finalising the first.
  EXPECT_EQ(C_Initialize(nullptr), CKR_CRYPTOKI_ALREADY_INITIALIZED);
  ASSERT_EQ(C_GetInfo(&info), CKR_OK);
  EXPECT_EQ(info.cryptokiVersion.major, 2);
  EXPECT_EQ(info.cryptokiVersion.minor, 2);
  // Blank-padded, without a terminator.
  std::string manufacturer = "Kiv co.,ltd";
  // The CK_INFO text fields are 32 bytes, so the expected strings are padded to the same length.
  manufacturer.resize(32, ' ');
  std::string description = "Kiv for ukey";
  description.resize(32, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), manufacturer);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.libraryDescription), 32), description);
  EXPECT_EQ(info.flags, 0u);
  EXPECT_EQ(info.libraryVersion.major, 1);
  EXPECT_EQ(info.libraryVersion.minor, 0);
  EXPECT_EQ(C_GetInfo(nullptr), CKR_ARGUMENTS_BAD);
  int marker = 0;
  // pReserved must be null; the refused call leaves the library initialised, as the next line
  // checks.
  EXPECT_EQ(C_Finalize(&marker), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(isInitialized());
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  EXPECT_EQ(C_Finalize(nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
  // Again: the slots are built afresh.
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_INFO slot{};
  // Slot 1 answers after re-initialising, so finalising did not leave stale slots behind.
  EXPECT_EQ(C_GetSlotInfo(1, &slot), CKR_OK);
  // The debug log marks each call's entry and completion; the error log records the refused second
  // C_Initialize with its code in hex and decimal, 0x191 = 401.
  const std::string log = debugLog();
  EXPECT_NE(log.find("{===>C_Initialize starting"), std::string::npos);
  EXPECT_NE(log.find("}===>C_Finalize complete"), std::string::npos);
  EXPECT_NE(errorLog().find("--------->Halvex Already Initialized [0x191]=[401]"),
            std::string::npos);
}

TEST_F(Library, LockingModes) {
  const auto counting = Counting::args();
  // No functions and no flags: the mode without locking (noLock set).
  CK_C_INITIALIZE_ARGS noneNoOs{};
  CK_C_INITIALIZE_ARGS noneOs{};
  // No functions but OS locking allowed: the library falls back to its own mutex functions.
  noneOs.flags = CKF_OS_LOCKING_OK;
  CK_C_INITIALIZE_ARGS two{};
  // Only two of the four functions: rejected with CKR_ARGUMENTS_BAD.
  two.CreateMutex = Counting::create;
  two.LockMutex = Counting::lock;
  CK_C_INITIALIZE_ARGS reserved{};
  int marker = 0;
  // A non-null pReserved is rejected as well.
  reserved.pReserved = &marker;
  struct Case {
    const char* name;
    const CK_C_INITIALIZE_ARGS* args;
    CK_RV rv;
    bool noLock;
    // own is true when the saved LockMutex is the library's CII_LockWin32Mutex.
    bool own;  // the library's own functions
  };
  const std::vector<Case> cases = {
      {"no arguments", nullptr, CKR_OK, false, true},
      {"no functions, no OS locking", &noneNoOs, CKR_OK, true, false},
      {"no functions, OS locking", &noneOs, CKR_OK, false, true},
      {"the caller's four", &counting, CKR_OK, false, false},
      {"two functions", &two, CKR_ARGUMENTS_BAD, false, false},
      {"pReserved", &reserved, CKR_ARGUMENTS_BAD, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Counting::reset();
    // C_Initialize takes a non-const pointer, so the table's const pointers are cast; a null args
    // pointer is one of the cases.
    ASSERT_EQ(C_Initialize(const_cast<CK_C_INITIALIZE_ARGS*>(c.args)), c.rv);
    // A refused call must leave nothing behind: not initialised, no saved functions and no mutex
    // created.
    if (c.rv != CKR_OK) {
      EXPECT_FALSE(isInitialized());
      EXPECT_EQ(systemInfo().savedArgs.LockMutex, nullptr);
      EXPECT_EQ(Counting::creates, 0);
      continue;
    }
    EXPECT_EQ(systemInfo().noLock, c.noLock ? CK_TRUE : CK_FALSE);
    EXPECT_EQ(systemInfo().savedArgs.LockMutex == CII_LockWin32Mutex, c.own);
    CK_ULONG count = 0;
    const int locksBefore = Counting::locks;
    // A null list pointer asks only for the count; 5 is slot 1 plus four USB slots, with or
    // without tokens present.
    EXPECT_EQ(C_GetSlotList(CK_FALSE, nullptr, &count), CKR_OK);
    EXPECT_EQ(count, 5u);
    // With the caller's functions, one mutex is made at initialisation and this listing locks it
    // once; equal lock and unlock counts show every lock was released.
    if (c.args == &counting) {
      EXPECT_EQ(Counting::creates, 1);
      EXPECT_EQ(Counting::locks - locksBefore, 1);
      EXPECT_EQ(Counting::locks, Counting::unlocks);
    }
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    // C_Finalize forgets the saved functions, so the next case starts clean.
    EXPECT_EQ(systemInfo().savedArgs.CreateMutex, nullptr);
    if (c.args == &counting) {
      // The mutex made at initialisation is destroyed exactly once.
      EXPECT_EQ(Counting::destroys, 1);
      EXPECT_EQ(Counting::locks, Counting::unlocks);
    }
  }
  EXPECT_EQ(Counting::creates, 0);  // the no-lock mode calls nothing
}

TEST_F(Library, FailedInitialiseLeavesNoMutexOrFunctions) {
  // A lock that fails: CKR_MUTEX_BAD, the mutex destroyed, the functions
  // forgotten, so the next C_Initialize without arguments uses its own.
  Counting::failLock = true;
  auto args = Counting::args();
  // create runs, the failing lock makes C_Initialize give up, and destroy frees that mutex: one
  // call each.
  EXPECT_EQ(C_Initialize(&args), CKR_MUTEX_BAD);
  EXPECT_EQ(Counting::creates, 1);
  EXPECT_EQ(Counting::destroys, 1);
  EXPECT_FALSE(isInitialized());
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The forgotten caller functions are not reused; the library's own lock function is saved
  // instead.
  EXPECT_EQ(systemInfo().savedArgs.LockMutex, CII_LockWin32Mutex);
}

TEST_F(Library, ATokenThatCannotBeConnectedIsLeftOut) {
  // Pemberx tries twice per connection.
  sim_.insert(reader(0), serial("FIRST"));
  sim_.insert(reader(1), serial("SECOND"));
  // Two faults use up both connection attempts, so the first token stays out at C_Initialize while
  // SECOND takes slot 2.
  for (int i = 0; i < 2; ++i) sim_.addFault(reader(0), "connect-error 0x80100001");
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // The connection failure is logged with code 0x30, but C_Initialize still succeeds.
  EXPECT_NE(errorLog().find("--------->CIII_CreateTokenStruct USB [0x30]"), std::string::npos);
  EXPECT_EQ(serialIn(2), "SECOND");
  // The next listing connects it.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3}));
  EXPECT_EQ(serialIn(3), "FIRST");
  // A reader that does not connect does not fail the listing, nor keep a
  // later reader out.
  sim_.insert(reader(2), serial("THIRD"));
  sim_.insert(reader(3), serial("FOURTH"));
  for (int i = 0; i < 2; ++i) sim_.addFault(reader(2), "connect-error 0x80100001");
  // Reader 2 fails both attempts again, and reader 3's token still gets slot 4.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3, 4}));
  EXPECT_EQ(serialIn(4), "FOURTH");
  // The wait reports the tokens the listings brought in, then brings in
  // the one that connects now.
  std::vector<CK_SLOT_ID> events;
  CK_SLOT_ID slot = 0;
  while (C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr) == CKR_OK) events.push_back(slot);
  EXPECT_EQ(events, (std::vector<CK_SLOT_ID>{3, 4, 5}));
  EXPECT_EQ(serialIn(5), "THIRD");
}

TEST_F(Library, DetachKeepsTheSkfLibraryWhileInitialised) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // While the library is initialised, a detach keeps the SKF module loaded.
  processDetach();
  EXPECT_NE(skfFunctionList().module.load(), nullptr);
  ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
  // Once finalised, a detach unloads it and the next attach loads it again.
  processDetach();
  EXPECT_EQ(skfFunctionList().module.load(), nullptr);
  processAttach();
  EXPECT_NE(skfFunctionList().module.load(), nullptr);
}

TEST_F(Library, WithoutTheSkfLibraryTheSoftTokenStillWorks) {
  // The SKF library is unloaded before initialising, so the token in reader 0 cannot be seen.
  halvex::CII_FreeSKFLibrary();
  sim_.insert(reader(0));
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_TRUE(presentSlots().empty());
  CK_SLOT_INFO info{};
  // The software token is neither in a hardware slot nor removable.
  ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
  EXPECT_EQ(info.flags, CKF_TOKEN_PRESENT);
  ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
  // Slot 2 still describes a removable hardware slot, but without CKF_TOKEN_PRESENT.
  EXPECT_EQ(info.flags, CKF_REMOVABLE_DEVICE | CKF_HW_SLOT);
  CK_SLOT_ID slot = 0;
  // Without the SKF library no insertion is reported, even with a token in a reader.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  EXPECT_EQ(serialIn(1), "SoftTokenSerial");
}

TEST_F(Library, SlotListAndSlotInfo) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID ids[5] = {};
  CK_ULONG count = 5;
  ASSERT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_OK);
  EXPECT_EQ(std::vector<CK_SLOT_ID>(ids, ids + 5), (std::vector<CK_SLOT_ID>{1, 2, 3, 4, 5}));
  count = 4;
  // Four entries cannot hold five ids; the call fails and sets count to the number needed.
  EXPECT_EQ(C_GetSlotList(CK_FALSE, ids, &count), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(count, 5u);  // the count needed
  count = 77;
  // A tokenPresent of 2 is neither CK_TRUE nor CK_FALSE; the call still returns CKR_OK and leaves
  // count at 77.
  EXPECT_EQ(C_GetSlotList(2, ids, &count), CKR_OK);
  EXPECT_EQ(count, 77u);
  EXPECT_EQ(C_GetSlotList(CK_TRUE, ids, nullptr), CKR_ARGUMENTS_BAD);
  EXPECT_TRUE(presentSlots().empty());

  CK_SLOT_INFO info{};
  // 6 is one past the last slot; 0x100000001 has 1 in its low 32 bits, so it is refused only if
  // the whole CK_ULONG is compared.
  for (CK_SLOT_ID bad : {0ul, 6ul, 0x100000001ul}) {
    EXPECT_EQ(C_GetSlotInfo(bad, &info), CKR_SLOT_ID_INVALID) << bad;
  }
  EXPECT_EQ(C_GetSlotInfo(1, nullptr), CKR_ARGUMENTS_BAD);
  ASSERT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
  // The slot description is 64 bytes, and the manufacturer field is 32, both blank-padded.
  std::string description = "Kiv Slot for UKey";
  description.resize(64, ' ');
  std::string manufacturer = "KIV CO.,LTD";
  manufacturer.resize(32, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.slotDescription), 64), description);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(info.manufacturerID), 32), manufacturer);
  EXPECT_EQ(info.hardwareVersion.major, 2);
  EXPECT_EQ(info.firmwareVersion.major, 2);
}

TEST_F(Library, TokenRecordsOfSoftAndUsbTokens) {
  tokensim::FactorySettings longSerial;
  // Longer than the 16-byte serialNumber field, which keeps the first 16 characters, as the USB
  // check below expects.
  longSerial.serial = "ABCDEFGHIJKLMNOPQRST";  // 20 characters
  longSerial.label = "Label of mine";
  sim_.insert(reader(0), longSerial);
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  SLOT_LIST* soft = nullptr;
  SLOT_LIST* usb = nullptr;
  ASSERT_EQ(CII_GetSlotInfoBySlotId(1, &soft), CKR_OK);
  ASSERT_EQ(CII_GetSlotInfoBySlotId(2, &usb), CKR_OK);
  ASSERT_TRUE(soft->token && usb->token);
  const CK_TOKEN_INFO& s = soft->token->tokenInfo;
  std::string label = "KivSoftToken";
  label.resize(32, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.label), 32), label);
  // The 15-character software serial is padded with one blank to 16.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(s.serialNumber), 16),
            "SoftTokenSerial ");
  // Without a user PIN setting, and with no dual-function operations.
  EXPECT_EQ(s.flags, CKF_RNG | CKF_LOGIN_REQUIRED | CKF_TOKEN_INITIALIZED);
  EXPECT_EQ(s.ulMaxSessionCount, 2000u);
  EXPECT_EQ(s.ulMaxPinLen, 32u);
  EXPECT_EQ(s.ulMinPinLen, 1u);
  EXPECT_EQ(s.ulTotalPublicMemory, CK_UNAVAILABLE_INFORMATION);
  // The software token has no device behind it, while the USB token's device is set.
  EXPECT_EQ(soft->token->device, nullptr);

  const CK_TOKEN_INFO& u = usb->token->tokenInfo;
  EXPECT_EQ(u.flags, CKF_RNG | CKF_LOGIN_REQUIRED);  // blank: no application, no PINs
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.serialNumber), 16), "ABCDEFGHIJKLMNOP");
  std::string usbLabel = "Label of mine";
  usbLabel.resize(32, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.label), 32), usbLabel);
  std::string model = "USB key";
  model.resize(16, ' ');
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(u.model), 16), model);
  // The first USB token gets token id 1 and sits in slot 2.
  EXPECT_EQ(usb->token->tokenId, 1u);
  EXPECT_EQ(usb->token->slotId, 2u);
  EXPECT_NE(usb->token->device, nullptr);
  // The mechanism count this USB token lists.
  EXPECT_EQ(usb->token->mechanisms.listedCount, 49u);
}

TEST_F(Library, BlankTokenIsAttachedEmpty) {
  sim_.insert(reader(0));  // factory-fresh: no application, no store
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // A blank token is still attached and listed.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2}));
  // Nothing to restore is no failure.
  EXPECT_EQ(errorLog().find("------------>CII_RestoreTokenObjects"), std::string::npos);
  SLOT_LIST* slot = nullptr;
  ASSERT_EQ(CII_GetSlotInfoBySlotId(2, &slot), CKR_OK);
  // A token with no store attaches with no token objects.
  EXPECT_TRUE(slot->token->tokenObjects.empty());
}

TEST_F(Library, TokensKeepTheirSlotsInAnyOrder) {
  sim_.insert(reader(0), serial("SERIAL-A"));
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2}));
  sim_.insert(reader(1), serial("SERIAL-B"));
  CK_ULONG count = 0;
  ASSERT_EQ(C_GetSlotList(CK_TRUE, nullptr, &count), CKR_OK);
  // The count counts slot 1 plus both present tokens, but the query attaches nothing: slot 3 has
  // no record yet.
  EXPECT_EQ(count, 3u);  // predicted, nothing changed yet; slot 1 counted
  EXPECT_EQ(serialIn(3), "");
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3}));
  EXPECT_EQ(serialIn(2), "SERIAL-A");
  EXPECT_EQ(serialIn(3), "SERIAL-B");

  // The first token goes: its own slot empties, the other stays put.
  TOKEN_STRUCT* recordB = nullptr;
  {
    SLOT_LIST* slot = nullptr;
    CII_GetSlotInfoBySlotId(3, &slot);
    // The record's address is kept, to show later that an unchanged listing does not rebuild it.
    recordB = slot->token.get();
  }
  sim_.remove(reader(0));
  // Removing reader 0 empties slot 2, and SERIAL-B is not moved down into it.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{3}));
  EXPECT_EQ(serialIn(3), "SERIAL-B");
  // An unchanged list rebuilds nothing.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{3}));
  SLOT_LIST* slot3 = nullptr;
  CII_GetSlotInfoBySlotId(3, &slot3);
  // Same record as before both listings.
  EXPECT_EQ(slot3->token.get(), recordB);

  // It comes back into the free slot 2; then the second goes.
  sim_.insert(reader(0), serial("SERIAL-A"));
  // The returning token takes the lowest free slot, 2.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3}));
  EXPECT_EQ(serialIn(2), "SERIAL-A");
  sim_.remove(reader(1));
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2}));
  EXPECT_EQ(serialIn(2), "SERIAL-A");
  // Slot 1 plus the one occupied USB slot: 1 + 1 = 2.
  EXPECT_EQ(systemInfo().slotCount.load(), 2u);
}

TEST_F(Library, OneChangePerListingAndAFifthTokenWaits) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  for (int i = 0; i < 5; ++i) sim_.insert(reader(i), serial("S" + std::to_string(i)));
  // Each listing attaches at most one new token, so the sizes grow 1, 2, 3 and then reach all four
  // USB slots.
  EXPECT_EQ(presentSlots().size(), 1u);
  EXPECT_EQ(presentSlots().size(), 2u);
  EXPECT_EQ(presentSlots().size(), 3u);
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3, 4, 5}));
  // The fifth finds no slot: listings go on working.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3, 4, 5}));
  EXPECT_NE(errorLog().find("[WARN]"), std::string::npos);
  EXPECT_NE(errorLog().find("------------> No Empty Slot for Token"), std::string::npos);
  // Once one goes, the waiting one takes its slot.
  sim_.remove(reader(1));
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3, 4, 5}));
  EXPECT_EQ(serialIn(3), "S4");
}

// A running program that only polls one slot (as NSS polls C_GetSlotInfo)
// sees a token come, go and come back, and C_GetTokenInfo and
// C_OpenSession follow it without a C_GetSlotList.
TEST_F(Library, OneSlotCallsSeeTokensComeAndGo) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // True when C_GetSlotInfo reports CKF_TOKEN_PRESENT for the slot.
  auto present = [](CK_SLOT_ID id) {
    CK_SLOT_INFO info{};
    EXPECT_EQ(C_GetSlotInfo(id, &info), CKR_OK);
    return (info.flags & CKF_TOKEN_PRESENT) != 0;
  };
  CK_TOKEN_INFO token{};
  CK_SESSION_HANDLE session = 0;
  const CK_FLAGS flags = CKF_SERIAL_SESSION;
  EXPECT_FALSE(present(2));
  // Twice on the same slot, so a token coming back after a removal is seen as well.
  for (const char* name : {"FIRST", "AGAIN"}) {
    SCOPED_TRACE(name);
    sim_.insert(reader(0), serial(name));
    EXPECT_TRUE(present(2));
    ASSERT_EQ(C_GetTokenInfo(2, &token), CKR_OK);
    // Only 5 bytes are compared, since both names are 5 characters and the rest of the field is
    // padding.
    EXPECT_EQ(std::string(reinterpret_cast<char*>(token.serialNumber), 5), name);
    ASSERT_EQ(C_OpenSession(2, flags, nullptr, nullptr, &session), CKR_OK);
    sim_.remove(reader(0));
    EXPECT_FALSE(present(2));
    // After the removal, token calls on that slot refuse with CKR_TOKEN_NOT_PRESENT rather than
    // use the old record.
    EXPECT_EQ(C_GetTokenInfo(2, &token), CKR_TOKEN_NOT_PRESENT);
    EXPECT_EQ(C_OpenSession(2, flags, nullptr, nullptr, &session), CKR_TOKEN_NOT_PRESENT);
  }
  // Each call on a slot finds its own token: a second token in the second
  // reader is seen through C_OpenSession on slot 3 alone.
  sim_.insert(reader(0), serial("FIRST"));
  sim_.insert(reader(1), serial("OTHER"));
  // Opening a session on slot 3 alone attaches OTHER there; FIRST is in slot 2.
  ASSERT_EQ(C_OpenSession(3, flags, nullptr, nullptr, &session), CKR_OK);
  EXPECT_EQ(serialIn(2), "FIRST");
  EXPECT_EQ(serialIn(3), "OTHER");
}

// Every change is reported once by C_WaitForSlotEvent, removals as well as
// insertions, also when another call (C_GetSlotList, C_GetSlotInfo) applied
// it first.
TEST_F(Library, WaitForSlotEventReportsChangesOtherCallsApplied) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  CK_SLOT_ID slot = 0;
  sim_.insert(reader(0), serial("A"));
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2}));
  // The insertion the listing applied is still reported once, then no more.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  sim_.remove(reader(0));
  CK_SLOT_INFO info{};
  // C_GetSlotInfo applies the removal, and the wait still reports it for slot 2.
  ASSERT_EQ(C_GetSlotInfo(2, &info), CKR_OK);
  EXPECT_EQ(info.flags & CKF_TOKEN_PRESENT, 0u);
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);

  // A blocked wait that sees the removal after another thread applied it.
  sim_.insert(reader(0), serial("A"));
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2}));
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  // Flags 0 make this wait block in its own thread until a change arrives.
  auto waiter = std::async(std::launch::async, [] {
    CK_SLOT_ID reported = 0;
    const CK_RV rv = C_WaitForSlotEvent(0, &reported, nullptr);
    return std::make_pair(rv, reported);
  });
  sim_.remove(reader(0));
  // The listing on this thread applies the removal, which must still wake the blocked waiter with
  // slot 2.
  EXPECT_TRUE(presentSlots().empty());
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  const auto [rv, reported] = waiter.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(reported, 2u);
}

TEST_F(Library, FifthTokenAtInitialiseIsIgnored) {
  for (int i = 0; i < 5; ++i) sim_.insert(reader(i), serial("S" + std::to_string(i)));
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // At initialisation the four USB slots fill in reader order; S4 finds no slot and is left out.
  EXPECT_EQ(presentSlots(), (std::vector<CK_SLOT_ID>{2, 3, 4, 5}));
  EXPECT_EQ(serialIn(5), "S3");
  EXPECT_EQ(systemInfo().slotCount.load(), 5u);
}

TEST_F(Library, WaitForSlotEventWithoutBlocking) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  // Any value other than 2 or 3 works here, so a stale value cannot pass the checks below.
  CK_SLOT_ID slot = 99;
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // A null slot pointer is refused even when no event is pending.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, nullptr, nullptr), CKR_ARGUMENTS_BAD);
  sim_.insert(reader(0), serial("A"));
  sim_.insert(reader(1), serial("B"));
  // Insertions are reported one per call, in slot order.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 2u);
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_NO_EVENT);
  // Removal reports the slot of the token whose reader vanished.
  sim_.remove(reader(1));
  // The reported slot is the one whose token was removed; its record is cleared while slot 2 keeps
  // A.
  ASSERT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_OK);
  EXPECT_EQ(slot, 3u);
  EXPECT_EQ(serialIn(2), "A");
  EXPECT_EQ(serialIn(3), "");
  EXPECT_EQ(C_Finalize(nullptr), CKR_OK);
  // After C_Finalize even a non-blocking wait is refused.
  EXPECT_EQ(C_WaitForSlotEvent(CKF_DONT_BLOCK, &slot, nullptr), CKR_CRYPTOKI_NOT_INITIALIZED);
}

TEST_F(Library, BlockedWaitEndsWithAnInsertion) {
  ASSERT_EQ(C_Initialize(nullptr), CKR_OK);
  auto waiter = std::async(std::launch::async, [] {
    CK_SLOT_ID slot = 0;
    const CK_RV rv = C_WaitForSlotEvent(0, &slot, nullptr);
    return std::make_pair(rv, slot);
  });
  // The pause gives the waiter time to block before the token arrives.
  std::this_thread::sleep_for(300ms);
  // Other threads keep using the library meanwhile.
  CK_SLOT_INFO info{};
  // A blocked wait must not hold up other threads' calls.
  EXPECT_EQ(C_GetSlotInfo(1, &info), CKR_OK);
  sim_.insert(reader(0));
  ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
  const auto [rv, slot] = waiter.get();
  EXPECT_EQ(rv, CKR_OK);
  EXPECT_EQ(slot, 2u);
}

TEST_F(Library, BlockedWaitEndsWhenAnotherThreadFinalises) {
  // The loop runs once, with null arguments.
  for (const CK_C_INITIALIZE_ARGS* args : {static_cast<const CK_C_INITIALIZE_ARGS*>(nullptr)}) {
    ASSERT_EQ(C_Initialize(const_cast<CK_C_INITIALIZE_ARGS*>(args)), CKR_OK);
    auto waiter = std::async(std::launch::async, [] {
      CK_SLOT_ID slot = 0;
      return C_WaitForSlotEvent(0, &slot, nullptr);
    });
    std::this_thread::sleep_for(200ms);
    const auto start = std::chrono::steady_clock::now();
    // Finalising from this thread must release the blocked waiter with
    // CKR_CRYPTOKI_NOT_INITIALIZED, well within 3 seconds.
    ASSERT_EQ(C_Finalize(nullptr), CKR_OK);
    ASSERT_EQ(waiter.wait_for(5s), std::future_status::ready);
    EXPECT_EQ(waiter.get(), CKR_CRYPTOKI_NOT_INITIALIZED);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 3s);
  }
}

}  // namespace
