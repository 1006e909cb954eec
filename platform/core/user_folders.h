// The folders that hold one user's own files: the checks that keep them the
// user's, and the user's data folder. The registry's user hives, the user
// folders of the libraries (velk_user_data_folder) and the user's profile
// (user_profile.h) use them.
#ifndef VELK_PLATFORM_CORE_USER_FOLDERS_H
#define VELK_PLATFORM_CORE_USER_FOLDERS_H

#include <sys/types.h>

#include <string>
#include <string_view>

namespace velk {

// A folder (symbolic links followed) that belongs to uid and that nobody
// else may write.
bool isOwnFolder(const std::string& path, uid_t uid);

// Makes a folder with exactly this mode (umask aside) when it is missing
// and create is set. With an owner, the folder (new or old) must be a real
// folder of that owner (not a link) that nobody else may write; with
// closed, nobody else may even enter it. 0 or an errno: EACCES for a folder
// that fails the checks, ENOENT for a missing one that was not to be made.
int makeFolder(const std::string& path, mode_t mode, const uid_t* owner, bool closed,
               bool create = true);

// The name of uid's account entry; "uid<number>" for a uid without one.
std::string accountName(uid_t uid);

// "velk" in uid's data folder (below), made 0700 when missing and create is
// set; it must be the user's and writable by nobody else.
int userVelkFolder(uid_t uid, bool create, std::string& folder);

// "velk/<name>" in uid's data folder: $XDG_DATA_HOME, else
// $HOME/.local/share, each only when it is an absolute path to a folder of
// the user's that nobody else may write; the home of the account entry only
// when HOME is unset. Folders missing on the way are made 0700 when create
// is set. "velk" must be the user's and writable by nobody else, "<name>"
// the user's and closed to everybody else. 0 with the folder's path in
// `folder`, or an errno (ENOENT: no data folder, or a folder missing).
int userDataFolder(uid_t uid, std::string_view name, bool create, std::string& folder);

}  // namespace velk

#endif
