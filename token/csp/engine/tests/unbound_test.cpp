// An engine whose libraries are not configured, or only one of them: it
// still loads, and what it cannot reach fails cleanly instead of being
// called. Each case loads its own copy of libdornfel.so, since an engine
// binds its libraries once per process.
#include "engine_fixture.h"

#include <dlfcn.h>

namespace {

using namespace enginetest;

struct EngineCopy {
  explicit EngineCopy(const std::filesystem::path& file) {
    std::filesystem::copy_file(DORNFEL_LIBRARY, file,
                               std::filesystem::copy_options::overwrite_existing);
    module = dlopen(file.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) return;
    acquire = reinterpret_cast<PFN_CPAcquireContext>(dlsym(module, "KivCPAcquireContext"));
    release = reinterpret_cast<PFN_CPReleaseContext>(dlsym(module, "KivCPReleaseContext"));
  }
  EngineCopy(const EngineCopy&) = delete;
  EngineCopy& operator=(const EngineCopy&) = delete;
  ~EngineCopy() {
    if (module != nullptr) dlclose(module);
  }
  std::uint32_t Acquire(const char* container, DWORD flags) {
    HCRYPTPROV prov = 0;
    velk_set_last_error(0);
    if (acquire(&prov, container, flags, nullptr)) {
      release(prov, 0);
      return 0;
    }
    return velk_get_last_error();
  }

  void* module = nullptr;
  PFN_CPAcquireContext acquire = nullptr;
  PFN_CPReleaseContext release = nullptr;
};

class UnboundTest : public EngineTest {
 protected:
  static void Clear(const char* name) {
    VELK_HKEY key = nullptr;
    ASSERT_EQ(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, VELK_KEY_ALL_ACCESS,
                                &key),
              0);
    velk_reg_delete_value(key, name);
    velk_reg_close_key(key);
  }
};

TEST_F(UnboundTest, WithoutTheSkfLibraryNothingIsReached) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  Clear("SKFPath");
  EngineCopy engine(sim_.root() / "libdornfel-noskf.so");
  ASSERT_NE(engine.acquire, nullptr);
  EXPECT_EQ(engine.Acquire("A", 0), NTE_FAIL);
  EXPECT_NE(Log().find("KivCspHelp_GetDevHandle->SKF_EnumDev][0xa000003]"), std::string::npos);
}

TEST_F(UnboundTest, WithoutTheDialogLibraryEveryDialogIsCancelled) {
  Insert(Reader(0), TokenSetup{.containers = {"A"}});
  Insert(Reader(1));
  Clear("YlvanePath");
  Script({"select 0", "pin 1234"});  // nobody reads it
  EngineCopy engine(sim_.root() / "libdornfel-nodialogs.so");
  ASSERT_NE(engine.acquire, nullptr);
  // Two tokens: the choice is cancelled.
  EXPECT_EQ(engine.Acquire("A", 0), NTE_FAIL);
  EXPECT_NE(Log().find("KivCspHelp_GetDevHandle->KivTokenSelectLabel][0xa000001]"),
            std::string::npos);
  // One token: opening needs no dialog, a new key set's PIN is cancelled.
  sim_.remove(Reader(1));
  EXPECT_EQ(engine.Acquire("A", 0), 0u);
  EXPECT_EQ(engine.Acquire("B", CRYPT_NEWKEYSET), NTE_FAIL);
  EXPECT_EQ(Containers(Reader(0)), std::vector<std::string>{"A"});
  EXPECT_TRUE(Transcript().empty());
}

}  // namespace
