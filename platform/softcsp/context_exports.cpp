// Contexts: acquiring and releasing key containers, provider parameters
// and random bytes.
#include "container_store.h"
#include "objects.h"

#include <openssl/rand.h>

#include <array>
#include <cstring>

using namespace velk::softcsp;

namespace {

// The value CPGetProvParam reports for PP_VERSION.
constexpr DWORD kVersion = 0x200;

// One row of the table that PP_ENUMALGS and PP_ENUMALGS_EX walk: the default, minimum and maximum
// key lengths in bits and the short and long names, each handed out with its terminating zero.
struct AlgorithmRow {
  ALG_ID algorithm;
  DWORD bits, minBits, maxBits;
  const char* name;
  const char* longName;
};
// Enumeration follows this array's order; a context's algorithmAt indexes it, so 11 calls succeed
// before ERROR_NO_MORE_ITEMS.
constexpr std::array<AlgorithmRow, 11> kAlgorithms = {{
    {CALG_MD5, 128, 128, 128, "MD5", "Message Digest 5 (MD5)"},
    {CALG_SHA1, 160, 160, 160, "SHA-1", "Secure Hash Algorithm (SHA-1)"},
    {CALG_SHA_256, 256, 256, 256, "SHA-256", "Secure Hash Algorithm (SHA-256)"},
    {CALG_RSA_SIGN, 1024, 1024, 2048, "RSA_SIGN", "RSA Signature"},
    {CALG_RSA_KEYX, 1024, 1024, 2048, "RSA_KEYX", "RSA Key Exchange"},
    {CALG_DES, 56, 56, 56, "DES", "Data Encryption Standard (DES)"},
    {CALG_3DES_112, 112, 112, 112, "3DES TWO KEY", "Two Key Triple DES"},
    {CALG_3DES, 168, 168, 168, "3DES", "Three Key Triple DES"},
    {CALG_AES_128, 128, 128, 128, "AES 128", "Advanced Encryption Standard (AES) 128"},
    {CALG_AES_192, 192, 192, 192, "AES 192", "Advanced Encryption Standard (AES) 192"},
    {CALG_AES_256, 256, 256, 256, "AES 256", "Advanced Encryption Standard (AES) 256"},
}};

// Writes the text with its terminating zero through PutBytes, so "SHA-1" needs a capacity of 6
// bytes.
BOOL PutText(const std::string& text, BYTE* out, DWORD* capacity) {
  return PutBytes(reinterpret_cast<const std::uint8_t*>(text.c_str()), text.size() + 1, out,
                  capacity);
}

// Serves both PROV_ENUMALGS and PROV_ENUMALGS_EX, which share aiAlgid, dwNameLen and szName; the
// name is copied with its zero byte and must fit szName.
template <typename Row>
void FillNames(Row& row, const AlgorithmRow& a) {
  row.aiAlgid = a.algorithm;
  row.dwNameLen = static_cast<DWORD>(std::strlen(a.name) + 1);
  std::memcpy(row.szName, a.name, row.dwNameLen);
}

// Returns one row per call from the context's cursor, and CRYPT_FIRST rewinds it. The cursor moves
// only when a row was actually written, so a size query (null out) or a buffer too small returns
// the same row on the next call. The context's mutex keeps threads sharing the handle from
// skipping or repeating rows.
BOOL EnumAlgorithms(Context& context, bool extended, BYTE* out, DWORD* capacity, DWORD flags) {
  std::lock_guard lock(context.mutex);
  if (flags & CRYPT_FIRST) context.algorithmAt = 0;
  if (context.algorithmAt >= kAlgorithms.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const AlgorithmRow& a = kAlgorithms[context.algorithmAt];
  BOOL ok = FALSE;
  if (extended) {
    PROV_ENUMALGS_EX row{};
    FillNames(row, a);
    row.dwDefaultLen = a.bits;
    row.dwMinLen = a.minBits;
    row.dwMaxLen = a.maxBits;
    row.dwLongNameLen = static_cast<DWORD>(std::strlen(a.longName) + 1);
    std::memcpy(row.szLongName, a.longName, row.dwLongNameLen);
    ok = PutBytes(reinterpret_cast<const std::uint8_t*>(&row), sizeof row, out, capacity);
  } else {
    PROV_ENUMALGS row{};
    FillNames(row, a);
    row.dwBitLen = a.bits;
    ok = PutBytes(reinterpret_cast<const std::uint8_t*>(&row), sizeof row, out, capacity);
  }
  if (ok && out != nullptr) ++context.algorithmAt;
  return ok;
}

// The names are read once, at CRYPT_FIRST or on the context's first call, and later calls walk
// that snapshot; containers created or deleted meanwhile appear only after a new CRYPT_FIRST. As
// with algorithms, only a name actually written advances the cursor.
BOOL EnumContainers(Context& context, BYTE* out, DWORD* capacity, DWORD flags) {
  std::lock_guard lock(context.mutex);
  if ((flags & CRYPT_FIRST) || !context.enumerationStarted) {
    context.enumeration = ListContainers();
    context.enumerationAt = 0;
    context.enumerationStarted = true;
  }
  if (context.enumerationAt >= context.enumeration.size()) return Fail(ERROR_NO_MORE_ITEMS);
  const BOOL ok = PutText(context.enumeration[context.enumerationAt], out, capacity);
  if (ok && out != nullptr) ++context.enumerationAt;
  return ok;
}

}  // namespace

extern "C" {

// Does one of three things: a verification context with no container; deleting a container, which
// makes no handle and sets *phProv to 0; or opening or creating a container, named after the user
// when szContainer is null or empty. A context is added to Contexts only when that step succeeded.
BOOL CPAcquireContext(HCRYPTPROV* phProv, LPCSTR szContainer, DWORD dwFlags,
                      PVTableProvStruc /*pVTable*/) {
  if (phProv == nullptr) return Fail(NTE_BAD_DATA);
  constexpr DWORD kKnown = CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET |
                           CRYPT_SILENT;
  if ((dwFlags & ~kKnown) != 0) return Fail(NTE_BAD_FLAGS);
  // At most one action may be set: CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET gives NTE_BAD_FLAGS, while
  // CRYPT_NEWKEYSET | CRYPT_SILENT is accepted.
  const DWORD action = dwFlags & (CRYPT_VERIFYCONTEXT | CRYPT_NEWKEYSET | CRYPT_DELETEKEYSET);
  if (action != 0 && action != CRYPT_VERIFYCONTEXT && action != CRYPT_NEWKEYSET &&
      action != CRYPT_DELETEKEYSET)
    return Fail(NTE_BAD_FLAGS);
  auto context = std::make_shared<Context>();
  if (action == CRYPT_VERIFYCONTEXT) {
    context->verify = true;
  } else {
    context->container =
        szContainer != nullptr && szContainer[0] != '\0' ? szContainer : UserName();
    std::uint32_t error = 0;
    if (action == CRYPT_DELETEKEYSET) {
      error = DeleteContainer(context->container);
      if (error != 0) return Fail(error);
      *phProv = 0;
      return TRUE;
    }
    if (action == CRYPT_NEWKEYSET) {
      error = CreateContainer(context->container);
    } else {
      StoredContainer stored;
      // Opening loads the container only to prove it exists and reads; the loaded pairs are
      // discarded here.
      error = LoadContainer(context->container, stored);
    }
    if (error != 0) return Fail(error);
  }
  *phProv = Contexts().Add(std::move(context));
  return TRUE;
}

// The context is removed first, then the keys and hashes created under that handle; an unknown or
// already released handle gives NTE_BAD_UID.
BOOL CPReleaseContext(HCRYPTPROV hProv, DWORD dwFlags) {
  if (dwFlags != 0) return Fail(NTE_BAD_FLAGS);
  if (!Contexts().Remove(hProv)) return Fail(NTE_BAD_UID);
  Keys().RemoveOwnedBy(hProv);
  Hashes().RemoveOwnedBy(hProv);
  return TRUE;
}

BOOL CPGetProvParam(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pcbDataLen,
                    DWORD dwFlags) {
  const std::shared_ptr<Context> context = Contexts().Find(hProv);
  if (!context) return Fail(NTE_BAD_UID);
  if (pcbDataLen == nullptr) return Fail(NTE_BAD_DATA);
  switch (dwParam) {
    case PP_NAME: return PutText(kProviderName, pbData, pcbDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      // A verification context has no container, so it has no name to give.
      if (context->verify) return Fail(NTE_BAD_KEYSET);
      return PutText(context->container, pbData, pcbDataLen);
    case PP_ENUMCONTAINERS: return EnumContainers(*context, pbData, pcbDataLen, dwFlags);
    case PP_ENUMALGS: return EnumAlgorithms(*context, false, pbData, pcbDataLen, dwFlags);
    case PP_ENUMALGS_EX: return EnumAlgorithms(*context, true, pbData, pcbDataLen, dwFlags);
    case PP_IMPTYPE: return PutDword(CRYPT_IMPL_SOFTWARE, pbData, pcbDataLen);
    case PP_VERSION: return PutDword(kVersion, pbData, pcbDataLen);
    case PP_PROVTYPE: return PutDword(PROV_RSA_FULL, pbData, pcbDataLen);
    case PP_KEYSPEC: return PutDword(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pcbDataLen);
    case PP_SIG_KEYSIZE_INC:
    // Both key specs report a step of 1024 bits.
    case PP_KEYX_KEYSIZE_INC: return PutDword(1024, pbData, pcbDataLen);
    default: return Fail(NTE_BAD_TYPE);
  }
}

// Every parameter is refused once the handle is known to be valid.
BOOL CPSetProvParam(HCRYPTPROV hProv, DWORD /*dwParam*/, const BYTE* /*pbData*/,
                    DWORD /*dwFlags*/) {
  if (!Contexts().Find(hProv)) return Fail(NTE_BAD_UID);
  return Fail(NTE_BAD_TYPE);
}

BOOL CPGenRandom(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer) {
  if (!Contexts().Find(hProv)) return Fail(NTE_BAD_UID);
  // A zero-length request succeeds even with a null buffer.
  if (cbLen == 0) return TRUE;
  if (pbBuffer == nullptr) return Fail(NTE_BAD_DATA);
  return RAND_bytes(pbBuffer, static_cast<int>(cbLen)) == 1 ? TRUE : Fail(NTE_FAIL);
}

}  // extern "C"
