// A partial PKCS#11 library for the binding and device tests. Settings come
// from the environment when C_Initialize runs:
//   VELK_P11_PARTIAL_INIT       C_Initialize's answer (hex, default 0)
//   VELK_P11_PARTIAL_MAKER      the token's manufacturer ID
//   VELK_P11_PARTIAL_CERT       a DER certificate file served as one
//                               certificate object
//   VELK_P11_PARTIAL_NAME_ATTR  the attribute type (hex) under which that
//                               object answers its container name
//   VELK_P11_PARTIAL_LOG        a file that gets one line per C_Initialize
//                               and C_Finalize
// Login, PIN, key and cryptographic entries are left empty.
#include "pkcs11/pkcs11.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

namespace {

// The only slot the library reports; every slot-taking call rejects any other ID with
// CKR_SLOT_ID_INVALID.
constexpr CK_SLOT_ID kSlot = 3;
constexpr CK_OBJECT_HANDLE kCert = 9;
constexpr char kContainer[] = "PartialContainer";

// Reset wholesale by each successful C_Initialize, so a new initialisation also drops an
// unfinished search.
struct State {
  bool initialised = false;
  std::string maker = "Partial Maker";
  std::vector<uint8_t> certificate;
  CK_ATTRIBUTE_TYPE nameAttribute = CKA_LABEL;
  // searching is true between FindObjectsInit and FindObjectsFinal; served records that this
  // search already returned the certificate.
  bool searching = false;
  bool served = false;
};
State g;

// An unset variable and an empty one read the same, so setting a variable to empty keeps its
// default.
std::string Env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

// The path is read on each call, and the file is opened and closed per line in append mode.
void Log(const char* line) {
  const std::string path = Env("VELK_P11_PARTIAL_LOG");
  if (!path.empty()) std::ofstream(path, std::ios::app) << line << '\n';
}

// Fills a fixed-width PKCS#11 text field with space padding, no NUL, and the text cut at the field
// width; "P-0001" in the 16-byte serial number becomes six characters and ten spaces.
template <size_t N>
void Blank(CK_UTF8CHAR (&field)[N], const std::string& text) {
  std::memset(field, ' ', N);
  std::memcpy(field, text.data(), std::min(text.size(), N));
}

CK_RV Initialize(CK_VOID_PTR) {
  // Read first, so a failing answer leaves the earlier state untouched, initialised included; the
  // text "1A" makes the call return 0x1A.
  const std::string answer = Env("VELK_P11_PARTIAL_INIT");
  const CK_RV rv = answer.empty() ? CKR_OK : std::strtoul(answer.c_str(), nullptr, 16);
  Log("C_Initialize");
  if (rv != CKR_OK) return rv;
  g = State{};
  g.initialised = true;
  if (const std::string maker = Env("VELK_P11_PARTIAL_MAKER"); !maker.empty()) g.maker = maker;
  if (const std::string cert = Env("VELK_P11_PARTIAL_CERT"); !cert.empty()) {
    // A file that cannot be read gives an empty certificate, and then no search finds an object.
    std::ifstream in(cert, std::ios::binary);
    g.certificate.assign(std::istreambuf_iterator<char>(in), {});
  }
  if (const std::string attr = Env("VELK_P11_PARTIAL_NAME_ATTR"); !attr.empty()) {
    g.nameAttribute = std::strtoul(attr.c_str(), nullptr, 16);
  }
  return CKR_OK;
}

CK_RV Finalize(CK_VOID_PTR) {
  Log("C_Finalize");
  if (!g.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  g.initialised = false;
  return CKR_OK;
}

CK_RV GetSlotList(CK_BBOOL, CK_SLOT_ID_PTR list, CK_ULONG_PTR count) {
  if (!g.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  // A null list is the size query: only the count, always 1, is written. The token-present flag is
  // ignored.
  if (list != nullptr) {
    if (*count < 1) return CKR_BUFFER_TOO_SMALL;
    list[0] = kSlot;
  }
  *count = 1;
  return CKR_OK;
}

CK_RV GetSlotInfo(CK_SLOT_ID slot, CK_SLOT_INFO_PTR info) {
  if (!g.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *info = CK_SLOT_INFO{};
  Blank(info->slotDescription, "Partial Reader");
  Blank(info->manufacturerID, g.maker);
  info->flags = CKF_TOKEN_PRESENT | CKF_REMOVABLE_DEVICE;
  return CKR_OK;
}

CK_RV GetTokenInfo(CK_SLOT_ID slot, CK_TOKEN_INFO_PTR info) {
  if (!g.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *info = CK_TOKEN_INFO{};
  Blank(info->label, "Partial Token");
  Blank(info->manufacturerID, g.maker);
  Blank(info->model, "Partial");
  Blank(info->serialNumber, "P-0001");
  info->flags = CKF_TOKEN_INITIALIZED | CKF_USER_PIN_TO_BE_CHANGED;
  return CKR_OK;
}

CK_RV WaitForSlotEvent(CK_FLAGS, CK_SLOT_ID_PTR, CK_VOID_PTR) {
  return g.initialised ? CKR_NO_EVENT : CKR_CRYPTOKI_NOT_INITIALIZED;
}

// Every session gets handle 1 and CloseSession accepts any handle, so several sessions cannot be
// told apart.
CK_RV OpenSession(CK_SLOT_ID slot, CK_FLAGS, CK_VOID_PTR, CK_NOTIFY, CK_SESSION_HANDLE_PTR session) {
  if (!g.initialised) return CKR_CRYPTOKI_NOT_INITIALIZED;
  if (slot != kSlot) return CKR_SLOT_ID_INVALID;
  *session = 1;
  return CKR_OK;
}

CK_RV CloseSession(CK_SESSION_HANDLE) { return CKR_OK; }

// The search template is ignored, so every search matches the certificate; clearing served lets
// each new search return it once more.
CK_RV FindObjectsInit(CK_SESSION_HANDLE, CK_ATTRIBUTE_PTR, CK_ULONG) {
  g.searching = true;
  g.served = false;
  return CKR_OK;
}

CK_RV FindObjects(CK_SESSION_HANDLE, CK_OBJECT_HANDLE_PTR objects, CK_ULONG max, CK_ULONG_PTR count) {
  if (!g.searching) return CKR_OPERATION_NOT_INITIALIZED;
  *count = 0;
  // The certificate goes out at most once per search; the next call returns count 0, which ends
  // the caller's loop.
  if (!g.served && !g.certificate.empty() && max > 0) {
    objects[0] = kCert;
    *count = 1;
    g.served = true;
  }
  return CKR_OK;
}

CK_RV FindObjectsFinal(CK_SESSION_HANDLE) {
  g.searching = false;
  return CKR_OK;
}

// Follows the C_GetAttributeValue rules for one entry: a null buffer asks for the length, and a
// short buffer is marked unavailable with CKR_BUFFER_TOO_SMALL and nothing copied.
CK_RV Put(CK_ATTRIBUTE& a, const void* data, size_t size) {
  if (a.pValue == nullptr) {
    a.ulValueLen = size;
    return CKR_OK;
  }
  if (a.ulValueLen < size) {
    a.ulValueLen = CK_UNAVAILABLE_INFORMATION;
    return CKR_BUFFER_TOO_SMALL;
  }
  std::memcpy(a.pValue, data, size);
  a.ulValueLen = size;
  return CKR_OK;
}

CK_RV GetAttributeValue(CK_SESSION_HANDLE, CK_OBJECT_HANDLE object, CK_ATTRIBUTE_PTR t, CK_ULONG n) {
  if (object != kCert) return CKR_OBJECT_HANDLE_INVALID;
  CK_RV rv = CKR_OK;
  // All entries are processed even after a failure, and the first failure is returned; CKA_VALUE
  // with a short buffer followed by CKA_ID gives CKR_BUFFER_TOO_SMALL, with CKA_ID still marked
  // unavailable.
  for (CK_ULONG i = 0; i < n; ++i) {
    CK_RV one = CKR_OK;
    // CKA_VALUE is tested first, so a name attribute set to CKA_VALUE still answers the
    // certificate bytes.
    if (t[i].type == CKA_VALUE) {
      one = Put(t[i], g.certificate.data(), g.certificate.size());
    } else if (t[i].type == g.nameAttribute) {
      one = Put(t[i], kContainer, sizeof kContainer - 1);
    } else {
      t[i].ulValueLen = CK_UNAVAILABLE_INFORMATION;
      one = CKR_ATTRIBUTE_TYPE_INVALID;
    }
    if (rv == CKR_OK) rv = one;
  }
  return rv;
}

CK_FUNCTION_LIST MakeList() {
  CK_FUNCTION_LIST list{};
  list.version = {2, 0};
  list.C_Initialize = Initialize;
  list.C_Finalize = Finalize;
  list.C_GetSlotList = GetSlotList;
  list.C_GetSlotInfo = GetSlotInfo;
  list.C_GetTokenInfo = GetTokenInfo;
  list.C_WaitForSlotEvent = WaitForSlotEvent;
  list.C_OpenSession = OpenSession;
  list.C_CloseSession = CloseSession;
  list.C_FindObjectsInit = FindObjectsInit;
  list.C_FindObjects = FindObjects;
  list.C_FindObjectsFinal = FindObjectsFinal;
  list.C_GetAttributeValue = GetAttributeValue;
  return list;
}

CK_FUNCTION_LIST g_list = MakeList();

}  // namespace

#ifndef P11_PARTIAL_NO_LIST
// Hands out the one static table, so every caller shares the same functions and the same state.
extern "C" __attribute__((visibility("default"))) CK_RV C_GetFunctionList(CK_FUNCTION_LIST_PTR_PTR list) {
  if (list == nullptr) return CKR_ARGUMENTS_BAD;
  *list = &g_list;
  return CKR_OK;
}
#else
// Something to export, so that the library loads and only the list is missing.
extern "C" __attribute__((visibility("default"))) CK_RV C_Initialize(CK_VOID_PTR args) { return Initialize(args); }
#endif
