// The object store file "tokendb": the serialised objects, LZO1X-1
// compressed, as the whole content of the file; "tokendb.new" holds a
// generation while it is being written.
#include "device_common.h"

#include "velk/platform.h"

#include <lzo/lzo1x.h>
#include <openssl/sha.h>

#include <algorithm>
#include <array>
#include <optional>
#include <mutex>

namespace halvex {

using device::Application;
using device::kLogFile;
using device::NameBuffer;

namespace {
bool lzoReady() {
  static const bool ready = lzo_init() == LZO_E_OK;
  return ready;
}
}  // namespace

uint32_t Kiv_CompressData(std::span<const uint8_t> data, std::vector<uint8_t>* out) {
  if (!lzoReady()) return 5;
  // LZO1X-1's worst case: the input, a sixteenth of it, and 67 bytes.
  out->assign(data.size() + data.size() / 16 + 64 + 3, 0);
  std::vector<uint8_t> work(LZO1X_1_MEM_COMPRESS);
  lzo_uint length = out->size();
  if (lzo1x_1_compress(data.data(), data.size(), out->data(), &length, work.data()) != LZO_E_OK ||
      length > out->size()) {
    out->clear();
    return 5;
  }
  out->resize(length);
  return 0;
}

namespace {
// The safe decoder never reads or writes past either buffer. The stream ends
// with its own end marker; `fillFollows` accepts bytes after it.
uint32_t decompress(std::span<const uint8_t> data, bool fillFollows, std::vector<uint8_t>* out) {
  if (!lzoReady()) return 5;
  out->assign(kStoreMaxDecompressed, 0);
  lzo_uint length = out->size();
  const int rc = lzo1x_decompress_safe(data.data(), data.size(), out->data(), &length, nullptr);
  if (rc != LZO_E_OK && !(fillFollows && rc == LZO_E_INPUT_NOT_CONSUMED)) {
    out->clear();
    return 5;
  }
  out->resize(length);
  return 0;
}
}  // namespace

uint32_t Kiv_DecompressData(std::span<const uint8_t> data, std::vector<uint8_t>* out) {
  return decompress(data, false, out);
}

uint32_t CII_Kiv_CreateFile(DEVHANDLE device) {
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_CreateFile", "SKF_OpenApplication", app.result());
    return app.result();
  }
  NameBuffer file(kStoreFile);
  const uint32_t rc = SKF_CALL(SKF_CreateFile, app.get(), file.text, kStoreFileSize,
                               SECURE_ANYONE_ACCOUNT, SECURE_ANYONE_ACCOUNT);
  if (rc != SAR_OK && rc != SAR_FILE_ALREADY_EXIST) {
    DEVICE_FAIL("CII_Kiv_CreateFile", "SKF_CreateFile", rc);
    return rc;
  }
  return SAR_OK;
}

namespace {

// The pending generation: a header (magic, stream length, SHA-256 of the
// stream), then the compressed stream. It is whole only when the digest
// matches; a header of zeros holds nothing.
constexpr std::array<uint8_t, 4> kPendingMagic = {'H', 'X', 'S', '2'};
// The same header once the generation is in "tokendb" too: no pending
// generation, only the record of the one written last.
constexpr std::array<uint8_t, 4> kCommittedMagic = {'H', 'X', 'C', '2'};
constexpr size_t kPendingHeader = 4 + 4 + 32;
constexpr uint32_t kPendingFileSize = kStoreFileSize + kPendingHeader;

std::array<uint8_t, 32> sha256(std::span<const uint8_t> bytes) {
  std::array<uint8_t, 32> digest{};
  SHA256(bytes.data(), bytes.size(), digest.data());
  return digest;
}

// Writes `bytes` at offset 0 of the file, creating it with `size` when it
// is missing.
uint32_t writeFile(HAPPLICATION app, const char* fileName, uint32_t size,
                   std::span<const uint8_t> bytes) {
  std::string name(fileName);
  // The SKF prototypes take mutable pointers; neither buffer is written.
  auto* data = const_cast<uint8_t*>(bytes.data());
  const auto length = static_cast<ULONG>(bytes.size());
  uint32_t rc = SKF_CALL(SKF_WriteFile, app, name.data(), 0, data, length);
  if (rc == SAR_FILE_NOT_EXIST) {
    DEVICE_WARN("CII_Kiv_WriteData", "SKF_WriteFile", rc);
    rc = SKF_CALL(SKF_CreateFile, app, name.data(), size, SECURE_ANYONE_ACCOUNT,
                  SECURE_ANYONE_ACCOUNT);
    if (rc != SAR_OK) {
      DEVICE_FAIL("CII_Kiv_WriteData", "SKF_CreateFile", rc);
      return rc;
    }
    rc = SKF_CALL(SKF_WriteFile, app, name.data(), 0, data, length);
  }
  if (rc != SAR_OK) DEVICE_FAIL("CII_Kiv_WriteData", "SKF_WriteFile", rc);
  return rc;
}

// The whole content of a file; SAR_FILE_NOT_EXIST when there is none.
uint32_t readFile(HAPPLICATION app, const char* fileName, std::vector<uint8_t>* out) {
  out->clear();
  std::string name(fileName);
  FILEATTRIBUTE info{};
  uint32_t rc = SKF_CALL(SKF_GetFileInfo, app, name.data(), &info);
  if (rc != SAR_OK) {
    if (rc != SAR_FILE_NOT_EXIST) DEVICE_FAIL("CII_Kiv_ReadData", "SKF_GetFileInfo", rc);
    return rc;
  }
  const ULONG fileSize = info.FileSize;
  if (fileSize == 0) return SAR_OK;
  if (fileSize > kPendingFileSize) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_GetFileInfo", 5);
    return 5;
  }
  out->assign(fileSize, 0);
  ULONG got = fileSize;
  rc = SKF_CALL(SKF_ReadFile, app, name.data(), 0, fileSize, out->data(), &got);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_ReadFile", rc);
    out->clear();
    return rc;
  }
  out->resize(std::min<size_t>(got, out->size()));
  return SAR_OK;
}

