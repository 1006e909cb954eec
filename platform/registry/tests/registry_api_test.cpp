// Keys and values through the API, in the user's hive (any user may write it).
#include "registry_fixture.h"

namespace {

using namespace regtest;

// Each test starts with Software\Velk\Test open under the current user with full access in key_.
class RegistryApi : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test",
                                  VELK_KEY_ALL_ACCESS, &key_),
              VELK_ERROR_SUCCESS);
  }
  void TearDown() override {
    // The check matters because key_ stays null when the creation in SetUp fails.
    if (key_ != nullptr) velk_reg_close_key(key_);
    RegistryTest::TearDown();
  }
  VELK_HKEY key_ = nullptr;
};

TEST_F(RegistryApi, ValuesRoundTripWithTheirTypeAndExactBytes) {
  struct Case {
    const char* name;
    std::uint32_t type;
    Bytes data;
  };
  const std::string longText(5000, 'x');
  // The cases cover an empty string, an empty blob, NULs inside the data, non-ASCII UTF-8, the
  // largest DWORD and the default value (empty name).
  const Case cases[] = {
      {"Text", VELK_REG_SZ, sz("C:\\Program Files\\VELK\\skf.dll")},
      {"Chinese", VELK_REG_SZ, sz("证书客户端")},
      {"EmptyText", VELK_REG_SZ, sz("")},
      {"LongText", VELK_REG_SZ, sz(longText)},
      {"Number", VELK_REG_DWORD, dword(0x12345678)},
      {"Max", VELK_REG_DWORD, dword(0xffffffffu)},
      {"Blob", VELK_REG_BINARY, {0x00, 0xff, 0x10, 0x00, 0x7f}},
      {"EmptyBlob", VELK_REG_BINARY, {}},
      {"List", VELK_REG_MULTI_SZ, {'a', 0, 'b', 'c', 0, 0}},
      {"", VELK_REG_SZ, sz("the default value")},
  };
  // Every value is written before any is read, so each read also shows that the later writes left
  // earlier values alone.
  for (const auto& c : cases) ASSERT_EQ(setValue(key_, c.name, c.type, c.data), 0) << c.name;
  for (const auto& c : cases) {
    const Read r = readValue(key_, c.name);
    EXPECT_EQ(r.err, VELK_ERROR_SUCCESS) << c.name;
    EXPECT_EQ(r.type, c.type) << c.name;
    EXPECT_EQ(r.data, c.data) << c.name;
  }
  // DWORDs are four little-endian bytes.
  EXPECT_EQ(readValue(key_, "Number").data, (Bytes{0x78, 0x56, 0x34, 0x12}));
  // A NULL name is the default value.
  EXPECT_EQ(readValue(key_, nullptr).data, sz("the default value"));
  // Another handle (and so another look-up) sees the same.
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", "List").data,
            (Bytes{'a', 0, 'b', 'c', 0, 0}));
}

