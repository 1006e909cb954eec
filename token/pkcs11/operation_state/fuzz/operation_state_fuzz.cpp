// The operation-state string from outside, through C_SetOperationState on
// a user session of the software token (the module linked in, no SKF
// library, so slot 1 alone). The first input byte picks the operation the
// session runs: a digest of one of five hashes, an object search with or
// without a template, encryption or decryption with a DES, triple DES, RC2
// or RC4 session key, RSA encryption or a verification with an RSA public
// key. The second byte says how far it has gone (bytes fed, objects found);
// the rest is the string restored into it. The keys have fixed values, so
// the seeds' saved strings name them. A string the restore accepts is saved
// again as the same bytes (bytes after the first record are not read; a
// search record restored beside another operation starts a search, saved
// before that operation's unchanged record) and the operations go on to
// their end; a refused one (CKR_SAVED_STATE_INVALID) leaves the session's
// saved state as it was. The string is always handed over as a pointer to
// its bytes, also when it is empty; beside an empty one, no string at all
// (a NULL pointer) is refused as a bad argument, changing nothing.
#include "device_layer.h"
#include "login.h"
#include "pkcs11/pkcs11.h"
#include "velk/registry.h"
#include "private_root.h"

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace {

using Bytes = std::vector<uint8_t>;

CK_SESSION_HANDLE g_session = 0;
constexpr int kDataObjects = 5;
// The data objects and the six keys.
constexpr CK_ULONG kObjects = kDataObjects + 6;

// The fixed key values (the seed script uses the same ones).
constexpr uint8_t kDesKey[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};
constexpr uint8_t kDes3Key[24] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF, 0xFE, 0xDC, 0xBA, 0x98,
                                  0x76, 0x54, 0x32, 0x10, 0x89, 0xAB, 0xCD, 0xEF, 0x01, 0x23, 0x45, 0x67};
constexpr uint8_t kRc2Key[16] = {'f', 'u', 'z', 'z', ' ', 'r', 'c', '2', ' ', 's', 'e', 's', 's', 'i', 'o', 'n'};
constexpr uint8_t kRc4Key[16] = {'f', 'u', 'z', 'z', ' ', 'r', 'c', '4', ' ', 's', 'e', 's', 's', 'i', 'o', 'n'};
constexpr char kModulusHex[] =
    "CAC9B85AE920E2288F103CC1744BFD3126FA09DF34B050F3AD0B1F9567BEAC7B"
    "A8317ACF1327974C742C3100542D56E6E68448C4166258AEBB62DD84171F6E60"
    "3BE99BEC9A2472727F89D34C5CEE7EA64402F6208BC7F834615ABE40A66091FA"
    "FAB5A81F0EEAEB91CE27297FCB191ED4C969DF740064D1217FBC0CB37DA8048B";
constexpr uint8_t kIv[8] = {1, 2, 3, 4, 5, 6, 7, 8};

enum class Key { des, des3, des2, rc2, rc4, rsa };
struct Keys {
  CK_OBJECT_HANDLE des = 0, des3 = 0, des2 = 0, rc2 = 0, rc4 = 0, rsa = 0;
  CK_OBJECT_HANDLE of(Key k) const {
    switch (k) {
      case Key::des: return des;
      case Key::des3: return des3;
      case Key::des2: return des2;
      case Key::rc2: return rc2;
      case Key::rc4: return rc4;
      case Key::rsa: return rsa;
    }
    return 0;
  }
};
Keys g_keys;