// The stream of a whole pending generation; nullopt when the file holds none
// (cleared, or cut before it was whole).
std::optional<std::span<const uint8_t>> pendingStream(std::span<const uint8_t> file) {
  if (file.size() < kPendingHeader ||
      !std::equal(kPendingMagic.begin(), kPendingMagic.end(), file.begin())) {
    return std::nullopt;
  }
  const uint32_t length = static_cast<uint32_t>(file[4]) | (static_cast<uint32_t>(file[5]) << 8) |
                          (static_cast<uint32_t>(file[6]) << 16) |
                          (static_cast<uint32_t>(file[7]) << 24);
  if (length > file.size() - kPendingHeader) return std::nullopt;
  const auto stream = file.subspan(kPendingHeader, length);
  const auto digest = sha256(stream);
  if (!std::equal(digest.begin(), digest.end(), file.begin() + 8)) return std::nullopt;
  return stream;
}

}  // namespace

// A store is written in two generations, so that a write cut between two
// card commands (the process killed, the token pulled) never leaves a store
// that cannot be read: the new generation goes whole into "tokendb.new"
// first, then over "tokendb", and "tokendb.new" is cleared last (one
// command). A reader takes "tokendb.new" while it holds a whole generation,
// "tokendb" otherwise; either way it reads the store before the write or
// the one after it.
uint32_t CII_Kiv_WriteData(DEVHANDLE device, std::span<const uint8_t> data) {
  HLOG_DATA(kLogDebug, "======>CII_Kiv_WriteData filename", 0, kStoreFile, 7);
  std::vector<uint8_t> compressed;
  if (!data.empty()) {
    // What could not be read back is not written: a store longer than a
    // reader decompresses, or larger than the file once compressed, is full.
    if (data.size() > kStoreMaxDecompressed) {
      DEVICE_FAIL("CII_Kiv_WriteData", "kStoreMaxDecompressed", CKR_DEVICE_MEMORY);
      return CKR_DEVICE_MEMORY;
    }
    if (Kiv_CompressData(data, &compressed) != 0) {
      DEVICE_FAIL("CII_Kiv_WriteData", "Kiv_CompressData", 5);
      return 5;
    }
    if (compressed.size() > kStoreFileSize) {
      DEVICE_FAIL("CII_Kiv_WriteData", "Kiv_CompressData", CKR_DEVICE_MEMORY);
      return CKR_DEVICE_MEMORY;
    }
  }
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_WriteData", "SKF_OpenApplication", app.result());
    return app.result();
  }
  std::vector<uint8_t> pending(kPendingMagic.begin(), kPendingMagic.end());
  for (int i = 0; i < 4; ++i) pending.push_back(static_cast<uint8_t>(compressed.size() >> (8 * i)));
  const auto digest = sha256(compressed);
  pending.insert(pending.end(), digest.begin(), digest.end());
  // The header as it stays once the write is done.
  std::vector<uint8_t> committed(pending);
  std::copy(kCommittedMagic.begin(), kCommittedMagic.end(), committed.begin());
  pending.insert(pending.end(), compressed.begin(), compressed.end());
  if (const uint32_t rc = writeFile(app.get(), kStorePendingFile, kPendingFileSize, pending);
      rc != SAR_OK) {
    return rc;
  }
  // A token file keeps its created size, so the store is written as the whole
  // file: the compressed stream, then zeros. A shorter write would leave the
  // tail of an older store behind, and an empty store would not clear it.
  std::vector<uint8_t> whole(kStoreFileSize, 0);
  std::copy(compressed.begin(), compressed.end(), whole.begin());
  if (const uint32_t rc = writeFile(app.get(), kStoreFile, kStoreFileSize, whole); rc != SAR_OK) {
    return rc;
  }
  // The pending generation ends; its header stays as the record of the
  // store written last, which readers compare to see a change cheaply.
  return writeFile(app.get(), kStorePendingFile, kPendingFileSize, committed);
}

