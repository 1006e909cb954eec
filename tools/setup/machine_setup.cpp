#include "machine_setup.h"

#include "process/spawn.h"
#include "velk/platform.h"
#include "velk/registry.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <vector>

namespace velksetup {
namespace {

// The key manager's settings and its device description.
constexpr const char* kKeyManagerKey = "SOFTWARE\\VELK\\VELKUKeyManager";
constexpr const char* kDescriptionKey = "SOFTWARE\\VELK\\VELKUKeyManager\\Corvane";
// The token's provider stack, read by Halvex, Dornfel and Grisholt.
constexpr const char* kDeviceStackKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\VELK CSP v1.0 for TavikTV730";
// The token's CryptoAPI provider, which Grisholt registers itself.
constexpr const char* kTokenProviderKey = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\LQT Corvane CSP";
// The software provider, under the name CryptoAPI users ask for.
constexpr const char* kSoftProviderKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Microsoft Enhanced Cryptographic Provider v1.0";
// The key manager's start with the session (Quillset edits it).
constexpr const char* kRunKey = "SOFTWARE\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr const char* kRunValue = "Tessmoor";
constexpr const char* kClassesAppIdKey = "SOFTWARE\\Classes\\AppID";
// The key manager's AppID: "LocalService" there when it is registered as the
// machine's service.
constexpr const char* kKeyManagerAppIdKey = "SOFTWARE\\Classes\\AppID\\{E57089E1-FA43-4EAA-92CF-4FDE0A4CFDAD}";

// The shared folders of the system root and their rights. "c/Users" is
// written by nobody any more (each account's profile is in its own data
// folder); it stays, root's and sticky, for the profiles earlier versions
// left there until each moves to its account's own folder, and its sticky
// bit tells every account, root too, that profiles are not kept here.
// "locks" holds the files through which every account's programs share
// locks (named mutexes, login holds): root's alone, so that no other
// account can make, replace or remove them.
struct SharedFolder {
  const char* path;  // below the root; "" is the root itself
  mode_t mode;
};
constexpr std::array<SharedFolder, 6> kSharedFolders{{
    {"", 0755},
    {"/locks", 0755},
    {"/c", 0755},
    {"/c/halvex", 01777},
    {"/c/halvex/lock", 01777},
    {"/c/Users", 01755},
}};

std::string RootFolder() {
  std::string root = velk_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  return root;
}

// A registry write and the bytes it owns.
class Writes {
 public:
  void Text(const char* key, const char* name, const std::string& text, bool terminated = true) {
    Add(key, name, VELK_REG_SZ, std::vector<std::uint8_t>(text.begin(), text.end()), terminated);
  }
  void Dword(const char* key, const char* name, std::uint32_t value) {
    Add(key, name, VELK_REG_DWORD,
        {static_cast<std::uint8_t>(value), static_cast<std::uint8_t>(value >> 8),
         static_cast<std::uint8_t>(value >> 16), static_cast<std::uint8_t>(value >> 24)},
        false);
  }
  void Binary(const char* key, const char* name, std::vector<std::uint8_t> bytes) {
    Add(key, name, VELK_REG_BINARY, std::move(bytes), false);
  }
  // The names of the values, as velk_reg_write_all's index names them.
  std::int32_t Commit(std::string& refused) {
    std::vector<VELK_REG_WRITE> writes;
    for (const Value& v : values_) {
      writes.push_back({VELK_HKEY_LOCAL_MACHINE, v.key, v.name, v.type, v.bytes.data(),
                        static_cast<std::uint32_t>(v.bytes.size())});
    }
    std::uint32_t failed = 0;
    const std::int32_t status = velk_reg_write_all(writes.data(), static_cast<std::uint32_t>(writes.size()), &failed);
    if (status != VELK_ERROR_SUCCESS && failed < values_.size()) {
      refused = std::string(values_[failed].key) + " \"" + values_[failed].name + "\"";
    }
    return status;
  }

 private:
  struct Value {
    const char* key;
    const char* name;
    std::uint32_t type;
    std::vector<std::uint8_t> bytes;
  };
  void Add(const char* key, const char* name, std::uint32_t type, std::vector<std::uint8_t> bytes,
           bool terminated) {
    if (terminated) bytes.push_back(0);
    values_.push_back({key, name, type, std::move(bytes)});
  }
  std::vector<Value> values_;
};

class Key {
 public:
  Key() = default;
  ~Key() {
    if (key_ != nullptr) velk_reg_close_key(key_);
  }
  Key(const Key&) = delete;
  Key& operator=(const Key&) = delete;
  std::int32_t Open(const std::string& path) {
    return velk_reg_open_key(VELK_HKEY_LOCAL_MACHINE, path.c_str(), VELK_KEY_ALL_ACCESS, &key_);
  }
  VELK_HKEY get() const { return key_; }

