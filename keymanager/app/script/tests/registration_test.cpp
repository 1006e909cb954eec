// Registration trees after each switch, compared whole.
#include "app/script/registration.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "script_fixture.h"

namespace {

using namespace tessmoor::script;
using script_test::Tree;

// The program path is registered, and its quoted and unquoted forms appear in the expected values.
// The machine and user subkeys differ only in case.
constexpr const char* kProgram = "/opt/velk/bin/tessmoor";
constexpr const char* kMachine = "SOFTWARE\\Classes";
constexpr const char* kUser = "Software\\Classes";

// serverExecutable decides which class keys are written. True drops the ProgID keys and adds the
// ServerExecutable value and a Version key.
struct Class {
  const char* name;
  const char* clsid;
  const char* interfaceName;
  const char* iid;
  bool serverExecutable;
};

// There are nine classes, and each adds two ProgIDs, a CLSID tree and an Interface tree to
// ExpectedTree. The last two are the server-executable ones.
const Class kClasses[] = {
    {"VELKDeviceEnum", "{C386CD4F-218C-4389-A7BB-62FF70B500BA}", "IVELKDeviceEnum",
     "{E795253A-7388-4664-BF71-2A0AB6F820DE}", false},
    {"VELKDevice", "{A86A920E-22CD-4E11-92DD-BCEB717D31AC}", "IVELKDevice",
     "{105E5FA0-710F-47F7-AB18-112132118051}", false},
    {"VELKCertificate", "{3D90DBF6-C6F2-4F83-A9C1-6200BE659EDC}", "IVELKCertificate",
     "{66374558-10E0-48CF-ABEB-E1DFD511BA89}", false},
    {"VELKEnvelopedData", "{A6EDF8B0-7F33-43E1-823E-FA8FA79B0979}", "IVELKEnvelopedData",
     "{09F42660-A5F0-413E-A2F8-DFCDCA7E4172}", false},
    {"VELKSignedData", "{96114B26-4131-4093-9533-5122F0A6827A}", "IVELKSignedData",
     "{C6F3EE9F-D074-4D15-88A6-4A885828E790}", false},
    {"VELKStreamFactory", "{E777EAB0-6170-485F-AC02-2A0CDCE5C5EA}", "IVELKStreamFactory",
     "{F290917D-305C-49C1-880A-6A23F8FBD5DC}", false},
    {"VELKVersion", "{8AFF34B3-C555-4857-931F-73520A4D9C19}", "IVELKVersion",
     "{142B948D-4100-4608-AB55-A9CAACE4C3AE}", false},
    {"VELKTimestamp", "{F6B01A99-D74B-457B-A79D-A2FF062BE944}", "IVELKTimestamp",
     "{D6E3DD78-16AB-483D-A12F-1146B4999D59}", true},
    {"VELKCertificateEnum", "{70914920-8BD5-46DC-91BA-AA62D1C04864}", "IVELKCertificateEnum",
     "{DDA86A78-1430-4318-B2E6-21CE6305FB35}", true},
};

// The AppID, type library and proxy/stub identifiers are written the same way for every class.
const std::string kAppIdText = "{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}";
const std::string kLib = "{93CF4A2B-3FC8-4618-896A-A803CCA01CD4}";
const std::string kProxy = "{00020424-0000-0000-C000-000000000046}";

// The whole tree a registration of kProgram leaves.
std::vector<std::string> ExpectedTree(bool asService = false) {
  // Each entry is either a key path or "path : name = text", so one sorted vector compares keys
  // and values at once.
  std::vector<std::string> t;
  auto key = [&](const std::string& path) { t.push_back(path); };
  auto value = [&](const std::string& path, const std::string& name, const std::string& text) {
    t.push_back(path + " : " + name + " = " + text);
  };
  key("AppID");
  key("AppID\\" + kAppIdText);
  value("AppID\\" + kAppIdText, "@", "Tessmoor");
  // The LocalService value exists only after a service registration, so plain and service trees
  // differ by this one line.
  if (asService) value("AppID\\" + kAppIdText, "LocalService", "Tessmoor");
  key("AppID\\Tessmoor.EXE");
  value("AppID\\Tessmoor.EXE", "AppID", kAppIdText);
  key("CLSID");
  key("Interface");
  key("TypeLib");
  // LocalServer32's default value is the quoted path, while ServerExecutable holds it unquoted.
  const std::string quoted = std::string("\"") + kProgram + "\"";
  for (const Class& c : kClasses) {
    const std::string description = std::string(c.name) + " Class";
    const std::string independent = std::string("Tessmoor.") + c.name;
    const std::string progId = independent + ".1";
    key(progId);
    value(progId, "@", description);
    key(progId + "\\CLSID");
    value(progId + "\\CLSID", "@", c.clsid);
    key(independent);
    value(independent, "@", description);
    key(independent + "\\CLSID");
    value(independent + "\\CLSID", "@", c.clsid);
    key(independent + "\\CurVer");
    value(independent + "\\CurVer", "@", progId);
    const std::string k = std::string("CLSID\\") + c.clsid;
    key(k);
    value(k, "@", description);
    if (!c.serverExecutable) {
      key(k + "\\ProgID");
      value(k + "\\ProgID", "@", progId);
      key(k + "\\VersionIndependentProgID");
      value(k + "\\VersionIndependentProgID", "@", independent);
    }
    key(k + "\\Programmable");
    key(k + "\\LocalServer32");
    value(k + "\\LocalServer32", "@", quoted);
    if (c.serverExecutable) value(k + "\\LocalServer32", "ServerExecutable", kProgram);
    key(k + "\\TypeLib");
    value(k + "\\TypeLib", "@", kLib);
    if (c.serverExecutable) {
      key(k + "\\Version");
      value(k + "\\Version", "@", "1.0");
    }
    const std::string i = std::string("Interface\\") + c.iid;
    key(i);
    value(i, "@", c.interfaceName);
    key(i + "\\ProxyStubClsid");
    value(i + "\\ProxyStubClsid", "@", kProxy);
    key(i + "\\ProxyStubClsid32");
    value(i + "\\ProxyStubClsid32", "@", kProxy);
    key(i + "\\TypeLib");
    value(i + "\\TypeLib", "@", kLib);
    value(i + "\\TypeLib", "Version", "1.0");
  }
  const std::string lib = "TypeLib\\" + kLib;
  key(lib);
  key(lib + "\\1.0");
  value(lib + "\\1.0", "@", "Tessmoor 1.0 Type Library");
  key(lib + "\\1.0\\FLAGS");
  value(lib + "\\1.0\\FLAGS", "@", "0");
  key(lib + "\\1.0\\409");
  key(lib + "\\1.0\\409\\win32");
  value(lib + "\\1.0\\409\\win32", "@", kProgram);
  key(lib + "\\1.0\\HELPDIR");
  value(lib + "\\1.0\\HELPDIR", "@", "/opt/velk/bin/");
  // Sorting makes the comparison ignore the order in which keys and values were written.
  std::sort(t.begin(), t.end());
  return t;
}

// After unregistering, only the empty AppID key is left under the scope.
const std::vector<std::string> kOnlyAppId = {"AppID"};

class Registration : public script_test::FreshRoot {};

TEST_F(Registration, TreesAfterEachSwitch) {
  const auto expected = ExpectedTree();
  ASSERT_EQ(RegServer(kProgram), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), expected);
  // Machine registration must leave the user scope completely empty.
  EXPECT_EQ(Tree(VELK_HKEY_CURRENT_USER, kUser), std::vector<std::string>{});

