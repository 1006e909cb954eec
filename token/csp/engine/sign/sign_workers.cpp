// Signing with the container's keys (the PIN asked before every signature)
// and verification with a key object's public key.
#include "sign_workers.h"

#include "engine_log.h"
#include "hash_object.h"
#include "key_object.h"
#include "live_handles.h"
#include "padding.h"
#include "prov_context.h"
#include "signed_data.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <algorithm>
#include <cstring>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Sign";
constexpr DWORD kSm2SignatureSize = 64;
constexpr std::size_t kCoordinate = 32;

// Logs the message with the caller's line and an extra value, sets the last error and returns
// FALSE, so each failure path is a single `return Fail(...)`.
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

// Writes the length only when the pointer is non-null, and always returns FALSE so it can sit in a
// failing return path.
BOOL SetLength(DWORD* length, DWORD value) {
  if (length != nullptr) *length = value;
  return FALSE;
}

// The data the token signs or verifies for a finished hash.
std::optional<Bytes> DataOf(HashObject& hash, DWORD dwFlags) {
  // Fails when the hash cannot be finished or when SignedData rejects its algorithm. Only the
  // first `hash.length` bytes of the value are used.
  if (!hash.Finish()) return std::nullopt;
  return SignedData(hash.algorithm, {hash.value.data(), hash.length},
                    (dwFlags & CRYPT_NOHASHOID) != 0);
}

