// Key parameters: the certificates of the key pairs, and the IV, salt,
// padding and mode of session keys. Session keys report their own mode and
// padding.
#include "key_workers.h"

#include "engine_log.h"
#include "key_object.h"
#include "live_handles.h"
#include "prov_context.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <cstring>
#include <optional>
#include <vector>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Key";
// The token keeps certificates of at most this many bytes.
constexpr std::size_t kMaxCertificate = 4092;
// Capacity handed to the token's certificate export, about twice the largest certificate the token
// keeps; a reported length above it is refused after the export.
constexpr std::size_t kCertificateScratch = 8192;

// Logs the failure at error level with its source line and extra value, sets the last error and
// returns FALSE, so a caller can return its result directly.
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

// Two-call convention: a null pbData only reports the size, and a short buffer gets the size back
// with ERROR_MORE_DATA and no bytes. A zero size, as for a session key with no salt, copies
// nothing and answers length 0.
BOOL Answer(const BYTE* answer, DWORD size, BYTE* pbData, DWORD* pdwDataLen) {
  if (pbData == nullptr) {
    *pdwDataLen = size;
    return TRUE;
  }
  if (*pdwDataLen < size) {
    *pdwDataLen = size;
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  if (size != 0) std::memcpy(pbData, answer, size);
  *pdwDataLen = size;
  return TRUE;
}

// Answers a DWORD as four little-endian bytes, so a block length of 128 goes out as 80 00 00 00
// and needs a buffer of at least 4.
BOOL AnswerWord(DWORD value, BYTE* pbData, DWORD* pdwDataLen) {
  const BYTE bytes[4] = {static_cast<BYTE>(value), static_cast<BYTE>(value >> 8),
                         static_cast<BYTE>(value >> 16), static_cast<BYTE>(value >> 24)};
  return Answer(bytes, sizeof bytes, pbData, pdwDataLen);
}

DWORD ReadWord(const BYTE* data) {
  return DWORD{data[0]} | DWORD{data[1]} << 8 | DWORD{data[2]} << 16 | DWORD{data[3]} << 24;
}

// The whole length of a DER certificate from its header: the short form,
// 0x81 or 0x82; nothing else, and at most what the token keeps.
std::optional<std::size_t> CertificateLength(const BYTE* der) {
  std::size_t length = 0;
  // Only der[1..3] are read, never the tag. Short form 0x30 gives 48 + 2 = 50, 0x82 0x03 0x10
  // gives 784 + 4 = 788, and 0x82 0x0F 0xF8 gives 4092, the largest length accepted.
  if (der[1] < 0x80) length = der[1] + 2u;
  else if (der[1] == 0x81) length = der[2] + 3u;
  else if (der[1] == 0x82) length = der[2] * 256u + der[3] + 4u;
  else return std::nullopt;
  if (length > kMaxCertificate) return std::nullopt;
  return length;
}

// Picks the token's signing slot for a certificate; exchange algorithms use the other slot.
bool SigningPair(ALG_ID algorithm) {
  return algorithm == CALG_RSA_SIGN || algorithm == CALG_SM2_SIGN;
}

// Null for a session key and for an imported public key, so both fail certificate requests with
// NTE_BAD_KEY.
HCONTAINER ContainerOf(const KeyObject& key) {
  if (const RsaKey* rsa = std::get_if<RsaKey>(&key.material)) return rsa->container;
  if (const Sm2Key* sm2 = std::get_if<Sm2Key>(&key.material)) return sm2->container;
  return nullptr;
}

}  // namespace

