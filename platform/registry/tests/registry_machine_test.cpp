// The machine hive (root writes, everyone reads) and HKCR, the machine's
// classes overlaid by the user's.
#include "registry_fixture.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

namespace {

using namespace regtest;

// The uid that unprivileged children switch to. dataHomeFor(kNobody) gives it a private folder
// named data-65534 below the test root, and the hive paths checked later are built from that
// folder.
constexpr int kNobody = 65534;

// Each failed check adds a line.
struct Checks {
  // Gets one newline-terminated line per failed check. An empty string means every check passed,
  // which is the form inChild hands back to the parent.
  std::string failures;
  void expect(bool ok, const std::string& what) {
    if (!ok) failures += what + "\n";
  }
  // Records both status codes on a mismatch, so the failure text shows the value the registry
  // returned next to the value the check expected.
  void code(std::int32_t got, std::int32_t want, const std::string& what) {
    expect(got == want, what + ": got " + std::to_string(got) + ", want " + std::to_string(want));
  }
};

class RegistryMachine : public RegistryTest {
 protected:
  // Runs check as an unprivileged user: a child dropping to nobody when the
  // test runs as root, else this user in a child.
  void asUnprivileged(const std::function<std::string()>& check) {
    // Hives live below root_, which mkdtemp creates as 0700. Without this chmod a child running
    // under another uid would fail on the folder's permissions rather than on the registry's own
    // rules.
    openRootToOthers();
    // Under root the check drops to nobody, with its own data folder. Under any other user the
    // child keeps the current uid and environment, because that user is already unprivileged.
    const bool root = geteuid() == 0;
    const std::string message =
        inChild(check, root ? kNobody : -1, root ? dataHomeFor(kNobody) : std::string());
    // The prefix matches the message inChild writes when setgid or setuid fails. The environment
    // forbids switching users, so the test is skipped rather than failed.
    if (message.starts_with("cannot change to uid")) GTEST_SKIP() << message;
    EXPECT_EQ(message, "");
  }
};

// What an installer run as root leaves, written by a process that has ended
// so that no connection of this test keeps the hive's files open.
std::string installMachineKeys() {
  // This runs inside inChild, so the process that wrote the machine hive has exited before any
  // check opens the hive.
  Checks c;
  c.code(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager", "LogLevel",
               VELK_REG_DWORD, dword(3)),
         0, "set LogLevel");
  c.code(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager\\Maker", "SkfDll",
               VELK_REG_SZ, sz("/opt/velk/libpemberx.so")),
         0, "set SkfDll");
  // Seeds a machine class, so the HKCR tests can see "machine" as the value of Shared.
  c.code(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.Device", "Shared", VELK_REG_SZ,
               sz("machine")),
         0, "set machine class");
  return c.failures;
}