// The two-call convention of a signature of `size` bytes: TRUE with the
// size when no buffer is given, FALSE (ERROR_MORE_DATA) when it is short.
std::optional<BOOL> SizeStep(DWORD size, BYTE* pbSignature, DWORD* pcbSigLen) {
  // A nullopt result means the caller goes on to sign. `pcbSigLen` is dereferenced unchecked;
  // KivCPSignHash_Api rejects a null pointer before any signer runs.
  if (pbSignature == nullptr) {
    *pcbSigLen = size;
    return TRUE;
  }
  if (*pcbSigLen < size) {
    *pcbSigLen = size;
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  return std::nullopt;
}

BOOL SignRsa(ProvContext& context, HashObject& hash, DWORD dwKeySpec, DWORD dwFlags,
             BYTE* pbSignature, DWORD* pcbSigLen) {
  // Selects the container's signature pair for AT_SIGNATURE and the exchange pair for
  // AT_KEYEXCHANGE in both helper calls below.
  const BOOL signing = dwKeySpec == AT_SIGNATURE ? TRUE : FALSE;
  RSAPUBLICKEYBLOBEX key{};
  ULONG length = sizeof key;
  // `length` is reset inside the lambda, so a repeated attempt starts again from the full blob
  // size rather than whatever a failed attempt left.
  ULONG result = WithPinRetry(context.token.application, [&] {
    length = sizeof key;
    return KivCspHelp_ExportPublicKey(context.token.container, signing,
                                      reinterpret_cast<BYTE*>(&key), &length);
  });
  // The public key is exported only to learn the modulus size. Only 1024- and 2048-bit keys pass,
  // giving 128- or 256-byte signatures.
  if (result != SAR_OK || length != sizeof key || (key.BitLen != 1024 && key.BitLen != 2048)) {
    SetLength(pcbSigLen, 0);
    return Fail(__LINE__, "KivCPSignHash_Api-->KivCspHelp_ExportPublicKey()", NTE_FAIL, result);
  }
  const DWORD size = key.BitLen / 8;
  // The size step comes before the hash is finished and before the PIN is checked. A call with no
  // buffer therefore leaves the hash open and asks for no PIN.
  if (const std::optional<BOOL> early = SizeStep(size, pbSignature, pcbSigLen)) return *early;
  const std::optional<Bytes> data = DataOf(hash, dwFlags);
  if (!data) {
    SetLength(pcbSigLen, 0);
    return Fail(__LINE__, "KivCPSignHash_Api-->Algid", NTE_BAD_HASH, hash.algorithm);
  }
  // The token's operation is raw RSA, so the padded block is built here. With a 128-byte modulus
  // at most 117 bytes of data fit.
  std::optional<Bytes> block = Pkcs1SignatureBlock(*data, size);
  if (!block) return Fail(__LINE__, "KivCPSignHash_Api-->data length", NTE_BAD_LEN);
  // The PIN is verified before every signature, in addition to any retry WithPinRetry performs.
  result = KivCspHelp_VerifyPin(context.token.application);
  if (result != SAR_OK) return Fail(__LINE__, "KivCPSignHash_Api-->KivCspHelp_VerifyPin()", NTE_FAIL, result);
  Bytes signature(size);
  result = WithPinRetry(context.token.application, [&] {
    length = size;
    return KivCspHelp_RSASignData(context.token.container, signing, block->data(), size,
                                  signature.data(), &length);
  });
  if (result != SAR_OK || length != size)
    return Fail(__LINE__, "KivCPSignHash_Api-->KivCspHelp_RSASignData()", NTE_FAIL, result);
  // The token returns the signature big-endian. It is reversed into the little-endian order
  // CryptoAPI signatures use, and KivCPVerifySignature_Api reverses it back.
  ReverseBytes(signature);
  std::memcpy(pbSignature, signature.data(), size);
  *pcbSigLen = size;
  return TRUE;
}

BOOL SignSm2(ProvContext& context, HashObject& hash, DWORD dwKeySpec, DWORD dwFlags,
             BYTE* pbSignature, DWORD* pcbSigLen) {
  // An SM2 signature is always 64 bytes: r followed by s, 32 bytes each.
  if (const std::optional<BOOL> early = SizeStep(kSm2SignatureSize, pbSignature, pcbSigLen))
    return *early;
  const std::optional<Bytes> data = DataOf(hash, dwFlags);
  if (!data) {
    SetLength(pcbSigLen, 0);
    return Fail(__LINE__, "KivCPSignHash_Api-->Algid", NTE_BAD_HASH, hash.algorithm);
  }
  ULONG result = KivCspHelp_VerifyPin(context.token.application);
  if (result != SAR_OK) return Fail(__LINE__, "KivCPSignHash_Api-->KivCspHelp_VerifyPin()", NTE_FAIL, result);
  // CALG_SM2_KEYX is refused only after the size step, finishing the hash and verifying the PIN.
  if (dwKeySpec == CALG_SM2_KEYX)
    return Fail(__LINE__, "KivCPSignHash_Api-->SAR_NOTSUPPORTYETERR", NTE_FAIL, SAR_NOTSUPPORTYETERR);
  ECCSIGNATUREBLOB signature{};
  Bytes digest = *data;
  result = WithPinRetry(context.token.application, [&] {
    return KivCspHelp_SM2SignData(context.token.container, digest.data(),
                                  static_cast<ULONG>(digest.size()), &signature);
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPSignHash_Api-->KivCspHelp_SM2SignData()", NTE_FAIL, result);
  // The blob's r and s fields are wider than 32 bytes and hold each coordinate right-aligned, so
  // only their last 32 bytes are copied out.
  std::memcpy(pbSignature, signature.r + sizeof signature.r - kCoordinate, kCoordinate);
  std::memcpy(pbSignature + kCoordinate, signature.s + sizeof signature.s - kCoordinate, kCoordinate);
  *pcbSigLen = kSm2SignatureSize;
  return TRUE;
}

}  // namespace

// Dispatches on `dwKeySpec`: the two RSA key specs go to SignRsa, and the SM2 algorithm ids, used
// here as key specs, go to SignSm2. The call follows the two-call size convention of SizeStep.
BOOL KivCPSignHash_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, DWORD dwKeySpec, DWORD dwFlags,
                       BYTE* pbSignature, DWORD* pcbSigLen) {
  EngineLog(kLogDebug, kUnit, __LINE__, "KivCPSignHash_Api-->begin", dwKeySpec);
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPSignHash_Api-->hProv", NTE_BAD_UID);
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPSignHash_Api-->hHash", NTE_BAD_HASH);
  // Checked before dispatch so SizeStep and the signers can dereference it freely.
  if (pcbSigLen == nullptr)
    return Fail(__LINE__, "KivCPSignHash_Api-->pcbSigLen", VELK_ERROR_INVALID_PARAMETER);
  // Only PKCS#1 signatures are made: the X9.31 format is refused.
  if (dwFlags != 0 && dwFlags != CRYPT_NOHASHOID) {
    *pcbSigLen = 0;
    return Fail(__LINE__, "KivCPSignHash_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  }
  if (dwKeySpec == AT_KEYEXCHANGE || dwKeySpec == AT_SIGNATURE)
    return SignRsa(*context, *hash, dwKeySpec, dwFlags, pbSignature, pcbSigLen);
  if (dwKeySpec == CALG_SM2_SIGN || dwKeySpec == CALG_SM2_KEYX)
    return SignSm2(*context, *hash, dwKeySpec, dwFlags, pbSignature, pcbSigLen);
  *pcbSigLen = 0;
  return Fail(__LINE__, "KivCPSignHash_Api-->dwKeySpec", NTE_BAD_FLAGS, dwKeySpec);
}

BOOL KivCPVerifySignature_Api(HCRYPTPROV hProv, HCRYPTHASH hHash, const BYTE* pbSignature,
                              DWORD cbSigLen, HCRYPTKEY hPubKey, DWORD dwFlags) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPVerifySignature_Api-->hProv", NTE_BAD_UID);
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPVerifySignature_Api-->hHash", NTE_BAD_HASH);
  const std::shared_ptr<KeyObject> key = Keys().Find(hPubKey);
  if (!key) return Fail(__LINE__, "KivCPVerifySignature_Api-->hPubKey", NTE_BAD_KEY);
  if (dwFlags != 0 && dwFlags != CRYPT_NOHASHOID)
    return Fail(__LINE__, "KivCPVerifySignature_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // A null signature is accepted only with a zero length.
  if (pbSignature == nullptr && cbSigLen != 0)
    return Fail(__LINE__, "KivCPVerifySignature_Api-->pbSignature", VELK_ERROR_INVALID_PARAMETER);
  // The hash is finished here, before the key's type is known, so it is finished even when the key
  // is then refused.
  std::optional<Bytes> data = DataOf(*hash, dwFlags);
  if (!data) return Fail(__LINE__, "KivCPVerifySignature_Api-->Algid", NTE_BAD_HASH, hash->algorithm);
  ULONG result = SAR_FAIL;
  if (RsaKey* rsa = std::get_if<RsaKey>(&key->material)) {
    // An RSA signature may be shorter than the modulus but not longer. For a 1024-bit key any
    // length up to 128 passes.
    if (cbSigLen > rsa->publicKey.BitLen / 8)
      return Fail(__LINE__, "KivCPVerifySignature_Api-->cbSigLen", NTE_BAD_SIGNATURE, cbSigLen);
    Bytes signature(pbSignature, pbSignature + cbSigLen);
    ReverseBytes(signature);
    result = KivCspHelp_RSAVerify(context->token.device, &rsa->publicKey, data->data(),
                                  static_cast<ULONG>(data->size()), signature.data(), cbSigLen);
  } else if (Sm2Key* sm2 = std::get_if<Sm2Key>(&key->material)) {
    // Only the first 64 bytes are read, and any bytes beyond them are ignored.
    if (cbSigLen < kSm2SignatureSize)
      return Fail(__LINE__, "KivCPVerifySignature_Api-->cbSigLen", NTE_BAD_SIGNATURE, cbSigLen);
    ECCSIGNATUREBLOB signature{};
    // Mirrors SignSm2: each 32-byte coordinate goes right-aligned into the zeroed blob fields.
    std::memcpy(signature.r + sizeof signature.r - kCoordinate, pbSignature, kCoordinate);
    std::memcpy(signature.s + sizeof signature.s - kCoordinate, pbSignature + kCoordinate, kCoordinate);
    result = KivCspHelp_SM2Verify(context->token.device, &sm2->publicKey, data->data(),
                                  static_cast<ULONG>(data->size()), &signature);
  } else {
    return Fail(__LINE__, "KivCPVerifySignature_Api-->aiKeyAlg", NTE_BAD_KEY, key->algorithm);
  }
  // Every helper failure becomes NTE_BAD_SIGNATURE, and the helper's own code is logged as the
  // value.
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPVerifySignature_Api-->verify", NTE_BAD_SIGNATURE, result);
  return TRUE;
}

}  // namespace dornfel
