// libhalvex.so loaded by path: loading binds Pemberx by the registry's
// path (or leaves it unbound), and the exports work through dlsym.
#include "halvex_test_support.h"
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>

namespace {

using namespace halvextest;

class Module : public ::testing::Test {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "HKLM is writable by root only; SKFPath cannot be set";
  }
  void TearDown() override {
    if (module_ != nullptr) dlclose(module_);
  }
  void load() {
    module_ = dlopen(HALVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module_, nullptr) << dlerror();
    init_ = reinterpret_cast<CK_C_Initialize>(dlsym(module_, "C_Initialize"));
    fin_ = reinterpret_cast<CK_C_Finalize>(dlsym(module_, "C_Finalize"));
    list_ = reinterpret_cast<CK_C_GetSlotList>(dlsym(module_, "C_GetSlotList"));
    ASSERT_TRUE(init_ && fin_ && list_);
  }
  std::vector<CK_SLOT_ID> present() {
    CK_SLOT_ID ids[5] = {};
    CK_ULONG count = 5;
    EXPECT_EQ(list_(CK_TRUE, ids, &count), CKR_OK);
    return std::vector<CK_SLOT_ID>(ids, ids + count);
  }
  tokensim::testkit::SimFolder sim_;
  void* module_ = nullptr;
  CK_C_Initialize init_ = nullptr;
  CK_C_Finalize fin_ = nullptr;
  CK_C_GetSlotList list_ = nullptr;
};

TEST_F(Module, LoadingBindsTheConfiguredSkfLibrary) {
  ASSERT_TRUE(setSkfPath(PEMBERX_LIBRARY));
  sim_.insert(reader(0));
  load();
  ASSERT_EQ(init_(nullptr), CKR_OK);
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{2}));
  EXPECT_EQ(fin_(nullptr), CKR_OK);
}

TEST_F(Module, WithoutSkfPathItLoadsAndServesTheSoftToken) {
  sim_.insert(reader(0));
  load();
  ASSERT_EQ(init_(nullptr), CKR_OK);
  EXPECT_TRUE(present().empty());
  CK_ULONG count = 0;
  EXPECT_EQ(list_(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(fin_(nullptr), CKR_OK);
}

}  // namespace
