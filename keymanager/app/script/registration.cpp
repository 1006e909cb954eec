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
#include "handoff/handoff_message.h"
#include "velk/platform.h"
#include "velk/registry.h"

namespace tessmoor::script {

namespace {

// {00020424-0000-0000-C000-000000000046}: the proxy of dual interfaces.
constexpr std::string_view kDualInterfaceProxy = "{00020424-0000-0000-C000-000000000046}";
constexpr std::string_view kExeName = "Tessmoor.EXE";

struct Root {
  VELK_HKEY hive;
  std::string classes;  // the classes key in that hive
};

Root RootOf(RegistrationScope scope) {
  return scope == RegistrationScope::Machine ? Root{VELK_HKEY_LOCAL_MACHINE, "SOFTWARE\\Classes"}
                                             : Root{VELK_HKEY_CURRENT_USER, "Software\\Classes"};
}

std::string TypeLibVersion() { return std::to_string(kTypeLibMajor) + "." + std::to_string(kTypeLibMinor); }

// Collects the writes of one registration; the texts live as long as it.
class Writes {
 public:
  explicit Writes(Root root) : root_(std::move(root)) {}

  void Key(const std::string& path) { Add(path, nullptr, ""); }
  void Text(const std::string& path, const char* name, const std::string& value) { Add(path, name, value); }

  int32_t Commit() {
    std::vector<VELK_REG_WRITE> writes;
    for (const Entry& e : entries_) {
      VELK_REG_WRITE w{};
      w.root = root_.hive;
      w.subkey = e.path.c_str();
      w.name = e.hasValue ? e.name.c_str() : nullptr;
      w.type = VELK_REG_SZ;
      w.data = e.hasValue ? reinterpret_cast<const uint8_t*>(e.value.c_str()) : nullptr;
      w.size = e.hasValue ? static_cast<uint32_t>(e.value.size() + 1) : 0;
      writes.push_back(w);
    }
    return velk_reg_write_all(writes.data(), static_cast<uint32_t>(writes.size()), nullptr);
  }

