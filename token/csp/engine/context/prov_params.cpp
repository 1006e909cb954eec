// Provider parameters: what a context answers and the PINs it is given.
#include "alg_tables.h"
#include "bound_libraries.h"
#include "context_workers.h"
#include "engine_log.h"
#include "prov_context.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <openssl/crypto.h>

#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Context";
// Handed out by PP_NAME and PP_KEYSET_SEC_DESCR below.
constexpr std::string_view kProviderName = "LQT Corvane CSP";
constexpr std::string_view kSecurityDescription = "Hardware based CSP.";
// The longest container name with its terminator, for a size query.
constexpr DWORD kContainerNameQuery = 65;

BOOL SetError(std::uint32_t error) {
  velk_set_last_error(error);
  return FALSE;
}

BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  return SetError(error);
}

// A 4-byte value: without buffer its length; a buffer shorter than 4 bytes
// gets ERROR_MORE_DATA; else the value.
BOOL FourBytes(DWORD value, BYTE* pbData, DWORD* pdwDataLen) {
  const DWORD needed = 4;
  if (pbData == nullptr) {
    *pdwDataLen = needed;
    return TRUE;
  }
  if (*pdwDataLen < needed) {
    *pdwDataLen = needed;
    return SetError(ERROR_MORE_DATA);
  }
  // The value is written little-endian: 0x200 (PP_VERSION) becomes 00 02 00 00.
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  std::memcpy(pbData, bytes, sizeof bytes);
  *pdwDataLen = needed;
  return TRUE;
}

// A name with its terminator: `query` is the length a size query answers,
// `tooShort` the largest buffer refused, `written` the length reported after
// the copy.
BOOL Text(std::string_view text, DWORD query, DWORD tooShort, DWORD written, BYTE* pbData,
          DWORD* pdwDataLen) {
  if (pbData == nullptr) {
    *pdwDataLen = query;
    return TRUE;
  }
  // Buffers of tooShort bytes or fewer are refused. The copy writes text.size() + 1 bytes, so
  // tooShort must be at least text.size() for the terminator to fit.
  if (*pdwDataLen <= tooShort) {
    *pdwDataLen = query;
    return SetError(ERROR_MORE_DATA);
  }
  std::memcpy(pbData, text.data(), text.size());
  pbData[text.size()] = 0;
  *pdwDataLen = written;
  return TRUE;
}

// The context's container name: a size query and the copy both count the
// terminator; the length written after the copy does not.
BOOL ContainerName(const std::string& name, BYTE* pbData, DWORD* pdwDataLen) {
  // For "DefaultKeyContainer" (19 characters) a size query answers 20, buffers of 19 or fewer are
  // refused, 20 bytes are written and 19 is reported.
  const DWORD withNul = static_cast<DWORD>(name.size() + 1);
  return Text(name, withNul, withNul - 1, withNul - 1, pbData, pdwDataLen);
}

// position is the context's cursor, where -1 means before the first row. CRYPT_FIRST restarts at
// row 0 and flag 0 advances one row. The call after the last of the 12 rows reports
// ERROR_NO_MORE_ITEMS with length 0 and resets the cursor to -1, so the call after that returns
// row 0 again.
template <typename Row, std::size_t N>
BOOL NextAlgorithm(const std::array<Row, N>& rows, int& position, BYTE* pbData,
                   DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwFlags != 0 && dwFlags != CRYPT_FIRST) return SetError(NTE_BAD_FLAGS);
  const int before = position;
  position = (dwFlags == CRYPT_FIRST ? -1 : position) + 1;
  if (position >= static_cast<int>(N)) {
    *pdwDataLen = 0;
    position = -1;
    return SetError(ERROR_NO_MORE_ITEMS);
  }
  const DWORD size = sizeof(Row);
  if (pbData == nullptr) {
    *pdwDataLen = size;
    position = before;  // a size query does not use up the row
    return TRUE;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    return SetError(ERROR_MORE_DATA);
  }
  std::memcpy(pbData, &rows[static_cast<std::size_t>(position)], size);
  *pdwDataLen = size;
  return TRUE;
}

