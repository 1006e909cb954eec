// The software token's records file, "tokenpin.db" (store_files.h): a line
// "name=value" per record, each '%', control character and DEL of a value
// written as %XX (a label may hold any byte). It holds the token's PIN
// settings and label (login.h) and the generation of the token that its
// store belongs to (object_store.h).
#pragma once

#include "pkcs11/pkcs11.h"
#include "store_files.h"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace halvex {

struct SoftRecord {
  std::string name;
  std::string value;
};
using SoftRecords = std::vector<SoftRecord>;

// The account's records in file order, a name once (its last line wins);
// none when it has no records file yet. CKR_DEVICE_ERROR when the file or
// its folder is there but refused (store_files.h).
// With `held`, the file read is kept there (store_files.h).
CK_RV readSoftRecords(SoftRecords* records, HeldSoftFile* held = nullptr);
// The value of the record `name`; null when there is none.
const std::string* findSoftRecord(const SoftRecords& records, std::string_view name);
// Sets the record `name`, added at the end when there is none.
void setSoftRecord(SoftRecords& records, std::string_view name, std::string value);
// Replaces the records file whole with `records`, under the software
// token's store lock; false when it is not replaced (then it is as it was).
bool writeSoftRecords(const StoreLock& lock, const SoftRecords& records);

// Lower-case hexadecimal, as the records hold salts, hashes and ids.
std::string toHex(std::span<const uint8_t> bytes);
// The bytes of hexadecimal text; none for an odd length or another character.
std::optional<std::vector<uint8_t>> fromHex(std::string_view hex);

}  // namespace halvex