namespace {

// The header "tokendb.new" keeps of the generation written last; SAR_FAIL
// when it holds another (a write under way, or none of this kind).
uint32_t readCommittedHeader(HAPPLICATION app, std::vector<uint8_t>* header) {
  header->assign(kPendingHeader, 0);
  std::string name(kStorePendingFile);
  ULONG got = static_cast<ULONG>(kPendingHeader);
  const uint32_t rc = SKF_CALL(SKF_ReadFile, app, name.data(), 0,
                               static_cast<ULONG>(kPendingHeader), header->data(), &got);
  if (rc != SAR_OK) return rc;
  if (got != kPendingHeader ||
      !std::equal(kCommittedMagic.begin(), kCommittedMagic.end(), header->begin())) {
    return SAR_FAIL;
  }
  return SAR_OK;
}

}  // namespace

uint32_t CII_Kiv_ReadStoreHeader(DEVHANDLE device, std::vector<uint8_t>* header) {
  Application app(device);
  if (app.result() != SAR_OK) return app.result();
  return readCommittedHeader(app.get(), header);
}

uint32_t CII_Kiv_ReadTokenStamp(HAPPLICATION app, TokenStamp* stamp) {
  // The counts first: a change counted after its card commands is then
  // either in what is read next or in a count that differs next time.
  stamp->localChanges = containerChanges().load();
  stamp->sharedChanges = velk_shared_counter_read(kSkfChangesCounter);
  uint32_t rc = readCommittedHeader(app, &stamp->storeHeader);
  if (rc != SAR_OK) return rc;
  // The list in one command when it fits the usual room.
  stamp->containerList.assign(4096, 0);
  ULONG length = static_cast<ULONG>(stamp->containerList.size());
  rc = SKF_CALL(SKF_EnumContainer, app, reinterpret_cast<LPSTR>(stamp->containerList.data()), &length);
  if (rc == SAR_BUFFER_TOO_SMALL) {
    stamp->containerList.assign(length, 0);
    rc = SKF_CALL(SKF_EnumContainer, app, reinterpret_cast<LPSTR>(stamp->containerList.data()), &length);
  }
  if (rc != SAR_OK) return rc;
  stamp->containerList.resize(std::min<size_t>(length, stamp->containerList.size()));
  return SAR_OK;
}

uint32_t CII_Kiv_ReadStore(DEVHANDLE device, std::vector<uint8_t>* out, bool* storeFile) {
  out->clear();
  if (storeFile != nullptr) *storeFile = false;
  HLOG_DATA(kLogDebug, "======>CII_Kiv_ReadData filename", 0, kStoreFile, 7);
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_OpenApplication", app.result());
    return app.result();
  }
  std::vector<uint8_t> raw;
  uint32_t rc = readFile(app.get(), kStorePendingFile, &raw);
  if (rc != SAR_OK && rc != SAR_FILE_NOT_EXIST) return rc;
  std::optional<std::span<const uint8_t>> stream;
  if (rc == SAR_OK) stream = pendingStream(raw);
  if (!stream) {
    rc = readFile(app.get(), kStoreFile, &raw);
    if (rc != SAR_OK) return rc;
    if (storeFile != nullptr) *storeFile = true;
    if (raw.size() > kStoreReadBuffer) {
      DEVICE_FAIL("CII_Kiv_ReadData", "SKF_GetFileInfo", 5);
      return 5;
    }
    stream = std::span<const uint8_t>(raw);
  }
  // A stream of zeros holds no store: freshly created, or cleared.
  if (std::all_of(stream->begin(), stream->end(), [](uint8_t b) { return b == 0; })) return SAR_OK;
  if (decompress(*stream, true, out) != 0) {
    HLOG_ERROR("------------>CII_Kiv_ReadData.Kiv_DecompressData", 5);
    return 5;
  }
  return SAR_OK;
}

uint32_t CII_Kiv_ReadData(DEVHANDLE device, std::span<uint8_t> buffer, uint32_t* length) {
  std::vector<uint8_t> store;
  const uint32_t rc = CII_Kiv_ReadStore(device, &store);
  if (rc != SAR_OK) return rc;
  *length = static_cast<uint32_t>(store.size());
  if (buffer.empty()) return SAR_OK;
  if (buffer.size() < store.size()) return SAR_BUFFER_TOO_SMALL;
  std::copy(store.begin(), store.end(), buffer.begin());
  return SAR_OK;
}

}  // namespace halvex
