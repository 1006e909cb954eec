// Keys and values through the API, in the user's hive (any user may write it).
#include "registry_fixture.h"

namespace {

using namespace regtest;

class RegistryApi : public RegistryTest {
 protected:
  void SetUp() override {
    RegistryTest::SetUp();
    ASSERT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test",
                                  VELK_KEY_ALL_ACCESS, &key_),
              VELK_ERROR_SUCCESS);
  }
  void TearDown() override {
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
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, nullptr, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);
  EXPECT_EQ(type, static_cast<std::uint32_t>(VELK_REG_SZ));

  std::uint8_t small[5] = {1, 2, 3, 4, 5};
  size = sizeof small;
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, small, &size), VELK_ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);

  std::uint8_t exact[6] = {};
  size = sizeof exact;
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, exact, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(Bytes(exact, exact + 6), text);

  std::uint8_t large[32] = {};
  size = sizeof large;
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, large, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(size, 6u);

  // Only the type, or only whether it exists.
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", &type, nullptr, nullptr), VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_query_value(key_, "Greeting", nullptr, large, nullptr),
            VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velk_reg_query_value(key_, "Missing", &type, nullptr, &size),
            VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, RefusesMalformedWrites) {
  const Bytes three = {1, 2, 3};
  EXPECT_EQ(setValue(key_, "Short", VELK_REG_DWORD, three), VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(setValue(key_, "Long", VELK_REG_DWORD, Bytes(8, 0)), VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velk_reg_set_value(key_, "Null", VELK_REG_BINARY, nullptr, 4),
            VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(readValue(key_, "Short").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readValue(key_, "Null").err, VELK_ERROR_FILE_NOT_FOUND);

  VELK_HKEY key = nullptr;
  const std::string tooLong(256, 'k');
  EXPECT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, tooLong.c_str(), VELK_KEY_ALL_ACCESS, &key),
            VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(velk_reg_create_key(VELK_HKEY_CURRENT_USER, "x", VELK_KEY_ALL_ACCESS, nullptr),
            VELK_ERROR_INVALID_PARAMETER);
}

TEST_F(RegistryApi, ReplacingAValueChangesTypeAndData) {
  ASSERT_EQ(setValue(key_, "Setting", VELK_REG_SZ, sz("old")), 0);
  ASSERT_EQ(setValue(key_, "SETTING", VELK_REG_DWORD, dword(7)), 0);
  const Read r = readValue(key_, "setting");
  EXPECT_EQ(r.type, static_cast<std::uint32_t>(VELK_REG_DWORD));
  EXPECT_EQ(r.data, dword(7));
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
  EXPECT_EQ(enumNames(again, false), (std::vector<std::string>{"Inner"}));
  velk_reg_close_key(again);
  VELK_HKEY velk = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "software\\velk", VELK_KEY_READ, &velk), 0);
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
  EXPECT_EQ(enumNames(key_, false), (std::vector<std::string>{"Alpha", "beta", "delta", "GAMMA"}));
  EXPECT_EQ(enumNames(key_, true), (std::vector<std::string>{"", "Eta", "THETA", "zeta"}));

  // A short name buffer says what it needs (with the NUL) and fills nothing.
  char name[4] = "xyz";
  std::uint32_t size = sizeof name;
  EXPECT_EQ(velk_reg_enum_key(key_, 0, name, &size), VELK_ERROR_MORE_DATA);
  EXPECT_EQ(size, 6u);
  size = 6;
  char fits[6];
  EXPECT_EQ(velk_reg_enum_key(key_, 0, fits, &size), VELK_ERROR_SUCCESS);
  EXPECT_EQ(size, 5u);
  EXPECT_STREQ(fits, "Alpha");

  // Values come with type and data; a NULL data buffer gives only the size.
  char valueName[16];
  std::uint32_t nameSize = sizeof valueName;
  std::uint32_t type = 0;
  std::uint8_t data[4] = {};
  std::uint32_t dataSize = sizeof data;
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
  EXPECT_EQ(velk_reg_enum_value(key_, 3, valueName, &nameSize, nullptr, data, &dataSize),
            VELK_ERROR_MORE_DATA);
  EXPECT_EQ(dataSize, 4u);

  nameSize = sizeof valueName;
  EXPECT_EQ(velk_reg_enum_value(key_, 4, valueName, &nameSize, nullptr, nullptr, nullptr),
            VELK_ERROR_NO_MORE_ITEMS);
  size = sizeof fits;
  EXPECT_EQ(velk_reg_enum_key(key_, 4, fits, &size), VELK_ERROR_NO_MORE_ITEMS);
}

