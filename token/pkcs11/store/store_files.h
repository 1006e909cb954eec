// The files of the object stores: where the software token's store lives,
// how it is read and replaced, and the locks that every process writing a
// store shares.
//
// The software token's store, "tokenobj.db" (0600), and its PIN records,
// "tokenpin.db" (0600), live in the user's own Halvex folder
// (account_folder.h). A store of the user's that earlier versions left in
// the machine's shared folder is read while the user's own is missing, and
// removed once the store is written to the user's own folder. Beside them,
// "tokenobj.db.lock" (0600) serialises the user's own writers of both.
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

#include <chrono>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex {

class StoreLock;

// The calling user's software token store; `create` makes its folders
// where missing. Empty when the user has no place for it, or when a folder
// on the way is refused (another user's, open to others, a link).
std::string softStoreFile(bool create);

// The store's bytes (none: empty). CKR_DEVICE_ERROR when a store that is
// there cannot be read, or is not a regular file of the user's.
CK_RV readSoftStore(std::vector<uint8_t>* store);

// The files of the software token's folder: its store and its PIN records.
inline constexpr char kSoftStoreFile[] = "tokenobj.db";
inline constexpr char kSoftRecordsFile[] = "tokenpin.db";

// Whether the file `held` (token_record.h) is still the one at its path.
bool softFileUnchanged(const HeldSoftFile& held);

// A file of the software token's folder: its bytes, *found false when there
// is none; with `held`, the file read is kept there. CKR_DEVICE_ERROR when
// one that is there cannot be read or is not a regular file of the user's
// (nothing is followed), or when its folder is refused.
CK_RV readSoftFile(std::string_view name, std::vector<uint8_t>* bytes, bool* found,
                   HeldSoftFile* held = nullptr);

// Replaces one file of the software token's folder whole, under the
// software token's store lock `lock`: first the temporary files that
// writers which ended mid-write left in the folder go (only names this
// module makes: the file's name, ".halvex-temp-" and six letters or
// digits), as no writer of the folder is at work while the lock is held;
// then the bytes go to such a temporary file beside it (0600), synced, and
// one rename puts them in its
// place. No hard link is needed. False when it is not replaced: then it is
// as it was. A store written to the user's own folder removes one of the
// user's left in the machine's shared folder.
bool replaceSoftFile(const StoreLock& lock, std::string_view name, std::span<const uint8_t> bytes);

// The lock shared by every process on one store: the software token's of
// the user, or one USB token's (by its serial number; a token whose serial
// number could not be read gets no lock, so nothing is written to it). Held for a whole read-modify-write, so that no writer
// overwrites what another just wrote. A USB token's lock is waited for at
// most kUsbWait, or not at all with `wait` false.
class StoreLock {
 public:
  static constexpr std::chrono::seconds kUsbWait{4};
  explicit StoreLock(const TOKEN_STRUCT& token, bool wait = true);
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;
  bool held() const { return held_; }
  // Another process held it past the wait (USB tokens only).
  bool timedOut() const { return timedOut_; }

 private:
  void lockSoftStore();
  void lockUsbStore(const TOKEN_STRUCT& token, bool wait);

  // Closing them releases the locks.
  velk::UniqueFd folder_;
  velk::UniqueFd file_;
  bool held_ = false;
  bool timedOut_ = false;
};

// The lock file's name for a USB token: "tokendb-" and the serial number
// field of its token information in hexadecimal; empty when the serial
// number could not be read.
std::string usbLockName(const TOKEN_STRUCT& token);

}  // namespace halvex
