/*
 * Tests CUpdateManager against the fixture's served folder. Configurations are published with a
 * signature and opened by address. The tests then check version offers, refusal of unauthenticated
 * or oversized files, replay of older versions, file list parsing and local paths. Each case uses
 * a fresh manager, except where one manager's state across opens is the point.
 */
#include "app/update/update_manager.h"
#include "update_server.h"

namespace tessmoor::update::testing {
namespace {

class UpdateManagerTest : public UpdateServerTest {};

TEST_F(UpdateManagerTest, SignedConfigurationOffersItsVersion) {
  // Config's arguments as used here are the newest version, the force flag, and files as name and
  // install-directory pairs.
  Publish(served(), "UpdateConfig.xml", Config("1.2.4.0", 1, {{"tessmoor", 0}}));
  struct Case {
    const char16_t* current;
    bool available;
  } cases[] = {
      {u"1.2.3.0", true},
      {u"1.2.4.0", false},
      {u"1.2.5.0", false},
  };
  CUpdateManager manager;
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("UpdateConfig.xml")), KMR_SUCCESS);
  for (const Case& c : cases) {
    bool available = false, forced = false;
    ASSERT_EQ(manager.UpdateIsAvailable(c.current, available, forced), KMR_SUCCESS);
    EXPECT_EQ(available, c.available);
    EXPECT_EQ(forced, c.available);  // forced only when available
  }
  bool available = false, forced = false;
  // An empty current version is refused rather than compared.
  EXPECT_EQ(manager.UpdateIsAvailable(u"", available, forced), KMR_BAD_ARGUMENT);
}

TEST_F(UpdateManagerTest, ReleaseBuildIsNotOfferedATestBuild) {
  Publish(served(), "UpdateConfig.xml", Config("1.2.4.1", 0, {}));
  CUpdateManager manager;
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("UpdateConfig.xml")), KMR_SUCCESS);
  // Both start true, so the first call must clear them.
  bool available = true, forced = true;
  // A current version ending in .0 is not offered the newest one ending in .1. One ending in .1 is
  // offered it, unforced because the flag is 0.
  ASSERT_EQ(manager.UpdateIsAvailable(u"1.2.3.0", available, forced), KMR_SUCCESS);
  EXPECT_FALSE(available);
  ASSERT_EQ(manager.UpdateIsAvailable(u"1.2.3.1", available, forced), KMR_SUCCESS);
  EXPECT_TRUE(available);
  EXPECT_FALSE(forced);
}

TEST_F(UpdateManagerTest, UnauthenticatedConfigurationsAreRefused) {
  const std::string good = Config("2.0.0.0", 0, {});
  Publish(served(), "good.xml", good);
  // Signed, but by the "stranger" signer.
  Publish(served(), "stranger.xml", good, "stranger");
  // Signed, then changed.
  Publish(served(), "changed.xml", good);
  ASSERT_TRUE(WriteText(served() + "/changed.xml", Config("9.0.0.0", 0, {})));
  ASSERT_TRUE(WriteText(served() + "/unsigned.xml", good));
  // Over the 64 KiB a configuration may weigh.
  Publish(served(), "large.xml", good + std::string(65 * 1024, ' '));
  struct Case {
    const char* name;
    KeyManagerResult result;
  } cases[] = {
      {"good.xml", KMR_SUCCESS},
      {"stranger.xml", KMR_DOWNLOAD_FAILED},
      {"changed.xml", KMR_DOWNLOAD_FAILED},
      {"unsigned.xml", KMR_DOWNLOAD_FAILED},
      {"large.xml", KMR_DOWNLOAD_FAILED},
      {"missing.xml", KMR_DOWNLOAD_FAILED},
  };
  for (const Case& c : cases) {
    // A new manager per case, so an accepted configuration cannot affect the next case.
    CUpdateManager manager;
    EXPECT_EQ(manager.OpenUpdateConfig(WUrl(c.name)), c.result) << c.name;
  }
  CUpdateManager manager;
  EXPECT_EQ(manager.OpenUpdateConfig(u""), KMR_BAD_ARGUMENT);
}

TEST_F(UpdateManagerTest, OlderSignedConfigurationIsAReplay) {
  Publish(served(), "new.xml", Config("1.3.0.0", 0, {}));
  Publish(served(), "old.xml", Config("1.2.0.0", 0, {}));
  CUpdateManager manager;
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("old.xml")), KMR_SUCCESS);
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("new.xml")), KMR_SUCCESS);
  EXPECT_EQ(manager.OpenUpdateConfig(WUrl("old.xml")), KMR_XML_PARSE_FAILED);
  EXPECT_EQ(manager.NewestVersion(), u"1.3.0.0");
  EXPECT_EQ(AcceptedConfigVersion(), u"1.3.0.0");
}

