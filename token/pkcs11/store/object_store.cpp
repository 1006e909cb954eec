// The P11Data record, the two store places and the restore and refresh.
#include "object_store.h"

#include "container_objects.h"
#include "device_layer.h"
#include "halvex_log.h"
#include "velk/platform.h"

#include <fcntl.h>
#include <openssl/sha.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <iterator>
#include <new>
#include <unordered_set>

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

std::optional<ATTRIBUTE_LIST> readObject(Reader& r) {
  uint32_t count = 0;
  if (!r.u32(&count)) return std::nullopt;
  ATTRIBUTE_LIST attributes;
  for (uint32_t i = 0; i < count; ++i) {
    uint32_t type = 0, length = 0;
    std::span<const uint8_t> value;
    if (!r.u32(&type) || !r.u32(&length) || !r.bytes(length, &value)) return std::nullopt;
    attributes.push_back(Attribute{type, std::vector<uint8_t>(value.begin(), value.end())});
  }
  return attributes;
}

std::array<uint8_t, 32> digestOf(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Writes `bytes` as the whole file: a temporary file beside it, then a
// rename, so a reader never sees half a store.
// The store's folders, made for the owner only where they are missing.
bool makeParentFolders(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos;
       slash = path.find('/', slash + 1)) {
    const std::string folder = path.substr(0, slash);
    if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool replaceFile(const std::string& path, std::span<const uint8_t> bytes) {
  if (!makeParentFolders(path)) return false;
  const std::string temp = path + ".tmp." + std::to_string(getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  const bool written = done == bytes.size() && ::fsync(fd) == 0;
  const bool closed = ::close(fd) == 0;
  if (!written || !closed || ::rename(temp.c_str(), path.c_str()) != 0) {
    ::unlink(temp.c_str());
    return false;
  }
  return true;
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
  auto object = readObject(r);
  if (object && used != nullptr) *used = r.position();
  return object;
}

std::optional<std::vector<ATTRIBUTE_LIST>> parseObjects(std::span<const uint8_t> store) {
  Reader r(store);
  uint32_t count = 0;
  if (!r.u32(&count)) return std::nullopt;
  std::vector<ATTRIBUTE_LIST> objects;
  for (uint32_t i = 0; i < count; ++i) {
    auto object = readObject(r);
    if (!object) return std::nullopt;
    objects.push_back(std::move(*object));
  }
  return objects;
}

std::string softStorePath() {
  const size_t need = velk_map_path(kSoftStorePath, nullptr, 0);
  std::string out(need + 1, '\0');
  const size_t length = velk_map_path(kSoftStorePath, out.data(), out.size());
  out.resize(length < out.size() ? length : 0);
  return out;
}

CK_RV CII_BackupTokenObjects(TOKEN_STRUCT& token) {
  std::vector<uint8_t> record;
  if (token.tokenObjects.empty()) {
    HLOG_DEBUG("=========>no token objects", 0);
  } else {
    HLOG_DEBUG(token.slotId == 1 ? "=========>Backup soft token object lists"
                                 : "=========>Backup hard token object lists",
               0);
    try {
      record = serializeObjects(token.tokenObjects);
    } catch (const std::bad_alloc&) {
      HLOG_ERROR("--------->P11_Malloc", CKR_HOST_MEMORY);
      return CKR_HOST_MEMORY;
    }
    for (const ObjectNode& n : token.tokenObjects) {
      HLOG_DEBUG("*************************> object", 0);
      std::vector<LoggedAttribute> logged;
      for (const Attribute& a : n.attributes) logged.push_back({a.type, a.value});
      CII_LogObjectList(n.tokenFlag, n.privateFlag, logged);
    }
  }
  if (!isUsbToken(token)) {
    const std::string path = softStorePath();
    if (path.empty() || !replaceFile(path, record)) {
      HLOG_ERROR("--------->CII_BackupTokenObjects tokenobj.db", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else if (token.device == nullptr || CII_Kiv_WriteData(token.device, record) != 0) {
    HLOG_ERROR("--------->CII_Kiv_WriteData", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // The store now holds what the lists hold: the next refresh reloads it
  // only when another writer changes it, so the handles given out stay.
  token.storedLength = static_cast<uint32_t>(record.size());
  token.storedDigest = record.empty() ? std::array<uint8_t, 32>{} : digestOf(record);
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
  return CKR_OK;
}

CK_RV CII_RestoreTokenObjects(TOKEN_STRUCT& token, uint32_t slotId, bool parse) {
  std::vector<uint8_t> store;
  if (!isUsbToken(token)) {
    HLOG_DEBUG("=========>Restore soft token object lists", 0);
    std::ifstream in(softStorePath(), std::ios::binary);
    if (!in) {
      HLOG_DEBUG("=========>can not open file tokenobj.db", 0);
      return CKR_OK;
    }
    store.assign(std::istreambuf_iterator<char>(in), {});
    if (in.bad()) {
      HLOG_ERROR("--------->CII_RestoreTokenObjects tokenobj.db", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else {
    HLOG_DEBUG("=========>Restore token object lists", 0);
    const uint32_t rc = token.device != nullptr ? CII_Kiv_ReadStore(token.device, &store)
                                                : CKR_DEVICE_ERROR;
    if (rc == SAR_FILE_NOT_EXIST) {
      HLOG_DEBUG("=========>P11Data does not exist", 0);
      store.clear();
    } else if (rc != 0) {
      HLOG_ERROR("--------->CII_Kiv_ReadData length", rc);
      return CKR_GENERAL_ERROR;
    } else if (store.empty()) {
      HLOG_DEBUG("=========>P11Data length is 0", 0);
    } else {
      HLOG_DEBUG("=========>P11Data Read OK", 0);
    }
  }
  token.previousStoredLength = token.storedLength;
  token.previousStoredDigest = token.storedDigest;
  token.storedLength = static_cast<uint32_t>(store.size());
  token.storedDigest = store.empty() ? std::array<uint8_t, 32>{} : digestOf(store);
  if (store.empty()) {
    if (!isUsbToken(token)) HLOG_DEBUG("=========>tokenobj.db length is 0", 0);
    return CKR_OK;
  }
  if (!parse) return CKR_OK;
  auto objects = parseObjects(store);
  if (!objects) {
    HLOG_ERROR("--------->CII_InsertAttributeList", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // The handles in use are gathered once: asking both lists for every new
  // object made a store of many small objects restore in quadratic time.
  std::unordered_set<CK_OBJECT_HANDLE> used;
  for (const OBJECT_LIST* list : {&token.sessionObjects, &token.tokenObjects}) {
    for (const ObjectNode& n : *list) used.insert(n.handle);
  }
  static const OBJECT_LIST kNoObjects;
  for (ATTRIBUTE_LIST& attributes : *objects) {
    ObjectNode node;
    do {
      node.handle = CII_NewObjectHandle(token.objectCounter, slotId, kNoObjects, kNoObjects);
    } while (!used.insert(node.handle).second);
    node.tokenFlag = 1;
    node.creatingSession = 0;
    node.privateFlag = CII_GetPrivateFlag(attributes) != 0 ? 1 : 0;
    node.attributes = std::move(attributes);
    token.tokenObjects.push_back(std::move(node));
  }
  return CKR_OK;
}

CK_RV CII_FreeTokenObjectLists(TOKEN_STRUCT& token) {
  HLOG_DEBUG("=========>Free token object lists", 0);
  CII_FreeContainerObjects(token);
  HLOG_DEBUG("=========>Free session token object success", 0);
  if (token.storedLength != token.previousStoredLength ||
      token.storedDigest != token.previousStoredDigest) {
    token.tokenObjects.clear();
    HLOG_DEBUG("=========>Free Token object success", 0);
  }
  return CKR_OK;
}

CK_RV refreshTokenObjects(TOKEN_STRUCT& token) {
  if (const CK_RV rv = CII_RestoreTokenObjects(token, token.slotId, false); rv != CKR_OK) return rv;
  const bool changed = token.storedLength != token.previousStoredLength ||
                       token.storedDigest != token.previousStoredDigest;
  CII_FreeTokenObjectLists(token);
  if (changed) {
    // Read again with parsing: the lengths move once more, to the same store.
    const uint32_t length = token.previousStoredLength;
    const auto digest = token.previousStoredDigest;
    const CK_RV rv = CII_RestoreTokenObjects(token, token.slotId, true);
    token.previousStoredLength = length;
    token.previousStoredDigest = digest;
    if (rv != CKR_OK) return rv;
  }
  if (!isUsbToken(token)) return CKR_OK;
  const CK_RV rv = CII_RestoreRSAKeyPairsObjects(token, token.slotId);
  if (rv != CKR_OK) HLOG_ERROR("------------>CII_RestoreRSAKeyPairsObjects", rv);
  return rv;
}

}  // namespace halvex