TEST_F(RegistryApi, SizeQueriesAndShortBuffers) {
  const Bytes text = sz("hello");  // 6 bytes with the NUL
  ASSERT_EQ(setValue(key_, "Greeting", VELK_REG_SZ, text), 0);

  std::uint32_t type = 0;
  std::uint32_t size = 0;
  // A null data buffer with a size pointer reports the needed size, here 6.
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, nullptr, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, static_cast<std::uint32_t>(VELK_REG_SZ));

  std::uint8_t small[5] = {1, 2, 3, 4, 5};
  size = sizeof small;
  // A 5-byte buffer is one byte short: the call returns MORE_DATA and sets size to the 6 bytes
  // needed.
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, small, &size), VELK_ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

  std::uint8_t exact[6] = {};
  size = sizeof exact;
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, exact, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(exact, exact + 6), text);

  std::uint8_t large[32] = {};
  size = sizeof large;
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, large, &size), VELK_ERROR_SUCCESS);
  // With a 32-byte buffer, size comes back as the 6 bytes written, not the buffer's size.
  EXPECT_EQ(size, 6u);

  // Only the type, or only whether it exists.
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, nullptr, nullptr), VELK_ERROR_SUCCESS);
  // A data buffer without a size to bound it is refused.
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, large, nullptr),
            VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velk_reg_query_value(key_, "Missing", &type, nullptr, &size),
            VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, RefusesMalformedWrites) {
  const Bytes three = {1, 2, 3};
  // A DWORD must be exactly 4 bytes: 3 bytes and 8 bytes are both refused.
  EXPECT_EQ(setValue(key_, "Short", VELK_REG_DWORD, three), VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(setValue(key_, "Long", VELK_REG_DWORD, Bytes(8, 0)), VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velk_reg_set_value(key_, "Null", VELK_REG_BINARY, nullptr, 4),
            VELK_ERROR_INVALID_PARAMETER);
  // The refused writes leave no value behind.
  EXPECT_EQ(readValue(key_, "Short").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readValue(key_, "Null").err, VELK_ERROR_FILE_NOT_FOUND);

  VELK_HKEY key = nullptr;
  const std::string tooLong(256, 'k');
  // A 256-character subkey name is over the limit.
  EXPECT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, tooLong.c_str(), VELK_KEY_ALL_ACCESS, &key),
            VELK_ERROR_INVALID_PARAMETER);
  // The pointer for the new handle is required.
  EXPECT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "x", VELK_KEY_ALL_ACCESS, nullptr),
            VELK_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApi, ReplacingAValueChangesTypeAndData) {
  ASSERT_EQ(setValue(key_, "Setting", VELK_REG_SZ, sz("old")), 0);
  // The second write names the same value in another case, so it replaces the first value.
  ASSERT_EQ(setValue(key_, "SETTING", VELK_REG_DWORD, dword(7)), 0);
  const Read r = readValue(key_, "setting");
  EXPECT_EQ(r.type, static_cast<std::uint32_t>(VELK_REG_DWORD));
  EXPECT_EQ(r.data, dword(7));
  // Only one name is listed, and it is spelled as in the last write.
  EXPECT_EQ(enumNames(key_, true), (std::vector<std::string>{"SETTING"}));
}

TEST_F(RegistryApi, NamesAreCaseInsensitiveAndKeepTheirCase) {
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\MixedCase\\Inner", "ValueName",
                  VELK_REG_SZ, sz("v")),
            0);
  struct Case {
    const char* path;
    const char* name;
  };
  const Case spellings[] = {
      {"Software\\Velk\\MixedCase\\Inner", "ValueName"},
      {"SOFTWARE\\VELK\\MIXEDCASE\\INNER", "VALUENAME"},
      {"software\\velk\\mixedcase\\inner", "valuename"},
      {"\\Software\\\\Velk\\MixedCase\\Inner\\", "vALUEnAME"},
  };
  for (const auto& c : spellings) {
    const Read r = readAt(VELK_HKEY_CURRENT_USER, c.path, c.name);
    EXPECT_EQ(r.err, VELK_ERROR_SUCCESS) << c.path << " " << c.name;
    EXPECT_EQ(r.data, sz("v")) << c.path;
  }
  // Creating with another case opens the existing key: no second key.
  VELK_HKEY again = nullptr;
  ASSERT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "SOFTWARE\\velk\\MIXEDcase",
                                VELK_KEY_ALL_ACCESS, &again),
            0);
  // The child keeps the case it was created with.
  EXPECT_EQ(enumNames(again, false), (std::vector<std::string>{"Inner"}));
  velk_reg_close_key(again);
  VELK_HKEY velk = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "software\\velk", VELK_KEY_READ, &velk), 0);
  // Sorted without regard to case, each name in its stored spelling.
  EXPECT_EQ(enumNames(velk, false), (std::vector<std::string>{"MixedCase", "Test"}));
  velk_reg_close_key(velk);
}