enum class Op { digest, search, searchTemplate, encrypt, decrypt, verify };
struct Scenario {
  Op op;
  CK_MECHANISM_TYPE mechanism;
  Key key;
};
// Digests and searches first: the seeds' first byte picks by this order.
constexpr Scenario kScenarios[] = {
    {Op::digest, CKM_MD5, Key::des},
    {Op::digest, CKM_SHA_1, Key::des},
    {Op::digest, CKM_SHA256, Key::des},
    {Op::digest, CKM_SHA384, Key::des},
    {Op::digest, CKM_SHA512, Key::des},
    {Op::search, 0, Key::des},
    {Op::searchTemplate, 0, Key::des},
    {Op::encrypt, CKM_DES_ECB, Key::des},
    {Op::encrypt, CKM_DES_CBC, Key::des},
    {Op::encrypt, CKM_DES_CBC_PAD, Key::des},
    {Op::encrypt, CKM_DES3_ECB, Key::des3},
    {Op::encrypt, CKM_DES3_CBC, Key::des3},
    {Op::encrypt, CKM_DES3_CBC_PAD, Key::des2},
    {Op::encrypt, CKM_RC2_ECB, Key::rc2},
    {Op::encrypt, CKM_RC4, Key::rc4},
    {Op::encrypt, CKM_RSA_PKCS, Key::rsa},
    {Op::encrypt, CKM_RSA_X_509, Key::rsa},
    {Op::decrypt, CKM_DES_ECB, Key::des},
    {Op::decrypt, CKM_DES_CBC, Key::des},
    {Op::decrypt, CKM_DES_CBC_PAD, Key::des},
    {Op::decrypt, CKM_DES3_ECB, Key::des2},
    {Op::decrypt, CKM_DES3_CBC, Key::des3},
    {Op::decrypt, CKM_DES3_CBC_PAD, Key::des3},
    {Op::decrypt, CKM_RC2_ECB, Key::rc2},
    {Op::decrypt, CKM_RC4, Key::rc4},
    {Op::verify, CKM_RSA_PKCS, Key::rsa},
    {Op::verify, CKM_MD5_RSA_PKCS, Key::rsa},
    {Op::verify, CKM_SHA1_RSA_PKCS, Key::rsa},
    {Op::verify, CKM_SHA256_RSA_PKCS, Key::rsa},
    {Op::verify, CKM_SHA384_RSA_PKCS, Key::rsa},
    {Op::verify, CKM_SHA512_RSA_PKCS, Key::rsa},
};

