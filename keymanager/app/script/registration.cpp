// The registry keys of the scripting module.
#include "app/script/registration.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <deque>
#include <string>
#include <vector>

#include "app/script/script_classes.h"
#include "velk/platform.h"
#include "velk/registry.h"

namespace tessmoor::script {

namespace {

// {00020424-0000-0000-C000-000000000046}: the proxy of dual interfaces.
constexpr std::string_view kDualInterfaceProxy = "{00020424-0000-0000-C000-000000000046}";
// The name of the key under AppID whose AppID value points this program's file name back to
// kAppId.
constexpr std::string_view kExeName = "Tessmoor.EXE";

// A hive and the classes key in it; every path passed to Writes and DeleteTree is relative to
// classes.
struct Root {
  VELK_HKEY hive;
  std::string classes;  // the classes key in that hive
};

// Any scope other than Machine selects the current user's hive.
Root RootOf(RegistrationScope scope) {
  return scope == RegistrationScope::Machine ? Root{VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes"}
                                             : Root{VELK_HKEY_CURRENT_USER, "Software\\Classes"};
}

// With kTypeLibMajor 1 and kTypeLibMinor 0 this gives "1.0", which names the library's version key
// and fills the Version values.
std::string TypeLibVersion() { return std::to_string(kTypeLibMajor) + "." + std::to_string(kTypeLibMinor); }

// Collects the writes of one registration; the texts live as long as it.
class Writes {
 public:
  // Nothing reaches the registry until Commit, so all the keys of one registration go out in a
  // single call.
  explicit Writes(Root root) : root_(std::move(root)) {}

  void Key(const std::string& path) { Add(path, nullptr, ""); }
  void Text(const std::string& path, const char* name, const std::string& value) { Add(path, name, value); }

  // Builds one VELK_REG_WRITE per entry, in the order they were added. Their pointers point into
  // entries_, so they stay valid only while this object lives and entries_ is left unchanged.
  int32_t Commit() {
    std::vector<VELK_REG_WRITE> writes;
    for (const Entry& e : entries_) {
      VELK_REG_WRITE w{};
      w.root = root_.hive;
      w.subkey = e.path.c_str();
      w.name = e.hasValue ? e.name.c_str() : nullptr;
      w.type = VELK_REG_SZ;
      w.data = e.hasValue ? reinterpret_cast<const uint8_t*>(e.value.c_str()) : nullptr;
      // The size counts the terminating NUL, so "0" writes 2 bytes; a bare key gets null data and
      // size 0.
      w.size = e.hasValue ? static_cast<uint32_t>(e.value.size() + 1) : 0;
      writes.push_back(w);
    }
    return velk_reg_write_all(writes.data(), static_cast<uint32_t>(writes.size()), nullptr);
  }

 private:
  // path already starts with the classes key; hasValue false marks a key that is written without a
  // value.
  struct Entry {
    std::string path;
    bool hasValue;
    std::string name;
    std::string value;
  };
  void Add(const std::string& path, const char* name, const std::string& value) {
    // A null name writes the key alone; "" the default value.
    entries_.push_back({root_.classes + "\\" + path, name != nullptr, name != nullptr ? name : "", value});
  }

  Root root_;
  std::deque<Entry> entries_;  // stable addresses for the writes' pointers
};

// The AppID key's path relative to the classes key, shared by writing, clearing and deleting.
std::string AppIdKey() { return "AppID\\" + velk::GuidText(kAppId); }

// Writes two keys: the AppID key, whose default value is the service name, and the executable's
// key, whose AppID value names that same AppID.
void AddAppId(Writes& w) {
  w.Text(AppIdKey(), "", std::string(kServiceName));
  w.Text("AppID\\" + std::string(kExeName), "AppID", velk::GuidText(kAppId));
}

// Writes both ProgID keys, each naming the CLSID, and gives the independent one a CurVer that
// points at the versioned ProgID. ProgIdValues puts both ProgIDs in the CLSID key;
// ServerExecutable puts the unquoted path and the library version there instead.
void AddClass(Writes& w, const ScriptClass& c, std::string_view programPath) {
  const std::string description = ClassDescription(c);
  const std::string progId = ProgId(c);
  const std::string independent = VersionIndependentProgId(c);
  const std::string clsid = velk::GuidText(c.clsid);
  const std::string clsidKey = "CLSID\\" + clsid;
  // The default LocalServer32 value gets the path in quotes, so a path containing spaces stays a
  // single command word.
  const std::string quoted = "\"" + std::string(programPath) + "\"";

  w.Text(progId, "", description);
  w.Text(progId + "\\CLSID", "", clsid);
  w.Text(independent, "", description);
  w.Text(independent + "\\CLSID", "", clsid);
  w.Text(independent + "\\CurVer", "", progId);

  w.Text(clsidKey, "", description);
  if (c.form == RegistrationForm::ProgIdValues) {
    w.Text(clsidKey + "\\ProgID", "", progId);
    w.Text(clsidKey + "\\VersionIndependentProgID", "", independent);
  }
  // Programmable is written as a key with no value.
  w.Key(clsidKey + "\\Programmable");
  w.Text(clsidKey + "\\LocalServer32", "", quoted);
  if (c.form == RegistrationForm::ServerExecutable) {
    w.Text(clsidKey + "\\LocalServer32", "ServerExecutable", std::string(programPath));
  }
  w.Text(clsidKey + "\\TypeLib", "", velk::GuidText(kLibId));
  if (c.form == RegistrationForm::ServerExecutable) w.Text(clsidKey + "\\Version", "", TypeLibVersion());
}

// The locale key is the LCID in lowercase hex with no leading zeros, so 1033 gives "409".
std::string LocaleKey() {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(kTypeLibLcid));
  return text;
}

void AddTypeLibrary(Writes& w, std::string_view programPath) {
  const std::string libid = velk::GuidText(kLibId);
  const std::string versionKey = "TypeLib\\" + libid + "\\" + TypeLibVersion();
  const std::string path(programPath);
  // Only '/' is searched. For "/opt/app/bin/prog", HELPDIR gets "/opt/app/bin/" with its trailing
  // slash; a path with no '/' gets an empty folder.
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  w.Text(versionKey, "", std::string(kTypeLibHelpString));
  w.Text(versionKey + "\\FLAGS", "", "0");
  // The library is built into the program.
  w.Text(versionKey + "\\" + LocaleKey() + "\\win32", "", path);
  w.Text(versionKey + "\\HELPDIR", "", folder);
  // Each class's default interface is registered with the dual-interface proxy and linked back to
  // this library and version.
  for (const ScriptClass& c : ScriptClasses()) {
    const std::string key = "Interface\\" + velk::GuidText(c.defaultInterface->iid);
    w.Text(key, "", std::string(c.defaultInterface->name));
    w.Text(key + "\\ProxyStubClsid", "", std::string(kDualInterfaceProxy));
    w.Text(key + "\\ProxyStubClsid32", "", std::string(kDualInterfaceProxy));
    w.Text(key + "\\TypeLib", "", libid);
    w.Text(key + "\\TypeLib", "Version", TypeLibVersion());
  }
}

// A key or value that is already absent counts as removed, so clearing a fresh registry or
// unregistering twice both succeed.
bool Gone(int32_t err) { return err == VELK_ERROR_SUCCESS || err == VELK_ERROR_FILE_NOT_FOUND; }

// Removes the key along with its subkeys and values; only errors other than not-found are
// returned.
int32_t DeleteTree(const Root& root, const std::string& path) {
  const std::string full = root.classes + "\\" + path;
  const int32_t err = velk_reg_delete_tree(root.hive, full.c_str());
  return Gone(err) ? VELK_ERROR_SUCCESS : err;
}

// Deletes the key when it holds neither subkeys nor values.
int32_t DeleteIfEmpty(const Root& root, const std::string& path) {
  const std::string full = root.classes + "\\" + path;
  VELK_HKEY key = nullptr;
  int32_t err = velk_reg_open_key(root.hive, full.c_str(), VELK_KEY_READ, &key);
  // A missing key is already the wanted outcome.
  if (err == VELK_ERROR_FILE_NOT_FOUND) return VELK_ERROR_SUCCESS;
  if (err != VELK_ERROR_SUCCESS) return err;
  char name[256];
  uint32_t size = sizeof name;
  // Only a NO_MORE_ITEMS answer at index 0 counts as empty; any other answer, errors included,
  // keeps the key.
  const bool hasKey = velk_reg_enum_key(key, 0, name, &size) != VELK_ERROR_NO_MORE_ITEMS;
  size = sizeof name;
  const bool hasValue =
      velk_reg_enum_value(key, 0, name, &size, nullptr, nullptr, nullptr) != VELK_ERROR_NO_MORE_ITEMS;
  velk_reg_close_key(key);
  if (hasKey || hasValue) return VELK_ERROR_SUCCESS;
  err = velk_reg_delete_key(root.hive, full.c_str());
  return Gone(err) ? VELK_ERROR_SUCCESS : err;
}

// The class keys (each CLSID key is replaced whole, so nothing stale stays
// in it) and the LocalService value of an earlier service registration.
int32_t ClearForRegistration(const Root& root) {
  // Stops at the first CLSID tree that cannot be removed, before anything has been written.
  for (const ScriptClass& c : ScriptClasses()) {
    if (const int32_t err = DeleteTree(root, "CLSID\\" + velk::GuidText(c.clsid));
        err != VELK_ERROR_SUCCESS) {
      return err;
    }
  }
  const std::string appIdKey = root.classes + "\\" + AppIdKey();
  VELK_HKEY key = nullptr;
  // Deleting a value needs full access; a missing AppID key leaves nothing to clear.
  int32_t err = velk_reg_open_key(root.hive, appIdKey.c_str(), VELK_KEY_ALL_ACCESS, &key);
  if (err == VELK_ERROR_FILE_NOT_FOUND) return VELK_ERROR_SUCCESS;
  if (err != VELK_ERROR_SUCCESS) return err;
  // LocalService is removed for every registration and written again only by the service form, so
  // a plain registration never keeps it.
  err = velk_reg_delete_value(key, "LocalService");
  velk_reg_close_key(key);
  return Gone(err) ? VELK_ERROR_SUCCESS : err;
}

int32_t Register(RegistrationScope scope, std::string_view programPath, bool asService) {
  // An empty path is refused, and so is one with an embedded NUL, because entries are passed on
  // through c_str, which would cut the path at that NUL.
  if (programPath.empty() || programPath.find('\0') != std::string_view::npos)
    return VELK_ERROR_INVALID_PARAMETER;
  const Root root = RootOf(scope);
  // Clearing takes effect on its own first; the new keys then go out in one Commit.
  if (const int32_t err = ClearForRegistration(root); err != VELK_ERROR_SUCCESS) return err;
  Writes w(root);
  AddAppId(w);
  if (asService) w.Text(AppIdKey(), "LocalService", std::string(kServiceName));
  for (const ScriptClass& c : ScriptClasses()) AddClass(w, c, programPath);
  AddTypeLibrary(w, programPath);
  return w.Commit();
}

}  // namespace

int32_t RegisterServer(RegistrationScope scope, std::string_view programPath) {
  return Register(scope, programPath, false);
}

// The service form always writes to the machine hive; no per-user variant exists.
int32_t RegisterServiceServer(std::string_view programPath) {
  return Register(RegistrationScope::Machine, programPath, true);
}

// Reads through HKCR, so a per-user registration is found as well as a machine one.
AppIdRegistration ReadAppIdRegistration() {
  VELK_HKEY appIds = nullptr;
  int32_t err = velk_reg_open_key(VELK_HKEY_CLASSES_ROOT, "AppID", VELK_KEY_READ, &appIds);
  if (err != VELK_ERROR_SUCCESS) return {err, false};
  VELK_HKEY key = nullptr;
  err = velk_reg_open_key(appIds, velk::GuidText(kAppId).c_str(), VELK_KEY_READ, &key);
  velk_reg_close_key(appIds);
  if (err != VELK_ERROR_SUCCESS) return {err, false};
  uint32_t type = 0;
  uint32_t size = 0;
  // The first query asks only for type and size. A string's size counts its NUL, so size > 1 means
  // a non-empty name; an empty value or a non-string value does not mark a service.
  const bool service =
      velk_reg_query_value(key, "LocalService", &type, nullptr, &size) == VELK_ERROR_SUCCESS &&
      type == VELK_REG_SZ && size > 1;
  velk_reg_close_key(key);
  return {VELK_ERROR_SUCCESS, service};
}

// Deletes every tree that Register writes, stopping at the first failure, and then prunes the
// shared container keys.
int32_t UnregisterServer(RegistrationScope scope) {
  const Root root = RootOf(scope);
  std::vector<std::string> trees;
  for (const ScriptClass& c : ScriptClasses()) {
    trees.push_back("CLSID\\" + velk::GuidText(c.clsid));
    trees.push_back(ProgId(c));
    trees.push_back(VersionIndependentProgId(c));
    trees.push_back("Interface\\" + velk::GuidText(c.defaultInterface->iid));
  }
  const std::string libKey = "TypeLib\\" + velk::GuidText(kLibId);
  // Only this version's key is removed here; the library key itself goes with the containers below
  // once it is empty.
  trees.push_back(libKey + "\\" + TypeLibVersion());
  trees.push_back(AppIdKey());
  trees.push_back("AppID\\" + std::string(kExeName));
  for (const std::string& path : trees) {
    if (const int32_t err = DeleteTree(root, path); err != VELK_ERROR_SUCCESS) return err;
  }
  // Containers that held only ours; "AppID" always stays.
  for (const std::string& path :
       {libKey, std::string("TypeLib"), std::string("CLSID"), std::string("Interface")}) {
    // libKey is checked before TypeLib, so TypeLib can become empty and be removed in the same
    // pass.
    if (const int32_t err = DeleteIfEmpty(root, path); err != VELK_ERROR_SUCCESS) return err;
  }
  return VELK_ERROR_SUCCESS;
}

}  // namespace tessmoor::script
