// The object store: the P11Data record byte for byte, its LZO1X-1 form,
// refusals of damaged stores, the software token's file and the USB token's
// "tokendb", the refresh that sees another process's changes, and whose
// the store files and locks are.
#include "device_layer.h"
#include "halvex_test_support.h"
#include "object_store.h"
#include "store_files.h"
#include "velk/unique_fd.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>

namespace {

using namespace halvextest;
using namespace halvex;

ATTRIBUTE_LIST sample() {
  return {Attribute{CKA_CLASS, {0, 0, 0, 0}}, Attribute{CKA_TOKEN, {1}},
          Attribute{CKA_LABEL, {}}};
}

const Bytes kSampleRecord = {
    1, 0, 0, 0,                                // one object
    3, 0, 0, 0,                                // three attributes
    0, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0,        // CKA_CLASS, 4 bytes
    1, 0, 0, 0, 1, 0, 0, 0, 1,                 // CKA_TOKEN, 1 byte
    3, 0, 0, 0, 0, 0, 0, 0,                    // CKA_LABEL, empty
};

TEST(P11Data, RecordByteForByteAndItsLzoForm) {
  OBJECT_LIST objects;
  objects.push_back(ObjectNode{0, 1, 0, 100001, sample()});
  const Bytes record = serializeObjects(objects);
  EXPECT_EQ(record.size(), 37u);
  EXPECT_EQ(record, kSampleRecord);
  // A literal-only LZO1X stream of the record: 17 + 37, the bytes, the end.
  Bytes literal = {17 + 37};
  literal.insert(literal.end(), kSampleRecord.begin(), kSampleRecord.end());
  literal.insert(literal.end(), {0x11, 0x00, 0x00});
  Bytes decoded;
  ASSERT_EQ(Kiv_DecompressData(literal, &decoded), 0u);
  EXPECT_EQ(decoded, kSampleRecord);
  Bytes packed;
  ASSERT_EQ(Kiv_CompressData(record, &packed), 0u);
  ASSERT_EQ(Kiv_DecompressData(packed, &decoded), 0u);
  EXPECT_EQ(decoded, kSampleRecord);
  auto parsed = parseObjects(record);
  ASSERT_TRUE(parsed.has_value());
  ASSERT_EQ(parsed->size(), 1u);
  EXPECT_EQ((*parsed)[0].size(), 3u);
  EXPECT_EQ((*parsed)[0][0].value, (Bytes{0, 0, 0, 0}));
}

TEST(P11Data, DamagedStoresAreRefusedWithoutReadingPastTheirEnd) {
  struct Case {
    const char* name;
    Bytes store;
    bool ok;
    size_t objects;
  };
  Bytes longCount = kSampleRecord;
  longCount[0] = 2;
  Bytes longValue = kSampleRecord;
  longValue[12] = 200;  // CKA_CLASS claims 200 bytes
  Bytes trailing = kSampleRecord;
  trailing.insert(trailing.end(), {9, 9, 9});
  const std::vector<Case> cases = {
      {"empty count", {0, 0, 0, 0}, true, 0},
      {"trailing bytes ignored", trailing, true, 1},
      {"object count past the end", longCount, false, 0},
      {"value length past the end", longValue, false, 0},
      {"cut inside a count", {1, 0}, false, 0},
      {"huge attribute count", {1, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF}, false, 0},
  };
  for (const Case& c : cases) {
    // Each slice is copied, so a read past it would be caught by the
    // sanitizers.
    const Bytes exact(c.store.begin(), c.store.end());
    auto parsed = parseObjects(exact);
    EXPECT_EQ(parsed.has_value(), c.ok) << c.name;
    if (parsed) {
      EXPECT_EQ(parsed->size(), c.objects) << c.name;
    }
  }
}

class Store : public TokenTest {
 protected:
  void TearDown() override {
    if (soft_) CIII_DestoryTokenStruct(std::move(soft_));
    if (usb_) CIII_DestoryTokenStruct(std::move(usb_));
    TokenTest::TearDown();
  }
  TOKEN_STRUCT& softToken() {
    EXPECT_EQ(CIII_CreateTokenStruct(&soft_, kSoftTokenId, ""), CKR_OK);
    soft_->slotId = 1;
    return *soft_;
  }
  // A USB token with its application and the user PIN verified.
  TOKEN_STRUCT& usbToken() {
    sim_.insert(reader(0));
    EXPECT_EQ(CIII_CreateTokenStruct(&usb_, 1, reader(0)), CKR_OK);
    usb_->slotId = 2;
    const auto pin = [](const char* s) {
      return std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(s), std::strlen(s));
    };
    EXPECT_EQ(CII_Kiv_EraseDevice(usb_->device), 0u);
    EXPECT_EQ(CII_Kiv_CreateOSPin(usb_->device, pin("SoPin#1")), 0u);
    EXPECT_EQ(CII_Kiv_CheckPin(usb_->device, pin("40620937"), kPinUser), 0u);
    return *usb_;
  }
  void addObject(TOKEN_STRUCT& token, ATTRIBUTE_LIST attributes) {
    ObjectNode node;
    node.handle = CII_NewObjectHandle(token.objectCounter, token.slotId, token.sessionObjects,
                                      token.tokenObjects);
    node.tokenFlag = 1;
    node.privateFlag = CII_GetPrivateFlag(attributes);
    node.attributes = std::move(attributes);
    token.tokenObjects.push_back(std::move(node));
  }
  TokenPtr soft_, usb_;
};

