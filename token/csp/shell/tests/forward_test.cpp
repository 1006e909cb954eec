// Grisholt's 25 entry points on the stand-in engine: each hands its exact
// arguments to the engine function of its name and passes result and last
// error back untouched; without an engine or an entry it fails cleanly.
#include "shell_fixture.h"

#include "velk/platform.h"

#include <cstring>
#include <tuple>
#include <type_traits>
#include <utility>

namespace {

using namespace shelltest;

template <typename T>
uintptr_t Word(T value) {
  if constexpr (std::is_pointer_v<T>) return reinterpret_cast<uintptr_t>(value);
  else return static_cast<uintptr_t>(value);
}

// A distinctive value for parameter `index`; out-handle parameters point at
// `slot`, other pointers are addresses that nothing dereferences.
template <typename T>
T ArgumentValue(std::size_t index, uintptr_t* slot) {
  if constexpr (std::is_same_v<T, uintptr_t*>) return slot;
  else if constexpr (std::is_pointer_v<T>) return reinterpret_cast<T>(0xB0000 + 0x10 * index);
  else return static_cast<T>(0xA00 + index);
}

template <typename... P, std::size_t... I>
std::tuple<P...> MakeArguments(std::index_sequence<I...>, uintptr_t* slot) {
  return std::tuple<P...>{ArgumentValue<P>(I, slot)...};
}

struct Round {
  BOOL engineResult;
  DWORD engineError;  // 0: the engine leaves the last error alone
};

// Every round of the table through one entry point.
template <typename... P>
void CheckForward(const cspfake::FakeControl& fake, const char* name, BOOL (*entry)(P...)) {
  SCOPED_TRACE(name);
  ASSERT_NE(entry, nullptr);
  uintptr_t slot = 0;
  const std::tuple<P...> args = MakeArguments<P...>(std::index_sequence_for<P...>{}, &slot);
  const std::vector<uintptr_t> words =
      std::apply([](auto... a) { return std::vector<uintptr_t>{Word(a)...}; }, args);
  const bool acquire = std::strcmp(name, "AcquireContext") == 0;
  const Round rounds[] = {{TRUE, 0}, {FALSE, NTE_BAD_KEY}, {5, 0}, {0, NTE_FAIL}};
  for (const Round& round : rounds) {
    fake.Reset();
    fake.Answer(name, round.engineResult, round.engineError, 0x7777);
    slot = 0;
    velk_set_last_error(0x5A5A);
    const BOOL result = std::apply(entry, args);
    // Only CPAcquireContext turns a non-zero result into 1.
    EXPECT_EQ(result, acquire ? (round.engineResult != 0 ? 1 : 0) : round.engineResult);
    EXPECT_EQ(velk_get_last_error(), round.engineError != 0 ? round.engineError : 0x5A5Au);
    const std::vector<CspFakeCall> calls = fake.Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_STREQ(calls[0].name, name);
    EXPECT_EQ(std::vector<uintptr_t>(calls[0].args, calls[0].args + calls[0].argc), words);
    const bool hasOutHandle = (std::is_same_v<P, uintptr_t*> || ...);
    if (hasOutHandle) {
      EXPECT_EQ(slot, round.engineResult ? 0x7777u : 0u);
    }
  }
}

class ShellForwardTest : public ShellTest {};

TEST_F(ShellForwardTest, EveryEntryReachesTheEngineUnchanged) {
  ASSERT_EQ(SetEnginePath(CSPFAKE_LIBRARY), 0);
  ShellCopy shell(CopyShell("libgrisholt-forward.so"));
  ASSERT_NE(shell.module, nullptr);
  cspfake::FakeControl fake(CSPFAKE_LIBRARY);
  ASSERT_TRUE(fake.ok());
#define CHECK_ENTRY(name, params, args) CheckForward(fake, #name, shell.entries.name);
  CAPI_PROVIDER_ENTRIES(CHECK_ENTRY)
#undef CHECK_ENTRY
}

// With no engine to call, every entry point fails with the provider-library
// error.
template <typename... P>
void CheckFails(const char* name, BOOL (*entry)(P...)) {
  SCOPED_TRACE(name);
  ASSERT_NE(entry, nullptr);
  velk_set_last_error(0);
  EXPECT_EQ(entry(P{}...), FALSE);
  EXPECT_EQ(velk_get_last_error(), NTE_PROVIDER_DLL_FAIL);
}

void ExpectAllFail(const ShellCopy& shell) {
#define CHECK_FAILS(name, params, args) CheckFails(#name, shell.entries.name);
  CAPI_PROVIDER_ENTRIES(CHECK_FAILS)
#undef CHECK_FAILS
}

TEST_F(ShellForwardTest, WithoutEngineEveryEntryFails) {
  ShellCopy shell(CopyShell("libgrisholt-none.so"));
  ASSERT_NE(shell.module, nullptr);
  ExpectAllFail(shell);
}

TEST_F(ShellForwardTest, EngineThatCannotBeLoadedIsNoEngine) {
  ASSERT_EQ(SetEnginePath(root_ + "/missing-engine.so"), 0);
  ShellCopy shell(CopyShell("libgrisholt-missing.so"));
  ASSERT_NE(shell.module, nullptr);
  ExpectAllFail(shell);
}

// A library that loads but has none of the engine's names.
TEST_F(ShellForwardTest, EngineWithoutTheEntriesFailsEachEntry) {
  ASSERT_EQ(SetEnginePath(VELKPLATFORM_LIBRARY), 0);
  ShellCopy shell(CopyShell("libgrisholt-noentries.so"));
  ASSERT_NE(shell.module, nullptr);
  ExpectAllFail(shell);
}

// The path is a REG_SZ of at most 511 bytes; another type is no path.
TEST_F(ShellForwardTest, EnginePathOfAnotherTypeIsNoPath) {
  ASSERT_EQ(regtest::setAt(VELK_HKEY_LOCAL_MACHINE, kDeviceStackKey, "CSPPath", VELK_REG_BINARY,
                           regtest::sz(CSPFAKE_LIBRARY)),
            0);
  ShellCopy shell(CopyShell("libgrisholt-binary.so"));
  ASSERT_NE(shell.module, nullptr);
  ExpectAllFail(shell);
}

TEST_F(ShellForwardTest, EnginePathLongerThanItsBufferIsNoPath) {
  // Same file, reached through a path of 512 bytes.
  std::string path = CSPFAKE_LIBRARY;
  const std::size_t slashes = 512 - path.size();
  path = std::string(slashes, '/') + path;
  ASSERT_EQ(path.size(), 512u);
  ASSERT_EQ(SetEnginePath(path), 0);
  ShellCopy shell(CopyShell("libgrisholt-long.so"));
  ASSERT_NE(shell.module, nullptr);
  ExpectAllFail(shell);
}

TEST_F(ShellForwardTest, EnginePathOfExactly511BytesLoads) {
  std::string path = CSPFAKE_LIBRARY;
  path = std::string(511 - path.size(), '/') + path;
  ASSERT_EQ(SetEnginePath(path), 0);
  ShellCopy shell(CopyShell("libgrisholt-511.so"));
  ASSERT_NE(shell.module, nullptr);
  cspfake::FakeControl fake(CSPFAKE_LIBRARY);
  fake.Reset();
  EXPECT_EQ(shell.entries.ReleaseContext(0x10, 0), TRUE);
  EXPECT_EQ(fake.Names(), std::vector<std::string>{"ReleaseContext"});
}

}  // namespace