  ASSERT_EQ(RegServerPerUser(kProgram), 0);
  EXPECT_EQ(Tree(VELK_HKEY_CURRENT_USER, kUser), expected);
  // Per-user registration writes the same tree and does not disturb the machine's.
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), expected);

  // Registering again changes nothing.
  ASSERT_EQ(RegServer(kProgram), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), expected);

  // UnregServer removes the machine tree down to AppID but leaves the user tree whole.
  ASSERT_EQ(UnregServer(), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), kOnlyAppId);
  EXPECT_EQ(Tree(VELK_HKEY_CURRENT_USER, kUser), expected);

  ASSERT_EQ(UnregServerPerUser(), 0);
  EXPECT_EQ(Tree(VELK_HKEY_CURRENT_USER, kUser), kOnlyAppId);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), kOnlyAppId);

  // Unregistering what is not registered succeeds and keeps "AppID".
  EXPECT_EQ(UnregServer(), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), kOnlyAppId);
}

TEST_F(Registration, ServiceValueIsWrittenAndRemovedAgain) {
  ASSERT_EQ(RegisterServiceServer(kProgram), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), ExpectedTree(true));
  // A plain registration after a service one must remove LocalService. Unregistering after a
  // service registration also leaves only AppID.
  ASSERT_EQ(RegServer(kProgram), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), ExpectedTree(false));
  ASSERT_EQ(RegisterServiceServer(kProgram), 0);
  ASSERT_EQ(UnregServer(), 0);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), kOnlyAppId);
}