// Checks run in a fixed order: handle, flags (which must be 0), owning context, then data pointer.
// Session keys take IV, salt, padding and mode; key pairs take only a certificate, which is
// written to the token.
BOOL KivCPSetKeyParam_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, const BYTE* pbData,
                          DWORD dwFlags) {
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPSetKeyParam_Api-->hKey", NTE_BAD_KEY);
  if (dwFlags != 0) return Fail(__LINE__, "KivCPSetKeyParam_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  if (key->owner != hProv) return Fail(__LINE__, "KivCPSetKeyParam_Api-->hProv not same", NTE_FAIL);
  if (pbData == nullptr)
    return Fail(__LINE__, "KivCPSetKeyParam_Api-->pbData", VELK_ERROR_INVALID_PARAMETER);

  if (SessionKey* session = std::get_if<SessionKey>(&key->material)) {
    const bool des = key->algorithm == CALG_DES;
    const bool des3 = des || key->algorithm == CALG_3DES;
    switch (dwParam) {
      case KP_IV: {
        // DES and triple DES take 8 IV bytes, SM1 and SM4 take 16; pbData carries no length, so
        // the caller must supply that many bytes.
        const DWORD length = des3 ? 8 : 16;
        std::memcpy(session->iv.data(), pbData, length);
        session->ivLength = length;
        session->chaining = false;  // a new IV starts a new message
        return TRUE;
      }
      case KP_SALT:
      case KP_SALT_EX: {
        // Unlike the IV, only single DES takes an 8-byte salt; triple DES, SM1 and SM4 take 16.
        const DWORD length = des ? 8 : 16;
        std::memcpy(session->salt.data(), pbData, length);
        session->saltLength = length;
        return TRUE;
      }
      case KP_PADDING:
        // The value pbData points to is never read: any KP_PADDING call turns padding on.
        session->padding = 1;
        return TRUE;
      case KP_MODE:
        // Only DES and triple DES accept a mode; SM1 and SM4 refuse it with NTE_BAD_TYPE. Changing
        // the mode also ends any chain in progress.
        if (!des3) return Fail(__LINE__, "KivCPSetKeyParam_Api-->KP_MODE", NTE_BAD_TYPE);
        session->mode = ReadWord(pbData);
        session->chaining = false;
        return TRUE;
      default:
        return Fail(__LINE__, "KivCPSetKeyParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
    }
  }
  if (dwParam != KP_CERTIFICATE)
    return Fail(__LINE__, "KivCPSetKeyParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
  const HCONTAINER container = ContainerOf(*key);
  const std::shared_ptr<ProvContext> context = Contexts().Find(key->owner);
  if (container == nullptr || !context)
    return Fail(__LINE__, "KivCPSetKeyParam_Api-->container", NTE_BAD_KEY);
  const std::optional<std::size_t> length = CertificateLength(pbData);
  // The length sent to the token comes from the DER header, so bytes beyond it in pbData are not
  // sent.
  if (!length) return Fail(__LINE__, "KivCPSetKeyParam_Api-->certificate length", NTE_FAIL, pbData[1]);
  const BOOL signing = SigningPair(key->algorithm) ? TRUE : FALSE;
  const ULONG result = WithPinRetry(context->token.application, [&] {
    return KivCspHelp_ImportCert(container, signing, const_cast<BYTE*>(pbData),
                                 static_cast<ULONG>(*length));
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPSetKeyParam_Api-->KivCspHelp_ImportCert()", NTE_FAIL, result);
  return TRUE;
}

// dwFlags may be 0 or the KP_CERTIFICATE value; other values fail before the owner check. Session
// keys answer from their record, while key pairs report a certificate read from the token.
BOOL KivCPGetKeyParam_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, DWORD dwParam, BYTE* pbData,
                          DWORD* pdwDataLen, DWORD dwFlags) {
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPGetKeyParam_Api-->hKey", NTE_BAD_KEY);
  if (pdwDataLen == nullptr)
    return Fail(__LINE__, "KivCPGetKeyParam_Api-->pdwDataLen", VELK_ERROR_INVALID_PARAMETER);
  if (dwFlags != 0 && dwFlags != KP_CERTIFICATE)
    return Fail(__LINE__, "KivCPGetKeyParam_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  if (key->owner != hProv) return Fail(__LINE__, "KivCPGetKeyParam_Api-->hProv not same", NTE_FAIL);

  if (const SessionKey* session = std::get_if<SessionKey>(&key->material)) {
    const bool des3 = key->algorithm == CALG_DES || key->algorithm == CALG_3DES;
    switch (dwParam) {
      case KP_IV: return Answer(session->iv.data(), session->ivLength, pbData, pdwDataLen);
      case KP_SALT: return Answer(session->salt.data(), session->saltLength, pbData, pdwDataLen);
      case KP_PADDING: return AnswerWord(session->padding, pbData, pdwDataLen);
      case KP_MODE: return AnswerWord(session->mode, pbData, pdwDataLen);
      case KP_PERMISSIONS: return AnswerWord(3, pbData, pdwDataLen);
      case KP_ALGID: return AnswerWord(key->algorithm, pbData, pdwDataLen);
      // Block length in bits: 64 for the DES family, 128 for SM1 and SM4.
      case KP_BLOCKLEN: return AnswerWord(des3 ? 64 : 128, pbData, pdwDataLen);
      case KP_KEYLEN: return AnswerWord(session->keyLength, pbData, pdwDataLen);
      default: return Fail(__LINE__, "KivCPGetKeyParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
    }
  }
  switch (dwParam) {
    case KP_PERMISSIONS: return AnswerWord(3, pbData, pdwDataLen);
    case KP_ALGID:
    case KP_BLOCKLEN:
    // Key pairs report 0 for algorithm, block length and key length rather than their real values.
    case KP_KEYLEN: return AnswerWord(0, pbData, pdwDataLen);
    case KP_CERTIFICATE: break;
    default: return Fail(__LINE__, "KivCPGetKeyParam_Api-->dwParam", NTE_BAD_TYPE, dwParam);
  }
  const HCONTAINER container = ContainerOf(*key);
  const std::shared_ptr<ProvContext> context = Contexts().Find(key->owner);
  if (container == nullptr || !context)
    return Fail(__LINE__, "KivCPGetKeyParam_Api-->container", NTE_BAD_KEY);
  const BOOL signing = SigningPair(key->algorithm) ? TRUE : FALSE;
  std::vector<BYTE> certificate(kCertificateScratch);
  ULONG length = 0;
  const ULONG result = WithPinRetry(context->token.application, [&] {
    // Reset inside the lambda so that each call made through WithPinRetry starts from the full
    // capacity, since the export overwrites length.
    length = static_cast<ULONG>(certificate.size());
    return KivCspHelp_ExportCert(container, signing, certificate.data(), &length);
  });
  // A zero length, or one above the buffer, is refused, so the copy in Answer never reads past the
  // scratch buffer.
  if (result != SAR_OK || length == 0 || length > certificate.size())
    return Fail(__LINE__, "KivCPGetKeyParam_Api-->KivCspHelp_ExportCert()", NTE_FAIL, result);
  return Answer(certificate.data(), length, pbData, pdwDataLen);
}

}  // namespace dornfel