// Uses the same length-then-fill listing as the one in acquire_release.cpp.
std::optional<std::vector<std::string>> ListContainers(HAPPLICATION application) {
  ULONG size = 0;
  if (KivCspHelp_EnumContainer(application, nullptr, &size) != SAR_OK) return std::nullopt;
  std::vector<char> list(size + 2, '\0');
  ULONG capacity = static_cast<ULONG>(list.size());
  if (KivCspHelp_EnumContainer(application, list.data(), &capacity) != SAR_OK) return std::nullopt;
  return SplitNameList(std::span<const char>(list.data(), std::min<std::size_t>(capacity, size + 2)));
}

// A CRYPT_FIRST size query answers the fixed kContainerNameQuery without touching the token or the
// cursor. CRYPT_FIRST and flag 0 both restart at the first name; only CRYPT_NEXT moves on. The
// list is read from the token again on each call, and the cursor indexes that fresh list.
BOOL NextContainer(ProvContext& context, BYTE* pbData, DWORD* pdwDataLen, DWORD dwFlags) {
  if (dwFlags == CRYPT_FIRST && pbData == nullptr) {
    *pdwDataLen = kContainerNameQuery;
    return TRUE;
  }
  if (dwFlags == CRYPT_FIRST || dwFlags == 0) context.containerPosition = -1;
  else if (dwFlags != CRYPT_NEXT) return SetError(NTE_BAD_FLAGS);
  ++context.containerPosition;
  const std::optional<std::vector<std::string>> names =
      ListContainers(context.token.application);
  if (!names) return Fail(__LINE__, "KivCPGetProvParam_Api-->KivCspHelp_EnumContainer", NTE_FAIL);
  // Past the end the length is set to 0, a warning is logged and ERROR_NO_MORE_ITEMS is returned.
  // The cursor is not reset, so later CRYPT_NEXT calls keep failing until a restart.
  if (context.containerPosition >= static_cast<int>(names->size())) {
    *pdwDataLen = 0;
    EngineLog(kLogWarn, kUnit, __LINE__, "KivCPGetProvParam_Api-->ContainerNum",
              static_cast<std::uint32_t>(context.containerPosition));
    return SetError(ERROR_NO_MORE_ITEMS);
  }
  return ContainerName((*names)[static_cast<std::size_t>(context.containerPosition)], pbData,
                       pdwDataLen);
}

// SKF_VerifyPIN with a copy of the caller's NUL-terminated PIN, wiped after.
ULONG VerifyGivenPin(HAPPLICATION application, ULONG type, const BYTE* pin) {
  // The PIN is read up to its first NUL byte. The copy keeps that NUL so the SKF call gets a
  // terminated string, and it is wiped whether or not verification succeeds. The retry count is
  // not used.
  const std::size_t length = std::strlen(reinterpret_cast<const char*>(pin));
  std::vector<char> copy(reinterpret_cast<const char*>(pin),
                         reinterpret_cast<const char*>(pin) + length + 1);
  ULONG retries = 0;
  const ULONG result = CallSkf(&SkfFunctions::VerifyPIN, application, type, copy.data(), &retries);
  OPENSSL_cleanse(copy.data(), copy.size());
  return result;
}

}  // namespace