void check(bool ok, int line = __builtin_LINE()) {
  if (!ok) {
    fprintf(stderr, "check failed at line %d\n", line);
    abort();
  }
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

bool isRsaCipher(const Scenario& s) { return s.mechanism == CKM_RSA_PKCS || s.mechanism == CKM_RSA_X_509; }

// The mechanism with its parameter (an IV, RC2's effective bits).
struct Mechanism {
  CK_ULONG rc2Bits = 128;
  CK_BYTE iv[8];
  CK_MECHANISM m{};
  explicit Mechanism(CK_MECHANISM_TYPE type) {
    std::memcpy(iv, kIv, sizeof iv);
    m.mechanism = type;
    if (type == CKM_RC2_ECB) {
      m.pParameter = &rc2Bits;
      m.ulParameterLen = sizeof rc2Bits;
    } else if (type == CKM_DES_CBC || type == CKM_DES_CBC_PAD || type == CKM_DES3_CBC ||
               type == CKM_DES3_CBC_PAD) {
      m.pParameter = iv;
      m.ulParameterLen = sizeof iv;
    }
  }
};

// Starts the scenario's operation and takes it `progress` steps.
void start(const Scenario& s, uint8_t progress) {
  Mechanism mech(s.mechanism);
  CK_MECHANISM* m = &mech.m;
  const CK_OBJECT_HANDLE key = g_keys.of(s.key);
  Bytes data = pattern(progress);
  Bytes out(data.size() + 16);
  CK_ULONG outLength = out.size();
  switch (s.op) {
    case Op::digest:
      check(C_DigestInit(g_session, m) == CKR_OK);
      if (!data.empty()) check(C_DigestUpdate(g_session, data.data(), data.size()) == CKR_OK);
      return;
    case Op::search:
    case Op::searchTemplate: {
      CK_OBJECT_CLASS dataClass = CKO_DATA;
      CK_ATTRIBUTE byClass[] = {{CKA_CLASS, &dataClass, sizeof dataClass}};
      const bool withTemplate = s.op == Op::searchTemplate;
      check(C_FindObjectsInit(g_session, withTemplate ? byClass : nullptr, withTemplate ? 1 : 0) == CKR_OK);
      CK_OBJECT_HANDLE found[kObjects + 1];
      CK_ULONG count = 0;
      const CK_ULONG take = progress % (kObjects + 2);
      if (take != 0) check(C_FindObjects(g_session, found, take, &count) == CKR_OK);
      return;
    }
    case Op::encrypt:
      check(C_EncryptInit(g_session, m, key) == CKR_OK);
      // RSA takes its data in one part only.
      if (!data.empty() && !isRsaCipher(s)) {
        check(C_EncryptUpdate(g_session, data.data(), data.size(), out.data(), &outLength) == CKR_OK);
      }
      return;
    case Op::decrypt:
      check(C_DecryptInit(g_session, m, key) == CKR_OK);
      if (!data.empty()) {
        check(C_DecryptUpdate(g_session, data.data(), data.size(), out.data(), &outLength) == CKR_OK);
      }
      return;
    case Op::verify:
      check(C_VerifyInit(g_session, m, key) == CKR_OK);
      // Raw PKCS #1 verification takes at most k - 11 bytes of data (117
      // for the 1024-bit key): room for the block's padding.
      if (s.mechanism == CKM_RSA_PKCS) data.resize(data.size() % (128 - 11 + 1));
      if (!data.empty()) check(C_VerifyUpdate(g_session, data.data(), data.size()) == CKR_OK);
      return;
  }
}

// Takes the operation to its end: it must end, with a result its
// restored data can give (a cipher's pending bytes need not make whole
// blocks, a forged verification fails).
void finish(const Scenario& s) {
  Bytes tail = pattern(77);
  Bytes out(256);
  CK_ULONG outLength = out.size();
  switch (s.op) {
    case Op::digest: {
      check(C_DigestUpdate(g_session, tail.data(), tail.size()) == CKR_OK);
      uint8_t digest[64];
      CK_ULONG length = sizeof digest;
      check(C_DigestFinal(g_session, digest, &length) == CKR_OK);
      break;
    }
    case Op::search:
    case Op::searchTemplate: {
      CK_OBJECT_HANDLE found[kObjects + 1];
      CK_ULONG count = 0;
      check(C_FindObjects(g_session, found, std::size(found), &count) == CKR_OK && count <= kObjects);
      check(C_FindObjectsFinal(g_session) == CKR_OK);
      return;
    }
    case Op::encrypt: {
      if (isRsaCipher(s)) {
        Bytes block = pattern(s.mechanism == CKM_RSA_X_509 ? 128 : 40);
        block[0] = 0;  // below the modulus for raw RSA
        check(C_Encrypt(g_session, block.data(), block.size(), out.data(), &outLength) == CKR_OK &&
              outLength == 128);
        break;
      }
      check(C_EncryptUpdate(g_session, tail.data(), tail.size(), out.data(), &outLength) == CKR_OK);
      outLength = out.size();
      const CK_RV rv = C_EncryptFinal(g_session, out.data(), &outLength);
      check(rv == CKR_OK || rv == CKR_DATA_LEN_RANGE);
      break;
    }
    case Op::decrypt: {
      // The block ciphers report a bad last block or padding as a data
      // length error when deciphering too.
      check(C_DecryptUpdate(g_session, tail.data(), tail.size(), out.data(), &outLength) == CKR_OK);
      outLength = out.size();
      const CK_RV rv = C_DecryptFinal(g_session, out.data(), &outLength);
      check(rv == CKR_OK || rv == CKR_DATA_LEN_RANGE);
      break;
    }
    case Op::verify: {
      if (s.mechanism != CKM_RSA_PKCS) check(C_VerifyUpdate(g_session, tail.data(), tail.size()) == CKR_OK);
      Bytes signature(128, 0x11);
      const CK_RV rv = C_VerifyFinal(g_session, signature.data(), signature.size());
      check(rv == CKR_SIGNATURE_INVALID);
      break;
    }
  }
  // A search the restore started beside the operation.
  const CK_RV rv = C_FindObjectsFinal(g_session);
  check(rv == CKR_OK || rv == CKR_OPERATION_NOT_INITIALIZED);
}

Bytes fromHex(std::string_view hex) {
  Bytes out(hex.size() / 2);
  for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>(std::stoi(std::string(hex.substr(2 * i, 2)), nullptr, 16));
  return out;
}

CK_OBJECT_HANDLE secretKey(CK_KEY_TYPE type, const uint8_t* value, size_t length) {
  CK_OBJECT_CLASS keyClass = CKO_SECRET_KEY;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, 1},
                      {CKA_ENCRYPT, &yes, 1},
                      {CKA_DECRYPT, &yes, 1},
                      {CKA_SENSITIVE, &no, 1},
                      {CKA_EXTRACTABLE, &yes, 1},
                      {CKA_VALUE, const_cast<uint8_t*>(value), length}};
  CK_OBJECT_HANDLE h = 0;
  check(C_CreateObject(g_session, t, std::size(t), &h) == CKR_OK);
  return h;
}

