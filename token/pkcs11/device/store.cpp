// The object store file "tokendb": the serialised objects, LZO1X-1
// compressed, as the whole content of the file.
#include "device_common.h"

#include <lzo/lzo1x.h>

#include <algorithm>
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

uint32_t CII_Kiv_WriteData(DEVHANDLE device, std::span<const uint8_t> data) {
  HLOG_DATA(kLogDebug, "======>CII_Kiv_WriteData filename", 0, kStoreFile, 7);
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_WriteData", "SKF_OpenApplication", app.result());
    return app.result();
  }
  std::vector<uint8_t> compressed;
  if (!data.empty()) {
    if (Kiv_CompressData(data, &compressed) != 0) {
      DEVICE_FAIL("CII_Kiv_WriteData", "Kiv_CompressData", 5);
      return 5;
    }
    // The file holds 8192 bytes: a larger store is refused, not cut.
    if (compressed.size() > kStoreFileSize) {
      DEVICE_FAIL("CII_Kiv_WriteData", "Kiv_CompressData", 5);
      return 5;
    }
  }
  // A token file keeps its created size, so the store is written as the whole
  // file: the compressed stream, then zeros. A shorter write would leave the
  // tail of an older store behind, and an empty store would not clear it.
  std::vector<uint8_t> whole(kStoreFileSize, 0);
  std::copy(compressed.begin(), compressed.end(), whole.begin());
  NameBuffer file(kStoreFile);
  uint8_t* bytes = whole.data();
  const ULONG size = static_cast<ULONG>(whole.size());
  uint32_t rc = SKF_CALL(SKF_WriteFile, app.get(), file.text, 0, bytes, size);
  if (rc == SAR_FILE_NOT_EXIST) {
    DEVICE_WARN("CII_Kiv_WriteData", "SKF_WriteFile", rc);
    rc = SKF_CALL(SKF_CreateFile, app.get(), file.text, kStoreFileSize, SECURE_ANYONE_ACCOUNT,
                  SECURE_ANYONE_ACCOUNT);
    if (rc != SAR_OK) {
      DEVICE_FAIL("CII_Kiv_WriteData", "SKF_CreateFile", rc);
      return rc;
    }
    rc = SKF_CALL(SKF_WriteFile, app.get(), file.text, 0, bytes, size);
  }
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_WriteData", "SKF_WriteFile", rc);
    return rc;
  }
  return SAR_OK;
}

uint32_t CII_Kiv_ReadStore(DEVHANDLE device, std::vector<uint8_t>* out) {
  out->clear();
  HLOG_DATA(kLogDebug, "======>CII_Kiv_ReadData filename", 0, kStoreFile, 7);
  Application app(device);
  if (app.result() != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_OpenApplication", app.result());
    return app.result();
  }
  NameBuffer file(kStoreFile);
  FILEATTRIBUTE info{};
  uint32_t rc = SKF_CALL(SKF_GetFileInfo, app.get(), file.text, &info);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_GetFileInfo", rc);
    return rc;
  }
  const ULONG fileSize = info.FileSize;
  if (fileSize == 0) return SAR_OK;  // nothing stored yet
  if (fileSize > kStoreReadBuffer) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_GetFileInfo", 5);
    return 5;
  }
  std::vector<uint8_t> raw(kStoreReadBuffer, 0);
  ULONG got = kStoreReadBuffer;
  rc = SKF_CALL(SKF_ReadFile, app.get(), file.text, 0, fileSize, raw.data(), &got);
  if (rc != SAR_OK) {
    DEVICE_FAIL("CII_Kiv_ReadData", "SKF_ReadFile", rc);
    return rc;
  }
  raw.resize(std::min<size_t>(got, raw.size()));
  // A file of zeros holds no store: freshly created, or cleared.
  if (std::all_of(raw.begin(), raw.end(), [](uint8_t b) { return b == 0; })) return SAR_OK;
  if (decompress(raw, true, out) != 0) {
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
