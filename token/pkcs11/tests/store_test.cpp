// The object store: the P11Data record byte for byte, its LZO1X-1 form,
// refusals of damaged stores, the software token's file and the USB token's
// "tokendb", and the refresh that sees another process's changes.
#include "device_layer.h"
#include "halvex_test_support.h"
#include "object_store.h"

#include <sys/stat.h>

#include <cstring>
#include <fstream>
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
  // Nothing but the store is left in the folder.
  size_t files = 0;
  for (const auto& e : fs::directory_iterator(file.parent_path())) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);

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