TEST_F(RegistryMachine, OnlyRootWritesTheMachineHiveEveryoneReadsIt) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(inChild(installMachineKeys), "");
    struct stat st {};
    // The machine hive is registry/machine.db under the system root. It must be 0644 so that the
    // unprivileged child can read it but not write it.
    ASSERT_EQ(stat((root_ + "/registry/machine.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0644u);
  }
  asUnprivileged([root] {
    Checks c;
    // Reading works for everyone (nothing to read when no root could write).
    const Read level = readAt(VELK_HKEY_LOCAL_MACHINE, "software\\velk\\velkukeymanager", "LogLevel");
    // Without root nothing was installed, so opening the key reports FILE_NOT_FOUND rather than a
    // permission error.
    c.code(level.err, root ? VELK_ERROR_SUCCESS : VELK_ERROR_FILE_NOT_FOUND, "read LogLevel");
    if (root) c.expect(level.data == dword(3), "LogLevel data");
    VELK_HKEY key = nullptr;
    if (root) {
      c.code(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager",
                               VELK_KEY_READ, &key),
             0, "open for reading");
      char name[64];
      std::uint32_t size = sizeof name;
      // Index 0 is Maker, the only subkey that installMachineKeys creates below VELKUKeyManager.
      c.code(velk_reg_enum_key(key, 0, name, &size), 0, "enumerate");
      c.expect(std::string(name) == "Maker", "enumerated name");
      // The handle was opened with VELK_KEY_READ, so the write is refused because of the handle's
      // access, not because of the file's permissions.
      c.code(setValue(key, "LogLevel", VELK_REG_DWORD, dword(9)), VELK_ERROR_ACCESS_DENIED,
             "set through a read handle");
      velk_reg_close_key(key);
      // An existing key opens through create when only reading is asked.
      c.code(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK", VELK_KEY_READ, &key),
             0, "create an existing key for reading");
      velk_reg_close_key(key);
    }
    // Every way of writing is refused.
    c.code(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\New",
                               VELK_KEY_ALL_ACCESS, &key),
           VELK_ERROR_ACCESS_DENIED, "create");
    c.code(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\New", VELK_KEY_READ, &key),
           VELK_ERROR_ACCESS_DENIED, "create a missing key for reading");
    // Without root, SOFTWARE\VELK does not exist. The empty path (the hive's own root) is used
    // instead, so the refusal comes from asking for write access and is not masked by
    // FILE_NOT_FOUND.
    c.code(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, root ? "SOFTWARE\\VELK" : "",
                             VELK_KEY_WRITE, &key),
           VELK_ERROR_ACCESS_DENIED, "open for writing");
    // A null path names the predefined root itself.
    c.code(velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, nullptr, VELK_KEY_ALL_ACCESS, &key),
           VELK_ERROR_ACCESS_DENIED, "open the root for all access");
    // Passes the predefined handle straight to set_value, with no key opened first.
    c.code(setValue(VELK_HKEY_LOCAL_MACHINE, "x", VELK_REG_SZ, sz("x")), VELK_ERROR_ACCESS_DENIED,
           "set at the root");
    c.code(velk_reg_delete_tree(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE"), VELK_ERROR_ACCESS_DENIED,
           "delete tree");
    c.code(velk_reg_delete_key(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager\\Maker"),
           VELK_ERROR_ACCESS_DENIED, "delete key");
    // The user's own hive is writable, and not root's.
    c.code(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine", VELK_REG_SZ, sz("nobody")), 0,
           "set in HKCU");
    // The write above created nobody's own hive in its data folder, so reading it back succeeds.
    c.code(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine").err, 0, "read HKCU");
    return c.failures;
  });
  if (root) {
    // Nothing changed in the machine hive; root's HKCU is another hive.
    EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager", "LogLevel").data,
              dword(3));
    EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\VELK\\VELKUKeyManager\\Maker", "SkfDll")
                  .err,
              VELK_ERROR_SUCCESS);
    // Root's HKCU is a separate hive, so the value nobody wrote must not be visible here.
    EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine").err,
              VELK_ERROR_FILE_NOT_FOUND);
    struct stat st {};
    // The system root is root's, so nobody's hive is in nobody's data folder.
    ASSERT_EQ(stat((root_ + "/data-65534/velk/registry/user.db").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// Another user can neither take the place of a user's hive first nor read
// it, and a user gets a hive of their own on a system where root has made
// nothing yet.
TEST_F(RegistryMachine, UserHivesCannotBeBlockedOrReadByOthers) {
  // Both children switch uid, which only root can do.
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  // A second unprivileged uid, separate from kNobody, that plays the part of the other user.
  constexpr int kOther = 65533;
  openRootToOthers();
  const std::string nobodyHome = dataHomeFor(kNobody);
  const std::string otherHome = dataHomeFor(kOther);

  // Nobody's HKCU on a fresh system: no registry folder exists yet.
  const std::string first = inChild(
      [] {
        Checks c;
        c.code(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Secret", VELK_REG_SZ, sz("n")), 0,
               "set in HKCU");
        c.code(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Secret").err, 0, "read HKCU");
        return c.failures;
      },
      kNobody, nobodyHome);
  if (first.starts_with("cannot change to uid")) GTEST_SKIP() << first;
  EXPECT_EQ(first, "");
  const std::string nobodyHive = nobodyHome + "/velk/registry/user.db";
  struct stat st {};
  // The first write on a fresh system must create the hive in nobody's own folder, owned by nobody
  // and readable only by its owner.
  ASSERT_EQ(stat(nobodyHive.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNobody));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // Root makes the machine hive; then another user tries to plant root's
  // hive folder, to reach nobody's hive and to point its own data folder at
  // nobody's.
  ASSERT_EQ(inChild(installMachineKeys), "");
  // Root's per-user hive folder below the system root. The checks at the end expect it to be owned
  // by uid 0 with mode 0700.
  const std::string rootFolder = root_ + "/registry/users/0";
  const std::string other = inChild(
      [&] {
        Checks c;
        // The result is ignored: the folder may already exist. Only whether the next mkdir
        // succeeds matters.
        mkdir((root_ + "/registry/users").c_str(), 0777);
        // If this user could create users/0 first, it would own the folder that root's hive goes
        // into. The check expects the mkdir to be refused.
        c.expect(mkdir(rootFolder.c_str(), 0777) != 0, "made root's hive folder");
        // nobody's hive is 0600 inside a 0700 folder, so opening it directly must fail.
        c.expect(open(nobodyHive.c_str(), O_RDONLY | O_CLOEXEC) < 0, "opened nobody's hive");
        // Points this user's data folder at nobody's. The read must not succeed, because the
        // folder is not owned by the calling uid.
        setenv("XDG_DATA_HOME", nobodyHome.c_str(), 1);
        c.expect(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Secret").err != VELK_ERROR_SUCCESS,
                 "read nobody's value through XDG_DATA_HOME");
        return c.failures;
      },
      kOther, otherHome);
  EXPECT_EQ(other, "");

  // Root's own HKCU (in its own system root) still works.
  EXPECT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine", VELK_REG_SZ, sz("root")), 0);
  EXPECT_EQ(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine").data, sz("root"));
  // lstat checks the folder entry itself, so a symlink planted at users/0 would fail the owner and
  // mode checks instead of being followed.
  ASSERT_EQ(lstat(rootFolder.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 0u);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

// A uid without an account entry (as containers run programs) finds its
// hive through XDG_DATA_HOME or HOME, each only when it names a folder of
// its own that nobody else may write.
TEST_F(RegistryMachine, UserWithoutAccountEntryFindsHiveThroughEnvironment) {
  if (geteuid() != 0) GTEST_SKIP() << "switching users needs root";
  constexpr int kNoAccount = 54321;
  // The cases rely on there being no passwd entry to fall back on, so a uid that has one would
  // make the test meaningless.
  ASSERT_EQ(getpwuid(kNoAccount), nullptr) << "uid " << kNoAccount << " has an account entry";
  openRootToOthers();

  // Folders below the test root: the user's own, one open to everyone, and
  // one of another user.
  const auto folder = [&](const std::string& name, uid_t owner, mode_t mode) {
    const std::string path = root_ + "/" + name;
    // mkdir's mode is reduced by the umask, so the chmod that follows sets the exact mode, for
    // example 0777 for "open".
    mkdir(path.c_str(), mode);
    chmod(path.c_str(), mode);
    EXPECT_EQ(chown(path.c_str(), owner, owner), 0);
    return path;
  };
  const std::string own = folder("own", kNoAccount, 0700);
  const std::string ownData = folder("own-data", kNoAccount, 0700);
  const std::string open = folder("open", kNoAccount, 0777);
  const std::string others = folder("others", 0, 0755);

  struct Case {
    const char* what;
    const char* xdg;   // nullptr: unset
    const char* home;  // nullptr: unset
    const char* hiveIn;  // the data folder the hive is made in; nullptr: no hive
  };
  // When XDG_DATA_HOME is unset or rejected, the hive falls back to HOME/.local/share.
  const std::string ownShare = own + "/.local/share";
  // Trace: a relative XDG_DATA_HOME, another user's folder, or a folder open to all is ignored,
  // and the hive lands in own/.local/share. When HOME is also unusable there is no fallback, so
  // hiveIn is null and the write must fail.
  const Case cases[] = {
      {"private HOME", nullptr, own.c_str(), ownShare.c_str()},
      {"own XDG_DATA_HOME", ownData.c_str(), own.c_str(), ownData.c_str()},
      {"relative XDG_DATA_HOME", "own-data", own.c_str(), ownShare.c_str()},
      {"another user's XDG_DATA_HOME", others.c_str(), own.c_str(), ownShare.c_str()},
      {"XDG_DATA_HOME open to all", open.c_str(), own.c_str(), ownShare.c_str()},
      {"HOME open to all", nullptr, open.c_str(), nullptr},
      {"HOME of another user", nullptr, others.c_str(), nullptr},
      {"relative HOME", nullptr, "own", nullptr},
      {"HOME unset and no account", nullptr, nullptr, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    std::error_code ec;
    // Removes the hive folders left by earlier cases, so a hive made before cannot make a later
    // case pass.
    for (const auto& f : {own, ownData, open}) std::filesystem::remove_all(f + "/.local", ec);
    std::filesystem::remove_all(ownData + "/velk", ec);
    std::filesystem::remove_all(open + "/velk", ec);
    const std::string message = inChild(
        [&] {
          // Unsets a variable when the case gives null, so a value inherited from the test process
          // cannot stand in for the case's own setting.
          const auto put = [](const char* name, const char* value) {
            if (value != nullptr) {
              setenv(name, value, 1);
            } else {
              unsetenv(name);
            }
          };
          put("XDG_DATA_HOME", c.xdg);
          put("HOME", c.home);
          Checks k;
          const auto err =
              setAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine", VELK_REG_SZ, sz("x"));
          if (c.hiveIn != nullptr) {
            k.code(err, VELK_ERROR_SUCCESS, "set in HKCU");
            k.expect(readAt(VELK_HKEY_CURRENT_USER, "Software\\Velk", "Mine").data == sz("x"),
                     "read back");
          } else {
            // With no acceptable data folder, HKCU must refuse the write rather than put the hive
            // anywhere.
            k.expect(err != VELK_ERROR_SUCCESS, "HKCU written with an unusable data folder");
          }
          return k.failures;
        },
        kNoAccount);
    if (message.starts_with("cannot change to uid")) GTEST_SKIP() << message;
    EXPECT_EQ(message, "");
    if (c.hiveIn != nullptr) {
      struct stat st {};
      const std::string hive = std::string(c.hiveIn) + "/velk/registry/user.db";
      ASSERT_EQ(lstat(hive.c_str(), &st), 0) << hive;
      EXPECT_EQ(st.st_uid, static_cast<uid_t>(kNoAccount));
      EXPECT_EQ(st.st_mode & 0777, 0600u);
    }
    struct stat st {};
    // Whatever the case, nothing may be created inside the folder that is open to all.
    EXPECT_NE(lstat((open + "/velk").c_str(), &st), 0) << "a hive folder in a folder open to all";
    EXPECT_NE(lstat((open + "/.local").c_str(), &st), 0) << "a hive folder in a folder open to all";
  }
}

TEST_F(RegistryMachine, UserClassesOverlayMachineClasses) {
  if (geteuid() != 0) GTEST_SKIP() << "writing machine classes needs root";
  ASSERT_EQ(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.Device", "Shared", VELK_REG_SZ,
                  sz("machine")),
            0);
  ASSERT_EQ(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.Device", "MachineOnly",
                  VELK_REG_SZ, sz("m")),
            0);
  ASSERT_EQ(setAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.Device\\CLSID", "", VELK_REG_SZ,
                  sz("{machine}")),
            0);
  // Uses different spelling for the key and the value name than the machine's. This checks that
  // merging ignores case and that the user's entry overrides the machine's.
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Classes\\VELK.DEVICE", "shared", VELK_REG_SZ,
                  sz("user")),
            0);
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.Device", "UserOnly",
                  VELK_REG_SZ, sz("u")),
            0);
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.Device\\CurVer", "", VELK_REG_SZ,
                  sz("Velk.Device.1")),
            0);
  ASSERT_EQ(setAt(VELK_HKEY_CURRENT_USER, "Software\\Classes\\UserOnly.Class", "", VELK_REG_SZ,
                  sz("mine")),
            0);

  struct Case {
    const char* path;
    const char* name;
    std::int32_t err;
    const char* text;
  };
  // Trace: Shared reads "user", because the user's value overrides the machine's. MachineOnly and
  // CLSID come from the machine. UserOnly, CurVer and UserOnly.Class come only from the user. A
  // name missing from both hives gives FILE_NOT_FOUND.
  const Case reads[] = {
      {"Velk.Device", "Shared", VELK_ERROR_SUCCESS, "user"},
      {"velk.device", "MachineOnly", VELK_ERROR_SUCCESS, "m"},
      {"Velk.Device", "UserOnly", VELK_ERROR_SUCCESS, "u"},
      {"Velk.Device\\CLSID", "", VELK_ERROR_SUCCESS, "{machine}"},
      {"Velk.Device\\CurVer", "", VELK_ERROR_SUCCESS, "Velk.Device.1"},
      {"UserOnly.Class", "", VELK_ERROR_SUCCESS, "mine"},
      {"Velk.Device", "Nothing", VELK_ERROR_FILE_NOT_FOUND, nullptr},
      {"Nothing.Here", "", VELK_ERROR_FILE_NOT_FOUND, nullptr},
  };
  for (const auto& c : reads) {
    const Read r = readAt(VELK_HKEY_CLASSES_ROOT, c.path, c.name);
    EXPECT_EQ(r.err, c.err) << c.path << " " << c.name;
    if (c.text != nullptr) {
      EXPECT_EQ(r.data, sz(c.text)) << c.path << " " << c.name;
    }
  }

  VELK_HKEY device = nullptr;
  ASSERT_EQ(velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, "Velk.Device", VELK_KEY_READ, &device), 0);
  // The merged subkeys are CLSID, from the machine, and CurVer, from the user.
  EXPECT_EQ(enumNames(device, false), (std::vector<std::string>{"CLSID", "CurVer"}));
  // Shared appears once, in the user's spelling.
  EXPECT_EQ(enumNames(device, true), (std::vector<std::string>{"MachineOnly", "shared", "UserOnly"}));
  char name[32];
  std::uint32_t nameSize = sizeof name;
  std::uint8_t data[16];
  std::uint32_t dataSize = sizeof data;
  // Index 1 in the merged order MachineOnly, shared, UserOnly is the user's "shared", so its data
  // must be the user's "user", not the machine's.
  ASSERT_EQ(velk_reg_enum_value(device, 1, name, &nameSize, nullptr, data, &dataSize), 0);
  EXPECT_EQ(Bytes(data, data + dataSize), sz("user"));
  velk_reg_close_key(device);
  // Velk.Device exists in both hives but is listed once, in the user's spelling. The expected
  // order is alphabetical without regard to case.
  EXPECT_EQ(enumNames(VELK_HKEY_CLASSES_ROOT, false),
            (std::vector<std::string>{"UserOnly.Class", "VELK.DEVICE"}));

  // Root writes through HKCR into the machine's classes.
  ASSERT_EQ(setAt(VELK_HKEY_CLASSES_ROOT, "Velk.New\\CLSID", "", VELK_REG_SZ, sz("{new}")), 0);
  EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.New\\CLSID", "").data,
            sz("{new}"));
  VELK_HKEY user = nullptr;
  EXPECT_EQ(velk_reg_open_key(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.New", VELK_KEY_READ,
                              &user),
            VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_delete_tree(VELK_HKEY_CLASSES_ROOT, "Velk.New"), 0);
  EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.New\\CLSID", "").err,
            VELK_ERROR_FILE_NOT_FOUND);
  // A null path deletes everything below HKCR, which empties the machine's classes. Deleting the
  // predefined key itself is refused, as the last check shows.
  EXPECT_EQ(velk_reg_delete_tree(VELK_HKEY_CLASSES_ROOT, nullptr), VELK_ERROR_SUCCESS);
  EXPECT_EQ(readAt(VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes\\Velk.Device", "Shared").err,
            VELK_ERROR_FILE_NOT_FOUND);
  EXPECT_EQ(velk_reg_delete_key(VELK_HKEY_CLASSES_ROOT, nullptr), VELK_ERROR_ACCESS_DENIED);
}

