// The nine classes' identities and member tables against the lists they
// must match, and the type library made from them.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "app/script/interface_tables.h"
#include "app/script/script_classes.h"
#include "app/script/type_library.h"
#include "member_lists.h"

namespace {

using namespace tessmoor::script;

// ReadMemberLists maps interface names to the expected IID text and member rows. Each class's
// default interface is checked against its entry.
TEST(ScriptTables, EveryInterfaceMatchesItsMemberList) {
  const auto lists = script_test::ReadMemberLists();
  ASSERT_EQ(lists.size(), 9u);
  size_t seen = 0;
  for (const ScriptClass& c : ScriptClasses()) {
    const velk::InterfaceSpec& itf = *c.defaultInterface;
    const auto it = lists.find(std::string(itf.name));
    ASSERT_NE(it, lists.end()) << itf.name;
    ++seen;
    EXPECT_EQ(velk::GuidText(itf.iid), it->second.iid) << itf.name;
    std::vector<std::string> rows;
    for (const velk::MemberSpec& m : itf.members) rows.push_back(script_test::Row(m));
    ASSERT_EQ(rows.size(), it->second.rows.size()) << itf.name;
    // Rows are compared slot by slot, so reordering members fails even when the set of members is
    // unchanged.
    for (size_t i = 0; i < rows.size(); ++i)
      EXPECT_EQ(rows[i], it->second.rows[i]) << itf.name << " slot " << i;
  }
  // Together with the nine lists, this shows that each class found a list.
  EXPECT_EQ(seen, 9u);
}

TEST(ScriptTables, ClassIdentities) {
  struct Expected {
    const char* name;
    const char* clsid;
    const char* interfaceName;
    int script;
    RegistrationForm form;
    bool errorInfo;
  };
  using enum RegistrationForm;
  // Listed in the order ScriptClasses returns, so the table's order is checked as well as its
  // contents.
  const Expected expected[] = {
      {"VELKDeviceEnum", "{C386CD4F-218C-4389-A7BB-62FF70B500BA}", "IVELKDeviceEnum", 102, ProgIdValues,
       false},
      {"VELKDevice", "{A86A920E-22CD-4E11-92DD-BCEB717D31AC}", "IVELKDevice", 103, ProgIdValues, false},
      {"VELKCertificate", "{3D90DBF6-C6F2-4F83-A9C1-6200BE659EDC}", "IVELKCertificate", 104, ProgIdValues,
       false},
      {"VELKEnvelopedData", "{A6EDF8B0-7F33-43E1-823E-FA8FA79B0979}", "IVELKEnvelopedData", 105, ProgIdValues,
       false},
      {"VELKSignedData", "{96114B26-4131-4093-9533-5122F0A6827A}", "IVELKSignedData", 106, ProgIdValues,
       false},
      {"VELKStreamFactory", "{E777EAB0-6170-485F-AC02-2A0CDCE5C5EA}", "IVELKStreamFactory", 108, ProgIdValues,
       false},
      {"VELKVersion", "{8AFF34B3-C555-4857-931F-73520A4D9C19}", "IVELKVersion", 109, ProgIdValues, false},
      {"VELKTimestamp", "{F6B01A99-D74B-457B-A79D-A2FF062BE944}", "IVELKTimestamp", 110, ServerExecutable,
       true},
      {"VELKCertificateEnum", "{70914920-8BD5-46DC-91BA-AA62D1C04864}", "IVELKCertificateEnum", 111,
       ServerExecutable, false},
  };
  const auto classes = ScriptClasses();
  // Nine classes, one for each expected row.
  ASSERT_EQ(classes.size(), std::size(expected));
  for (size_t i = 0; i < classes.size(); ++i) {
    const ScriptClass& c = classes[i];
    const Expected& e = expected[i];
    EXPECT_EQ(c.name, e.name);
    EXPECT_EQ(velk::GuidText(c.clsid), e.clsid) << e.name;
    EXPECT_EQ(c.defaultInterface->name, e.interfaceName) << e.name;
    EXPECT_EQ(c.registrationScript, e.script) << e.name;
    EXPECT_EQ(c.form, e.form) << e.name;
    EXPECT_EQ(c.supportsErrorInfo, e.errorInfo) << e.name;
    EXPECT_EQ(ClassDescription(c), std::string(e.name) + " Class");
    // Both ProgIDs derive from the class name: VELKDevice gives Tessmoor.VELKDevice and
    // Tessmoor.VELKDevice.1.
    EXPECT_EQ(VersionIndependentProgId(c), std::string("Tessmoor.") + e.name);
    EXPECT_EQ(ProgId(c), std::string("Tessmoor.") + e.name + ".1");
    // FindClass must return the table's own entry, compared by address, not a copy.
    EXPECT_EQ(FindClass(c.clsid), &c);
  }
  EXPECT_EQ(velk::GuidText(kAppId), "{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}");
  EXPECT_EQ(velk::GuidText(kLibId), "{93CF4A2B-3FC8-4618-896A-A803CCA01CD4}");
  // No class is named by the AppID.
  EXPECT_EQ(FindClass(kAppId), nullptr);

  // ProgIDs of either form, in any case.
  struct ByName {
    const char* progId;
    const char* name;
  };
  // Either form in any case is accepted. A version other than 1, a missing prefix, a truncated
  // name and the empty string all give null.
  const ByName names[] = {
      {"Tessmoor.VELKDevice", "VELKDevice"},
      {"Tessmoor.VELKDevice.1", "VELKDevice"},
      {"tessmoor.velkcertificateenum", "VELKCertificateEnum"},
      {"TESSMOOR.VELKVERSION.1", "VELKVersion"},
      {"Tessmoor.VELKDevice.2", nullptr},
      {"VELKDevice", nullptr},
      {"Tessmoor.VELKDevic", nullptr},
      {"", nullptr},
  };
  for (const ByName& n : names) {
    const ScriptClass* c = FindClassByProgId(n.progId);
    if (n.name == nullptr) {
      EXPECT_EQ(c, nullptr) << n.progId;
    } else {
      ASSERT_NE(c, nullptr) << n.progId;
      EXPECT_EQ(c->name, n.name);
    }
  }
}

// The JSON, read back by Python's parser, lists the same members and classes.
TEST(ScriptTables, TypeLibraryJsonReadsBackAsTheTables) {
  // The process id keeps concurrent test runs from sharing a folder.
  const auto folder = std::filesystem::temp_directory_path() / ("typelib-" + std::to_string(getpid()));
  std::filesystem::create_directories(folder);
  const auto json = folder / "TessmoorLib.json";
  {
    std::ofstream out(json);
    // The stream is closed at the end of this block, so the JSON is flushed before Python reads
    // it.
    out << TessmoorTypeLibraryJson();
  }
  // VELK_SOURCE_DIR is joined with the adjacent string literals at compile time; 2>&1 brings
  // Python's error text into output for the failure message.
  const std::string command = "python3 " VELK_SOURCE_DIR "/keymanager/app/script/tests/check_typelib.py " +
                              json.string() +
                              " " VELK_SOURCE_DIR "/keymanager/app/script/tests/member_lists.txt 2>&1";
  FILE* pipe = popen(command.c_str(), "r");
  ASSERT_NE(pipe, nullptr);
  std::string output;
  char buffer[512];
  while (fgets(buffer, sizeof buffer, pipe) != nullptr) output += buffer;
  // pclose gives the shell's wait status, which is 0 only when the script exits with status 0.
  const int status = pclose(pipe);
  std::filesystem::remove_all(folder);
  EXPECT_EQ(status, 0) << output;
  // The checker's exact summary line: nine interfaces, 117 members and nine classes.
  EXPECT_EQ(output, "TessmoorLib 1.0: 9 interfaces, 117 members, 9 classes\n");
}

}  // namespace
