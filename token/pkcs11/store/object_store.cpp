// The P11Data record, the two store places and the restore and refresh.
#include "object_store.h"

#include "container_objects.h"
#include "device_layer.h"
#include "halvex_log.h"
#include "library_context.h"
#include "skf_binding.h"
#include "soft_records.h"
#include "store_files.h"

#include <openssl/sha.h>

#include <cstring>
#include <new>
#include <unordered_map>

namespace halvex {
namespace {

constexpr char kLogFile[] = "object";

void putU32(std::vector<uint8_t>& out, uint64_t value) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// A little-endian reader that never reads past its end.
class Reader {
 public:
  explicit Reader(std::span<const uint8_t> data) : data_(data) {}
  bool u32(uint32_t* value) {
    if (data_.size() - at_ < 4) return false;
    *value = static_cast<uint32_t>(data_[at_]) | (static_cast<uint32_t>(data_[at_ + 1]) << 8) |
             (static_cast<uint32_t>(data_[at_ + 2]) << 16) |
             (static_cast<uint32_t>(data_[at_ + 3]) << 24);
    at_ += 4;
    return true;
  }
  bool bytes(uint32_t n, std::span<const uint8_t>* out) {
    if (data_.size() - at_ < n) return false;
    *out = data_.subspan(at_, n);
    at_ += n;
    return true;
  }
  size_t position() const { return at_; }