TEST_F(Store, SoftStoreIsWrittenWholeAndRestored) {
  TOKEN_STRUCT& token = softToken();
  // No store yet: nothing, and no error.
  ASSERT_EQ(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
  EXPECT_TRUE(token.tokenObjects.empty());
  // A file where the store's folder belongs: the store cannot be written,
  // which is a failure.
  addObject(token, sample());
  { std::ofstream(sim_.root() / "c") << "in the way"; }
  EXPECT_EQ(CII_BackupTokenObjects(token), CKR_GENERAL_ERROR);
  fs::remove(sim_.root() / "c");
  // Missing folders are made, for the owner only.
  ATTRIBUTE_LIST priv = sample();
  priv.push_back(Attribute{CKA_PRIVATE, {1}});
  addObject(token, priv);
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  const fs::path file = sim_.root() / "c" / "halvex" / "tokenobj.db";
  EXPECT_EQ(softStorePath(), file.string());
  struct stat st {};
  ASSERT_EQ(stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(stat(file.parent_path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Two objects, the first stored as the sample record's object.
  const std::string stored = readFile(file);
  ASSERT_GE(stored.size(), 37u);
  EXPECT_EQ(stored[0], 2);
  EXPECT_EQ(Bytes(kSampleRecord.begin() + 4, kSampleRecord.end()),
            Bytes(stored.begin() + 4, stored.begin() + 37));
  // Nothing but the store and its lock is left in the folder.
  std::set<std::string> names;
  for (const auto& e : fs::directory_iterator(file.parent_path())) {
    names.insert(e.path().filename().string());
  }
  EXPECT_EQ(names, (std::set<std::string>{"tokenobj.db", "tokenobj.db.lock"}));

  token.tokenObjects.clear();
  ASSERT_EQ(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
  ASSERT_EQ(token.tokenObjects.size(), 2u);
  EXPECT_EQ(token.tokenObjects.front().privateFlag, 0);
  EXPECT_EQ(token.tokenObjects.back().privateFlag, 1);
  for (const ObjectNode& n : token.tokenObjects) {
    EXPECT_EQ(n.handle % 10, 1u);
    EXPECT_EQ(n.tokenFlag, 1);
  }
  // The last object goes: an empty store, restored as nothing.
  token.tokenObjects.clear();
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  EXPECT_EQ(fs::file_size(file), 0u);
  ASSERT_EQ(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
  EXPECT_TRUE(token.tokenObjects.empty());
}

// The software store belongs to the token generation its records name: a
// store of another generation (an initialisation's, whose clean-up did not
// happen) reads as empty and the next write replaces it; files that name
// none (earlier versions') belong to any; every write carries the records'
// generation.
TEST_F(Store, TheSoftStoreBelongsToTheRecordsGeneration) {
  const auto trailer = [](const std::string& generation) {
    Bytes out = {'V', 'G', 'E', 'N', static_cast<uint8_t>(generation.size()), 0, 0, 0};
    out.insert(out.end(), generation.begin(), generation.end());
    return out;
  };
  const auto join = [](Bytes a, const Bytes& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  struct Case {
    const char* name;
    const char* records;  // the generation the records name; null: no records file
    Bytes store;
    size_t objects;
  };
  const Case cases[] = {
      {"no generation anywhere", nullptr, kSampleRecord, 1},
      {"the records' generation", "G1", join(kSampleRecord, trailer("G1")), 1},
      {"another generation", "G2", join(kSampleRecord, trailer("G1")), 0},
      {"a store of no generation", "G2", kSampleRecord, 1},
      {"records of no generation", "", join(kSampleRecord, trailer("G1")), 1},
      {"a trailer cut short names none", "G2", join(kSampleRecord, {'V', 'G', 'E', 'N', 9, 0}), 1},
  };
  const fs::path folder = sim_.root() / "c" / "halvex";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(folder);
    fs::create_directories(folder);
    if (c.records != nullptr) {
      std::ofstream(folder / "tokenpin.db") << "SoftTokenLabel=x\n"
                                            << kSoftGenerationRecord << "=" << c.records << "\n";
    }
    std::ofstream(folder / "tokenobj.db", std::ios::binary)
        .write(reinterpret_cast<const char*>(c.store.data()),
               static_cast<std::streamsize>(c.store.size()));
    if (soft_) CIII_DestoryTokenStruct(std::move(soft_));
    TOKEN_STRUCT& token = softToken();
    ASSERT_EQ(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
    EXPECT_EQ(token.tokenObjects.size(), c.objects);
    addObject(token, sample());
    ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
    const std::string written = readFile(folder / "tokenobj.db");
    const bool named = c.records != nullptr && *c.records != '\0';
    const Bytes expected = join(kSampleRecord, named ? trailer(c.records) : Bytes{});
    Bytes record(written.begin(), written.end());
    ASSERT_GE(record.size(), 4u);
    EXPECT_EQ(record[0], c.objects + 1);
    // The last object's record and the records' trailer end the store.
    EXPECT_EQ(Bytes(record.end() - static_cast<long>(expected.size() - 4), record.end()),
              Bytes(expected.begin() + 4, expected.end()));
  }
}

TEST_F(Store, UsbStoreThroughTheCard) {
  TOKEN_STRUCT& token = usbToken();
  // No "tokendb" yet: no objects, no error.
  ASSERT_EQ(CII_RestoreTokenObjects(token, 2, true), CKR_OK);
  EXPECT_NE(debugLog().find("=========>P11Data does not exist"), std::string::npos);
  addObject(token, sample());
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  Bytes raw;
  ASSERT_EQ(CII_Kiv_ReadStore(token.device, &raw), 0u);
  EXPECT_EQ(raw, kSampleRecord);
  token.tokenObjects.clear();
  ASSERT_EQ(CII_RestoreTokenObjects(token, 2, true), CKR_OK);
  ASSERT_EQ(token.tokenObjects.size(), 1u);
  EXPECT_EQ(token.tokenObjects.front().handle % 10, 2u);
}

TEST_F(Store, RefreshSeesASameLengthChangeByAnotherWriter) {
  TOKEN_STRUCT& token = usbToken();
  addObject(token, sample());
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  const CK_OBJECT_HANDLE before = token.tokenObjects.front().handle;
  // Its own write is not reloaded, and an unchanged store neither: the same
  // objects, the same handles.
  for (int i = 0; i < 2; ++i) {
    ASSERT_EQ(refreshTokenObjects(token), CKR_OK);
    ASSERT_EQ(token.tokenObjects.size(), 1u);
    EXPECT_EQ(token.tokenObjects.front().handle, before);
  }
  // Another writer changes one byte: same length, other content.
  Bytes changed = kSampleRecord;
  changed[28] = 0;  // CKA_TOKEN false
  ASSERT_EQ(CII_Kiv_WriteData(token.device, changed), 0u);
  ASSERT_EQ(refreshTokenObjects(token), CKR_OK);
  ASSERT_EQ(token.tokenObjects.size(), 1u);
  EXPECT_NE(token.tokenObjects.front().handle, before);
  EXPECT_EQ(CII_GetTokenFlag(token.tokenObjects.front().attributes), 0);
}

TEST_F(Store, ADamagedStoreIsRefused) {
  TOKEN_STRUCT& token = usbToken();
  Bytes damaged = kSampleRecord;
  damaged[0] = 5;
  ASSERT_EQ(CII_Kiv_WriteData(token.device, damaged), 0u);
  EXPECT_EQ(CII_RestoreTokenObjects(token, 2, true), CKR_GENERAL_ERROR);
  EXPECT_TRUE(token.tokenObjects.empty());
}

// A card's store that does not parse (damaged, or read across another
// writer's commands) is refused as unreadable: it is not taken for a store
// of another generation, so the token counts as the same token, its
// sessions and login kept, and nothing is written over it.
TEST_F(Store, ADamagedStoreIsNoReinitialisation) {
  TOKEN_STRUCT& token = usbToken();
  {
    const StoreLock lock(token);
    ASSERT_TRUE(lock.held());
    ASSERT_EQ(emptyUsbStore(token, lock), CKR_OK);
  }
  ASSERT_FALSE(token.generation.empty());
  ASSERT_FALSE(tokenReinitialised(token, true));
  Bytes damaged = kSampleRecord;
  damaged[0] = 5;
  ASSERT_EQ(CII_Kiv_WriteData(token.device, damaged), 0u);
  EXPECT_FALSE(tokenReinitialised(token, true));
  addObject(token, sample());
  EXPECT_EQ(CII_BackupTokenObjects(token), CKR_DEVICE_ERROR);
  EXPECT_EQ(refreshTokenObjects(token), CKR_GENERAL_ERROR);
  EXPECT_FALSE(token.reinitialised);
  Bytes raw;
  ASSERT_EQ(CII_Kiv_ReadStore(token.device, &raw), 0u);
  EXPECT_EQ(raw, damaged);
}

// A store of many small objects (a card's store decompresses to at most
// 256000 bytes: 63999 objects without attributes) restores in linear time,
// each object with its own handle, none taken from an object already there.
TEST_F(Store, ManySmallObjectsGetDistinctHandles) {
  TOKEN_STRUCT& token = softToken();
  addObject(token, sample());
  const CK_OBJECT_HANDLE held = token.tokenObjects.front().handle;
  token.objectCounter = 0;  // the next handle the counter gives is taken
  constexpr uint32_t kObjects = 63999;
  Bytes record(4 + 4 * kObjects, 0);
  std::memcpy(record.data(), &kObjects, 4);
  const fs::path file = sim_.root() / "c" / "halvex" / "tokenobj.db";
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(record.data()),
                                              static_cast<std::streamsize>(record.size()));
  ASSERT_EQ(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
  ASSERT_EQ(token.tokenObjects.size(), kObjects + 1u);
  std::set<CK_OBJECT_HANDLE> handles;
  for (const ObjectNode& n : token.tokenObjects) {
    EXPECT_EQ(n.handle % kHandleStep, 1u);
    handles.insert(n.handle);
  }
  EXPECT_EQ(handles.size(), token.tokenObjects.size());
  EXPECT_EQ(token.tokenObjects.front().handle, held);
}

}  // namespace

namespace {

using namespace halvextest;
using namespace halvex;

// Bytes that do not compress: a value of this size takes as much of the
// card's store file.
Bytes noise(size_t n, uint32_t seed) {
  std::mt19937 random(seed);
  Bytes out(n);
  for (uint8_t& b : out) b = static_cast<uint8_t>(random());
  return out;
}

ATTRIBUTE_LIST dataObject(Bytes value) {
  ATTRIBUTE_LIST object = sample();
  object.push_back(Attribute{CKA_VALUE, std::move(value)});
  return object;
}

class StoreWrites : public Store {
 protected:
  Bytes recordOf(const OBJECT_LIST& objects) { return serializeObjects(objects); }
  // The store as a fresh connection to the token reads it.
  uint32_t readAfresh(Bytes* out) {
    DEVHANDLE device = nullptr;
    if (CII_Kiv_ConnectDevice(reader(0), &device) != 0) return CKR_DEVICE_ERROR;
    const uint32_t rc = CII_Kiv_ReadStore(device, out);
    CII_Kiv_CloseDeviceHandle(device);
    return rc;
  }
};

// A store that cannot be read is left as it is: no write of what this
// process happens to hold, until the store reads again or is made afresh.
TEST_F(StoreWrites, AnUnreadableStoreIsNeverOverwritten) {
  const Bytes damaged = {5, 0, 0, 0, 1, 0, 0, 0};
  {
    SCOPED_TRACE("software token");
    TOKEN_STRUCT& token = softToken();
    const fs::path file = sim_.root() / "c" / "halvex" / "tokenobj.db";
    fs::create_directories(file.parent_path());
    std::ofstream(file, std::ios::binary).write(reinterpret_cast<const char*>(damaged.data()),
                                                static_cast<std::streamsize>(damaged.size()));
    EXPECT_NE(CII_RestoreTokenObjects(token, 1, true), CKR_OK);
    addObject(token, sample());
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_DEVICE_ERROR);
    const std::string kept = readFile(file);
    EXPECT_EQ(Bytes(kept.begin(), kept.end()), damaged);
    fs::remove(file);
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_OK);
    EXPECT_EQ(fs::file_size(file), kSampleRecord.size());
  }
  {
    SCOPED_TRACE("USB token");
    TOKEN_STRUCT& token = usbToken();
    ASSERT_EQ(CII_Kiv_WriteData(token.device, damaged), 0u);
    EXPECT_NE(CII_RestoreTokenObjects(token, 2, true), CKR_OK);
    addObject(token, sample());
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_DEVICE_ERROR);
    Bytes raw;
    ASSERT_EQ(CII_Kiv_ReadStore(token.device, &raw), 0u);
    EXPECT_EQ(raw, damaged);
    // An initialisation empties the store; writes go through again.
    ASSERT_EQ(CII_Kiv_WriteData(token.device, {}), 0u);
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_OK);
    ASSERT_EQ(CII_Kiv_ReadStore(token.device, &raw), 0u);
    EXPECT_EQ(raw, kSampleRecord);
  }
}

// A write cut at any command, by a card error or by the token pulled out,
// leaves a store that reads whole: the one before or the new one.
TEST_F(StoreWrites, ACardWriteCutAtAnyCommandLosesNothing) {
  for (const char* kind : {"answer status 6581 3A", "pull 3A"}) {
    for (int cut = 0;; ++cut) {
      const std::string fault = std::string(kind) + " after " + std::to_string(cut);
      SCOPED_TRACE(fault);
      if (usb_) CIII_DestoryTokenStruct(std::move(usb_));
      TOKEN_STRUCT& token = usbToken();
      // Two objects of 3000 random bytes: the store spans several commands.
      addObject(token, dataObject(noise(3000, 1)));
      ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
      const Bytes before = recordOf(token.tokenObjects);
      addObject(token, dataObject(noise(3000, 2)));
      const Bytes after = recordOf(token.tokenObjects);
      sim_.addFault(reader(0), fault);
      const CK_RV rv = CII_BackupTokenObjects(token);
      if (!sim_.pendingFaults(reader(0)).empty()) {
        // Past the last command of the write: it went through untouched.
        EXPECT_EQ(rv, CKR_OK);
        EXPECT_GT(cut, 3);
        fs::remove(sim_.dir() / (reader(0) + ".faults"));
        break;
      }
      EXPECT_NE(rv, CKR_OK);
      if (std::string(kind).starts_with("pull")) {
        ASSERT_TRUE(sim_.putBack(reader(0)));
      }
      Bytes raw;
      ASSERT_EQ(readAfresh(&raw), 0u);
      EXPECT_TRUE(raw == before || raw == after) << raw.size();
    }
  }
}

// A store that would not read back is refused and the card keeps the one
// before: too long once decompressed (many zero-filled values, which pack
// small), or too large for the file once compressed. Either is a full store.
TEST_F(StoreWrites, AStoreThatWouldNotReadBackIsRefused) {
  TOKEN_STRUCT& token = usbToken();
  addObject(token, sample());
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  struct Case {
    const char* name;
    size_t objects;
    bool zeros;
  } cases[] = {{"256000 bytes decompressed", 64, true}, {"8192 bytes compressed", 3, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (size_t i = 0; i < c.objects; ++i) {
      addObject(token, dataObject(c.zeros ? Bytes(4096, 0) : noise(3000, static_cast<uint32_t>(i))));
    }
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_DEVICE_MEMORY);
    Bytes raw;
    ASSERT_EQ(readAfresh(&raw), 0u);
    EXPECT_EQ(raw, kSampleRecord);
    token.tokenObjects.resize(1);
  }
  // The largest store that fits is written and reads back.
  while (true) {
    addObject(token, dataObject(Bytes(4096, 0)));
    if (CII_BackupTokenObjects(token) != CKR_OK) break;
  }
  token.tokenObjects.pop_back();
  Bytes raw;
  ASSERT_EQ(readAfresh(&raw), 0u);
  EXPECT_EQ(raw, recordOf(token.tokenObjects));
  EXPECT_GT(raw.size(), 250000u);
}

}  // namespace

// Whose the store files are: the software token's store in a folder of the
// user's own, the USB token's lock shared by every account, and nothing
// planted at their paths followed, read or changed.
namespace {

using namespace halvextest;
using namespace halvex;

constexpr uid_t kOtherAccount = 65534;

// One case of a table: what is done to the files before the step.
struct Change {
  const char* what;
  std::function<void()> make;
};

struct Entry {
  bool exists = false;
  uid_t owner = 0;
  mode_t type = 0;
  mode_t mode = 0;
  bool operator==(const Entry&) const = default;
};

// A path itself (a link is not followed).
Entry entryOf(const fs::path& path) {
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return {};
  return {true, st.st_uid, st.st_mode & S_IFMT, st.st_mode & 07777};
}

void writeBytes(const fs::path& path, const Bytes& bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// Whether another writer, opening the path on its own, could take the lock
// now.
bool canLock(const fs::path& path, int operation) {
  velk::UniqueFd fd(open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  return fd && flock(fd.get(), operation | LOCK_NB) == 0;
}

class StoreRights : public Store {
 protected:
  void SetUp() override {
    Store::SetUp();
    if (IsSkipped()) return;
    if (const char* xdg = std::getenv("XDG_DATA_HOME")) savedDataHome_ = xdg;
    data_ = sim_.root() / "data";
    ASSERT_EQ(mkdir(data_.c_str(), 0700), 0);
    setenv("XDG_DATA_HOME", data_.c_str(), 1);
  }
  void TearDown() override {
    if (!data_.empty()) {
      if (chown(sim_.root().c_str(), geteuid(), getegid()) != 0) ADD_FAILURE() << "root not given back";
      if (savedDataHome_) {
        setenv("XDG_DATA_HOME", savedDataHome_->c_str(), 1);
      } else {
        unsetenv("XDG_DATA_HOME");
      }
    }
    Store::TearDown();
  }
  fs::path halvexFolder() const { return sim_.root() / "c" / "halvex"; }
  fs::path dataStore() const { return data_ / "velk" / "halvex" / "tokenobj.db"; }
  // The objects a new software token record restores; nullopt when the
  // restore fails.
  std::optional<size_t> restoredObjects() {
    TokenPtr token;
    EXPECT_EQ(CIII_CreateTokenStruct(&token, kSoftTokenId, ""), CKR_OK);
    token->slotId = 1;
    const CK_RV rv = CII_RestoreTokenObjects(*token, 1, true);
    const size_t count = token->tokenObjects.size();
    CIII_DestoryTokenStruct(std::move(token));
    return rv == CKR_OK ? std::optional<size_t>(count) : std::nullopt;
  }
  // A new software token record with one object, written.
  CK_RV writeOneObject() {
    TokenPtr token;
    EXPECT_EQ(CIII_CreateTokenStruct(&token, kSoftTokenId, ""), CKR_OK);
    token->slotId = 1;
    addObject(*token, sample());
    const CK_RV rv = CII_BackupTokenObjects(*token);
    CIII_DestoryTokenStruct(std::move(token));
    return rv;
  }

  fs::path data_;
  std::optional<std::string> savedDataHome_;
};

TEST_F(StoreRights, TheSoftwareStoreLivesInAFolderOfTheUsersOwn) {
  // kNowhere: no store can be there, so none is read and none written.
  enum Where { kInRoot, kInDataFolder, kRefused, kNowhere };
  const fs::path root = sim_.root();
  const fs::path c = root / "c";
  const fs::path elsewhere = root / "elsewhere";
  const auto folder = [](const fs::path& path, mode_t mode, uid_t owner) {
    ASSERT_EQ(mkdir(path.c_str(), mode), 0) << path;
    ASSERT_EQ(chmod(path.c_str(), mode), 0);
    ASSERT_EQ(chown(path.c_str(), owner, owner), 0);
  };
  const uid_t me = geteuid();
  struct Case {
    const char* what;
    std::function<void()> prepare;
    Where where;
  };
  const Case cases[] = {
      {"a system root of the user's own", [] {}, kInRoot},
      {"the machine's shared folder, as velk-setup makes it",
       [&] {
         folder(c, 0755, me);
         folder(halvexFolder(), 01777, me);
       },
       kInDataFolder},
      {"a system root of another account",
       [&] { ASSERT_EQ(chown(root.c_str(), kOtherAccount, kOtherAccount), 0); }, kInDataFolder},
      {"a folder open to all without the sticky bit",
       [&] {
         folder(c, 0755, me);
         folder(halvexFolder(), 0777, me);
       },
       kRefused},
      {"a folder of another account",
       [&] {
         folder(c, 0755, me);
         folder(halvexFolder(), 0700, kOtherAccount);
       },
       kRefused},
      {"a file where the folder belongs",
       [&] {
         folder(c, 0755, me);
         writeBytes(halvexFolder(), kSampleRecord);
       },
       kNowhere},
      {"a link to a folder of the user's",
       [&] {
         folder(c, 0755, me);
         folder(elsewhere, 0700, me);
         ASSERT_EQ(symlink(elsewhere.c_str(), halvexFolder().c_str()), 0);
       },
       kRefused},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    ASSERT_EQ(chown(root.c_str(), me, getegid()), 0);
    for (const fs::path& p : {c, elsewhere, data_ / "velk"}) fs::remove_all(p);
    k.prepare();
    if (HasFatalFailure()) return;

    // Reading makes nothing: a program that only loads the module leaves
    // no folders behind.
    EXPECT_EQ(restoredObjects().has_value(), k.where != kRefused);
    EXPECT_FALSE(fs::exists(data_ / "velk"));
    if (k.where == kInDataFolder) {
      EXPECT_FALSE(fs::exists(halvexFolder() / "tokenobj.db"));
    }

    if (k.where == kNowhere) {
      EXPECT_EQ(restoredObjects(), std::optional<size_t>(0));
    }
    if (k.where == kRefused || k.where == kNowhere) {
      EXPECT_EQ(writeOneObject(), CKR_GENERAL_ERROR);
      EXPECT_FALSE(fs::exists(dataStore()));
      EXPECT_FALSE(fs::exists(halvexFolder() / "tokenobj.db"));
      EXPECT_FALSE(fs::exists(elsewhere / "tokenobj.db"));
      continue;
    }
    ASSERT_EQ(writeOneObject(), CKR_OK);
    const fs::path file = k.where == kInRoot ? halvexFolder() / "tokenobj.db" : dataStore();
    EXPECT_EQ(softStorePath(), file.string());
    EXPECT_EQ(entryOf(file), (Entry{true, me, S_IFREG, 0600}));
    EXPECT_EQ(entryOf(file.parent_path()).mode, 0700u);
    EXPECT_EQ(entryOf(file.parent_path()).owner, me);
    if (k.where == kInDataFolder) {
      EXPECT_EQ(entryOf(data_ / "velk").mode, 0700u);
      EXPECT_FALSE(fs::exists(halvexFolder() / "tokenobj.db"));
    } else {
      EXPECT_FALSE(fs::exists(data_ / "velk"));
    }
    EXPECT_EQ(restoredObjects(), std::optional<size_t>(1));
  }
}

TEST_F(StoreRights, AStoreLeftInTheSharedFolderMovesToTheUsersOwn) {
  const fs::path c = sim_.root() / "c";
  ASSERT_EQ(mkdir(c.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(halvexFolder().c_str(), 0755), 0);
  ASSERT_EQ(chmod(halvexFolder().c_str(), 01777), 0);
  const fs::path earlier = halvexFolder() / "tokenobj.db";

  // Another account's store there is none of the user's: neither read nor
  // removed.
  writeBytes(earlier, kSampleRecord);
  ASSERT_EQ(chown(earlier.c_str(), kOtherAccount, kOtherAccount), 0);
  EXPECT_EQ(restoredObjects(), std::optional<size_t>(0));
  ASSERT_EQ(writeOneObject(), CKR_OK);
  EXPECT_EQ(entryOf(earlier).owner, kOtherAccount);
  EXPECT_EQ(restoredObjects(), std::optional<size_t>(1));

  // The user's own is read while the user has none in their folder, and
  // goes once the store is written there.
  fs::remove_all(data_ / "velk");
  ASSERT_EQ(chown(earlier.c_str(), geteuid(), getegid()), 0);
  ASSERT_EQ(chmod(earlier.c_str(), 0600), 0);
  EXPECT_EQ(restoredObjects(), std::optional<size_t>(1));
  EXPECT_FALSE(fs::exists(data_ / "velk"));
  ASSERT_EQ(writeOneObject(), CKR_OK);
  EXPECT_FALSE(fs::exists(earlier));
  EXPECT_EQ(entryOf(dataStore()), (Entry{true, geteuid(), S_IFREG, 0600}));
  EXPECT_EQ(restoredObjects(), std::optional<size_t>(2));
}

TEST_F(StoreRights, TheSoftwareStoreFileMustBeTheUsersOwn) {
  ASSERT_EQ(writeOneObject(), CKR_OK);
  const fs::path file = halvexFolder() / "tokenobj.db";
  const fs::path elsewhere = sim_.root() / "elsewhere.db";
  const Change cases[] = {
      {"a link to a store elsewhere",
       [&] {
         writeBytes(elsewhere, kSampleRecord);
         ASSERT_EQ(symlink(elsewhere.c_str(), file.c_str()), 0);
       }},
      {"another account's file",
       [&] {
         writeBytes(file, kSampleRecord);
         ASSERT_EQ(chown(file.c_str(), kOtherAccount, kOtherAccount), 0);
       }},
  };
  for (const Change& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(file);
    fs::remove(elsewhere);
    k.make();
    if (HasFatalFailure()) return;
    const Entry planted = entryOf(file);
    // Neither read nor overwritten.
    EXPECT_EQ(restoredObjects(), std::nullopt);
    EXPECT_EQ(writeOneObject(), CKR_DEVICE_ERROR);
    EXPECT_EQ(entryOf(file), planted);
    EXPECT_EQ(readFile(planted.type == S_IFLNK ? elsewhere : file),
              std::string(kSampleRecord.begin(), kSampleRecord.end()));
  }
  // The user's own store that others could read is read, and closed.
  fs::remove(file);
  writeBytes(file, kSampleRecord);
  ASSERT_EQ(chmod(file.c_str(), 0644), 0);
  EXPECT_EQ(restoredObjects(), std::optional<size_t>(1));
  EXPECT_EQ(entryOf(file).mode, 0600u);
}

TEST_F(StoreRights, AUsbTokensLockIsSharedAndNothingPlantedAtItsPathIsUsed) {
  TOKEN_STRUCT& token = usbToken();
  addObject(token, sample());
  ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);
  const fs::path folder = halvexFolder() / "lock";
  const fs::path lock = folder / usbLockName(token);
  EXPECT_EQ(entryOf(folder).mode, 01777u);
  // Any account may open it; flock needs only reading.
  EXPECT_EQ(entryOf(lock), (Entry{true, geteuid(), S_IFREG, 0644}));
  {
    StoreLock held(token);
    ASSERT_TRUE(held.held());
    EXPECT_FALSE(canLock(lock, LOCK_EX));   // another writer of the token waits
    EXPECT_FALSE(canLock(folder, LOCK_EX)); // and so does one that takes the folder
    EXPECT_TRUE(canLock(folder, LOCK_SH));  // writers of other tokens go on
  }
  EXPECT_TRUE(canLock(lock, LOCK_EX));

  // Whoever made the file, a regular one is the token's lock; a link or
  // anything else is not used: the whole folder instead.
  struct Planted {
    const char* what;
    bool fileUsed;
    std::function<void()> make;
  };
  const fs::path target = sim_.root() / "target";
  const Planted cases[] = {
      {"another account's file, open to all", true,
       [&] {
         writeBytes(lock, {});
         ASSERT_EQ(chmod(lock.c_str(), 0644), 0);
         ASSERT_EQ(chown(lock.c_str(), kOtherAccount, kOtherAccount), 0);
       }},
      {"another account's file, closed to others", true,
       [&] {
         writeBytes(lock, {});
         ASSERT_EQ(chmod(lock.c_str(), 0600), 0);
         ASSERT_EQ(chown(lock.c_str(), kOtherAccount, kOtherAccount), 0);
       }},
      {"a link to a missing file", false,
       [&] { ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0); }},
      {"a link to a lock file of the user's", false,
       [&] {
         writeBytes(target, {});
         ASSERT_EQ(symlink(target.c_str(), lock.c_str()), 0);
       }},
      {"a FIFO", false, [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0666), 0); }},
  };
  for (const Planted& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove(lock);
    fs::remove(target);
    k.make();
    if (HasFatalFailure()) return;
    const Entry planted = entryOf(lock);
    const Entry targetBefore = entryOf(target);
    {
      StoreLock held(token);
      ASSERT_TRUE(held.held());
      if (k.fileUsed) {
        EXPECT_FALSE(canLock(lock, LOCK_EX));
        EXPECT_TRUE(canLock(folder, LOCK_SH));
      } else {
        // Every other writer of any token waits.
        EXPECT_FALSE(canLock(folder, LOCK_SH));
      }
      if (targetBefore.exists) {
        EXPECT_TRUE(canLock(target, LOCK_EX));
      }
    }
    addObject(token, sample());
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_OK);
    EXPECT_EQ(entryOf(lock), planted);
    EXPECT_EQ(entryOf(target), targetBefore);
  }
}

// A USB token whose serial number could not be read has no lock that no
// other token shares (its serial number field is blank, as is every such
// token's): nothing is written to it, and no lock is taken for it.
TEST_F(StoreRights, ATokenWithoutASerialNumberIsNotWritten) {
  TOKEN_STRUCT& token = usbToken();
  token.serial.clear();
  std::memset(token.tokenInfo.serialNumber, ' ', sizeof token.tokenInfo.serialNumber);
  EXPECT_FALSE(StoreLock(token).held());
  addObject(token, sample());
  EXPECT_NE(CII_BackupTokenObjects(token), CKR_OK);
  Bytes raw;
  const uint32_t rc = CII_Kiv_ReadStore(token.device, &raw);
  EXPECT_TRUE(rc == SAR_FILE_NOT_EXIST || (rc == 0 && raw.empty())) << rc;
  const fs::path locks = halvexFolder() / "lock";
  if (fs::exists(locks)) {
    EXPECT_TRUE(fs::is_empty(locks));
  }
}

TEST_F(StoreRights, AUsbStoreIsNotWrittenUnderALockFolderOthersControl) {
  TOKEN_STRUCT& token = usbToken();
  const fs::path folder = halvexFolder() / "lock";
  const fs::path moved = sim_.root() / "moved";
  const Change cases[] = {
      {"another account's folder",
       [&] { ASSERT_EQ(chown(folder.c_str(), kOtherAccount, kOtherAccount), 0); }},
      {"open to all without the sticky bit", [&] { ASSERT_EQ(chmod(folder.c_str(), 0777), 0); }},
      {"a link to a lock folder",
       [&] {
         fs::rename(folder, moved);
         ASSERT_EQ(symlink(moved.c_str(), folder.c_str()), 0);
       }},
  };
  for (const Change& k : cases) {
    SCOPED_TRACE(k.what);
    fs::remove_all(folder);
    fs::remove_all(moved);
    addObject(token, sample());
    ASSERT_EQ(CII_BackupTokenObjects(token), CKR_OK);  // makes the folder
    k.make();
    if (HasFatalFailure()) return;
    addObject(token, sample());
    EXPECT_FALSE(StoreLock(token).held());
    EXPECT_EQ(CII_BackupTokenObjects(token), CKR_GENERAL_ERROR);
  }
}

}  // namespace