TEST_F(RegistryApi, DeleteKeyRefusesSubkeysDeleteTreeRemovesAll) {
  ASSERT_EQ(setAt(key_, "Parent\\Child\\Grandchild", "v", VELK_REG_SZ, sz("deep")), 0);
  ASSERT_EQ(setAt(key_, "Parent", "p", VELK_REG_SZ, sz("top")), 0);
  ASSERT_EQ(setAt(key_, "Sibling", "s", VELK_REG_SZ, sz("stays")), 0);

  EXPECT_EQ(velk_reg_delete_key(key_, "Parent"), VELK_ERROR_ACCESS_DENIED);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Grandchild", "v").err, VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_delete_key(key_, "parent\\child\\grandchild"), VELK_ERROR_SUCCESS);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Grandchild", "v").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_delete_key(key_, "Parent\\Child\\Grandchild"), VELK_ERROR_FILE_NOT_FOUND);

  ASSERT_EQ(setAt(key_, "Parent\\Child\\Again", "v", VELK_REG_SZ, sz("deep")), 0);
  EXPECT_EQ(velk_reg_delete_tree(key_, "PARENT"), VELK_ERROR_SUCCESS);
  VELK_HKEY gone = nullptr;
  EXPECT_EQ(velk_reg_open_key(key_, "Parent", VELK_KEY_READ, &gone), VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_open_key(key_, "Parent\\Child\\Again", VELK_KEY_READ, &gone),
            VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(gone, nullptr);
  EXPECT_EQ(velk_reg_delete_tree(key_, "Parent"), VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readAt(key_, "Sibling", "s").data, sz("stays"));

  // Recreating gives an empty key, not the old values.
  ASSERT_EQ(setAt(key_, "Parent\\Child", "new", VELK_REG_SZ, sz("n")), 0);
  EXPECT_EQ(readAt(key_, "Parent", "p").err, VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(readAt(key_, "Parent\\Child\\Again", "v").err, VELK_ERROR_FILE_NOT_FOUND);

  // Without a subkey the tree deletion empties the key and keeps it.
  ASSERT_EQ(setValue(key_, "own", VELK_REG_SZ, sz("o")), 0);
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
  EXPECT_EQ(readValue(read, "x").data, sz("x"));

  // A key deleted under an open handle.
  ASSERT_EQ(velk_reg_delete_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test"), 0);
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_KEY_DELETED);
  EXPECT_EQ(setValue(key_, "y", VELK_REG_SZ, sz("y")), VELK_ERROR_KEY_DELETED);
  // ... and recreated: a new key, which the old handles do not reach.
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", "x", VELK_REG_SZ, sz("new")), 0);
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_KEY_DELETED);

  EXPECT_EQ(velk_reg_close_key(read), VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_close_key(read), VELK_ERROR_INVALID_HANDLE);
  EXPECT_EQ(readValue(read, "x").err, VELK_ERROR_INVALID_HANDLE);
  EXPECT_EQ(velk_reg_close_key(VELK_HKEY_LOCAL_MACHINE), VELK_ERROR_SUCCESS);
  EXPECT_EQ(velk_reg_close_key(nullptr), VELK_ERROR_INVALID_HANDLE);
}

TEST_F(RegistryApi, OpenOfAMissingKeyFails) {
  VELK_HKEY key = reinterpret_cast<VELK_HKEY>(1);
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Nobody", VELK_KEY_READ, &key),
            VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(key, nullptr);
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test\\Deeper", VELK_KEY_READ,
                              &key),
            VELK_ERROR_FILE_NOT_FOUND);
}

TEST_F(RegistryApi, ANewRootIsANewRegistry) {
  ASSERT_EQ(setValue(key_, "x", VELK_REG_SZ, sz("first root")), 0);
  VELK_HKEY old = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Velk", VELK_KEY_READ, &old), 0);
  const std::string first = root_;
  TearDown();
  SetUp();
  ASSERT_NE(first, root_);
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk\\Test", "x").err,
            VELK_ERROR_FILE_NOT_FOUND);
  // Handles of the old root do not reach into the new one.
  char name[64];
  std::uint32_t size = sizeof name;
  EXPECT_EQ(velk_reg_enum_key(old, 0, name, &size), VELK_ERROR_INVALID_HANDLE);
  EXPECT_EQ(velk_reg_close_key(old), VELK_ERROR_SUCCESS);
}

TEST_F(RegistryApi, TheUserHiveIsPrivate) {
  const uid_t uid = geteuid();
  const std::string folder = root_ + "/registry/users/" + std::to_string(uid);
  struct stat st {};
  ASSERT_EQ(stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_EQ(st.st_uid, uid);
  ASSERT_EQ(stat((folder + "/user.db").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

}  // namespace