TEST_F(RegistryMachine, UsersWriteClassesIntoTheirOwnHive) {
  const bool root = geteuid() == 0;
  if (root) {
    ASSERT_EQ(inChild(installMachineKeys), "");
  }
  asUnprivileged([root] {
    Checks c;
    if (root) {
      c.expect(readAt(VELK_HKEY_CLASSES_ROOT, "Velk.Device", "Shared").data == sz("machine"),
               "machine class seen through HKCR");
    }
    VELK_HKEY key = nullptr;
    // Whether or not the test runs as root, the child here is unprivileged, so creating through
    // HKCR lands in HKCU\Software\Classes.
    c.code(velk_reg_create_key(VELK_HKEY_CLASSES_ROOT, "Velk.Device", VELK_KEY_ALL_ACCESS, &key), 0,
           "create through HKCR");
    c.code(setValue(key, "Shared", VELK_REG_SZ, sz("mine")), 0, "set through HKCR");
    velk_reg_close_key(key);
    c.expect(readAt(VELK_HKEY_CLASSES_ROOT, "Velk.Device", "Shared").data == sz("mine"),
             "own class wins");
    c.expect(readAt(VELK_HKEY_CURRENT_USER, "Software\\Classes\\Velk.Device", "Shared").data ==
                 sz("mine"),
             "written to the user's hive");
    if (root) {
      c.expect(readAt(VELK_HKEY_LOCAL_MACHINE, "Software\\Classes\\Velk.Device", "Shared").data ==
                   sz("machine"),
               "machine class unchanged");
    }
    // Deleting the own class lets the machine's show again.
    c.code(velk_reg_delete_tree(VELK_HKEY_CLASSES_ROOT, "Velk.Device"), 0, "delete own class");
    // Once the user's class is gone, the machine's "machine" value shows through again. Without
    // root there is nothing left to show.
    c.code(readAt(VELK_HKEY_CLASSES_ROOT, "Velk.Device", "Shared").err,
           root ? VELK_ERROR_SUCCESS : VELK_ERROR_FILE_NOT_FOUND, "after deleting");
    return c.failures;
  });
}

}  // namespace