 private:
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

std::string AppIdKey() { return "AppID\\" + velk::GuidText(kAppId); }

void AddAppId(Writes& w) {
  w.Text(AppIdKey(), "", std::string(kServiceName));
  w.Text("AppID\\" + std::string(kExeName), "AppID", velk::GuidText(kAppId));
}

void AddClass(Writes& w, const ScriptClass& c, std::string_view programPath) {
  const std::string description = ClassDescription(c);
  const std::string progId = ProgId(c);
  const std::string independent = VersionIndependentProgId(c);
  const std::string clsid = velk::GuidText(c.clsid);
  const std::string clsidKey = "CLSID\\" + clsid;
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
  w.Key(clsidKey + "\\Programmable");
  w.Text(clsidKey + "\\LocalServer32", "", quoted);
  if (c.form == RegistrationForm::ServerExecutable) {
    w.Text(clsidKey + "\\LocalServer32", "ServerExecutable", std::string(programPath));
  }
  w.Text(clsidKey + "\\TypeLib", "", velk::GuidText(kLibId));
  if (c.form == RegistrationForm::ServerExecutable) w.Text(clsidKey + "\\Version", "", TypeLibVersion());
}

std::string LocaleKey() {
  char text[16];
  std::snprintf(text, sizeof text, "%x", static_cast<unsigned>(kTypeLibLcid));
  return text;
}

void AddTypeLibrary(Writes& w, std::string_view programPath) {
  const std::string libid = velk::GuidText(kLibId);
  const std::string versionKey = "TypeLib\\" + libid + "\\" + TypeLibVersion();
  const std::string path(programPath);
  const auto slash = path.find_last_of('/');
  const std::string folder = slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
  w.Text(versionKey, "", std::string(kTypeLibHelpString));
  w.Text(versionKey + "\\FLAGS", "", "0");
  // The library is built into the program.
  w.Text(versionKey + "\\" + LocaleKey() + "\\win32", "", path);
  w.Text(versionKey + "\\HELPDIR", "", folder);
  for (const ScriptClass& c : ScriptClasses()) {
    const std::string key = "Interface\\" + velk::GuidText(c.defaultInterface->iid);
    w.Text(key, "", std::string(c.defaultInterface->name));
    w.Text(key + "\\ProxyStubClsid", "", std::string(kDualInterfaceProxy));
    w.Text(key + "\\ProxyStubClsid32", "", std::string(kDualInterfaceProxy));
    w.Text(key + "\\TypeLib", "", libid);
    w.Text(key + "\\TypeLib", "Version", TypeLibVersion());
  }
}

bool Gone(int32_t err) { return err == VELK_ERROR_SUCCESS || err == VELK_ERROR_FILE_NOT_FOUND; }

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
  if (err == VELK_ERROR_FILE_NOT_FOUND) return VELK_ERROR_SUCCESS;
  if (err != VELK_ERROR_SUCCESS) return err;
  char name[256];
  uint32_t size = sizeof name;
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
  for (const ScriptClass& c : ScriptClasses()) {
    if (const int32_t err = DeleteTree(root, "CLSID\\" + velk::GuidText(c.clsid));
        err != VELK_ERROR_SUCCESS) {
      return err;
    }
  }
  const std::string appIdKey = root.classes + "\\" + AppIdKey();
  VELK_HKEY key = nullptr;
  int32_t err = velk_reg_open_key(root.hive, appIdKey.c_str(), VELK_KEY_ALL_ACCESS, &key);
  if (err == VELK_ERROR_FILE_NOT_FOUND) return VELK_ERROR_SUCCESS;
  if (err != VELK_ERROR_SUCCESS) return err;
  err = velk_reg_delete_value(key, "LocalService");
  velk_reg_close_key(key);
  return Gone(err) ? VELK_ERROR_SUCCESS : err;
}

int32_t Register(RegistrationScope scope, std::string_view programPath, bool asService) {
  if (programPath.empty() || programPath.find('\0') != std::string_view::npos)
    return VELK_ERROR_INVALID_PARAMETER;
  const Root root = RootOf(scope);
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

int32_t RegisterServiceServer(std::string_view programPath) {
  return Register(RegistrationScope::Machine, programPath, true);
}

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
  const bool service =
      velk_reg_query_value(key, "LocalService", &type, nullptr, &size) == VELK_ERROR_SUCCESS &&
      type == VELK_REG_SZ && size > 1;
  velk_reg_close_key(key);
  return {VELK_ERROR_SUCCESS, service};
}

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
  trees.push_back(libKey + "\\" + TypeLibVersion());
  trees.push_back(AppIdKey());
  trees.push_back("AppID\\" + std::string(kExeName));
  for (const std::string& path : trees) {
    if (const int32_t err = DeleteTree(root, path); err != VELK_ERROR_SUCCESS) return err;
  }
  // Containers that held only ours; "AppID" always stays.
  for (const std::string& path :
       {libKey, std::string("TypeLib"), std::string("CLSID"), std::string("Interface")}) {
    if (const int32_t err = DeleteIfEmpty(root, path); err != VELK_ERROR_SUCCESS) return err;
  }
  return VELK_ERROR_SUCCESS;
}

// ---- systemd units ----

namespace {

std::string RootFolder() {
  std::string root = velk_root();
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  if (root == "/") root.clear();
  return root;
}

bool SafeForUnit(std::string_view text) { return text.find_first_of(std::string_view("\n\r\0", 3)) == std::string_view::npos; }

// One quoted word of a unit line: backslash and quote escaped, "%" doubled
// (specifiers) and, on a command line, "$" doubled (variable expansion).
std::string Quoted(std::string_view text, bool commandLine) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '%') out += '%';
    if (c == '$' && commandLine) out += '$';
    out += c;
  }
  return out + "\"";
}

std::string ServiceLines(std::string_view programPath) {
  return "ExecStart=" + Quoted(programPath, true) + "\n" + "Environment=" +
         Quoted("VELK_ROOT=" + std::string(velk_root()), false) + "\n";
}