 private:
  VELK_HKEY key_ = nullptr;
};

bool KeyIsEmpty(VELK_HKEY key) {
  char name[256];
  std::uint32_t size = sizeof name;
  if (velk_reg_enum_key(key, 0, name, &size) != VELK_ERROR_NO_MORE_ITEMS) return false;
  size = sizeof name;
  return velk_reg_enum_value(key, 0, name, &size, nullptr, nullptr, nullptr) == VELK_ERROR_NO_MORE_ITEMS;
}

// Deletes the key when it holds nothing, then each parent left empty.
void DeleteEmptyKeys(std::string path) {
  while (!path.empty()) {
    {
      Key key;
      if (key.Open(path) != VELK_ERROR_SUCCESS || !KeyIsEmpty(key.get())) return;
    }
    velk_reg_delete_key(VELK_HKEY_LOCAL_MACHINE, path.c_str());
    const std::size_t cut = path.rfind('\\');
    path.resize(cut == std::string::npos ? 0 : cut);
  }
}

// Deletes the key with all below it, then each parent left empty.
void DeleteWithEmptyParents(const std::string& path) {
  velk_reg_delete_tree(VELK_HKEY_LOCAL_MACHINE, path.c_str());
  DeleteEmptyKeys(path.substr(0, path.rfind('\\')));
}

bool RegisteredAsService() {
  Key appId;
  std::uint32_t size = 0;
  return appId.Open(kKeyManagerAppIdKey) == VELK_ERROR_SUCCESS &&
         velk_reg_query_value(appId.get(), "LocalService", nullptr, nullptr, &size) == VELK_ERROR_SUCCESS;
}

bool MachineHiveIsEmpty() {
  char name[256];
  std::uint32_t size = sizeof name;
  return velk_reg_enum_key(VELK_HKEY_LOCAL_MACHINE, 0, name, &size) == VELK_ERROR_NO_MORE_ITEMS;
}

// Calls a self-registration function of a library, as regsvr32 does.
bool CallRegistration(const std::string& library, const char* function, std::string& error) {
  void* handle = dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = dlerror();
    error = library + ": " + (why != nullptr ? why : "cannot be loaded");
    return false;
  }
  using Registration = std::int32_t (*)();
  auto* call = reinterpret_cast<Registration>(dlsym(handle, function));
  const std::int32_t result = call != nullptr ? call() : -1;
  dlclose(handle);
  if (call == nullptr) error = library + " has no " + function;
  else if (result != 0) {
    char hex[16];
    std::snprintf(hex, sizeof hex, "0x%08X", static_cast<unsigned>(result));
    error = std::string(function) + " of " + library + " returned " + hex;
  }
  return call != nullptr && result == 0;
}

bool RunProgram(const std::string& program, const std::string& argument, std::string& error) {
  pid_t pid = 0;
  if (const int e = velk::process::Spawn(program, {argument}, &pid); e != 0) {
    error = program + ": " + std::strerror(e);
    return false;
  }
  const int status = velk::process::WaitExit(pid);
  if (status != 0) error = program + " " + argument + " ended with " + std::to_string(status);
  return status == 0;
}

}  // namespace

int PrepareSystemRoot(std::string& error, const Say& say) {
  const std::string root = RootFolder();
  for (const SharedFolder& folder : kSharedFolders) {
    const std::string path = root + folder.path;
    if (mkdir(path.c_str(), folder.mode) != 0 && errno != EEXIST) {
      error = path + ": " + std::strerror(errno);
      return errno;
    }
    // An existing folder is mended, but only a real folder: never through a
    // link somebody planted.
    struct stat st {};
    if (lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
      error = path + ": not a folder";
      return ENOTDIR;
    }
    if ((st.st_uid != 0 || st.st_gid != 0) && lchown(path.c_str(), 0, 0) != 0) {
      error = path + ": " + std::strerror(errno);
      return errno;
    }
    if ((st.st_mode & 07777) != folder.mode && chmod(path.c_str(), folder.mode) != 0) {
      error = path + ": " + std::strerror(errno);
      return errno;
    }
  }
  // The lock files too: the accounts that use them first cannot make them.
  if (const int e = velk_lock_files_make(); e != 0) {
    error = root + "/locks: " + std::strerror(e);
    return e;
  }
  say("system root " + root + ": shared folders ready");
  return 0;
}