TEST_F(Registration, StaleKeysGoAndForeignKeysStay) {
  // A null name creates only the key. The size passed includes the terminating NUL, so text.size()
  // + 1 bytes are stored.
  auto create = [](const std::string& path, const char* name, const std::string& text) {
    VELK_HKEY key = nullptr;
    ASSERT_EQ(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, (std::string(kMachine) + "\\" + path).c_str(),
                                  VELK_KEY_ALL_ACCESS, &key),
              0);
    if (name != nullptr) {
      ASSERT_EQ(velk_reg_set_value(key, name, VELK_REG_SZ, reinterpret_cast<const uint8_t*>(text.c_str()),
                                   static_cast<uint32_t>(text.size() + 1)),
                0);
    }
    velk_reg_close_key(key);
  };
  // A CLSID key of ours with a key an older version left, and another
  // product's class and interface.
  create("CLSID\\{A86A920E-22CD-4E11-92DD-BCEB717D31AC}\\InprocServer32", "", "/old/lib.so");
  create("CLSID\\{00000001-0000-0000-0000-000000000001}", "", "Other Class");
  create("Interface\\{00000002-0000-0000-0000-000000000002}", "", "IOther");
  ASSERT_EQ(RegServer(kProgram), 0);
  auto expected = ExpectedTree();
  expected.push_back("CLSID\\{00000001-0000-0000-0000-000000000001}");
  expected.push_back("CLSID\\{00000001-0000-0000-0000-000000000001} : @ = Other Class");
  expected.push_back("Interface\\{00000002-0000-0000-0000-000000000002}");
  expected.push_back("Interface\\{00000002-0000-0000-0000-000000000002} : @ = IOther");
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), expected);

  // After unregistering, the foreign keys remain, and so do their CLSID and Interface parents,
  // which are no longer empty.
  ASSERT_EQ(UnregServer(), 0);
  const std::vector<std::string> left = {
      "AppID",
      "CLSID",
      "CLSID\\{00000001-0000-0000-0000-000000000001}",
      "CLSID\\{00000001-0000-0000-0000-000000000001} : @ = Other Class",
      "Interface",
      "Interface\\{00000002-0000-0000-0000-000000000002}",
      "Interface\\{00000002-0000-0000-0000-000000000002} : @ = IOther",
  };
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), left);
}

TEST_F(Registration, ClassesRootSeesBothScopes) {
  auto read = [](const char* path) {
    VELK_HKEY key = nullptr;
    // The helper returns "missing" when the key cannot be opened, "no value" when there is no
    // default value, and otherwise the text. The zeroed buffer keeps std::string(data) bounded by
    // a NUL.
    if (velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, path, VELK_KEY_READ, &key) != 0)
      return std::string("missing");
    char data[256] = {};
    uint32_t size = sizeof data;
    const int32_t err = velk_reg_query_value(key, "", nullptr, reinterpret_cast<uint8_t*>(data), &size);
    velk_reg_close_key(key);
    return err == 0 ? std::string(data) : std::string("no value");
  };
  // Before any registration, the classes root has nothing to show.
  EXPECT_EQ(read("Tessmoor.VELKDevice\\CLSID"), "missing");
  ASSERT_EQ(RegServerPerUser("/home/u/tessmoor"), 0);
  EXPECT_EQ(read("Tessmoor.VELKDevice\\CLSID"), "{A86A920E-22CD-4E11-92DD-BCEB717D31AC}");
  ASSERT_EQ(RegServer(kProgram), 0);
  // The user's own registration overlays the machine's.
  EXPECT_EQ(read("CLSID\\{A86A920E-22CD-4E11-92DD-BCEB717D31AC}\\LocalServer32"), "\"/home/u/tessmoor\"");
  ASSERT_EQ(UnregServerPerUser(), 0);
  // Once the user registration is removed, the machine's value shows through again.
  EXPECT_EQ(read("CLSID\\{A86A920E-22CD-4E11-92DD-BCEB717D31AC}\\LocalServer32"),
            "\"/opt/velk/bin/tessmoor\"");
  // The AppID the program looks for at start.
  EXPECT_EQ(read("AppID\\{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}"), "Tessmoor");
}