TEST_F(RegistryApi, EnumerationIsOrderedAndEnds) {
  for (const char* sub : {"beta", "Alpha", "GAMMA", "delta"}) {
    VELK_HKEY k = nullptr;
    ASSERT_EQ(velk_reg_create_key(key_, sub, VELK_KEY_ALL_ACCESS, &k), 0);
    velk_reg_close_key(k);
  }
  for (const char* name : {"zeta", "Eta", "", "THETA"}) {
    ASSERT_EQ(setValue(key_, name, VELK_REG_DWORD, dword(1)), 0);
  }
  // Keys list as Alpha, beta, delta, GAMMA: the order ignores case.
  EXPECT_EQ(enumNames(key_, false), (std::vector<std::string>{"Alpha", "beta", "delta", "GAMMA"}));
  // The default value's empty name sorts first.
  EXPECT_EQ(enumNames(key_, true), (std::vector<std::string>{"", "Eta", "THETA", "zeta"}));

  // A short name buffer says what it needs (with the NUL) and fills nothing.
  char name[4] = "xyz";
  std::uint32_t size = sizeof name;
  EXPECT_EQ(velk_reg_enum_key(key_, 0, name, &size), VELK_ERROR_MORE_DATA);
  // "Alpha" needs 5 characters plus the NUL, so the 4-byte buffer gets MORE_DATA and size becomes
  // 6.
  EXPECT_EQ(size, 6u);
  size = 6;
  char fits[6];
  EXPECT_EQ(velk_reg_enum_key(key_, 0, fits, &size), VELK_ERROR_SUCCESS);
  // On success, size counts the characters without the NUL.
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(fits, "Alpha");

  // Values come with type and data; a NULL data buffer gives only the size.
  char valueName[16];
  std::uint32_t nameSize = sizeof valueName;
  std::uint32_t type = 0;
  std::uint8_t data[4] = {};
  std::uint32_t dataSize = sizeof data;
  // In the sorted values "", Eta, THETA, zeta, index 3 is zeta.
  ASSERT_EQ(velk_reg_enum_value(key_, 3, valueName, &nameSize, &type, data, &dataSize), 0);
  EXPECT_STREQ(valueName, "zeta");
  EXPECT_EQ(type, static_cast<std::uint32_t>(VELK_REG_DWORD));
  EXPECT_EQ(Bytes(data, data + dataSize), dword(1));
  dataSize = 0;
  nameSize = sizeof valueName;
  ASSERT_EQ(velk_reg_enum_value(key_, 3, valueName, &nameSize, nullptr, nullptr, &dataSize), 0);
  EXPECT_EQ(dataSize, 4u);
  dataSize = 2;
  nameSize = sizeof valueName;
  // A 2-byte buffer is short of the DWORD's 4 bytes, and dataSize reports the 4 needed.
  EXPECT_EQ(velk_reg_enum_value(key_, 3, valueName, &nameSize, nullptr, data, &dataSize),
            VELK_ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 4u);

  nameSize = sizeof valueName;
  // Index 4 is one past the four values, and one past the four keys.
  EXPECT_EQ(velk_reg_enum_value(key_, 4, valueName, &nameSize, nullptr, nullptr, nullptr),
            VELK_ERROR_NO_MORE_ITEMS);
  size = sizeof fits;
  EXPECT_EQ(velk_reg_enum_key(key_, 4, fits, &size), VELK_ERROR_NO_MORE_ITEMS);
}

