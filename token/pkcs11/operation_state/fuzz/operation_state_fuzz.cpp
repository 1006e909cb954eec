// The operation-state string from outside, through C_SetOperationState on
// a user session of the software token (the module linked in, no SKF
// library, so slot 1 alone). The first input byte picks the operation the session
// runs (a digest of one of five hashes, or an object search with or without
// a template), the second how far it has gone (bytes digested, objects
// found); the rest is the string restored into it. A string the restore
// accepts is saved again as the same bytes (bytes after the first record
// are not read; a search record restored beside a digest starts a search,
// saved before the digest's unchanged record) and the operations go on to
// their end; a refused one leaves
// the session's saved state as it was.
#include "device_layer.h"
#include "login.h"
#include "pkcs11/pkcs11.h"
#include "velk/registry.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

CK_SESSION_HANDLE g_session = 0;
constexpr CK_MECHANISM_TYPE kDigests[] = {CKM_MD5, CKM_SHA_1, CKM_SHA256, CKM_SHA384, CKM_SHA512};
constexpr size_t kScenarios = std::size(kDigests) + 2;
constexpr int kDataObjects = 5;

void check(bool ok) {
  if (!ok) abort();
}

Bytes saved() {
  CK_ULONG length = 0;
  check(C_GetOperationState(g_session, nullptr, &length) == CKR_OK);
  Bytes out(length);
  check(C_GetOperationState(g_session, out.data(), &length) == CKR_OK && length == out.size());
  return out;
}

Bytes pattern(size_t n) {
  Bytes out(n);
  for (size_t i = 0; i < n; ++i) out[i] = static_cast<uint8_t>('a' + i % 26);
  return out;
}

// Starts the scenario's operation and takes it `progress` steps.
void start(size_t scenario, uint8_t progress) {
  if (scenario < std::size(kDigests)) {
    CK_MECHANISM m{kDigests[scenario], nullptr, 0};
    check(C_DigestInit(g_session, &m) == CKR_OK);
    Bytes data = pattern(progress);
    if (!data.empty()) check(C_DigestUpdate(g_session, data.data(), data.size()) == CKR_OK);
    return;
  }
  CK_OBJECT_CLASS dataClass = CKO_DATA;
  CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
  const bool withTemplate = scenario == kScenarios - 1;
  check(C_FindObjectsInit(g_session, withTemplate ? byClass : nullptr, withTemplate ? 1 : 0) == CKR_OK);
  CK_OBJECT_HANDLE found[kDataObjects];
  CK_ULONG count = 0;
  const CK_ULONG take = progress % (kDataObjects + 2);
  if (take != 0) check(C_FindObjects(g_session, found, take, &count) == CKR_OK);
}

// Takes the operation to its end.
void finish(size_t scenario) {
  if (scenario < std::size(kDigests)) {
    Bytes tail = pattern(77);
    check(C_DigestUpdate(g_session, tail.data(), tail.size()) == CKR_OK);
    uint8_t digest[64];
    CK_ULONG length = sizeof digest;
    check(C_DigestFinal(g_session, digest, &length) == CKR_OK);
    // A search the restore started beside the digest.
    const CK_RV rv = C_FindObjectsFinal(g_session);
    check(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED);
    return;
  }
  CK_OBJECT_HANDLE found[kDataObjects + 1];
  CK_ULONG count = 0;
  check(C_FindObjects(g_session, found, std::size(found), &count) == CKR_OK && count <= kDataObjects);
  check(C_FindObjectsFinal(g_session) == CKR_OK);
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const char* tmp = std::getenv("TMPDIR");
  static std::string root = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/halvex-fuzz-XXXXXX";
  if (mkdtemp(root.data()) == nullptr || setenv("VELK_ROOT", root.c_str(), 1) != 0) abort();
  // The software token's user PIN, "1234", as its setting holds it.
  const uint8_t pin[] = {'1', '2', '3', '4'};
  const std::string setting = halvex::makeSoftPinSetting(pin, 1000);
  VELK_HKEY key = nullptr;
  check(velk_reg_create_key(VELK_HKEY_LOCAL_MACHINE, halvex::kSettingsKey, VELK_KEY_ALL_ACCESS, &key) == 0);
  check(velk_reg_set_value(key, halvex::kSoftUserPinValue, VELK_REG_SZ,
                           reinterpret_cast<const uint8_t*>(setting.c_str()),
                           static_cast<uint32_t>(setting.size() + 1)) == 0);
  velk_reg_close_key(key);
  check(C_Initialize(nullptr) == CKR_OK);
  check(C_OpenSession(1, CKF_SERIAL_SESSION | CKF_RW_SESSION, nullptr, nullptr, &g_session) == CKR_OK);
  check(C_Login(g_session, CKU_USER, const_cast<uint8_t*>(pin), sizeof pin) == CKR_OK);
  // Session data objects for the searches to walk.
  for (int i = 0; i < kDataObjects; ++i) {
    CK_OBJECT_CLASS dataClass = CKO_DATA;
    CK_BBOOL no = CK_FALSE;
    char label[] = "fuzz data 0";
    label[sizeof label - 2] = static_cast<char>('0' + i);
    CK_ATTRIBUTE t[] = {{CKA_CLASS, &dataClass, sizeof dataClass},
                        {CKA_TOKEN, &no, 1},
                        {CKA_LABEL, label, sizeof label - 1}};
    CK_OBJECT_HANDLE h = 0;
    check(C_CreateObject(g_session, t, std::size(t), &h) == CKR_OK);
  }
  std::atexit([] {
    C_Finalize(nullptr);
    std::filesystem::remove_all(root);
  });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const size_t scenario = data[0] % kScenarios;
  start(scenario, data[1]);
  const Bytes before = saved();
  // Exactly the input's bytes: a read past them stops the run.
  Bytes state(data + 2, data + size);
  const CK_RV rv = C_SetOperationState(g_session, state.empty() ? nullptr : state.data(), state.size(), 0, 0);
  if (rv != CKR_OK) {
    check(rv == CKR_SAVED_STATE_INVALID);
    check(saved() == before);
  } else {
    // The restored record is saved again as it came; a search record may
    // also start a search in a session running a digest, whose record
    // then follows unchanged.
    const Bytes again = saved();
    const bool search = state[8] == 11 && state[9] == 0 && state[10] == 0 && state[11] == 0;
    const size_t restored = search ? 24 : again.size();
    check(restored <= again.size() && restored <= state.size() &&
          std::memcmp(again.data(), state.data(), restored) == 0);
    if (search && scenario < std::size(kDigests)) {
      check(std::equal(again.begin() + 24, again.end(), before.begin() + 8, before.end()));
    }
  }
  finish(scenario);
  return 0;
}
