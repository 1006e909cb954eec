// Wrapping and unwrapping session keys. Sizes are checked against the
// blob's layout before anything is copied.
#include "simple_blobs.h"

#include "engine_log.h"
#include "live_handles.h"
#include "padding.h"
#include "public_key_blobs.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Key";
// The SIMPLEBLOB prefix is four header bytes followed by the key's algorithm and the wrapping
// algorithm, four bytes each.
constexpr std::size_t kSimpleHeader = 12;
constexpr std::size_t kCipherHeader = ECCCIPHERBLOB_HEADER_LEN;
// The longest session key, in bytes, that an SM2-wrapped blob may carry or yield.
constexpr std::size_t kMaxSessionKey = 32;
constexpr DWORD kCryptOaep = 0x40;

// Logs the message with its line and a value, sets the last error and returns FALSE, so callers
// can return it directly.
BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

// Wiped when the call ends: unwrapped key bytes pass through it.
class Secret {
 public:
  explicit Secret(std::size_t size) : bytes_(size, 0) {}
  Secret(const Secret&) = delete;
  Secret& operator=(const Secret&) = delete;
  ~Secret() { OPENSSL_cleanse(bytes_.data(), bytes_.size()); }
  BYTE* data() { return bytes_.data(); }
  std::span<BYTE> span() { return bytes_; }

 private:
  std::vector<BYTE> bytes_;
};

// Writes the 12-byte prefix; ImportSimpleBlob reads the two algorithms back from offsets 4 and 8.
void WriteHeader(Bytes& out, ALG_ID keyAlgorithm, ALG_ID wrappingAlgorithm) {
  out.insert(out.end(), {SIMPLEBLOB, CUR_BLOB_VERSION, 0, 0});
  WriteLe32(out, keyAlgorithm);
  WriteLe32(out, wrappingAlgorithm);
}

// Follows the two-call size protocol. A null buffer only learns the size and gets TRUE. A short
// buffer learns the size and gets ERROR_MORE_DATA with FALSE. Both set done so the caller returns
// at once; done stays false only when the buffer is big enough. A 2048-bit RSA wrap needs 12 + 256
// = 268 bytes.
BOOL SizeStep(std::size_t size, BYTE* pbData, DWORD* pcbDataLen, bool& done) {
  done = true;
  if (pbData == nullptr) {
    *pcbDataLen = static_cast<DWORD>(size);
    return TRUE;
  }
  if (*pcbDataLen < size) {
    *pcbDataLen = static_cast<DWORD>(size);
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  done = false;
  return TRUE;
}

}  // namespace

