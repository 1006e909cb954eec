// The device descriptions as the registry holds them: required and
// optional values, a description named twice, libraries that do not load.
#include "devices/tests/manager_fixture.h"

namespace tessmoor::testing {
namespace {

using Values = std::vector<std::tuple<std::string, std::string, std::string>>;  // name, type, data

// The values of a complete description. DefaultSdkType 2 is the value every kept case is later
// checked against.
Values Full(const std::string& name) {
  return {{"SDKName", "sz", name},
          {"Manufacturer", "sz", "LQT"},
          {"DefaultSdkType", "dword", "2"},
          {"CSPName", "sz", kCspName},
          {"P11Image", "sz", "/opt/p11.so"},
          {"SKFImage", "sz", "/opt/skf.so"},
          {"RZTImage", "sz", "/opt/rzt.so"}};
}

Values Without(Values values, const std::string& name) {
  // Removes every entry with that name, so a duplicate name cannot survive.
  std::erase_if(values, [&](const auto& v) { return std::get<0>(v) == name; });
  return values;
}

Values With(Values values, const std::string& name, const std::string& type, const std::string& data) {
  // Drops any existing value of the name first, so the replacement is the only one written.
  values = Without(std::move(values), name);
  values.emplace_back(name, type, data);
  return values;
}

class Descriptions : public ManagerTest {
 protected:
  // Stops at the first value the registry tool fails to write, so a case never runs against a
  // partly written layout.
  bool Write(const std::string& sub, const Values& values) {
    for (const auto& [name, type, data] : values) {
      if (!Reg(sub, name, type, data)) return false;
    }
    return true;
  }
};

TEST_F(Descriptions, RequiredValuesDecideAndOptionalOnesMayBeAbsent) {
  struct Case {
    const char* what;
    Values values;
    bool kept;
    // This line must appear in the key manager's log when the description is rejected.
    const char* line;  // logged for a skipped one
  };
  const std::vector<Case> cases = {
      {"complete", Full("Complete"), true, ""},
      {"no SDKName", Without(Full("x"), "SDKName"), false, "RegQueryValueEx() with VELK_REGKEY_SDKNAME failed!"},
      {"no Manufacturer", Without(Full("NoMaker"), "Manufacturer"), false,
       "RegQueryValueEx() with VELK_REGKEY_MANUNAME failed!!"},
      {"no DefaultSdkType", Without(Full("NoType"), "DefaultSdkType"), false,
       "RegQueryValueEx() with VELK_REGKEY_DEFAULTTYPE failed!!"},
      {"DefaultSdkType 4", With(Full("BadType"), "DefaultSdkType", "dword", "4"), false,
       "The default SDK type is wrong! dwDefaultType = 0x4"},
      {"DefaultSdkType as a string", With(Full("TextType"), "DefaultSdkType", "sz", "2"), false,
       "RegQueryValueEx() with VELK_REGKEY_DEFAULTTYPE failed!!"},
      {"SDKName longer than its field", With(Full("x"), "SDKName", "sz", std::string(300, 'N')), false,
       "RegQueryValueEx() with VELK_REGKEY_SDKNAME failed!"},
      {"optional values absent", Without(Without(Without(Full("Bare"), "P11Image"), "RZTImage"), "CSPName"), true, ""},
  };
  // The cases share one configuration key, and deleting it before each one makes sure the subkey
  // read back holds only this case's values.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Each layout alone under the configuration key (missing the first time).
    std::system((std::string("'") + VELKREG_TOOL + "' delete 'HKLM\\" + kKeyManagerRegistryPath + "' >/dev/null 2>&1")
                    .c_str());
    ASSERT_TRUE(Write("Sub", c.values));
    std::vector<DeviceDescription> read;
    // Reading succeeds even when the description is dropped; a rejection shows only as an empty
    // result plus the log line.
    ASSERT_EQ(ReadDeviceDescriptions(kKeyManagerRegistryPath, &read), 0u);
    ASSERT_EQ(read.size(), c.kept ? 1u : 0u);
    if (c.kept) {
      // Values left out of the case must come back as empty strings. This is how the optional
      // CSPName, P11Image and RZTImage are checked.
      std::map<std::string, std::string> fields{{"SDKName", read[0].sdkName}, {"Manufacturer", read[0].manufacturer},
                                                {"CSPName", read[0].cspName},   {"P11Image", read[0].p11Image},
                                                {"SKFImage", read[0].skfImage}, {"RZTImage", read[0].rztImage}};
      for (const auto& field : fields) {
        const std::string& name = field.first;
        auto given = std::find_if(c.values.begin(), c.values.end(), [&](const auto& v) { return std::get<0>(v) == name; });
        EXPECT_EQ(field.second, given == c.values.end() ? "" : std::get<2>(*given)) << name;
      }
      EXPECT_EQ(read[0].defaultType, 2u);
    } else {
      EXPECT_TRUE(LogHolds(KmLog(), c.line)) << c.line;
    }
  }
}

TEST_F(Descriptions, AMissingKeyOrOneWithoutSubkeysListsNothing) {
  std::vector<DeviceDescription> read;
  EXPECT_NE(ReadDeviceDescriptions(kKeyManagerRegistryPath, &read), 0u);
  // The key now exists but has only a value and no subkey, which gives KMR_FAILED rather than the
  // missing-key answer.
  ASSERT_TRUE(Reg("", "BridgePort", "dword", "21113"));
  EXPECT_EQ(ReadDeviceDescriptions(kKeyManagerRegistryPath, &read), KMR_FAILED);
  EXPECT_TRUE(read.empty());
  CDeviceManager manager;
  // The test expects that an unforced enumeration reports success here, while the forced one reads
  // the registry and fails the same way.
  EXPECT_EQ(manager.EnumDevices(kKeyManagerRegistryPath, 0), 0u);
  EXPECT_EQ(manager.EnumDevices(kKeyManagerRegistryPath, 1), KMR_FAILED);
  EXPECT_EQ(manager.GetDeviceCount(), 0u);
}

// The manager keeps the first of two descriptions named alike, drops one
// without a provider, and lists a token through whichever library loads.
TEST_F(Descriptions, DuplicatesAndLibrariesThatDoNotLoad) {
  CloseTokenHandles();
  ASSERT_TRUE(Describe("A", "Corvane", SDK_TYPE_PKCS11, HALVEX_LIBRARY, "/nowhere/libskf.so"));
  // The name differs from A's only in letter case, and the log expects it to be refused as already
  // present.
  ASSERT_TRUE(Describe("B", "CORVANE", SDK_TYPE_SKF, "", PEMBERX_LIBRARY));
  // Both library paths fail to load, which gives the log line that both proxies are missing.
  ASSERT_TRUE(Describe("C", "Broken", SDK_TYPE_SKF, "/nowhere/libp11.so", "/nowhere/libskf.so"));
  // The registry reader keeps a description without CSPName (see the optional-values case above),
  // but the manager drops it.
  ASSERT_TRUE(Write("D", Without(Full("NoProvider"), "CSPName")));
  ASSERT_NO_FATAL_FAILURE(Start());

  const std::string log = KmLog();
  EXPECT_TRUE(LogHolds(log, "SDK Corvane has been added!"));
  EXPECT_TRUE(LogHolds(log, "SDK CORVANE is exist!"));
  EXPECT_TRUE(LogHolds(log, "lpsCspName is NULL!"));
  EXPECT_TRUE(LogHolds(log, "m_pSkfProxy->Load() failed!"));
  EXPECT_TRUE(LogHolds(log, "m_pP11Proxy->Load() failed!"));
  EXPECT_TRUE(LogHolds(log, "Both m_pSkfProxy and m_pP11Proxy are NULL!"));
  // The SKF library of "Corvane" did not load: its token is listed once,
  // through Halvex alone.
  ASSERT_EQ(manager_->GetDeviceCount(), 1u);
  const DeviceIdentity id = manager_->GetDevice(0)->Identity();
  EXPECT_TRUE(id.hasP11);
  EXPECT_FALSE(id.hasSkf);
  // A's SKF library path does not exist, so the token is reached only through its PKCS#11 library,
  // which becomes its default.
  EXPECT_EQ(id.defaultLibrary, HALVEX_LIBRARY);
}

// Default SKF, but only the PKCS#11 library loads: the token has no
// default side and is not listed.
TEST_F(Descriptions, ATokenWithoutItsDefaultSideIsNotListed) {
  CloseTokenHandles();
  ASSERT_TRUE(Describe("A", "Corvane", SDK_TYPE_SKF, HALVEX_LIBRARY, "/nowhere/libskf.so"));
  ASSERT_NO_FATAL_FAILURE(Start());
  EXPECT_EQ(manager_->GetDeviceCount(), 0u);
  EXPECT_TRUE(LogHolds(KmLog(), "The default device object is NULL!"));
  // No device was added, so the first receiver gets no event at all, not even a list-changed one.
  EXPECT_EQ(first_->Count(), 0u) << "nothing was added, so nothing is posted";
}

}  // namespace
}  // namespace tessmoor::testing
