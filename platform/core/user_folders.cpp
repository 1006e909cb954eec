#include "user_folders.h"

#include "velk/platform.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace velk {

namespace {

// A field of uid's account entry; empty without an entry.
template <typename Field>
std::string accountField(uid_t uid, Field field) {
  passwd pw{};
  passwd* found = nullptr;
  std::vector<char> buffer(16384);
  if (getpwuid_r(uid, &pw, buffer.data(), buffer.size(), &found) != 0 || found == nullptr) return {};
  const char* value = field(*found);
  return value != nullptr ? value : std::string();
}

std::string accountHome(uid_t uid) {
  std::string home = accountField(uid, [](const passwd& pw) { return pw.pw_dir; });
  return home.starts_with('/') ? home : std::string();
}

// The user's data folder: $XDG_DATA_HOME, else $HOME/.local/share, each
// taken only when it names one of the user's own folders (an inherited one
// of another user, or one others may write, is not taken); the account's
// home from the user database only when HOME is unset (a uid without an
// account entry, as containers often run, has none). Empty when there is
// none.
std::string dataFolder(uid_t uid) {
  const auto ownAbsolute = [uid](const char* path) {
    return path != nullptr && path[0] == '/' && isOwnFolder(path, uid);
  };
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (ownAbsolute(xdg)) return xdg;
  const char* homeVariable = std::getenv("HOME");
  std::string home;
  if (homeVariable != nullptr) {
    if (ownAbsolute(homeVariable)) home = homeVariable;
  } else {
    home = accountHome(uid);
  }
  return home.empty() ? std::string() : home + "/.local/share";
}

// Makes the missing folders of path, each 0700 (the user's data folders);
// without create, a missing one is ENOENT.
int makeParents(const std::string& path, bool create) {
  for (size_t pos = path.find('/', 1);; pos = path.find('/', pos + 1)) {
    const std::string folder = path.substr(0, pos);
    if (create) {
      if (mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return errno;
    } else {
      struct stat st {};
      if (stat(folder.c_str(), &st) != 0) return errno;
      if (!S_ISDIR(st.st_mode)) return ENOTDIR;
    }
    if (pos == std::string::npos) return 0;
  }
}

}  // namespace

bool isOwnFolder(const std::string& path, uid_t uid) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == uid &&
         (st.st_mode & 022) == 0;
}

int makeFolder(const std::string& path, mode_t mode, const uid_t* owner, bool closed, bool create) {
  if (create) {
    if (mkdir(path.c_str(), mode) == 0) {
      if (chmod(path.c_str(), mode) != 0) return errno;
    } else if (errno != EEXIST) {
      return errno;
    }
  }
  struct stat st {};
  if (lstat(path.c_str(), &st) != 0) return errno;
  if (!S_ISDIR(st.st_mode)) return EACCES;
  if (owner != nullptr &&
      (st.st_uid != *owner || (st.st_mode & (closed ? mode_t{077} : mode_t{022})) != 0)) {
    return EACCES;
  }
  return 0;
}

std::string accountName(uid_t uid) {
  const std::string name = accountField(uid, [](const passwd& pw) { return pw.pw_name; });
  return name.empty() ? "uid" + std::to_string(uid) : name;
}

int userVelkFolder(uid_t uid, bool create, std::string& folder) {
  const std::string data = dataFolder(uid);
  if (data.empty()) return ENOENT;
  if (const int err = makeParents(data, create); err != 0) return err;
  const std::string velk = data + "/velk";
  if (const int err = makeFolder(velk, 0700, &uid, false, create); err != 0) return err;
  folder = velk;
  return 0;
}

int userDataFolder(uid_t uid, std::string_view name, bool create, std::string& folder) {
  std::string velk;
  if (const int err = userVelkFolder(uid, create, velk); err != 0) return err;
  const std::string own = velk + "/" + std::string(name);
  if (const int err = makeFolder(own, 0700, &uid, true, create); err != 0) return err;
  folder = own;
  return 0;
}

}  // namespace velk

extern "C" VELK_API size_t velk_user_data_folder(const char* name, int create, char* out,
                                                 size_t cap) {
  if (name == nullptr || name[0] == '\0' || std::strchr(name, '/') != nullptr ||
      std::strcmp(name, ".") == 0 || std::strcmp(name, "..") == 0) {
    velk_set_last_error(VELK_ERROR_INVALID_PARAMETER);
    return 0;
  }
  std::string folder;
  if (const int err = velk::userDataFolder(geteuid(), name, create != 0, folder); err != 0) {
    velk_set_last_error(err == ENOENT || err == ENOTDIR ? VELK_ERROR_PATH_NOT_FOUND
                                                        : VELK_ERROR_ACCESS_DENIED);
    return 0;
  }
  if (out == nullptr || folder.size() >= cap) {
    velk_set_last_error(VELK_ERROR_INSUFFICIENT_BUFFER);
    return folder.size();
  }
  std::memcpy(out, folder.c_str(), folder.size() + 1);
  return folder.size();
}
