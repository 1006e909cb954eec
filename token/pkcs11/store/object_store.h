// The object store: the token-object list of a token serialised as one
// P11Data record, kept in the user's "tokenobj.db" for the software token
// (store_files.h) and in "tokendb" on a USB token; written after every
// change, restored when a token record is filled and refreshed before every
// search.
#pragma once

#include "token_record.h"

#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex {

class StoreLock;

// P11Data: object count, then per object its attribute count and per
// attribute type, length and value; all integers 32-bit little-endian.
std::vector<uint8_t> serializeObjects(const OBJECT_LIST& objects);
// One object record (attribute count and attributes), as key wrapping uses.
void appendObjectRecord(const ATTRIBUTE_LIST& attributes, std::vector<uint8_t>& out);
// The attribute lists of a record; nullopt when a count or length runs past
// the end (nothing beyond the end is read). Bytes after the last record are
// ignored.
std::optional<std::vector<ATTRIBUTE_LIST>> parseObjects(std::span<const uint8_t> store);
// One object record from the front of `data`; *used receives its size.
std::optional<ATTRIBUTE_LIST> parseObjectRecord(std::span<const uint8_t> data, size_t* used);

// The calling user's software token store file, its folders made where
// missing; empty when the user has no place for it.
std::string softStorePath();

// The token's generation: a random id that each initialisation writes into
// the software token's records file (soft_records.h) under this name, and
// that the store (the software token's and a USB token's) carries in a
// trailer after its last record. A software store of another generation
// is an older token's: it reads as empty, and the next write replaces it.
// Files of earlier versions name none: such a store belongs to any
// records, and such records to any store.
inline constexpr char kSoftGenerationRecord[] = "TokenGeneration";

// Writes this process's changes to the token's store: under a lock shared
// by every process on that store, the store is read as it is now and the
// objects this process added or removed since its last read or write are
// applied to it, so another process's objects are kept; the token-object
// list then holds the store's objects (this process's with their handles).
// A store that cannot be read is not overwritten (CKR_DEVICE_ERROR); a card
// store that would not read back is full (CKR_DEVICE_MEMORY); a write that
// fails is CKR_GENERAL_ERROR. The software store is written to a temporary
// file and renamed. A store of another generation than the record's (the
// token was re-initialised by another program since this one read it) is
// not written: CKR_DEVICE_REMOVED, and the record is marked re-initialised.
CK_RV CII_BackupTokenObjects(TOKEN_STRUCT& token);
// The store's part of C_InitToken on the software token, under `lock`:
// writeRecords(generation) writes the new token's records, naming a new
// generation; that one rename decides between the old token and the new
// one. Then the new token's empty store replaces the old one, a clean-up
// whose failure changes nothing any reader sees; this process's record of
// the store and its token-object list become the new token's. A store that
// names no generation (an earlier version's) is first marked as the old
// token's. writeRecords' failure is the answer, with nothing changed;
// CKR_FUNCTION_FAILED when the store cannot be read or marked.
CK_RV initSoftStore(TOKEN_STRUCT& token, const StoreLock& lock,
                    const std::function<CK_RV(std::string_view generation)>& writeRecords);
// The store's part of C_InitToken on a USB token whose application was
// just made afresh, under the store lock the caller holds: its store is
// written empty, carrying a new generation after its (no) records as the
// software store does, and this process's record of the store and its
// token-object list become the empty store's. CKR_GENERAL_ERROR when the
// card does not take the write.
CK_RV emptyUsbStore(TOKEN_STRUCT& token, const StoreLock& lock);
// Whether another program re-initialised the token since this record read
// it (the record is then marked so). Cheap while nothing changed: the
// software token's records file is compared with the one last read (two
// file-status calls). A USB token is asked only with `askCard`: its count
// of card changes is compared with the one last seen, then its store's
// header (two card commands), and only a store that changed is read.
// Without it a USB token is found re-initialised by what reads its store
// anyway (a write, a search), by a login, which asks, and by the card
// itself, which has forgotten the old token's login.
bool tokenReinitialised(TOKEN_STRUCT& token, bool askCard);
// Reads the store (a card's under the store lock), records it with its
// length and digest and, with `parse`, appends its objects to the
// token-object list with new handles. With `parse` (a new record's first
// read) the record takes the token's generation; without it a store of
// another generation is not taken in: CKR_DEVICE_REMOVED, the record marked
// re-initialised. Without `waitForLock` a card's store lock that another
// process holds is not waited for: the store is read without it, as after
// a wait that timed out.
CK_RV CII_RestoreTokenObjects(TOKEN_STRUCT& token, uint32_t slotId, bool parse, bool waitForLock = true);
// The refresh's middle step: drops the objects rebuilt from containers.
CK_RV CII_FreeTokenObjectLists(TOKEN_STRUCT& token);
// The refresh before a search: re-reads the store and, when another writer
// changed it (length or bytes), takes its objects in; objects this process
// holds unchanged keep their handles. A USB token's container objects are
// rebuilt.
CK_RV refreshTokenObjects(TOKEN_STRUCT& token);
// The same for a search of a session: on a USB token whose store header,
// container list and this process's container changes are as at the last
// complete refresh, nothing more is read (two commands on the session's
// open application).
CK_RV refreshTokenObjects(TOKEN_STRUCT& token, SessionContainers& kept);

}  // namespace halvex
