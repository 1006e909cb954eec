// The two object stores from outside: the software token's file
// "tokenobj.db" and the USB token's "tokendb" file (LZO1X-1, as the card
// holds it). The first input byte picks the store (bit 0: USB), the rest is
// the store's bytes. A store the restore accepts is written back by the
// backup and restored again into a new token record: the same objects, in
// the same order, with the same attributes. A refused store is one the
// record parser refuses too (or, on the card, one that does not decompress). The USB token's card is an in-process file
// served through the SKF table (no library, no reader).
#include "device_layer.h"
#include "object_store.h"
#include "skf_binding.h"
#include "private_root.h"

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace {

using namespace halvex;
using Bytes = std::vector<uint8_t>;

// The card's files of the one application, by name; their created size.
struct FakeFile {
  Bytes bytes;
};
std::map<std::string, FakeFile> g_files;
int g_openApps = 0;
HAPPLICATION const kApp = reinterpret_cast<HAPPLICATION>(std::uintptr_t{0xA99});
DEVHANDLE const kDevice = reinterpret_cast<DEVHANDLE>(std::uintptr_t{0xDE7});

ULONG OpenApplication(DEVHANDLE dev, LPSTR name, HAPPLICATION* app) {
  if (dev != kDevice || name == nullptr || std::strcmp(name, kAppName) != 0 || app == nullptr) abort();
  ++g_openApps;
  *app = kApp;
  return SAR_OK;
}
ULONG CloseApplication(HAPPLICATION app) {
  if (app != kApp) abort();
  --g_openApps;
  return SAR_OK;
}
ULONG CreateFile(HAPPLICATION app, LPSTR name, ULONG size, ULONG, ULONG) {
  if (app != kApp) abort();
  if (g_files.count(name) != 0) return SAR_FILE_ALREADY_EXIST;
  g_files[name].bytes.assign(size, 0);
  return SAR_OK;
}
ULONG GetFileInfo(HAPPLICATION app, LPSTR name, FILEATTRIBUTE* info) {
  if (app != kApp) abort();
  const auto f = g_files.find(name);
  if (f == g_files.end()) return SAR_FILE_NOT_EXIST;
  *info = FILEATTRIBUTE{};
  info->FileSize = static_cast<ULONG>(f->second.bytes.size());
  return SAR_OK;
}
ULONG ReadFile(HAPPLICATION app, LPSTR name, ULONG offset, ULONG size, BYTE* out, ULONG* outLen) {
  if (app != kApp) abort();
  const auto f = g_files.find(name);
  if (f == g_files.end()) return SAR_FILE_NOT_EXIST;
  const Bytes& b = f->second.bytes;
  if (offset > b.size()) return SAR_INDATALENERR;
  const size_t n = std::min<size_t>(size, b.size() - offset);
  // The caller's stated capacity is *outLen.
  if (n > *outLen) return SAR_BUFFER_TOO_SMALL;
  std::memcpy(out, b.data() + offset, n);
  *outLen = static_cast<ULONG>(n);
  return SAR_OK;
}
ULONG WriteFile(HAPPLICATION app, LPSTR name, ULONG offset, BYTE* data, ULONG size) {
  if (app != kApp) abort();
  const auto f = g_files.find(name);
  if (f == g_files.end()) return SAR_FILE_NOT_EXIST;
  Bytes& b = f->second.bytes;
  // A card file keeps its created size.
  if (offset > b.size() || size > b.size() - offset) return SAR_INDATALENERR;
  std::memcpy(b.data() + offset, data, size);
  return SAR_OK;
}

void BindFakeCard() {
  SKF_FUNCTION_LIST& list = skfFunctionList();
  list.SKF_OpenApplication = &OpenApplication;
  list.SKF_CloseApplication = &CloseApplication;
  list.SKF_CreateFile = &CreateFile;
  list.SKF_GetFileInfo = &GetFileInfo;
  list.SKF_ReadFile = &ReadFile;
  list.SKF_WriteFile = &WriteFile;
  static int module = 0;  // a loaded library, as far as the table can tell
  list.module.store(&module);
}

// The token objects as attribute lists, in list order.
std::vector<ATTRIBUTE_LIST> Objects(const TOKEN_STRUCT& token) {
  std::vector<ATTRIBUTE_LIST> out;
  for (const ObjectNode& n : token.tokenObjects) {
    if (n.tokenFlag != 1) abort();
    if (n.privateFlag != (CII_GetPrivateFlag(n.attributes) != 0 ? 1 : 0)) abort();
    out.push_back(n.attributes);
  }
  return out;
}

bool Same(const std::vector<ATTRIBUTE_LIST>& a, const std::vector<ATTRIBUTE_LIST>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].size() != b[i].size()) return false;
    for (size_t j = 0; j < a[i].size(); ++j) {
      if (a[i][j].type != b[i][j].type || a[i][j].value != b[i][j].value) return false;
    }
  }
  return true;
}