CK_OBJECT_HANDLE rsaPublicKey() {
  CK_OBJECT_CLASS keyClass = CKO_PUBLIC_KEY;
  CK_KEY_TYPE type = CKK_RSA;
  CK_BBOOL yes = CK_TRUE, no = CK_FALSE;
  Bytes modulus = fromHex(kModulusHex);
  uint8_t exponent[] = {0x01, 0x00, 0x01};
  CK_ATTRIBUTE t[] = {{CKA_CLASS, &keyClass, sizeof keyClass},
                      {CKA_KEY_TYPE, &type, sizeof type},
                      {CKA_TOKEN, &no, 1},
                      {CKA_ENCRYPT, &yes, 1},
                      {CKA_VERIFY, &yes, 1},
                      {CKA_MODULUS, modulus.data(), modulus.size()},
                      {CKA_PUBLIC_EXPONENT, exponent, sizeof exponent}};
  CK_OBJECT_HANDLE h = 0;
  check(C_CreateObject(g_session, t, std::size(t), &h) == CKR_OK);
  return h;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  fuzzinput::UsePrivateRoot();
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
  g_keys.des = secretKey(CKK_DES, kDesKey, sizeof kDesKey);
  g_keys.des3 = secretKey(CKK_DES3, kDes3Key, sizeof kDes3Key);
  g_keys.des2 = secretKey(CKK_DES3, kDes3Key, 16);
  g_keys.rc2 = secretKey(CKK_RC2, kRc2Key, sizeof kRc2Key);
  g_keys.rc4 = secretKey(CKK_RC4, kRc4Key, sizeof kRc4Key);
  g_keys.rsa = rsaPublicKey();
  // Runs before the private root's removal, registered earlier.
  std::atexit([] { C_Finalize(nullptr); });
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const Scenario& scenario = kScenarios[data[0] % std::size(kScenarios)];
  start(scenario, data[1]);
  const Bytes before = saved();
  // Exactly the input's bytes, in a block of their own size (a non-NULL
  // pointer even for none): a read past them stops the run.
  const size_t length = size - 2;
  const std::unique_ptr<uint8_t[]> bytes = std::make_unique<uint8_t[]>(length);
  if (length != 0) std::memcpy(bytes.get(), data + 2, length);
  const std::span<const uint8_t> state(bytes.get(), length);
  if (state.empty()) {
    check(C_SetOperationState(g_session, nullptr, 0, 0, 0) == CKR_ARGUMENTS_BAD);
    check(saved() == before);
  }
  const CK_RV rv = C_SetOperationState(g_session, bytes.get(), length, 0, 0);
  if (rv != CKR_OK) {
    check(rv == CKR_SAVED_STATE_INVALID);
    check(saved() == before);
  } else {
    // The restored record is saved again as it came; a search record may
    // also start a search in a session running another operation, whose
    // record then follows unchanged.
    const Bytes again = saved();
    const bool search = state[8] == 11 && state[9] == 0 && state[10] == 0 && state[11] == 0;
    const size_t restored = search ? 24 : again.size();
    check(restored <= again.size() && restored <= state.size() &&
          std::memcmp(again.data(), state.data(), restored) == 0);
    if (search && scenario.op != Op::search && scenario.op != Op::searchTemplate) {
      check(std::equal(again.begin() + 24, again.end(), before.begin() + 8, before.end()));
    }
  }
  finish(scenario);
  return 0;
}