// Writes text as path whole: a temporary file beside it, fsync, rename.
int32_t WriteWhole(const std::string& path, const std::string& text) {
  std::string temporary = path + ".XXXXXX";
  const int fd = mkstemp(temporary.data());
  if (fd < 0) return errno;
  int32_t err = 0;
  if (fchmod(fd, 0644) != 0) err = errno;
  for (size_t done = 0; err == 0 && done < text.size();) {
    const ssize_t n = write(fd, text.data() + done, text.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) err = n < 0 ? errno : EIO;
    else done += static_cast<size_t>(n);
  }
  if (err == 0 && fsync(fd) != 0) err = errno;
  if (close(fd) != 0 && err == 0) err = errno;
  if (err == 0 && rename(temporary.c_str(), path.c_str()) != 0) err = errno;
  if (err != 0) unlink(temporary.c_str());
  return err;
}

int32_t MakeFolders(const std::string& folder) {
  for (size_t at = folder.find('/', 1);; at = folder.find('/', at + 1)) {
    const std::string part = folder.substr(0, at);
    if (mkdir(part.c_str(), 0755) != 0 && errno != EEXIST) return errno;
    if (at == std::string::npos) return 0;
  }
}

int32_t RemoveFile(const std::string& path) { return unlink(path.c_str()) == 0 || errno == ENOENT ? 0 : errno; }

struct UnitFile {
  std::string path;
  std::string text;
};

}  // namespace

std::string SystemUnitFolder() { return RootFolder() + "/etc/systemd/system"; }
std::string UserUnitFolder() { return RootFolder() + "/etc/systemd/user"; }

std::string ServiceUnitText(std::string_view programPath) {
  return "[Unit]\nDescription=" + std::string(kServiceName) + "\n\n[Service]\nType=notify\n" +
         ServiceLines(programPath) + "KillSignal=SIGTERM\n";
}

std::string ActivationSocketText() {
  return "[Unit]\nDescription=" + std::string(kServiceName) + " page connections of this user\n\n[Socket]\nListenStream=%t/" +
         std::string(handoff::kUserSocketName) + "\nSocketMode=0600\n\n[Install]\nWantedBy=sockets.target\n";
}

std::string ActivationServiceText(std::string_view programPath) {
  return "[Unit]\nDescription=" + std::string(kServiceName) + "\nRequires=" + std::string(kSocketUnitName) +
         "\n\n[Service]\n" + ServiceLines(programPath);
}

int32_t WriteUnits(UnitSet set, std::string_view programPath) {
  if (programPath.empty() || !SafeForUnit(programPath) || !SafeForUnit(velk_root())) return EINVAL;
  const std::string systemUnit = SystemUnitFolder() + "/" + std::string(kServiceUnitName);
  const std::string userService = UserUnitFolder() + "/" + std::string(kServiceUnitName);
  const std::string userSocket = UserUnitFolder() + "/" + std::string(kSocketUnitName);
  std::vector<UnitFile> writes;
  std::vector<std::string> removals;
  if (set == UnitSet::Service) {
    writes.push_back({systemUnit, ServiceUnitText(programPath)});
    removals = {userSocket, userService};
  } else {
    // The socket last, so that it never names a service not yet written.
    writes.push_back({userService, ActivationServiceText(programPath)});
    writes.push_back({userSocket, ActivationSocketText()});
    removals = {systemUnit};
  }
  for (const std::string& path : removals) {
    if (const int32_t err = RemoveFile(path); err != 0) return err;
  }
  for (const UnitFile& unit : writes) {
    const std::string folder = unit.path.substr(0, unit.path.rfind('/'));
    if (const int32_t err = MakeFolders(folder); err != 0) return err;
    if (const int32_t err = WriteWhole(unit.path, unit.text); err != 0) return err;
  }
  return 0;
}

int32_t RemoveUnits() {
  for (const std::string& path : {UserUnitFolder() + "/" + std::string(kSocketUnitName),
                                  UserUnitFolder() + "/" + std::string(kServiceUnitName),
                                  SystemUnitFolder() + "/" + std::string(kServiceUnitName)}) {
    if (const int32_t err = RemoveFile(path); err != 0) return err;
  }
  return 0;
}

}  // namespace tessmoor::script
