// Moving a profile that earlier versions kept in the machine's
// "c/Users/<name>" into the account's own profile folder.
//
// Every account could make folders there (earlier versions made "c/Users"
// open to all), so only what is
// the account's own moves: the folder "<name>" itself, then each entry in
// it, must belong to the account, be a folder or a regular file with one
// name (no links, no hard links another account could have made) and be
// writable by nobody else. Whatever fails that stays where it is and is not
// read, and neither is anything below a folder that fails it.
#ifndef VELK_PLATFORM_CORE_EARLIER_PROFILE_H
#define VELK_PLATFORM_CORE_EARLIER_PROFILE_H

#include <sys/types.h>

#include <string>

namespace velk {

// Moves the account's own entries of "<users>/<name>" into the folder
// `into` (a folder of the account's, not yet in use), keeping each file's
// bytes, rights (none for others to write) and times; folders emptied go.
// Files are renamed, and copied where the two are on different file
// systems: then an original goes only once its copy, and each folder name
// on its way into `into` (`into`'s own too), is synced, so that a power cut
// leaves every file in one place at least. Entries already in `into` (from
// a move that was cut short) are replaced, so running it again finishes an
// earlier run. 0 when there was
// nothing, nothing of the account's, or all of it moved; an errno when a
// move failed (what had moved stays in `into`).
int moveEarlierProfile(const std::string& users, const std::string& name, const std::string& into,
                       uid_t uid);

}  // namespace velk

#endif
