// velk_reg_write_all: many keys and values, checked first and then written
// in one transaction per hive, so that a refused or interrupted batch leaves
// nothing of itself behind.
#include "key_lookup.h"
#include "velk/registry.h"

#include <cstring>
#include <new>
#include <span>
#include <vector>

namespace velk::reg {

namespace {

// Only the three predefined roots pass. plan refuses any other handle, including keys the caller
// opened, with VELK_ERROR_INVALID_HANDLE.
bool isPredefined(VELK_HKEY key) {
  return key == VELK_HKEY_LOCAL_MACHINE || key == VELK_HKEY_CURRENT_USER ||
         key == VELK_HKEY_CLASSES_ROOT;
}

// One checked entry of the batch. index is its place in the caller's array. withValue false means
// only the key path is created. data views the caller's buffer without copying it, so it is good
// only during the call.
struct PlannedWrite {
  std::uint32_t index;
  Location at;
  bool withValue;
  std::string name;
  std::uint32_t type;
  std::span<const std::uint8_t> data;
};

// Checks one write and finds the hive it goes to.
std::int32_t plan(const VELK_REG_WRITE& w, std::uint32_t index, PlannedWrite& out) {
  if (!isPredefined(w.root)) return VELK_ERROR_INVALID_HANDLE;
  KeyRef ref;
  if (const auto err = resolveKey(w.root, ref); err != VELK_ERROR_SUCCESS) return err;
  KeyPath rel;
  if (!parseKeyPath(w.subkey, rel)) return VELK_ERROR_INVALID_PARAMETER;
  out.index = index;
  out.at = locate(ref, writeView(ref), rel);
  if (!out.at.hive->writable()) return VELK_ERROR_ACCESS_DENIED;
  // A null name makes the entry create its key only, and the value checks below are skipped.
  out.withValue = w.name != nullptr;
  if (!out.withValue) return VELK_ERROR_SUCCESS;
  out.name = w.name;
  if (out.name.size() > kMaxValueNameLength) return VELK_ERROR_INVALID_PARAMETER;
  if (w.data == nullptr && w.size != 0) return VELK_ERROR_INVALID_PARAMETER;
  // A DWORD must carry exactly 4 bytes; sizes 3 and 8 are both refused.
  if (w.type == VELK_REG_DWORD && w.size != 4) return VELK_ERROR_INVALID_PARAMETER;
  out.type = w.type;
  // Null data with size 0 leaves data as an empty span.
  if (w.data != nullptr) out.data = std::span(w.data, w.size);
  return VELK_ERROR_SUCCESS;
}

// The writes that go to one hive, inside its transaction.
std::int32_t apply(sqlite3* db, const std::vector<PlannedWrite>& writes, Hive* hive,
                   std::uint32_t& failed) {
  for (const PlannedWrite& w : writes) {
    if (w.at.hive != hive) continue;
    // Set before each step, so an error from createPath or writeValue reports this entry's index.
    failed = w.index;
    std::int64_t id = 0;
    if (const auto err = createPath(db, w.at.from, w.at.path, id); err != VELK_ERROR_SUCCESS) {
      return err;
    }
    if (!w.withValue) continue;
    if (const auto err = writeValue(db, id, w.name, w.type, w.data); err != VELK_ERROR_SUCCESS) {
      return err;
    }
  }
  return VELK_ERROR_SUCCESS;
}

std::int32_t writeAll(const VELK_REG_WRITE* writes, std::uint32_t count, std::uint32_t& failed) {
  if (writes == nullptr && count != 0) return VELK_ERROR_INVALID_PARAMETER;
  std::vector<PlannedWrite> planned(count);
  bool machine = false;
  bool user = false;
  // Every entry is planned before any transaction starts. A refused entry returns here with failed
  // at its index and nothing written.
  for (std::uint32_t i = 0; i < count; ++i) {
    failed = i;
    if (const auto err = plan(writes[i], i, planned[i]); err != VELK_ERROR_SUCCESS) return err;
    (planned[i].at.hive == &Hive::machine() ? machine : user) = true;
  }
  // With count 0 neither flag is set, so writeUser returns success without opening a transaction.
  failed = 0;
  // The machine hive's transaction holds the user hive's; the user hive
  // commits first, then the machine hive.
  std::uint64_t userGeneration = 0;
  const auto writeUser = [&]() -> std::int32_t {
    if (!user) return VELK_ERROR_SUCCESS;
    return Hive::user().run(Transaction::Kind::Write, userGeneration, [&](sqlite3* db) {
      return apply(db, planned, &Hive::user(), failed);
    });
  };
  // With no machine entries, the user transaction runs alone.
  if (!machine) return writeUser();
  std::uint64_t machineGeneration = 0;
  // The user transaction runs inside the machine one's callback, after the machine writes. An
  // error from either is returned from this callback to Hive::machine().run.
  return Hive::machine().run(Transaction::Kind::Write, machineGeneration, [&](sqlite3* db) {
    if (const auto err = apply(db, planned, &Hive::machine(), failed); err != VELK_ERROR_SUCCESS) {
      return err;
    }
    return writeUser();
  });
}

}  // namespace

}  // namespace velk::reg

// Exceptions do not cross the C boundary. failedIndex may be null. When it is given, it is written
// on every return. After success it holds the last index apply set, or 0, so it means something
// only with an error.
extern "C" VELK_API int32_t velk_reg_write_all(const VELK_REG_WRITE* writes, uint32_t count,
                                               uint32_t* failedIndex) {
  std::uint32_t failed = 0;
  std::int32_t result;
  try {
    result = velk::reg::writeAll(writes, count, failed);
  } catch (const std::bad_alloc&) {
    result = VELK_ERROR_NOT_ENOUGH_MEMORY;
  } catch (...) {
    result = VELK_ERROR_REGISTRY_IO_FAILED;
  }
  if (failedIndex != nullptr) *failedIndex = failed;
  return result;
}