TOKEN_STRUCT NewToken(bool usb) {
  TOKEN_STRUCT token;
  token.tokenId = usb ? 1 : kSoftTokenId;
  token.slotId = usb ? 2 : 1;
  token.device = usb ? kDevice : nullptr;
  // A USB token's store is written only under the lock its serial number
  // names.
  if (usb) {
    token.serial = "FUZZ0000000001";
    std::memcpy(token.tokenInfo.serialNumber, token.serial.data(), token.serial.size());
  }
  return token;
}

// What the restore read: the record itself (the USB form decompressed).
std::optional<Bytes> Record(bool usb, const Bytes& stored) {
  if (!usb) return stored;
  Bytes record;
  const uint32_t rc = CII_Kiv_ReadStore(kDevice, &record);
  if (rc == SAR_FILE_NOT_EXIST) return Bytes{};
  if (rc != 0) return std::nullopt;
  return record;
}

}  // namespace

// The software store is flushed to disk before its rename; what a fuzz run
// checks does not depend on the disk, so the flush returns at once here
// (each one cost the run tens of milliseconds).
extern "C" int fsync(int) { return 0; }

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
  BindFakeCard();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const bool usb = (data[0] & 1) != 0;
  const Bytes stored(data + 1, data + size);
  // The card's files go with the run: memory kept from one run to the next
  // makes libFuzzer run every input twice, looking for a leak.
  struct ClearCard {
    ~ClearCard() { g_files.clear(); }
  } clearCard;
  const std::string path = softStorePath();
  if (usb) {
    // The card's file: created at its size (the bytes, then zeros); no
    // bytes at all stand for a token whose store was never written.
    if (!stored.empty()) {
      Bytes& file = g_files[kStoreFile].bytes;
      file = stored;
      if (file.size() < kStoreFileSize) file.resize(kStoreFileSize, 0);
    }
  } else {
    std::filesystem::create_directories(std::filesystem::path(path).parent_path());
    std::ofstream(path, std::ios::binary | std::ios::trunc)
        .write(reinterpret_cast<const char*>(stored.data()), static_cast<std::streamsize>(stored.size()));
  }

  TOKEN_STRUCT token = NewToken(usb);
  const CK_RV rv = CII_RestoreTokenObjects(token, token.slotId, true);
  if (g_openApps != 0) abort();
  const std::optional<Bytes> record = Record(usb, stored);
  if (rv != CKR_OK) {
    // Refused: the file could not be read whole, or its record does not parse.
    if (!token.tokenObjects.empty()) abort();
    if (record && !record->empty() && parseObjects(*record)) abort();
    return 0;
  }
  if (!record) abort();
  if (!record->empty() && !parseObjects(*record)) abort();
  const std::vector<ATTRIBUTE_LIST> first = Objects(token);

  // Written back and read again: the same objects.
  const CK_RV backup = CII_BackupTokenObjects(token);
  if (g_openApps != 0) abort();
  if (backup != CKR_OK) {
    // Only a USB store whose compressed form outgrows its file is refused.
    Bytes packed;
    if (!usb || Kiv_CompressData(serializeObjects(token.tokenObjects), &packed) != 0 ||
        packed.size() <= kStoreFileSize)
      abort();
    return 0;
  }
  if (!usb && token.tokenObjects.empty() != (std::filesystem::file_size(path) == 0)) abort();
  TOKEN_STRUCT again = NewToken(usb);
  if (CII_RestoreTokenObjects(again, again.slotId, true) != CKR_OK) abort();
  if (!Same(first, Objects(again))) {
    std::fprintf(stderr, "the store written back restores other objects\n");
    abort();
  }
  // Nothing changed since the backup: a refresh keeps the objects and
  // handles (the software token's; a USB token's refresh also reads its
  // containers, which this card does not serve).
  if (usb) return 0;
  std::vector<CK_OBJECT_HANDLE> handles;
  for (const ObjectNode& n : again.tokenObjects) handles.push_back(n.handle);
  if (refreshTokenObjects(again) != CKR_OK) abort();
  std::vector<CK_OBJECT_HANDLE> after;
  for (const ObjectNode& n : again.tokenObjects) after.push_back(n.handle);
  if (after != handles) abort();
  return 0;
}