TEST_F(UpdateManagerTest, FileListReadsEveryEntryUpToOneWithoutName) {
  std::string xml = Config("1.0.0.1", 0, {{"a.bin", 0}, {"pkg.zip", 2}});
  // Inserts a nameless entry and then a named "late" one before the list's end, so the read must
  // stop at the nameless one.
  xml.replace(xml.find("</UpdateFileList>"), 0, "<UpdateFile Version=\"1\"/><UpdateFile Name=\"late\" Version=\"1\" Size=\"1\" InstallDir=\"0\"/>");
  Publish(served(), "UpdateConfig.xml", xml);
  CUpdateManager manager;
  UpdateFileList list;
  // Asking for files before any configuration is open gives KMR_MISSING_STATE.
  EXPECT_EQ(manager.GetUpdateFilesInfo(list), KMR_MISSING_STATE);
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("UpdateConfig.xml")), KMR_SUCCESS);
  ASSERT_EQ(manager.GetUpdateFilesInfo(list), KMR_SUCCESS);
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0].Name, u"a.bin");
  // Each file's URL is the served base address followed by its name.
  EXPECT_EQ(list[0].URL, WUrl("a.bin"));
  EXPECT_EQ(list[1].InstallDir, INSTALL_ZIP_PACKAGE);
  EXPECT_EQ(list[1].Size, 1);
}

TEST_F(UpdateManagerTest, BrokenConfigurationsFailTheirStep) {
  struct Case {
    const char* name;
    std::string xml;
    KeyManagerResult open;
  } cases[] = {
      {"no version", "<U><Updater><ForceUpdate>0</ForceUpdate></Updater></U>", KMR_XML_PARSE_FAILED},
      {"no force", "<U><Updater><MainVersion>1</MainVersion></Updater></U>", KMR_XML_PARSE_FAILED},
      {"force not a number", "<U><Updater><MainVersion>1</MainVersion><ForceUpdate>x</ForceUpdate></Updater></U>",
       KMR_XML_PARSE_FAILED},
      {"dtd", "<!DOCTYPE U [<!ENTITY e \"1\">]><U><Updater><MainVersion>&e;</MainVersion></Updater></U>",
       KMR_XML_PARSE_FAILED},
      {"not xml", "<U>", KMR_XML_PARSE_FAILED},
  };
  // The DTD case is refused even though its entity would give a valid version.
  for (const Case& c : cases) {
    Publish(served(), "c.xml", c.xml);
    CUpdateManager manager;
    EXPECT_EQ(manager.OpenUpdateConfig(WUrl("c.xml")), c.open) << c.name;
  }
  // An entry that lacks its size ends the list with an error.
  Publish(served(), "c.xml", "<U><Updater><MainVersion>1</MainVersion><ForceUpdate>0</ForceUpdate>"
                             "<UpdateUrl>http://x/</UpdateUrl></Updater><UpdateFileList>"
                             "<UpdateFile Name=\"a\" Version=\"1\" InstallDir=\"0\"/></UpdateFileList></U>");
  CUpdateManager manager;
  // Opening does not read the file list, so the missing Size only shows up in GetUpdateFilesInfo.
  ASSERT_EQ(manager.OpenUpdateConfig(WUrl("c.xml")), KMR_SUCCESS);
  UpdateFileList list;
  EXPECT_EQ(manager.GetUpdateFilesInfo(list), KMR_XML_PARSE_FAILED);
}

TEST_F(UpdateManagerTest, LocalConfigurationNeedsItsSignatureToo) {
  const std::string folder = *root_ / "pkg";
  std::filesystem::create_directories(folder);
  Publish(folder, "UpdateConfig.xml", Config("1.0.0.1", 0, {}));
  CUpdateManager manager;
  const std::string path = folder + "/UpdateConfig.xml";
  // The path is widened byte by byte, which suits an ASCII path only.
  EXPECT_EQ(manager.OpenUpdateConfig(std::u16string(path.begin(), path.end())), KMR_SUCCESS);
  std::filesystem::remove(path + ".sig");
  // A local file without its .sig fails with KMR_XML_LOAD_FAILED, not the download failure an
  // address gives.
  EXPECT_EQ(manager.OpenUpdateConfig(std::u16string(path.begin(), path.end())), KMR_XML_LOAD_FAILED);
}

}  // namespace
}  // namespace tessmoor::update::testing
