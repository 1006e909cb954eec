// The calling account's profile, the folder that "C:\Users\<name>" maps
// to (velk_map_path): the software provider's key containers, the key
// manager's logs and temporary files. It is the account's own, in a place
// no other account can make first or write:
//   - "c/Users/<name>" in the system root when the root is the account's
//     own (it owns it and nobody else may write it: a test's or a
//     developer's root) and "c" and "c/Users" there are its own too (made
//     0755 when missing); the profile is made 0700 and must be the
//     account's, no link, writable by nobody else;
//   - "velk/profile" (0700) in the account's data folder (user_folders.h)
//     wherever "c/Users" is the machine's folder (sticky: velk-setup makes
//     it root's 01755, earlier versions made it open to all, 01777) or the
//     root is not the account's own, as on an installed machine for every
//     account, root's service included.
//     When it is made, the account's own part of a profile that earlier
//     versions kept in "c/Users/<name>" of the system root moves into it
//     first (earlier_profile.h), under a lock in the account's "velk"
//     folder, so that no process sees it half filled.
// Anything else on the way (another account's folder, a link, a folder
// writable by others without the sticky bit) is refused.
#ifndef VELK_PLATFORM_CORE_USER_PROFILE_H
#define VELK_PLATFORM_CORE_USER_PROFILE_H

#include <sys/types.h>

#include <string>

namespace velk {

// uid's profile folder, made when missing. 0 with its path in `folder`, or
// an errno: ENOENT when there is no data folder, EACCES when a folder on
// the way is refused, another when an earlier profile could not be moved
// in (then no profile is made, and the next call carries on).
int userProfileFolder(uid_t uid, std::string& folder);

}  // namespace velk

#endif