// Enumeration through one handle continues from where the last index stood;
// whatever changes the key between two steps (this handle, another handle,
// another process, the other hive of HKCR), each index still names what a
// fresh listing has at that index.
TEST_F(RegistryApi, EnumerationByIndexFollowsChangesBetweenSteps) {
  // makeSub closes the new handle at once and returns only the error code.
  const auto makeSub = [](VELK_HKEY parent, const std::string& sub) {
    VELK_HKEY k = nullptr;
    const auto err = velk_reg_create_key(parent, sub.c_str(), VELK_KEY_ALL_ACCESS, &k);
    if (k != nullptr) velk_reg_close_key(k);
    return err;
  };
  // nameAt gives the name, or "error N", so a mismatch shows the code in the test output.
  const auto nameAt = [](VELK_HKEY key, bool values, std::uint32_t index) {
    char name[64];
    std::uint32_t size = sizeof name;
    const auto err = values ? velk_reg_enum_value(key, index, name, &size, nullptr, nullptr, nullptr)
                            : velk_reg_enum_key(key, index, name, &size);
    return err == VELK_ERROR_SUCCESS ? std::string(name) : "error " + std::to_string(err);
  };
  // Another handle on the same key, and another process.
  const auto otherHandle = [](const std::function<std::int32_t(VELK_HKEY)>& change) {
    VELK_HKEY other = nullptr;
    std::int32_t err = velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test",
                                         VELK_KEY_ALL_ACCESS, &other);
    if (err == VELK_ERROR_SUCCESS) err = change(other);
    velk_reg_close_key(other);
    return err;
  };
  // The change runs through inChild; an empty message maps to success and anything else to
  // VELK_ERROR_REGISTRY_IO_FAILED.
  const auto otherProcess = [&](const std::function<std::int32_t(VELK_HKEY)>& change) {
    const std::string message = inChild([&] {
      const auto err = otherHandle(change);
      return err == VELK_ERROR_SUCCESS ? std::string() : "change failed: " + std::to_string(err);
    });
    return message.empty() ? std::int32_t{VELK_ERROR_SUCCESS} : std::int32_t{VELK_ERROR_REGISTRY_IO_FAILED};
  };

  struct Case {
    const char* what;
    std::uint32_t stepsBefore;  // indexes 0..stepsBefore-1 read before the change
    std::function<std::int32_t(VELK_HKEY)> change;
  };
  // Example for the first case: indexes 0 to 3 read a, b, c, d. Then b2 is added. The fresh
  // listing is a, b, b2, c, d, ..., so index 3 read again must give c.
  const Case cases[] = {
      {"a name added before the cursor", 4,
       [&](VELK_HKEY k) { return makeSub(k, "b2"); }},
      {"the cursor's name removed", 4, [](VELK_HKEY k) { return velk_reg_delete_key(k, "d"); }},
      {"a name added after the cursor", 4, [&](VELK_HKEY k) { return makeSub(k, "e0"); }},
      {"a name added through another handle", 3,
       [&](VELK_HKEY) { return otherHandle([&](VELK_HKEY o) { return makeSub(o, "a0"); }); }},
      {"a name removed by another process", 5,
       [&](VELK_HKEY) { return otherProcess([](VELK_HKEY o) { return velk_reg_delete_key(o, "b"); }); }},
      {"a name added by another process", 2,
       [&](VELK_HKEY) { return otherProcess([&](VELK_HKEY o) { return makeSub(o, "A1"); }); }},
      {"a value written elsewhere in the hive", 4,
       [](VELK_HKEY) {
         return setAt(VELK_HKEY_CURRENT_USER, "Software\\Elsewhere", "v", VELK_REG_SZ, sz("x"));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // A null subkey empties key_ but keeps it, so every case starts from the same eight keys a to
    // h.
    ASSERT_EQ(velk_reg_delete_tree(key_, nullptr), VELK_ERROR_SUCCESS);
    for (const char* sub : {"a", "b", "c", "d", "e", "f", "g", "h"}) ASSERT_EQ(makeSub(key_, sub), 0);
    for (std::uint32_t i = 0; i < c.stepsBefore; ++i) {
      // Before the change, index i names the letter 'a' + i.
      EXPECT_EQ(nameAt(key_, false, i), std::string(1, static_cast<char>('a' + i)));
    }
    ASSERT_EQ(c.change(key_), VELK_ERROR_SUCCESS);
    VELK_HKEY fresh = nullptr;
    ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", VELK_KEY_READ, &fresh),
              0);
    const auto expected = enumNames(fresh, false);
    velk_reg_close_key(fresh);
    // The same index again, then on to the end and past it.
    std::vector<std::string> got(expected.begin(), expected.begin() + (c.stepsBefore - 1));
    // Reading starts again at the last index read before the change and runs one past the end,
    // where NO_MORE_ITEMS is expected.
    for (std::uint32_t i = c.stepsBefore - 1; i <= expected.size(); ++i) {
      const auto name = nameAt(key_, false, i);
      if (i < expected.size()) {
        got.push_back(name);
      } else {
        EXPECT_EQ(name, "error " + std::to_string(VELK_ERROR_NO_MORE_ITEMS));
      }
    }
    EXPECT_EQ(got, expected);
  }

  // Out of order and backwards, as a caller deleting from the end does.
  ASSERT_EQ(velk_reg_delete_tree(key_, nullptr), VELK_ERROR_SUCCESS);
  for (const char* name : {"v1", "v2", "v3", "v4"}) ASSERT_EQ(setValue(key_, name, VELK_REG_DWORD, dword(1)), 0);
  // Indexes read out of order still give the sorted names.
  EXPECT_EQ(nameAt(key_, true, 2), "v3");
  EXPECT_EQ(nameAt(key_, true, 0), "v1");
  EXPECT_EQ(nameAt(key_, true, 1), "v2");
  // i runs from 3 down to 0. Each deletion removes the last name, so the lower indexes keep their
  // names.
  for (std::uint32_t i = 4; i-- > 0;) {
    const auto name = nameAt(key_, true, i);
    EXPECT_EQ(name, "v" + std::to_string(i + 1));
    EXPECT_EQ(velk_reg_delete_value(key_, name.c_str()), VELK_ERROR_SUCCESS);
  }
  // All four values are gone.
  EXPECT_EQ(nameAt(key_, true, 0), "error " + std::to_string(VELK_ERROR_NO_MORE_ITEMS));

  // HKCR reads two hives: a class added to the user's between steps.
  ASSERT_EQ(makeSub(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.A"), 0);
  ASSERT_EQ(makeSub(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.C"), 0);
  VELK_HKEY classes = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, nullptr, VELK_KEY_READ, &classes), 0);
  EXPECT_EQ(nameAt(classes, false, 0), "Velk.A");
  // Velk.B is added after index 0 was read; it sorts between A and C, so it comes at index 1.
  ASSERT_EQ(makeSub(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.B"), 0);
  EXPECT_EQ(nameAt(classes, false, 1), "Velk.B");
  EXPECT_EQ(nameAt(classes, false, 2), "Velk.C");
  EXPECT_EQ(nameAt(classes, false, 3), "error " + std::to_string(VELK_ERROR_NO_MORE_ITEMS));
  velk_reg_close_key(classes);
}

TEST_F(RegistryApi, DeleteKeyRefusesSubkeysDeleteTreeRemovesAll) {
  ASSERT_EQ(setAt(key_, "Parent\\Child\\Grandchild", "v", VELK_REG_SZ, sz("deep")), 0);
  ASSERT_EQ(setAt(key_, "Parent", "p", VELK_REG_SZ, sz("top")), 0);
  ASSERT_EQ(setAt(key_, "Sibling", "s", VELK_REG_SZ, sz("stays")), 0);

  // A key with subkeys is not deleted.
  EXPECT_EQ(velk_reg_delete_key(key_, "Parent"), VELK_ERROR_ACCESS_DENIED);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Grandchild", "v").err, VELK_ERROR_SUCCESS);
  // The path's case does not matter, and a key without subkeys is deleted.
  EXPECT_EQ(velk_reg_delete_key(key_, "parent\\child\\grandchild"), VELK_ERROR_SUCCESS);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Grandchild", "v").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_delete_key(key_, "Parent\\Child\\Grandchild"), VELK_ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(setAt(key_, "Parent\\Child\\Again", "v", VELK_REG_SZ, sz("deep")), 0);
  // delete_tree removes Parent with every key and value below it.
  EXPECT_EQ(velk_reg_delete_tree(key_, "PARENT"), VELK_ERROR_SUCCESS);
  VELK_HKEY gone = nullptr;
  EXPECT_EQ(velk_reg_open_key(key_, "Parent", VELK_KEY_READ, &gone), VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_open_key(key_, "Parent\\Child\\Again", VELK_KEY_READ, &gone),
            VELK_ERROR_FILE_NOT_FOUND);
  // A failed open leaves the handle null.
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(velk_reg_delete_tree(key_, "Parent"), VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readAt(key_, "Sibling", "s").data, sz("stays"));

  // Recreating gives an empty key, not the old values.
  ASSERT_EQ(setAt(key_, "Parent\\Child", "new", VELK_REG_SZ, sz("n")), 0);
  // Parent is created again by the write below it, without its old value p.
  EXPECT_EQ(readAt(key_, "Parent", "p").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Again", "v").err, VELK_ERROR_FILE_NOT_FOUND);

  // Without a subkey the tree deletion empties the key and keeps it.
  ASSERT_EQ(setValue(key_, "own", VELK_REG_SZ, sz("o")), 0);
  // The tree deletion with no subkey removes the subkeys and values but keeps the key itself.
  EXPECT_EQ(velk_reg_delete_tree(key_, nullptr), VELK_ERROR_SUCCESS);
  EXPECT_TRUE(enumNames(key_, false).empty());
  EXPECT_TRUE(enumNames(key_, true).empty());
  EXPECT_EQ(setValue(key_, "still", VELK_REG_SZ, sz("usable")), VELK_ERROR_SUCCESS);

  // Hive roots are not deleted.
  EXPECT_EQ(velk_reg_delete_key(VELK_HKEY_CURRENT_USER, nullptr), VELK_ERROR_ACCESS_DENIED);
}

TEST_F(RegistryApi, DeleteValue) {
  ASSERT_EQ(setValue(key_, "Gone", VELK_REG_SZ, sz("x")), 0);
  ASSERT_EQ(setValue(key_, "Kept", VELK_REG_SZ, sz("y")), 0);
  EXPECT_EQ(velk_reg_delete_value(key_, "GONE"), VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_delete_value(key_, "Gone"), VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readValue(key_, "Gone").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readValue(key_, "Kept").data, sz("y"));
}

TEST_F(RegistryApi, HandlesFollowTheirKey) {
  VELK_HKEY read = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test",
                              VELK_KEY_READ | VELK_KEY_WOW64_32KEY, &read),
            0);
  // The handle's rights hold, as on Windows.
  EXPECT_EQ(setValue(read, "x", VELK_REG_SZ, sz("x")), VELK_ERROR_ACCESS_DENIED);
  EXPECT_EQ(velk_reg_delete_value(read, "x"), VELK_ERROR_ACCESS_DENIED);
  VELK_HKEY sub = nullptr;
  EXPECT_EQ(velk_reg_create_key(read, "New", VELK_KEY_ALL_ACCESS, &sub), VELK_ERROR_ACCESS_DENIED);
  ASSERT_EQ(setValue(key_, "x", VELK_REG_SZ, sz("x")), 0);
  // Values written through another handle are seen through this one.
  EXPECT_EQ(readValue(read, "x").data, sz("x"));

  // A key deleted under an open handle.
  ASSERT_EQ(velk_reg_delete_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test"), 0);
  // Both handles now report KEY_DELETED, including key_, which has full access.
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_KEY_DELETED);
  EXPECT_EQ(setValue(key_, "y", VELK_REG_SZ, sz("y")), VELK_ERROR_KEY_DELETED);
  // ... and recreated: a new key, which the old handles do not reach.
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", "x", VELK_REG_SZ, sz("new")), 0);
  // The recreated key is a new key, so the old handle still reports KEY_DELETED.
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_KEY_DELETED);

  EXPECT_EQ(velk_reg_close_key(read), VELK_ERROR_SUCCESS);
  // A second close of the same handle fails.
  EXPECT_EQ(velk_reg_close_key(read), VELK_ERROR_INVALID_HANDLE);
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_INVALID_HANDLE);
  // Closing a predefined root succeeds; closing null does not.
  EXPECT_EQ(velk_reg_close_key(VELK_HKEY_LOCAL_MACHINE), VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_close_key(nullptr), VELK_ERROR_INVALID_HANDLE);
}

TEST_F(RegistryApi, OpenOfAMissingKeyFails) {
  // The handle starts non-null, so the check below shows that a failed open sets it to null.
  VELK_HKEY key = reinterpret_cast<VELK_HKEY>(1);
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Nobody", VELK_KEY_READ, &key),
            VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  // Opening does not create keys: a missing last part also fails.
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test\\Deeper", VELK_KEY_READ,
                              &key),
            VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, ANewRootIsANewRegistry) {
  ASSERT_EQ(setValue(key_, "x", VELK_REG_SZ, sz("first root")), 0);
  VELK_HKEY old = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk", VELK_KEY_READ, &old), 0);
  const std::string first = root_;
  // Calling TearDown and SetUp gives the test a new root_, and key_ is created again under it.
  TearDown();
  SetUp();
  ASSERT_NE(first, root_);
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", "x").err,
            VELK_ERROR_FILE_NOT_FOUND);
  // Handles of the old root do not reach into the new one.
  char name[64];
  std::uint32_t size = sizeof name;
  // A handle from the old root is invalid for enumeration, but closing it still succeeds.
  EXPECT_EQ(velk_reg_enum_key(old, 0, name, &size), VELK_ERROR_INVALID_HANDLE);
  EXPECT_EQ(velk_reg_close_key(old), VELK_ERROR_SUCCESS);
}

TEST_F(RegistryApi, TheUserHiveIsPrivate) {
  const uid_t uid = geteuid();
  const std::string folder = root_ + "/registry/users/" + std::to_string(uid);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  // The folder belongs to the effective user and has mode 0700; the database file has mode 0600.
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(stat((folder + "/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
