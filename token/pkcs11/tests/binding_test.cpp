// The SKF binding: the path from the registry, the table filled by name, and
// calls that fail cleanly when the library or an export is missing.
#include "halvex_test_support.h"

namespace {

using namespace halvextest;
using halvex::skfFunctionList;

class Binding : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only";
  }
  void TearDown() override { halvex::CII_FreeSKFLibrary(); }
  tokensim::testkit::SimFolder sim_;
};

TEST_F(Binding, PathIsReadFromTheDeviceStackKey) {
  std::array<char, 512> path{};
  EXPECT_EQ(halvex::CII_ReadSKFPath(path), -1);  // no key yet
  ASSERT_TRUE(setSkfPath("/opt/x/libpemberx.so"));
  EXPECT_EQ(halvex::CII_ReadSKFPath(path), 0);
  EXPECT_STREQ(path.data(), "/opt/x/libpemberx.so");
  // 511 characters and the NUL fill the buffer: refused.
  ASSERT_TRUE(setSkfPath(std::string(511, 'p')));
  EXPECT_EQ(halvex::CII_ReadSKFPath(path), -1);
  ASSERT_TRUE(setSkfPath(std::string(510, 'p')));
  EXPECT_EQ(halvex::CII_ReadSKFPath(path), 0);
}

TEST_F(Binding, BindsEveryExportOnceAndFreesOnDetach) {
  ASSERT_TRUE(setSkfPath(PEMBERX_LIBRARY));
  rebind();
  auto& list = skfFunctionList();
  void* module = list.module.load();
  ASSERT_NE(module, nullptr);
#define CHECK_BOUND(name) EXPECT_NE(list.name, nullptr) << #name;
  HALVEX_SKF_FUNCTIONS(CHECK_BOUND)
#undef CHECK_BOUND
  // A second attach binds nothing again, even with another path.
  ASSERT_TRUE(setSkfPath("/nonexistent/lib.so"));
  halvex::CII_BindSKFFunctions();
  EXPECT_EQ(list.module.load(), module);
  halvex::CII_FreeSKFLibrary();
  EXPECT_EQ(list.module.load(), nullptr);
  EXPECT_EQ(halvex::skfFunction(&halvex::SKF_FUNCTION_LIST::SKF_EnumDev), nullptr);
}

TEST_F(Binding, UnboundCallsFailWithoutCalling) {
  struct Case {
    const char* name;
    bool setPath;
    std::string path;
  };
  // libvelkplatform.so loads but exports no SKF function.
  const std::string platform = fs::path(PEMBERX_LIBRARY).parent_path() / "libvelkplatform.so";
  const std::vector<Case> cases = {
      {"no value", false, ""},
      {"a path that does not load", true, "/nonexistent/libpemberx.so"},
      {"a library without the exports", true, platform},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tokensim::testkit::SimFolder fresh;
    if (c.setPath) {
      ASSERT_TRUE(setSkfPath(c.path));
    }
    rebind();
    ULONG size = 0;
    EXPECT_EQ(SKF_CALL(SKF_EnumDev, TRUE, nullptr, &size), halvex::kSkfUnbound);
    DEVHANDLE dev = nullptr;
    char name[] = "QMX CCID KEY 0 00 00";
    EXPECT_EQ(SKF_CALL(SKF_ConnectDev, name, &dev), halvex::kSkfUnbound);
    EXPECT_EQ(dev, nullptr);
  }
}

}  // namespace