BOOL ExportSimpleBlob(const ProvContext& context, const KeyObject& key, const KeyObject& wrapping,
                      BYTE* pbData, DWORD* pcbDataLen) {
  // Only session keys can be wrapped, and only if they were created exportable.
  const SessionKey* session = std::get_if<SessionKey>(&key.material);
  if (session == nullptr) return Fail(__LINE__, "KivCPExportKey_Api-->not a session key", NTE_BAD_KEY);
  if (!key.exportable) return Fail(__LINE__, "KivCPExportKey_Api-->exportable", NTE_BAD_KEY_STATE);
  bool done = false;
  // The wrapping key's material picks the scheme, and size queries are answered before any token
  // work.
  if (const RsaKey* rsa = std::get_if<RsaKey>(&wrapping.material)) {
    const std::size_t k = rsa->publicKey.BitLen / 8;
    const BOOL sized = SizeStep(kSimpleHeader + k, pbData, pcbDataLen, done);
    if (done) return sized;
    Secret block(k);
    // PKCS#1 type 2 padding fills the whole k-byte block around the key bytes, which is why the
    // block is a Secret.
    if (PKCS1_EncPad(block.span(), {session->key.data(), session->keyLength},
                     rsa->publicKey.BitLen) != 0)
      return Fail(__LINE__, "KivCPExportKey_Api-->PKCS1_EncPad", NTE_FAIL);
    std::vector<BYTE> wrapped(k);
    ULONG length = static_cast<ULONG>(k);
    RSAPUBLICKEYBLOBEX publicKey = rsa->publicKey;
    // The token runs the raw public-key operation on a copy of the record, and its result must be
    // exactly k bytes.
    const ULONG result = KivCspHelp_ExtRSAPubKeyOperation(context.token.device, &publicKey,
                                                          block.data(), static_cast<ULONG>(k),
                                                          wrapped.data(), &length);
    if (result != SAR_OK || length != k)
      return Fail(__LINE__, "KivCPExportKey_Api-->KivCspHelp_ExtRSAPubKeyOperation", NTE_FAIL, result);
    Bytes blob;
    WriteHeader(blob, key.algorithm, wrapping.algorithm);
    // The token's big-endian result is reversed, so the blob carries it least significant byte
    // first.
    blob.insert(blob.end(), wrapped.rbegin(), wrapped.rend());
    std::memcpy(pbData, blob.data(), blob.size());
    *pcbDataLen = static_cast<DWORD>(blob.size());
    return TRUE;
  }
  if (const Sm2Key* sm2 = std::get_if<Sm2Key>(&wrapping.material)) {
    // The blob holds the cipher record's header plus one cipher byte per key byte, so a 16-byte
    // key takes 12 + header + 16 bytes.
    const std::size_t size = kSimpleHeader + kCipherHeader + session->keyLength;
    const BOOL sized = SizeStep(size, pbData, pcbDataLen, done);
    if (done) return sized;
    std::vector<BYTE> record(ECCCIPHERBLOB_FULL_LEN, 0);
    ECCPUBLICKEYBLOB publicKey = sm2->publicKey;
    Secret plain(session->keyLength + 1);
    std::memcpy(plain.data(), session->key.data(), session->keyLength);
    const ULONG result = KivCspHelp_ExtECCEncrypt(context.token.device, &publicKey, plain.data(),
                                                  session->keyLength,
                                                  reinterpret_cast<ECCCIPHERBLOB*>(record.data()));
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPExportKey_Api-->KivCspHelp_ExtECCEncrypt", NTE_FAIL, result);
    Bytes blob;
    WriteHeader(blob, key.algorithm, wrapping.algorithm);
    // Only the header and the used part of the cipher area go out. ImportSimpleBlob rebuilds the
    // full-length record, filling the rest with zeros.
    blob.insert(blob.end(), record.begin(), record.begin() + static_cast<long>(kCipherHeader + session->keyLength));
    std::memcpy(pbData, blob.data(), blob.size());
    *pcbDataLen = static_cast<DWORD>(blob.size());
    return TRUE;
  }
  // A wrapping key that is neither RSA nor SM2 is refused, with its algorithm logged.
  return Fail(__LINE__, "KivCPExportKey_Api-->hPubKey", NTE_BAD_KEYSET, wrapping.algorithm);
}