bool WriteSetup(const SuiteFiles& files, const SiteValues& site, std::string& error, const Say& say) {
  Writes writes;
  writes.Text(kDescriptionKey, "SDKName", "Corvane");
  writes.Text(kDescriptionKey, "Manufacturer", "LQT");
  writes.Dword(kDescriptionKey, "DefaultSdkType", 2);
  writes.Text(kDescriptionKey, "P11Image", files.halvex);
  writes.Text(kDescriptionKey, "SKFImage", files.pemberx);
  writes.Text(kDescriptionKey, "CSPName", "LQT Corvane CSP");
  writes.Text(kDeviceStackKey, "SKFPath", files.pemberx);
  writes.Text(kDeviceStackKey, "CSPPath", files.dornfel);
  writes.Text(kDeviceStackKey, "YlvanePath", files.ylvane);
  writes.Text(kSoftProviderKey, "Image Path", files.softcsp);
  writes.Dword(kSoftProviderKey, "Type", 1);
  // Stored without a terminating zero, as the configuration program does.
  writes.Text(kRunKey, kRunValue, files.tessmoor, false);
  if (site.authorityCertificate) writes.Binary(kKeyManagerKey, "AuthorityCertificate", *site.authorityCertificate);
  if (site.page) writes.Text(kKeyManagerKey, "VELKURL", *site.page);
  if (site.updateHost) writes.Text(kKeyManagerKey, "UpdateHost", *site.updateHost);
  if (site.trustAnchors) writes.Text(kKeyManagerKey, "UpdateTrustAnchors", *site.trustAnchors);
  std::string refused;
  if (const std::int32_t status = writes.Commit(refused); status != VELK_ERROR_SUCCESS) {
    error = "the registry refused " + (refused.empty() ? std::string("the set-up") : refused) + " (error " +
            std::to_string(status) + ")";
    return false;
  }
  say("device description Corvane: " + files.halvex + ", " + files.pemberx);
  say("provider stack: SKFPath, CSPPath " + files.dornfel + ", YlvanePath " + files.ylvane);
  say("software provider: " + files.softcsp);
  say("start with the session: Run \"Tessmoor\" = " + files.tessmoor);
  if (site.authorityCertificate) say("AuthorityCertificate: " + std::to_string(site.authorityCertificate->size()) + " bytes");
  if (site.page) say("VELKURL: " + *site.page);
  if (site.updateHost) say("UpdateHost: " + *site.updateHost);
  if (site.trustAnchors) say("UpdateTrustAnchors: " + *site.trustAnchors);

  if (!CallRegistration(files.grisholt, "DllRegisterServer", error)) return false;
  say("token provider \"LQT Corvane CSP\": " + files.grisholt);
  // Registered again as it was: an administrator's service stays one.
  const char* registration = RegisteredAsService() ? "/Service" : "/RegServer";
  if (!RunProgram(files.tessmoor, registration, error)) return false;
  say(std::string("scripting classes: tessmoor ") + registration);
  return true;
}

bool RemoveSetup(const SuiteFiles& files, std::string& error, const Say& say) {
  bool ok = true;
  std::string failure;
  if (!files.tessmoor.empty() && !RunProgram(files.tessmoor, "/UnregServer", failure)) {
    ok = false;
    error = failure;
  }
  if (!files.grisholt.empty() && !CallRegistration(files.grisholt, "DllUnregisterServer", failure)) {
    ok = false;
    error = failure;
  }
  // What those would have removed goes also when their files are gone.
  for (const char* key : {kTokenProviderKey, kDescriptionKey, kDeviceStackKey, kSoftProviderKey}) {
    DeleteWithEmptyParents(key);
  }
  {
    Key run;
    if (run.Open(kRunKey) == VELK_ERROR_SUCCESS) velk_reg_delete_value(run.get(), kRunValue);
  }
  DeleteEmptyKeys(kRunKey);
  // The scripting classes' container that their unregistration keeps.
  DeleteEmptyKeys(kClassesAppIdKey);
  say("registry set-up removed");
  if (MachineHiveIsEmpty()) {
    // Nothing of anyone's is left in it: no file of the suite's stays.
    const std::string root = RootFolder();
    // The hive with its write-ahead log and shared-memory index.
    for (const char* file : {"/registry/machine.db", "/registry/machine.db-wal", "/registry/machine.db-shm"}) {
      unlink((root + file).c_str());
    }
    rmdir((root + "/registry").c_str());
    // The lock files hold no one's data, only the locks of running programs.
    if (DIR* locks = opendir((root + "/locks").c_str()); locks != nullptr) {
      while (const dirent* entry = readdir(locks)) {
        if (entry->d_type == DT_REG) unlinkat(dirfd(locks), entry->d_name, 0);
      }
      closedir(locks);
    }
    for (auto folder = kSharedFolders.rbegin(); folder != kSharedFolders.rend(); ++folder) {
      rmdir((root + folder->path).c_str());
    }
    say("the machine's registry held nothing else: removed, with the empty shared folders");
  }
  return ok;
}

}  // namespace velksetup
