// Grisholt's self-registration: what it writes, its roll-back, and the
// failures of a file without extension and of an unprivileged user.
#include "shell_fixture.h"

#include <sys/stat.h>
#include <unistd.h>

namespace {

using namespace shelltest;

// User id the registration child runs as in the unprivileged test.
constexpr int kNobody = 65534;

class ShellRegistrationTest : public ShellTest {};

TEST_F(ShellRegistrationTest, RegistersItsOwnAbsolutePathAndTypeOne) {
  ShellCopy shell(CopyShell("libgrisholt-reg.so"));
  ASSERT_NE(shell.registerServer, nullptr);
  EXPECT_EQ(shell.registerServer(), 0);
  const regtest::Read image = regtest::readAt(VELK_HKEY_LOCAL_MACHINE, kProviderKey, "Image Path");
  EXPECT_EQ(image.err, 0);
  EXPECT_EQ(image.type, static_cast<std::uint32_t>(VELK_REG_SZ));
  // Image Path must be the canonical absolute path of the copy, NUL included.
  EXPECT_EQ(image.data, regtest::sz(std::filesystem::canonical(shell.path).string()));
  const regtest::Read type = regtest::readAt(VELK_HKEY_LOCAL_MACHINE, kProviderKey, "Type");
  EXPECT_EQ(type.type, static_cast<std::uint32_t>(VELK_REG_DWORD));
  EXPECT_EQ(type.data, regtest::dword(1));
  // Exactly the two values.
  VELK_HKEY key = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, kProviderKey, VELK_KEY_READ, &key), 0);
  // Listing the value names catches any value beyond these two.
  EXPECT_EQ(regtest::enumNames(key, true), (std::vector<std::string>{"Image Path", "Type"}));
  velk_reg_close_key(key);

  EXPECT_EQ(shell.unregisterServer(), 0);
  // Unregistering after registration leaves no provider key.
  EXPECT_FALSE(ProviderKeyExists());
}

TEST_F(ShellRegistrationTest, UnregistrationAloneSucceeds) {
  ShellCopy shell(CopyShell("libgrisholt-unreg.so"));
  ASSERT_NE(shell.unregisterServer, nullptr);
  // With nothing registered, unregistration still returns 0.
  EXPECT_EQ(shell.unregisterServer(), 0);
  EXPECT_FALSE(ProviderKeyExists());
}

TEST_F(ShellRegistrationTest, FileWithoutExtensionFailsAndRemovesTheKey) {
  ShellCopy registered(CopyShell("libgrisholt-first.so"));
  // A valid first registration creates the key, so the roll-back by the second copy can be seen.
  ASSERT_EQ(registered.registerServer(), 0);
  ASSERT_TRUE(ProviderKeyExists());
  ShellCopy shell(CopyShell("grisholt"));
  ASSERT_NE(shell.registerServer, nullptr);
  // This copy's file name has no dot, so registration returns kInvalidName and deletes the key the
  // first copy wrote.
  EXPECT_EQ(static_cast<std::uint32_t>(shell.registerServer()), 0x8007007Bu);
  EXPECT_FALSE(ProviderKeyExists());
}

TEST_F(ShellRegistrationTest, RegistersWithoutEnginePath) {
  ShellCopy shell(CopyShell("libgrisholt-noengine.so"));
  // Registration never reads "CSPPath" or loads the engine, so it succeeds without one.
  EXPECT_EQ(shell.registerServer(), 0);
  EXPECT_TRUE(ProviderKeyExists());
}

TEST_F(ShellRegistrationTest, UnprivilegedUserIsRefusedAndNothingIsWritten) {
  // Only root can switch the child to another user, so the test skips otherwise.
  if (geteuid() != 0) GTEST_SKIP() << "needs root to drop to another user";
  ShellCopy shell(CopyShell("libgrisholt-nobody.so"));
  ASSERT_NE(shell.registerServer, nullptr);
  openRootToOthers();
  const std::string message = regtest::inChild(
      [&]() -> std::string {
        const auto result = static_cast<std::uint32_t>(shell.registerServer());
        // The child reports an empty string only for 0x80070005, FromWin32's form of status 5; any
        // other result comes back as the message.
        return result == 0x80070005u ? "" : "result " + std::to_string(result);
      },
      kNobody);
  EXPECT_EQ(message, "");
  // The refused write leaves no provider key behind.
  EXPECT_FALSE(ProviderKeyExists());
}

}  // namespace