// Only root registers for the machine; any user registers for itself.
TEST_F(Registration, MachineRegistrationNeedsRoot) {
  // Changing to another uid needs root, so without root the test is skipped rather than failed.
  // 65534 is the uid the child switches to.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to act as another user";
  constexpr int kNobody = 65534;
  ASSERT_EQ(
      script_test::InChild(root_, [] { return RegServer(kProgram) == 0 ? "" : "root could not register"; }),
      "");
  // InChild runs the lambda in a child process, as the given uid when one is passed, and returns
  // its string. An empty string means every check passed.
  const std::string asNobody = script_test::InChild(
      root_,
      [] {
        std::string failures;
        if (RegServer(kProgram) != VELK_ERROR_ACCESS_DENIED) failures += "RegServer not refused; ";
        if (UnregServer() != VELK_ERROR_ACCESS_DENIED) failures += "UnregServer not refused; ";
        if (RegServerPerUser(kProgram) != 0) failures += "RegServerPerUser failed; ";
        if (Tree(VELK_HKEY_CURRENT_USER, kUser) != ExpectedTree()) failures += "user tree differs; ";
        return failures;
      },
      kNobody);
  // If the child could not switch uid, the test is skipped instead of reporting the checks as
  // failed.
  if (asNobody.starts_with("cannot change to uid")) GTEST_SKIP() << asNobody;
  EXPECT_EQ(asNobody, "");
  // The machine's registration is as root left it.
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), ExpectedTree());
}

TEST_F(Registration, AppIdFoundAtStart) {
  struct Step {
    const char* name;
    std::function<int32_t()> run;
    int32_t error;
    bool asService;
  };
  // The steps run in order on one root, so each expectation depends on the registrations before
  // it. The first step returns 0 without doing anything.
  const Step steps[] = {
      {"never registered", [] { return 0; }, VELK_ERROR_FILE_NOT_FOUND, false},
      {"registered", [] { return RegServer(kProgram); }, 0, false},
      {"as a service", [] { return RegisterServiceServer(kProgram); }, 0, true},
      {"registered again", [] { return RegServer(kProgram); }, 0, false},
      {"unregistered, AppID key kept", [] { return UnregServer(); }, VELK_ERROR_FILE_NOT_FOUND, false},
      {"for the user", [] { return RegServerPerUser(kProgram); }, 0, false},
  };
  // After UnregServer, the AppID key itself survives, but the lookup still reports FILE_NOT_FOUND.
  // Per-user registration alone is enough for the lookup to succeed again.
  for (const Step& s : steps) {
    ASSERT_EQ(s.run(), 0) << s.name;
    const AppIdRegistration found = ReadAppIdRegistration();
    EXPECT_EQ(found.error, s.error) << s.name;
    EXPECT_EQ(found.asService, s.asService) << s.name;
  }
}

TEST_F(Registration, RefusedProgramPaths) {
  EXPECT_EQ(RegServer(""), VELK_ERROR_INVALID_PARAMETER);
  // The string_view keeps the embedded NUL, so its four bytes include a NUL in the middle. That
  // path is refused like the empty one, and neither writes anything.
  EXPECT_EQ(RegServer(std::string_view("/a\0b", 4)), VELK_ERROR_INVALID_PARAMETER);
  EXPECT_EQ(Tree(VELK_HKEY_LOCAL_MACHINE, kMachine), std::vector<std::string>{});
}

}  // namespace
