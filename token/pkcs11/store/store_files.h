// The files of the object stores: where the software token's store lives,
// how it is read and replaced, and the locks that every process writing a
// store shares.
//
// The software token holds one user's private keys, so each user has their
// own, in a folder of the user's that nobody else may write, the file 0600:
//   - "c:\halvex\tokenobj.db" under the system root when the root is the
//     user's own (a test's or a developer's root, or root's own system
//     root) and "c/halvex" there is the user's own too;
//   - otherwise, and wherever "c/halvex" is the machine's shared folder
//     (sticky and open to all, as velk-setup makes it), "velk/halvex/
//     tokenobj.db" in the user's data folder (velk_user_data_folder).
//     A store of the user's that earlier versions left in the shared
//     folder is read while the user's own is missing, and removed once the
//     store is written to the user's own folder.
// Beside it, "tokenobj.db.lock" (0600) serialises the user's own writers.
//
// A USB token keeps its store on the token; every account that uses the
// token shares its lock, "c:\halvex\lock\tokendb-<serial in hex>", in the
// machine's sticky lock folder (velk-setup makes it 1777). Whoever comes
// first makes the file (0644: flock needs only reading); every account opens
// it read-only, whoever made it, and holds the lock folder shared and the
// file exclusively. Where no regular file can be opened there (a link, a
// FIFO, a file closed to the account) it holds the lock folder exclusively,
// which excludes every writer of every token. Either way two writers of one
// token exclude each other, and nothing at the lock path is followed,
// written or changed. The lock orders the programs that take it; the
// account that made a lock file could remove it and split them, but it can
// write the token's store itself just as well.
//
// Any account can also hold these locks for as long as it likes, so a USB
// store lock is waited for a few seconds at most: then it is not held and
// timedOut() says why.
#pragma once

#include "token_record.h"

#include "velk/unique_fd.h"

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace halvex {

// The calling user's software token store; `create` makes its folders
// where missing. Empty when the user has no place for it, or when a folder
// on the way is refused (another user's, open to others, a link).
std::string softStoreFile(bool create);

// The store's bytes (none: empty). CKR_DEVICE_ERROR when a store that is
// there cannot be read, or is not a regular file of the user's.
CK_RV readSoftStore(std::vector<uint8_t>* store);

// Replaces the store whole: a temporary file beside it (0600), synced, then
// renamed over it.
bool replaceSoftStore(std::span<const uint8_t> bytes);

// The lock shared by every process on one store: the software token's of
// the user, or one USB token's (by its serial number; a token without one
// by its reader). Held for a whole read-modify-write, so that no writer
// overwrites what another just wrote.
class StoreLock {
 public:
  explicit StoreLock(const TOKEN_STRUCT& token);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return held_; }
  // Another process held it past the wait (USB tokens only).
  bool timedOut() const { return timedOut_; }

 private:
  void lockSoftStore();
  void lockUsbStore(const TOKEN_STRUCT& token);

  // Closing them releases the locks.
  velk::UniqueFd folder_;
  velk::UniqueFd file_;
  bool held_ = false;
  bool timedOut_ = false;
};

// The lock file's name for a USB token: "tokendb-" and the serial number
// (else the reader's name) in hexadecimal.
std::string usbLockName(const TOKEN_STRUCT& token);

}  // namespace halvex