BOOL KivCPGetProvParam_Api(HCRYPTPROV hProv, DWORD dwParam, BYTE* pbData, DWORD* pdwDataLen,
                           DWORD dwFlags) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  // The handle is checked before pdwDataLen, so an unknown handle reports NTE_BAD_UID even when
  // the length pointer is null.
  if (!context) return Fail(__LINE__, "KivCPGetProvParam_Api-->hProv", NTE_BAD_UID);
  if (pdwDataLen == nullptr) return SetError(VELK_ERROR_INVALID_PARAMETER);
  switch (dwParam) {
    case PP_ENUMALGS:
      return NextAlgorithm(KivCspHelp_EnumAlgs(), context->algorithmPosition, pbData, pdwDataLen,
                           dwFlags);
    case PP_ENUMALGS_EX:
      return NextAlgorithm(KivCspHelp_EnumAlgsEX(), context->algorithmExPosition, pbData,
                           pdwDataLen, dwFlags);
    case PP_ENUMCONTAINERS:
      return NextContainer(*context, pbData, pdwDataLen, dwFlags);
    case PP_IMPTYPE:
      return FourBytes(CRYPT_IMPL_MIXED, pbData, pdwDataLen);
    case PP_NAME: {
      const DWORD length = static_cast<DWORD>(kProviderName.size());
      // "LQT Corvane CSP" is 15 bytes: a size query answers 17, buffers of 16 or fewer are
      // refused, and 16 bytes are written and reported.
      return Text(kProviderName, length + 2, length + 1, length + 1, pbData, pdwDataLen);
    }
    case PP_VERSION:
      return FourBytes(0x200, pbData, pdwDataLen);
    case PP_CONTAINER:
    case PP_UNIQUE_CONTAINER:
      return ContainerName(context->containerName, pbData, pdwDataLen);
    case PP_KEYSET_SEC_DESCR: {
      // The description goes out without a terminator, as 19 bytes. With no buffer only the length
      // is set and TRUE is returned.
      const DWORD length = static_cast<DWORD>(kSecurityDescription.size());
      if (pbData != nullptr && *pdwDataLen >= length)
        std::memcpy(pbData, kSecurityDescription.data(), length);
      const bool fits = pbData == nullptr || *pdwDataLen >= length;
      *pdwDataLen = length;
      return fits ? TRUE : SetError(ERROR_MORE_DATA);
    }
    case PP_PROVTYPE:
      return FourBytes(PROV_RSA_FULL, pbData, pdwDataLen);
    case PP_KEYSET_TYPE:
      return FourBytes(CRYPT_MACHINE_KEYSET, pbData, pdwDataLen);
    case PP_SIG_KEYSIZE_INC:
    case PP_KEYX_KEYSIZE_INC:
      return FourBytes(64, pbData, pdwDataLen);
    // Reports an empty value without touching pbData.
    case PP_USE_HARDWARE_RNG:
      *pdwDataLen = 0;
      return TRUE;
    case PP_KEYSPEC:
      return FourBytes(AT_KEYEXCHANGE | AT_SIGNATURE, pbData, pdwDataLen);
    default:
      return Fail(__LINE__, "KivCPGetProvParam_Api-->NTE_BAD_TYPE", NTE_BAD_TYPE, dwParam);
  }
}

BOOL KivCPSetProvParam_Api(HCRYPTPROV hProv, DWORD dwParam, const BYTE* pbData, DWORD dwFlags) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPSetProvParam_Api-->hProv", NTE_BAD_UID);
  switch (dwParam) {
    // Accepted and ignored.
    case PP_KEYSET_SEC_DESCR:
      return TRUE;
    case PP_ADMIN_PIN:
    case PP_KEYEXCHANGE_PIN:
    case PP_SIGNATURE_PIN: {
      if (pbData == nullptr) return SetError(VELK_ERROR_INVALID_PARAMETER);
      // The admin PIN is verified as ADMIN_TYPE, while the key-exchange and signature PINs are
      // both verified as USER_TYPE, in each case against the context's application.
      const ULONG type = dwParam == PP_ADMIN_PIN ? ADMIN_TYPE : USER_TYPE;
      const ULONG result = VerifyGivenPin(context->token.application, type, pbData);
      if (result != SAR_OK)
        return Fail(__LINE__, "KivCPSetProvParam_Api-->SKF_VerifyPIN", NTE_FAIL, result);
      return TRUE;
    }
    case PP_USE_HARDWARE_RNG:
      // Only dwFlags 0 is accepted. PP_SGC_INFO below is refused without a log entry.
      return dwFlags == 0 ? TRUE : SetError(NTE_BAD_TYPE);
    case PP_SGC_INFO:
      return SetError(NTE_BAD_TYPE);
    default:
      return Fail(__LINE__, "KivCPSetProvParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
  }
}

}  // namespace dornfel
