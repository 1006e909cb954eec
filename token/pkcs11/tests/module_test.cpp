// libhalvex.so loaded by path: loading binds Pemberx by the registry's
// path (or leaves it unbound), and the exports work through dlsym.
#include "halvex_test_support.h"
#include "pkcs11/pkcs11.h"

#include <dlfcn.h>

#include <array>
#include <string>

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
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{1, 2}));
  EXPECT_EQ(fin_(nullptr), CKR_OK);
}

TEST_F(Module, WithoutSkfPathItLoadsAndServesTheSoftToken) {
  sim_.insert(reader(0));
  load();
  ASSERT_EQ(init_(nullptr), CKR_OK);
  // The software token alone.
  EXPECT_EQ(present(), (std::vector<CK_SLOT_ID>{1}));
  CK_ULONG count = 0;
  EXPECT_EQ(list_(CK_FALSE, nullptr, &count), CKR_OK);
  EXPECT_EQ(count, 5u);
  EXPECT_EQ(fin_(nullptr), CKR_OK);
}

}  // namespace

namespace {

TEST_F(Module, FunctionListHoldsEveryExport) {
  load();
  auto getList = reinterpret_cast<CK_C_GetFunctionList>(dlsym(module_, "C_GetFunctionList"));
  ASSERT_NE(getList, nullptr);
  CK_FUNCTION_LIST_PTR list = nullptr;
  ASSERT_EQ(getList(&list), CKR_OK);
  EXPECT_EQ(list->version.major, 2);
  EXPECT_EQ(list->version.minor, 0);
  // Each entry is the exported function of its name.
#define CHECK_ENTRY(name, params) \
  EXPECT_EQ(reinterpret_cast<void*>(list->name), dlsym(module_, #name)) << #name;
  CK_FUNCTIONS(CHECK_ENTRY)
#undef CHECK_ENTRY
  CK_FUNCTION_LIST_PTR again = nullptr;
  ASSERT_EQ(getList(&again), CKR_OK);
  EXPECT_EQ(again, list);
  EXPECT_EQ(getList(nullptr), CKR_ARGUMENTS_BAD);
  // Before C_Initialize the entries refuse; after it the recovery and
  // parallel functions give their fixed answers.
  EXPECT_EQ(list->C_SignRecoverInit(11, nullptr, 0), CKR_CRYPTOKI_NOT_INITIALIZED);
  ASSERT_EQ(list->C_Initialize(nullptr), CKR_OK);
  EXPECT_EQ(list->C_SignRecoverInit(11, nullptr, 0), CKR_FUNCTION_NOT_SUPPORTED);
  EXPECT_EQ(list->C_GetFunctionStatus(11), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(list->C_CancelFunction(11), CKR_FUNCTION_NOT_PARALLEL);
  EXPECT_EQ(list->C_Finalize(nullptr), CKR_OK);
}

}  // namespace

namespace {

// The version text query works before C_Initialize and follows the length
// protocol: a short buffer gets the needed length and no byte.
TEST(ModuleVersion, TextAndLengthProtocol) {
  // Loading reads the configuration: in a root of the test's own.
  const tokensim::testkit::SimFolder root;
  void* module = dlopen(HALVEX_LIBRARY, RTLD_NOW | RTLD_LOCAL);
  ASSERT_NE(module, nullptr) << dlerror();
  using Query = CK_RV (*)(CK_BYTE_PTR, CK_ULONG_PTR);
  auto query = reinterpret_cast<Query>(dlsym(module, "C_GetPkcs11Version"));
  ASSERT_NE(query, nullptr);
  CK_ULONG length = 0;
  EXPECT_EQ(query(nullptr, &length), CKR_OK);
  EXPECT_EQ(length, 13u);
  std::array<CK_BYTE, 16> text;
  text.fill(0xEE);
  length = 12;
  EXPECT_EQ(query(text.data(), &length), CKR_BUFFER_TOO_SMALL);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(text[0], 0xEE);
  length = text.size();
  ASSERT_EQ(query(text.data(), &length), CKR_OK);
  EXPECT_EQ(length, 13u);
  EXPECT_EQ(std::string(text.begin(), text.begin() + 13), "1.00.000.0000");
  EXPECT_EQ(text[13], 0xEE);  // no terminator
  EXPECT_EQ(query(text.data(), nullptr), CKR_ARGUMENTS_BAD);
  dlclose(module);
}

}  // namespace
