// Applications through libpemberx.so on an emulated token: create (a
// handle that works at once), open, enumerate, delete, close, the name and
// PIN bounds, NULL arguments and handles of the wrong kind.
#include "token_session.h"

#include <cstring>

namespace {

using skftest::Bytes;
using skftest::Instructions;
using skftest::kAdminPin;
using skftest::kUserPin;

class Applications : public skftest::TokenSession {};

// The pointer points into `s`, so it is valid only while `s` lives. A temporary built from a
// literal lasts until the end of the full expression that holds the SKF call, which covers the
// call.
char* Text(const std::string& s) { return const_cast<char*>(s.c_str()); }

TEST_F(Applications, CreateSendsTheRecordAndHandsOutAnOpenApplication) {
  // The card refuses to create an application without device authentication, as the next test
  // shows, so this test authenticates first.
  DevAuth();
  // Recording starts here, so Sent() holds only the commands of the create below and none from the
  // authentication.
  StartTrace();
  HAPPLICATION app = nullptr;
  ASSERT_EQ(SKF_CreateApplication(dev_, Text("VELK_APP"), Text(kAdminPin), 15, Text(kUserPin), 10,
                                  SECURE_USER_ACCOUNT, &app),
            SAR_OK);
  ASSERT_NE(app, nullptr);

  const std::vector<Bytes> sent = Sent();
  // There are exactly two commands: the create record, then the open by name.
  ASSERT_EQ(sent.size(), 2u);
  // CLA 80, INS 20, P1 P2 00 00, then a three-byte extended Lc of 00 00 50, which is the 80-byte
  // record built below.
  Bytes expected = {0x80, 0x20, 0x00, 0x00, 0x00, 0x00, 0x50};
  Bytes record(80, 0);
  // The name starts at offset 0. The PINs start at 32 and 52 and each has room for the 16 bytes
  // that the bound test allows.
  std::memcpy(&record[0], "VELK_APP", 8);
  std::memcpy(&record[32], kAdminPin, std::strlen(kAdminPin));
  // The retry counts given to the call, 15 and 10, land at offsets 48 and 68.
  record[48] = 15;
  std::memcpy(&record[52], kUserPin, std::strlen(kUserPin));
  record[68] = 10;
  // SECURE_USER_ACCOUNT is 0x10 in the SKF rights encoding and is stored at offset 72. Offsets 76
  // to 78 are 0xFF, and every other byte stays zero.
  record[72] = 0x10;
  record[76] = record[77] = record[78] = 0xFF;
  expected.insert(expected.end(), record.begin(), record.end());
  EXPECT_EQ(sent[0], expected);
  EXPECT_EQ(sent[1][1], 0x26);  // opened by name to learn its identifier

  // The handle names the application: file commands reach it.
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  // Two bytes is an empty name list: only the two terminating NULs.
  EXPECT_EQ(size, 2u);
  // 0x9000 is the card's success status. The user is logged in before the file is created inside
  // the new application.
  EXPECT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
  EXPECT_EQ(SKF_CreateFile(app, Text("f"), 16, SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT),
            SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);

  // The initial PINs are in no log line.
  const std::string log = Log();
  // This shows that the create did write to the log, so the two absence checks below test a log
  // that holds this call.
  EXPECT_NE(log.find("[SKF_CreateApplication end.]"), std::string::npos);
  EXPECT_EQ(log.find(kAdminPin), std::string::npos);
  EXPECT_EQ(log.find(kUserPin), std::string::npos);
}

TEST_F(Applications, CreateRefusalsLeaveTheHandleAlone) {
  // This non-null sentinel shows whether a refused call wrote to the out-parameter.
  HAPPLICATION untouched = reinterpret_cast<HAPPLICATION>(0x1);
  HAPPLICATION app = untouched;
  // The card wants device authentication first.
  EXPECT_EQ(SKF_CreateApplication(dev_, Text("VELK_APP"), Text(kAdminPin), 15, Text(kUserPin), 15,
                                  SECURE_USER_ACCOUNT, &app),
            SAR_USER_NOT_LOGGED_IN);
  EXPECT_EQ(app, untouched);
  // The helper creates "VELK_APP" after authenticating, so the next create with the same name
  // meets an existing application.
  HAPPLICATION first = CreateApp();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(SKF_CreateApplication(dev_, Text("VELK_APP"), Text(kAdminPin), 15, Text(kUserPin), 15,
                                  SECURE_USER_ACCOUNT, &app),
            SAR_APPLICATION_EXISTS);
  EXPECT_EQ(app, untouched);
  // Tries beyond what the card keeps: its invalid-field answer.
  EXPECT_EQ(SKF_CreateApplication(dev_, Text("OTHER"), Text(kAdminPin), 99, Text(kUserPin), 15,
                                  SECURE_USER_ACCOUNT, &app),
            SAR_INVALIDPARAMERR);
  EXPECT_EQ(app, untouched);
  EXPECT_EQ(SKF_CloseApplication(first), SAR_OK);
}

TEST_F(Applications, EnumerateListsNamesWithTheirEnd) {
  ULONG size = 0;
  // With no applications, the list is just its two terminating NULs.
  EXPECT_EQ(SKF_EnumApplication(dev_, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 2u);

  HAPPLICATION a = CreateApp("VELK_APP");
  HAPPLICATION b = CreateApp("SECOND");
  StartTrace();
  size = 0;
  EXPECT_EQ(SKF_EnumApplication(dev_, nullptr, &size), SAR_OK);
  // 17 = "VELK_APP" and its NUL (9) + "SECOND" and its NUL (7) + the final NUL (1).
  EXPECT_EQ(size, 17u);
  // The '#' filler shows how far the call wrote.
  std::string list(64, '#');
  EXPECT_EQ(SKF_EnumApplication(dev_, list.data(), &size), SAR_OK);
  EXPECT_EQ(size, 17u);
  // The 18th byte is compared too. It must still be '#', so nothing was written past the reported
  // 17.
  EXPECT_EQ(list.substr(0, 18), std::string("VELK_APP\0SECOND\0\0#", 18));
  // Both the size query and the filling call go to the card, so there are two commands.
  EXPECT_EQ(Sent().size(), 2u);  // the card is asked for the size query too
  EXPECT_NE(Log().find("[Kiv_EnumApplication szAppName == NULL.][0x11]"), std::string::npos);
  SKF_CloseApplication(a);
  SKF_CloseApplication(b);
}

TEST_F(Applications, OpenGivesIndependentRecordsAndCloseFreesThem) {
  HAPPLICATION created = CreateApp();
  HAPPLICATION first = nullptr, second = nullptr;
  ASSERT_EQ(SKF_OpenApplication(dev_, Text("VELK_APP"), &first), SAR_OK);
  ASSERT_EQ(SKF_OpenApplication(dev_, Text("VELK_APP"), &second), SAR_OK);
  // Each open hands out its own handle record, distinct from the other open and from the handle
  // the create returned.
  EXPECT_NE(first, second);
  EXPECT_NE(first, created);

  EXPECT_EQ(SKF_CloseApplication(first), SAR_OK);
  ULONG size = 0;
  // After the close, the freed record is no longer accepted for file commands, and a second close
  // of it is also refused.
  EXPECT_EQ(SKF_EnumFiles(first, nullptr, &size), SAR_INVALIDHANDLEERR);  // freed
  EXPECT_EQ(SKF_CloseApplication(first), SAR_INVALIDHANDLEERR);
  // Closing one record does not affect another record open on the same application.
  EXPECT_EQ(SKF_EnumFiles(second, nullptr, &size), SAR_OK);  // the other lives on
  EXPECT_EQ(SKF_CloseApplication(second), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(created), SAR_OK);

  HAPPLICATION untouched = reinterpret_cast<HAPPLICATION>(0x1);
  HAPPLICATION missing = untouched;
  EXPECT_EQ(SKF_OpenApplication(dev_, Text("NOPE"), &missing), SAR_APPLICATION_NOT_EXISTS);
  EXPECT_EQ(missing, untouched);
}

TEST_F(Applications, DeleteNeedsDeviceAuthentication) {
  // The create's handle is closed at once, but the application stays on the card for the deletes
  // below.
  SKF_CloseApplication(CreateApp());
  EndDevAuth();
  // Without device authentication, the delete is refused with SAR_DELETE_APP_DENIED.
  EXPECT_EQ(SKF_DeleteApplication(dev_, Text("VELK_APP")), SAR_DELETE_APP_DENIED);
  DevAuth();
  EXPECT_EQ(SKF_DeleteApplication(dev_, Text("VELK_APP")), SAR_OK);
  // The second delete finds nothing, which shows the first one really removed the application.
  EXPECT_EQ(SKF_DeleteApplication(dev_, Text("VELK_APP")), SAR_APPLICATION_NOT_EXISTS);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumApplication(dev_, nullptr, &size), SAR_OK);
  EXPECT_EQ(size, 2u);
}

TEST_F(Applications, NamesAndPinsAreBoundedBeforeAnyCommand) {
  DevAuth();
  // Names may be 1 to 32 characters long. PINs may be up to 16 characters, and the user PIN must
  // not be empty.
  const std::string longest(32, 'A');
  const std::string tooLong(33, 'A');
  const std::string pin16(16, '1');
  const std::string pin17(17, '1');
  struct Case {
    const char* name;
    std::string app;
    std::string admin;
    std::string user;
    ULONG result;
  };
  const Case cases[] = {
      {"empty_name", "", kAdminPin, kUserPin, SAR_INDATALENERR},
      {"name_33", tooLong, kAdminPin, kUserPin, SAR_INDATALENERR},
      {"admin_pin_17", "APP", pin17, kUserPin, SAR_INDATALENERR},
      {"user_pin_17", "APP", kAdminPin, pin17, SAR_INDATALENERR},
      {"empty_user_pin", "APP", kAdminPin, "", SAR_INDATALENERR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case restarts the recording, so the empty Sent() check at the end of the loop covers
    // that case alone.
    StartTrace();
    HAPPLICATION app = nullptr;
    EXPECT_EQ(SKF_CreateApplication(dev_, Text(c.app), Text(c.admin), 15, Text(c.user), 15,
                                    SECURE_USER_ACCOUNT, &app),
              c.result);
    // A refused create leaves `app` at nullptr.
    EXPECT_EQ(app, nullptr);
    EXPECT_TRUE(Sent().empty());
  }
  StartTrace();
  HAPPLICATION app = nullptr;
  // Open and delete apply the same name bound as create. An empty name is also refused by delete.
  EXPECT_EQ(SKF_OpenApplication(dev_, Text(tooLong), &app), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DeleteApplication(dev_, Text(tooLong)), SAR_INDATALENERR);
  EXPECT_EQ(SKF_DeleteApplication(dev_, Text("")), SAR_INDATALENERR);
  EXPECT_TRUE(Sent().empty());

  // The longest name and PINs fit.
  ASSERT_EQ(SKF_CreateApplication(dev_, Text(longest), Text(pin16), 15, Text(pin16), 15,
                                  SECURE_USER_ACCOUNT, &app),
            SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
  ULONG size = 0;
  EXPECT_EQ(SKF_EnumApplication(dev_, nullptr, &size), SAR_OK);
  // 34 = the 32-character name + its NUL + the final NUL.
  EXPECT_EQ(size, 34u);
}

TEST_F(Applications, NullArgumentsAreRefusedBeforeAnyCommand) {
  DevAuth();
  StartTrace();
  HAPPLICATION app = nullptr;
  // Every call runs while the vector is being built, before the loop checks any result. Sent() and
  // `app` are therefore checked after all eight calls have run.
  const std::vector<std::pair<const char*, ULONG>> calls = {
      {"create_no_out", SKF_CreateApplication(dev_, Text("A"), Text(kAdminPin), 15, Text(kUserPin), 15, 0xFF, nullptr)},
      {"create_no_name", SKF_CreateApplication(dev_, nullptr, Text(kAdminPin), 15, Text(kUserPin), 15, 0xFF, &app)},
      {"create_no_admin_pin", SKF_CreateApplication(dev_, Text("A"), nullptr, 15, Text(kUserPin), 15, 0xFF, &app)},
      {"create_no_user_pin", SKF_CreateApplication(dev_, Text("A"), Text(kAdminPin), 15, nullptr, 15, 0xFF, &app)},
      {"open_no_out", SKF_OpenApplication(dev_, Text("A"), nullptr)},
      {"open_no_name", SKF_OpenApplication(dev_, nullptr, &app)},
      {"delete_no_name", SKF_DeleteApplication(dev_, nullptr)},
      {"enum_no_size", SKF_EnumApplication(dev_, nullptr, nullptr)},
  };
  for (const auto& [name, result] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result, SAR_INVALIDPARAMERR);
  }
  // None of the refused calls wrote a handle.
  EXPECT_EQ(app, nullptr);
  EXPECT_TRUE(Sent().empty());
}

TEST_F(Applications, HandlesOfTheWrongKindAreRefused) {
  // The application is created with SECURE_ANYONE_ACCOUNT as its second argument to CreateApp.
  HAPPLICATION app = CreateApp("VELK_APP", SECURE_ANYONE_ACCOUNT);
  ASSERT_EQ(VerifyPin("VELK_APP", USER_TYPE, kUserPin), 0x9000u);
  HCONTAINER container = nullptr;
  ASSERT_EQ(SKF_CreateContainer(app, Text("c"), &container), SAR_OK);
  StartTrace();
  ULONG size = 0;
  HAPPLICATION out = nullptr;
  // Each call is given a handle of another kind (device, application or container) or a null
  // handle. Each one must be refused as an invalid handle before any command is sent.
  const std::vector<std::pair<const char*, ULONG>> calls = {
      {"app_as_device", SKF_EnumApplication(app, nullptr, &size)},
      {"container_as_device", SKF_OpenApplication(container, Text("VELK_APP"), &out)},
      {"device_as_app", SKF_EnumFiles(dev_, nullptr, &size)},
      {"container_as_app", SKF_EnumContainer(container, nullptr, &size)},
      {"app_as_container", SKF_GetContainerType(app, &size)},
      {"device_as_app_close", SKF_CloseApplication(dev_)},
      {"app_as_container_close", SKF_CloseContainer(app)},
      {"null_app", SKF_CloseApplication(nullptr)},
      {"null_container", SKF_CloseContainer(nullptr)},
      {"null_device", SKF_DeleteApplication(nullptr, Text("VELK_APP"))},
  };
  for (const auto& [name, result] : calls) {
    SCOPED_TRACE(name);
    EXPECT_EQ(result, SAR_INVALIDHANDLEERR);
  }
  EXPECT_TRUE(Sent().empty());
  // Nothing was freed by the refused closes.
  EXPECT_EQ(SKF_EnumFiles(app, nullptr, &size), SAR_OK);
  EXPECT_EQ(SKF_CloseContainer(container), SAR_OK);
  EXPECT_EQ(SKF_CloseApplication(app), SAR_OK);
}

}  // namespace