 private:
  std::span<const uint8_t> data_;
  size_t at_ = 0;
};

// One object's record: its attributes into *out, or only walked past when
// `out` is null. False when a count or length runs past the end.
bool readObject(Reader& r, ATTRIBUTE_LIST* out) {
  uint32_t count = 0;
  if (!r.u32(&count)) return false;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, length = 0;
    std::span<const uint8_t> value;
    if (!r.u32(&type) || !r.u32(&length) || !r.bytes(length, &value)) return false;
    if (out != nullptr) {
      out->push_back(Attribute{type, std::vector<uint8_t>(value.begin(), value.end())});
    }
  }
  return true;
}

// Where the objects' records of a store end; none when they do not parse.
std::optional<size_t> recordsEnd(std::span<const uint8_t> store) {
  Reader r(store);
  uint32_t count = 0;
  if (!r.u32(&count)) return std::nullopt;
  for (uint32_t i = 0; i < count; ++i) {
    if (!readObject(r, nullptr)) return std::nullopt;
  }
  return r.position();
}

// The software store's trailer: the generation of the token it belongs to,
// after its last record up to the end ("VGEN", a 32-bit length, the text).
// Readers of earlier versions ignore bytes after the last record.
constexpr uint8_t kGenerationMark[] = {'V', 'G', 'E', 'N'};
constexpr size_t kMaxGeneration = 64;

void appendTrailer(std::vector<uint8_t>& store, std::string_view generation) {
  if (generation.empty()) return;
  store.insert(store.end(), std::begin(kGenerationMark), std::end(kGenerationMark));
  putU32(store, generation.size());
  store.insert(store.end(), generation.begin(), generation.end());
}

// The generation the trailer from `end` names; empty when there is none.
std::string trailerGeneration(std::span<const uint8_t> store, size_t end) {
  Reader r(store.subspan(end));
  std::span<const uint8_t> mark, text;
  uint32_t length = 0;
  if (!r.bytes(sizeof kGenerationMark, &mark) ||
      !std::equal(mark.begin(), mark.end(), std::begin(kGenerationMark)) || !r.u32(&length) ||
      length > kMaxGeneration || !r.bytes(length, &text) || r.position() != store.size() - end) {
    return std::string();
  }
  return std::string(text.begin(), text.end());
}

// The generation a store read by this version names (its records' at the
// time); empty for a store without one and for a USB token's.
std::string generationOf(std::span<const uint8_t> store) {
  const auto end = recordsEnd(store);
  return end ? trailerGeneration(store, *end) : std::string();
}

// The software store and the generation its records name.
struct SoftStore {
  std::vector<uint8_t> bytes;   // the file's; none: no store (yet)
  std::optional<size_t> end;    // where its objects' records end; none when damaged
  std::string generation;       // its trailer's
  std::string tokenGeneration;  // the records'
  // An earlier version's files name no generation: such a store belongs to
  // any records, and such records (an earlier version's initialisation
  // empties the store itself) to any store.
  bool belongs() const {
    return generation.empty() || tokenGeneration.empty() || generation == tokenGeneration;
  }
  bool holdsObjects() const { return end && *end > 4; }
};

CK_RV readSoftParts(SoftStore* store, HeldSoftFile* held = nullptr) {
  SoftRecords records;
  if (readSoftRecords(&records, held) != CKR_OK) return CKR_DEVICE_ERROR;
  if (const std::string* g = findSoftRecord(records, kSoftGenerationRecord)) {
    store->tokenGeneration = *g;
  }
  if (const CK_RV rv = readSoftStore(&store->bytes); rv != CKR_OK) return rv;
  store->end = store->bytes.empty() ? std::optional<size_t>(0) : recordsEnd(store->bytes);
  if (store->end) store->generation = trailerGeneration(store->bytes, *store->end);
  return CKR_OK;
}

// The store as this version reads it: its records with the trailer of the
// records' generation, or the empty store of that generation when it is an
// older token's. A damaged store stays as it is, for its parse to refuse.
std::vector<uint8_t> storeAsRead(const SoftStore& store) {
  if (!store.end) return store.bytes;
  std::vector<uint8_t> out;
  if (store.belongs()) out.assign(store.bytes.begin(), store.bytes.begin() + *store.end);
  if (out.empty() && !store.tokenGeneration.empty()) out = {0, 0, 0, 0};
  appendTrailer(out, store.tokenGeneration);
  return out;
}

// A new token generation: 16 random bytes in hexadecimal; empty when the
// generator fails.
std::string newGeneration() {
  uint8_t id[16];
  return randomBytes(id) ? toHex(id) : std::string();
}

std::array<uint8_t, 32> digestOf(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// One object's record, as the key that tells objects apart.
std::string recordKey(const ATTRIBUTE_LIST& attributes) {
  std::vector<uint8_t> bytes;
  appendObjectRecord(attributes, bytes);
  return std::string(bytes.begin(), bytes.end());
}

// The store's bytes: the software store as this version reads it (none:
// empty), or the card's "tokendb"; with the token's generation (the one
// the software token's records name, the one a USB token's store carries),
// none when a card's store does not parse: such a store tells nothing of
// its token (a damaged store is refused by whatever parses it).
// With `records`, the software token's records file read is kept there.
// Any failure to read is CKR_DEVICE_ERROR.
CK_RV readStore(TOKEN_STRUCT& token, std::vector<uint8_t>* store,
                std::optional<std::string>* generation, HeldSoftFile* records = nullptr) {
  store->clear();
  generation->emplace();
  if (!isUsbToken(token)) {
    SoftStore soft;
    if (readSoftParts(&soft, records) != CKR_OK) return CKR_DEVICE_ERROR;
    *store = storeAsRead(soft);
    *generation = std::move(soft.tokenGeneration);
    return CKR_OK;
  }
  if (token.device == nullptr) return CKR_DEVICE_ERROR;
  const uint32_t rc = CII_Kiv_ReadStore(token.device, store, &token.storeFileFound);
  // A blank token (no application yet) stores nothing.
  if (rc == SAR_FILE_NOT_EXIST || rc == SAR_APPLICATION_NOT_EXISTS) return CKR_OK;
  if (rc != 0) return CKR_DEVICE_ERROR;
  if (recordsEnd(*store)) {
    *generation = generationOf(*store);
  } else {
    generation->reset();
  }
  return CKR_OK;
}

// The generation read now is not the record's: another program
// re-initialised the token since this record read it. The record is marked
// for replacement, and nothing it holds may reach the new token.
bool otherGeneration(TOKEN_STRUCT& token, const std::optional<std::string>& now) {
  if (!now || *now == token.generation) return false;
  HLOG_WARN("--------->the token was re-initialised by another program", 0);
  token.reinitialised = true;
  return true;
}

// Token objects for `objects` at the end of `list`, each with a new handle
// of the slot that no node of the token's lists or of `list` has.
void appendNewObjects(TOKEN_STRUCT& token, uint32_t slotId, std::vector<ATTRIBUTE_LIST> objects,
                      OBJECT_LIST& list) {
  for (ATTRIBUTE_LIST& attributes : objects) {
    ObjectNode node;
    do {
      node.handle = CII_NewObjectHandle(token.objectCounter, slotId, token.sessionObjects, list);
    } while (token.tokenObjects.contains(node.handle));
    node.tokenFlag = 1;
    node.creatingSession = 0;
    node.privateFlag = CII_GetPrivateFlag(attributes) != 0 ? 1 : 0;
    node.attributes = std::move(attributes);
    list.push_back(std::move(node));
  }
}

// The token-object list becomes `objects`: an object this process holds
// with the same record keeps its node and handle (these come first, in the
// store's order); the others (another writer's) follow with new handles.
void adoptObjects(TOKEN_STRUCT& token, std::vector<ATTRIBUTE_LIST> objects) {
  std::unordered_multimap<std::string, OBJECT_LIST::iterator> held;
  for (auto it = token.tokenObjects.begin(); it != token.tokenObjects.end(); ++it) {
    held.emplace(recordKey(it->attributes), it);
  }
  OBJECT_LIST adopted;
  std::vector<ATTRIBUTE_LIST> others;
  for (ATTRIBUTE_LIST& attributes : objects) {
    if (const auto found = held.find(recordKey(attributes)); found != held.end()) {
      adopted.splice(adopted.end(), token.tokenObjects, found->second);
      held.erase(found);
    } else {
      others.push_back(std::move(attributes));
    }
  }
  // The objects dropped are still in the token-object list here: their
  // handles are not given again at once.
  appendNewObjects(token, token.slotId, std::move(others), adopted);
  token.tokenObjects.swap(adopted);
}

void rememberStore(TOKEN_STRUCT& token, std::vector<uint8_t> record) {
  token.storedLength = static_cast<uint32_t>(record.size());
  token.storedDigest = record.empty() ? std::array<uint8_t, 32>{} : digestOf(record);
  token.storedRecord = std::move(record);
}

// This process's record of a store that an initialisation just wrote
// afresh: `record` of the new `generation`, with no token objects. A later
// write takes it as its base, so nothing of the old store is counted as
// this process's.
void startStore(TOKEN_STRUCT& token, std::vector<uint8_t> record, std::string generation) {
  token.generation = std::move(generation);
  token.tokenObjects.clear();
  token.searchStamp.reset();
  rememberStore(token, std::move(record));
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
}

}  // namespace

void appendObjectRecord(const ATTRIBUTE_LIST& attributes, std::vector<uint8_t>& out) {
  putU32(out, attributes.size());
  for (const Attribute& a : attributes) {
    putU32(out, a.type);
    putU32(out, a.value.size());
    out.insert(out.end(), a.value.begin(), a.value.end());
  }
}

std::vector<uint8_t> serializeObjects(const OBJECT_LIST& objects) {
  size_t length = 4;
  for (const ObjectNode& n : objects) {
    length += 4;
    for (const Attribute& a : n.attributes) length += 8 + a.value.size();
  }
  std::vector<uint8_t> out;
  out.reserve(length);
  putU32(out, objects.size());
  for (const ObjectNode& n : objects) appendObjectRecord(n.attributes, out);
  return out;
}

std::optional<ATTRIBUTE_LIST> parseObjectRecord(std::span<const uint8_t> data, size_t* used) {
  Reader r(data);
  ATTRIBUTE_LIST object;
  if (!readObject(r, &object)) return std::nullopt;
  if (used != nullptr) *used = r.position();
  return object;
}

std::optional<std::vector<ATTRIBUTE_LIST>> parseObjects(std::span<const uint8_t> store) {
  Reader r(store);
  uint32_t count = 0;
  if (!r.u32(&count)) return std::nullopt;
  std::vector<ATTRIBUTE_LIST> objects;
  for (uint32_t i = 0; i < count; ++i) {
    ATTRIBUTE_LIST object;
    if (!readObject(r, &object)) return std::nullopt;
    objects.push_back(std::move(object));
  }
  return objects;
}

std::string softStorePath() { return softStoreFile(true); }

CK_RV CII_BackupTokenObjects(TOKEN_STRUCT& token) {
  StoreLock lock(token);
  if (!lock.held()) {
    // A lock another process keeps too long fails this write only; nothing
    // is written.
    const CK_RV rv = lock.timedOut() ? CKR_FUNCTION_FAILED : CKR_GENERAL_ERROR;
    HLOG_ERROR("--------->CII_BackupTokenObjects lock", rv);
    return rv;
  }
  // The store as it is now: another process may have written it since this
  // one read it. A store that cannot be read is not overwritten.
  std::vector<uint8_t> current;
  std::optional<std::string> generation;
  std::optional<std::vector<ATTRIBUTE_LIST>> objects;
  if (readStore(token, &current, &generation) == CKR_OK) {
    // Another program re-initialised the token: everything this record
    // read is the old token's, and nothing of it is written to the new one.
    if (otherGeneration(token, generation)) return CKR_DEVICE_REMOVED;
    objects = current.empty() ? std::vector<ATTRIBUTE_LIST>() : parseObjects(current);
  }
  if (!objects) {
    HLOG_ERROR("--------->CII_BackupTokenObjects unreadable store", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  // This process's changes since its last read or write: the objects it
  // added and the ones it removed (a changed object is both), applied to
  // the store as it is now.
  std::vector<ATTRIBUTE_LIST> result;
  try {
    std::unordered_map<std::string, size_t> removed;
    if (auto base = parseObjects(token.storedRecord)) {
      for (const ATTRIBUTE_LIST& a : *base) ++removed[recordKey(a)];
    }
    std::vector<const ATTRIBUTE_LIST*> added;
    for (const ObjectNode& n : token.tokenObjects) {
      const auto found = removed.find(recordKey(n.attributes));
      if (found != removed.end() && found->second > 0) {
        --found->second;  // unchanged since it was read
      } else {
        added.push_back(&n.attributes);
      }
    }
    for (ATTRIBUTE_LIST& a : *objects) {
      const auto found = removed.find(recordKey(a));
      if (found != removed.end() && found->second > 0) {
        --found->second;
      } else {
        result.push_back(std::move(a));
      }
    }
    for (const ATTRIBUTE_LIST* a : added) result.push_back(*a);
  } catch (const std::bad_alloc&) {
    HLOG_ERROR("--------->P11_Malloc", CKR_HOST_MEMORY);
    return CKR_HOST_MEMORY;
  }
  std::vector<uint8_t> record;
  if (result.empty()) {
    HLOG_DEBUG("=========>no token objects", 0);
  } else {
    HLOG_DEBUG(token.slotId == 1 ? "=========>Backup soft token object lists"
                                 : "=========>Backup hard token object lists",
               0);
    for (const ObjectNode& n : token.tokenObjects) {
      HLOG_DEBUG("*************************> object", 0);
      std::vector<LoggedAttribute> logged;
      for (const Attribute& a : n.attributes) logged.push_back({a.type, a.value});
      CII_LogObjectList(n.tokenFlag, n.privateFlag, logged);
    }
  }
  // An empty store of no generation is no bytes at all, as ever. (A store
  // whose objects parsed has told its generation.)
  const std::string written = generation.value_or(std::string());
  if (!result.empty() || !written.empty()) {
    try {
      putU32(record, result.size());
      for (const ATTRIBUTE_LIST& a : result) appendObjectRecord(a, record);
      appendTrailer(record, written);
    } catch (const std::bad_alloc&) {
      HLOG_ERROR("--------->P11_Malloc", CKR_HOST_MEMORY);
      return CKR_HOST_MEMORY;
    }
  }
  if (!isUsbToken(token)) {
    if (!replaceSoftFile(lock, kSoftStoreFile, record)) {
      HLOG_ERROR("--------->CII_BackupTokenObjects tokenobj.db", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else if (token.device == nullptr) {
    HLOG_ERROR("--------->CII_Kiv_WriteData", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  } else if (const uint32_t rc = CII_Kiv_WriteData(token.device, record); rc != 0) {
    const CK_RV rv = rc == CKR_DEVICE_MEMORY ? CKR_DEVICE_MEMORY : CKR_GENERAL_ERROR;
    HLOG_ERROR("--------->CII_Kiv_WriteData", rv);
    return rv;
  }
  if (isUsbToken(token)) token.storeFileFound = true;
  // The lists now hold what the store holds, with this process's handles
  // kept: the next refresh reloads only another writer's change.
  adoptObjects(token, std::move(result));
  rememberStore(token, std::move(record));
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
  return CKR_OK;
}

CK_RV CII_RestoreTokenObjects(TOKEN_STRUCT& token, uint32_t slotId, bool parse, bool waitForLock) {
  std::vector<uint8_t> store;
  std::optional<std::string> generation;
  {
    // A card store is read under the lock: a read between the commands of
    // another process's write could take half of each generation. The
    // software store is replaced whole by a rename and read without it.
    std::optional<StoreLock> lock;
    if (isUsbToken(token)) lock.emplace(token, waitForLock);
    if (!isUsbToken(token)) {
      HLOG_DEBUG("=========>Restore soft token object lists", 0);
    } else {
      HLOG_DEBUG("=========>Restore token object lists", 0);
    }
    if (readStore(token, &store, &generation) != CKR_OK) {
      HLOG_ERROR("--------->CII_RestoreTokenObjects", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    if (isUsbToken(token)) {
      HLOG_DEBUG(store.empty() ? "=========>P11Data does not exist" : "=========>P11Data Read OK", 0);
    }
  }
  // A new record's first read names its token's generation; a refresh that
  // finds another one finds the token re-initialised, and takes in nothing.
  if (parse) {
    token.generation = generation.value_or(std::string());
  } else if (otherGeneration(token, generation)) {
    return CKR_DEVICE_REMOVED;
  }
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
  if (store.empty()) {
    if (!isUsbToken(token)) HLOG_DEBUG("=========>tokenobj.db length is 0", 0);
    rememberStore(token, {});
    return CKR_OK;
  }
  if (!parse) {
    rememberStore(token, std::move(store));
    return CKR_OK;
  }
  auto objects = parseObjects(store);
  if (!objects) {
    HLOG_ERROR("--------->CII_InsertAttributeList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  appendNewObjects(token, slotId, std::move(*objects), token.tokenObjects);
  rememberStore(token, std::move(store));
  return CKR_OK;
}

CK_RV CII_FreeTokenObjectLists(TOKEN_STRUCT& token) {
  HLOG_DEBUG("=========>Free token object lists", 0);
  CII_FreeContainerObjects(token);
  HLOG_DEBUG("=========>Free session token object success", 0);
  return CKR_OK;
}

CK_RV refreshTokenObjects(TOKEN_STRUCT& token, SessionContainers& kept) {
  if (!isUsbToken(token) || token.device == nullptr) return refreshTokenObjects(token);
  // Taken before the refresh: a change made meanwhile is seen next time.
  std::optional<TokenStamp> now;
  HAPPLICATION app = nullptr;
  if (kept.application(token.device, &app) == SAR_OK) {
    TokenStamp stamp;
    if (CII_Kiv_ReadTokenStamp(app, &stamp) == SAR_OK) now = std::move(stamp);
  }
  if (now && token.searchStamp && *now == *token.searchStamp) return CKR_OK;
  token.searchStamp.reset();
  const CK_RV rv = refreshTokenObjects(token);
  if (rv == CKR_OK) token.searchStamp = std::move(now);
  return rv;
}

CK_RV refreshTokenObjects(TOKEN_STRUCT& token) {
  token.searchStamp.reset();
  const std::array<uint8_t, 32> digest = token.storedDigest;
  const uint32_t length = token.storedLength;
  if (const CK_RV rv = CII_RestoreTokenObjects(token, token.slotId, false); rv != CKR_OK) return rv;
  const bool changed = token.storedLength != length || token.storedDigest != digest;
  CII_FreeTokenObjectLists(token);
  if (changed) {
    // Another writer changed the store: its objects are taken in, the
    // objects this process holds unchanged keep their handles.
    auto objects = token.storedRecord.empty() ? std::vector<ATTRIBUTE_LIST>()
                                              : parseObjects(token.storedRecord);
    if (!objects) {
      HLOG_ERROR("--------->CII_InsertAttributeList", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    adoptObjects(token, std::move(*objects));
  }
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
  if (!isUsbToken(token)) return CKR_OK;
  const CK_RV rv = CII_RestoreRSAKeyPairsObjects(token, token.slotId);
  if (rv != CKR_OK) HLOG_ERROR("------------>CII_RestoreRSAKeyPairsObjects", rv);
  return rv;
}

CK_RV initSoftStore(TOKEN_STRUCT& token, const StoreLock& lock,
                    const std::function<CK_RV(std::string_view generation)>& writeRecords) {
  SoftStore now;
  if (!lock.held() || readSoftParts(&now) != CKR_OK) {
    HLOG_ERROR("--------->software token store not read", CKR_FUNCTION_FAILED);
    return CKR_FUNCTION_FAILED;
  }
  const std::string next = newGeneration();
  if (next.empty()) return CKR_FUNCTION_FAILED;
  // A store that names no generation would belong to the new records too:
  // its objects are first marked as the old token's (the records'
  // generation, or a new one where they name none), which changes nothing
  // any reader sees.
  if (now.holdsObjects() && now.generation.empty()) {
    std::vector<uint8_t> marked(now.bytes.begin(), now.bytes.begin() + *now.end);
    const std::string old = now.tokenGeneration.empty() ? newGeneration() : now.tokenGeneration;
    appendTrailer(marked, old);
    if (old.empty() || !replaceSoftFile(lock, kSoftStoreFile, marked)) {
      HLOG_ERROR("--------->software token store not marked", CKR_FUNCTION_FAILED);
      return CKR_FUNCTION_FAILED;
    }
  }
  // The decisive step: from the records' rename on, the token is the new
  // one, and the old store reads as empty.
  if (const CK_RV rv = writeRecords(next); rv != CKR_OK) return rv;
  std::vector<uint8_t> empty = {0, 0, 0, 0};
  appendTrailer(empty, next);
  if (!replaceSoftFile(lock, kSoftStoreFile, empty)) {
    HLOG_WARN("--------->older token's store left: it reads as empty until the next write", 0);
  }
  startStore(token, std::move(empty), next);
  return CKR_OK;
}

CK_RV emptyUsbStore(TOKEN_STRUCT& token, const StoreLock& lock) {
  // The new token's store: no objects, and the new generation, by which
  // every program that read the old one finds it gone.
  const std::string next = newGeneration();
  std::vector<uint8_t> empty = {0, 0, 0, 0};
  appendTrailer(empty, next);
  if (next.empty() || !lock.held() || token.device == nullptr ||
      CII_Kiv_WriteData(token.device, empty) != 0) {
    HLOG_ERROR("--------->CII_Kiv_WriteData", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  token.storeFileFound = true;
  startStore(token, std::move(empty), next);
  return CKR_OK;
}

bool tokenReinitialised(TOKEN_STRUCT& token, bool askCard) {
  if (token.reinitialised) return true;
  if (isUsbToken(token) && !askCard) return false;
  // What rules a change out cheaply: the records file still the one read
  // (the software token's initialisation replaces it), or no card change
  // counted since and the store's header as it was (a USB token's
  // initialisation writes a store of its own generation).
  std::optional<uint64_t> changes;
  std::vector<uint8_t> header;
  if (!isUsbToken(token)) {
    if (softFileUnchanged(token.recordsSeen)) return false;
  } else {
    if (token.device == nullptr) return false;
    changes = velk_shared_counter_read(kSkfChangesCounter);
    if (changes == token.changesSeen) return false;
    const uint32_t rc = CII_Kiv_ReadStoreHeader(token.device, &header);
    if (rc == SAR_OK && header == token.headerSeen) {
      token.changesSeen = changes;
      return false;
    }
    // A header that tells no more than it did before (the card cannot be
    // asked now) leaves the question to the next call; a changed header,
    // or none of the kind (none written, a write under way, no
    // application), has the store read whole.
    if (rc != SAR_OK && rc != SAR_FAIL && rc != SAR_FILE_NOT_EXIST &&
        rc != SAR_APPLICATION_NOT_EXISTS) {
      return false;
    }
    if (rc != SAR_OK) header.clear();
  }
  // A card's store is read under its lock, as every reader of it does, but
  // not waited for: a writer at work is looked at again by the next call.
  std::optional<StoreLock> lock;
  if (isUsbToken(token)) {
    lock.emplace(token, false);
    if (!lock->held()) return false;
  }
  std::vector<uint8_t> store;
  std::optional<std::string> now;
  HeldSoftFile records;
  // A store that cannot be read now, or does not parse, tells nothing: it
  // is looked at again by the next call, and a write reads it under the
  // lock anyway.
  if (readStore(token, &store, &now, &records) != CKR_OK || !now) return false;
  if (isUsbToken(token)) {
    token.changesSeen = changes;
    token.headerSeen = std::move(header);
  } else {
    token.recordsSeen = std::move(records);
  }
  return otherGeneration(token, now);
}

}  // namespace halvex