BOOL ImportSimpleBlob(const ProvContext& context, HCRYPTPROV hProv,
                      std::span<const std::uint8_t> blob, const KeyObject* unwrapping,
                      DWORD dwFlags, HCRYPTKEY* phKey) {
  // The 12-byte prefix must be present before the two algorithms can be read.
  if (blob.size() < kSimpleHeader)
    return Fail(__LINE__, "KivCPImportKey_Api-->cbDataLen", NTE_BAD_DATA, static_cast<std::uint32_t>(blob.size()));
  const ALG_ID keyAlgorithm = ReadLe32(blob, 4);
  const ALG_ID wrappingAlgorithm = ReadLe32(blob, 8);
  if (!IsSession(keyAlgorithm))
    return Fail(__LINE__, "KivCPImportKey_Api-->aiKeyAlg", NTE_BAD_ALGID, keyAlgorithm);
  // Zero flags pass. Otherwise at least one of the three listed bits must be set, and other bits
  // alongside it are not refused.
  if (dwFlags != 0 && (dwFlags & (CRYPT_EXPORTABLE | CRYPT_NO_SALT | kCryptOaep)) == 0)
    return Fail(__LINE__, "KivCPImportKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  const std::span<const std::uint8_t> body = blob.subspan(kSimpleHeader);
  // One wiped buffer, sized to the cipher area, receives the unwrapped key from either branch.
  Secret plain(ECCCIPHERBLOB_CIPHER_AREA_LEN);
  ULONG plainLength = 0;
  ULONG result = SAR_OK;
  if (IsRsa(wrappingAlgorithm)) {
    const RsaKey* rsa = unwrapping ? std::get_if<RsaKey>(&unwrapping->material) : nullptr;
    if (rsa == nullptr) return Fail(__LINE__, "KivCPImportKey_Api-->hPubKey", NTE_BAD_ALGID);
    const std::size_t k = rsa->publicKey.BitLen / 8;
    // The body must be exactly one modulus-sized block, for example 256 bytes for a 2048-bit key.
    if (body.size() != k) return Fail(__LINE__, "KivCPImportKey_Api-->body", NTE_BAD_DATA, static_cast<std::uint32_t>(body.size()));
    if (rsa->container == nullptr) return Fail(__LINE__, "KivCPImportKey_Api-->container", NTE_BAD_KEY);
    // Reversed into the big-endian order the token works in.
    std::vector<BYTE> wrapped(body.rbegin(), body.rend());
    Secret block(k);
    ULONG length = 0;
    // Which of the container's key pairs decrypts is decided by the unwrapping key's algorithm.
    const BOOL signing = unwrapping->algorithm == CALG_RSA_SIGN ? TRUE : FALSE;
    result = WithPinRetry(context.token.application, [&] {
      // Reset on every attempt, because each call rewrites it.
      length = static_cast<ULONG>(k);
      return KivCspHelp_RSAPriKeyOperation(rsa->container, signing, wrapped.data(),
                                           static_cast<ULONG>(k), block.data(), &length);
    });
    // A result longer than the block is refused before unpadding reads it.
    if (result != SAR_OK || length > k)
      return Fail(__LINE__, "KivCPImportKey_Api-->KivCspHelp_RSAPriKeyOperation", NTE_FAIL, result);
    std::uint32_t unwrappedLength = 0;
    if (PKCS1_EncUnPad(length * 8, block.span().first(length), plain.span(), &unwrappedLength) != 0)
      return Fail(__LINE__, "KivCPImportKey_Api-->PKCS1_EncUnPad", NTE_FAIL);
    plainLength = unwrappedLength;
    // Only 8, 16, 24 or 32 unwrapped bytes are accepted as a session key.
    if (plainLength != 8 && plainLength != 16 && plainLength != 24 && plainLength != 32)
      return Fail(__LINE__, "KivCPImportKey_Api-->key length", NTE_BAD_KEY, plainLength);
  } else if (IsSm2(wrappingAlgorithm)) {
    const Sm2Key* sm2 = unwrapping ? std::get_if<Sm2Key>(&unwrapping->material) : nullptr;
    if (sm2 == nullptr) return Fail(__LINE__, "KivCPImportKey_Api-->hPubKey", NTE_BAD_ALGID);
    if (body.size() < kCipherHeader) return Fail(__LINE__, "KivCPImportKey_Api-->body", NTE_BAD_DATA);
    // The record's cipher length sits little-endian at offset 160 of the body. It may be at most
    // 32, and the body must hold exactly the header plus that many bytes.
    const std::uint32_t cipherLength = ReadLe32(body, 160);
    if (cipherLength > kMaxSessionKey || body.size() != kCipherHeader + cipherLength)
      return Fail(__LINE__, "KivCPImportKey_Api-->CipherLen", NTE_BAD_DATA, cipherLength);
    if (sm2->container == nullptr) return Fail(__LINE__, "KivCPImportKey_Api-->container", NTE_BAD_KEY);
    std::vector<BYTE> record(ECCCIPHERBLOB_FULL_LEN, 0);
    // The body is copied into a zeroed full-size record, so the unused cipher area is zero.
    std::copy(body.begin(), body.end(), record.begin());
    // Here the key pair is chosen from the blob's wrapping algorithm, not from the unwrapping
    // key's own algorithm.
    const BOOL signing = wrappingAlgorithm == CALG_SM2_SIGN ? TRUE : FALSE;
    result = WithPinRetry(context.token.application, [&] {
      plainLength = ECCCIPHERBLOB_CIPHER_AREA_LEN;
      return KivCspHelp_ECCDecrypt(sm2->container, signing,
                                   reinterpret_cast<ECCCIPHERBLOB*>(record.data()), plain.data(),
                                   &plainLength);
    });
    if (result != SAR_OK)
      return Fail(__LINE__, "KivCPImportKey_Api-->KivCspHelp_ECCDecrypt", NTE_FAIL, result);
    // An empty result, or one longer than 32 bytes, is refused.
    if (plainLength == 0 || plainLength > kMaxSessionKey)
      return Fail(__LINE__, "KivCPImportKey_Api-->key length", NTE_BAD_KEY, plainLength);
  } else {
    return Fail(__LINE__, "KivCPImportKey_Api-->wrapping algorithm", NTE_BAD_ALGID, wrappingAlgorithm);
  }
  SessionKey session;
  std::memcpy(session.key.data(), plain.data(), plainLength);
  session.keyLength = plainLength;
  // A single-DES key runs as two-key triple DES with equal halves.
  if (keyAlgorithm == CALG_DES && plainLength == 8) {
    std::memcpy(session.key.data() + 8, plain.data(), 8);
    session.keyLength = 16;
  }
  // The new key starts with no IV, padding on (value 1) and CBC mode, whatever the exporter used.
  session.ivLength = 0;
  session.padding = 1;
  session.mode = CRYPT_MODE_CBC;
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = keyAlgorithm;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  key->material = session;
  *phKey = Keys().Add(std::move(key), hProv);
  return TRUE;
}

}  // namespace dornfel
