// Key generation, the container's user keys, destruction, duplication,
// random bytes, public-key blobs and private-key import. Flags are judged
// before the token is touched, so a refused call never replaces a key pair.
#include "key_workers.h"

#include "engine_log.h"
#include "hash_object.h"
#include "key_object.h"
#include "live_handles.h"
#include "private_key_blob.h"
#include "prov_context.h"
#include "public_key_blobs.h"
#include "simple_blobs.h"
#include "token_functions.h"
#include "velk/platform.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>

namespace dornfel {
namespace {

constexpr char kUnit[] = "Dornfel_Key";
// Largest request KivCPGenRandom_Api accepts; a larger one fails with NTE_BAD_LEN before the token
// is asked.
constexpr DWORD kMaxRandom = 64;
// Flags allowed in the low word of a key-pair request; the high word carries the key size in bits.
constexpr DWORD kPairFlags = CRYPT_EXPORTABLE | CRYPT_USER_PROTECTED;
// Low-word flags allowed when a session key is generated or derived; the high word carries the key
// size.
constexpr DWORD kSessionFlags = CRYPT_EXPORTABLE | CRYPT_CREATE_SALT | CRYPT_NO_SALT;

BOOL Fail(int line, std::string_view message, std::uint32_t error, std::uint32_t value = 0) {
  EngineLog(kLogError, kUnit, line, message, value);
  velk_set_last_error(error);
  return FALSE;
}

void Debug(int line, std::string_view message) { EngineLog(kLogDebug, kUnit, line, message, 0); }

// Registers the key under its owning context and writes the new handle; it always succeeds.
BOOL Hand(std::shared_ptr<KeyObject> key, HCRYPTPROV owner, HCRYPTKEY* phKey) {
  *phKey = Keys().Add(std::move(key), owner);
  return TRUE;
}

// The modulus length a key-pair request asks for: 0 means 1024.
std::optional<ULONG> RsaBits(DWORD dwFlags) {
  // The size sits in the high word: dwFlags 0x08000001 gives 0x0800 = 2048 bits with
  // CRYPT_EXPORTABLE in the low word, while 0x02000000 asks for 512 and is refused.
  const DWORD bits = dwFlags >> 16;
  if (bits == 0) return 1024;
  if (bits == 1024 || bits == 2048) return bits;
  return std::nullopt;
}

BOOL GenerateRsa(const std::shared_ptr<ProvContext>& context, HCRYPTPROV hProv, ALG_ID Algid,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::optional<ULONG> bits = RsaBits(dwFlags);
  // Any low-word flag outside kPairFlags, such as CRYPT_NO_SALT, fails with NTE_BAD_FLAGS.
  if ((dwFlags & 0xFFFF & ~kPairFlags) != 0 || !bits)
    return Fail(__LINE__, "KivCPGenKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // AT_SIGNATURE selects the token's signing pair and AT_KEYEXCHANGE the exchange pair; the object
  // records CALG_RSA_SIGN or CALG_RSA_KEYX, not the key spec.
  const BOOL signing = Algid == AT_SIGNATURE ? TRUE : FALSE;
  RsaKey pair;
  pair.container = context->token.container;
  const ULONG result = WithPinRetry(context->token.application, [&] {
    // The token helper fills pair.publicKey, the only key material the object holds.
    return KivCspHelp_GenRSAKeyPair(pair.container, signing, *bits, &pair.publicKey);
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPGenKey_Api-->KivCspHelp_GenRSAKeyPair()", NTE_FAIL, result);
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = signing ? CALG_RSA_SIGN : CALG_RSA_KEYX;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  key->material = pair;
  return Hand(std::move(key), hProv, phKey);
}

BOOL GenerateSm2(const std::shared_ptr<ProvContext>& context, HCRYPTPROV hProv, ALG_ID Algid,
                 DWORD dwFlags, HCRYPTKEY* phKey) {
  // SM2 takes either no size or exactly 256 in the high word; CALG_SM2_SIGN selects the signing
  // pair, and the object keeps the Algid as given.
  const DWORD bits = dwFlags >> 16;
  if ((dwFlags & 0xFFFF & ~kPairFlags) != 0 || (bits != 0 && bits != 256))
    return Fail(__LINE__, "KivCPGenKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  const BOOL signing = Algid == CALG_SM2_SIGN ? TRUE : FALSE;
  Sm2Key pair;
  pair.container = context->token.container;
  const ULONG result = WithPinRetry(context->token.application, [&] {
    return KivCspHelp_GenSM2KeyPair(pair.container, signing, &pair.publicKey);
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPGenKey_Api-->KivCspHelp_GenSM2KeyPair()", NTE_FAIL, result);
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = Algid;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  key->material = pair;
  return Hand(std::move(key), hProv, phKey);
}

// IV length, padding and mode a new session key starts with.
void SetSessionDefaults(ALG_ID Algid, SessionKey& session) {
  // DES and triple DES start with an 8-byte IV, padding on and CBC mode; SM1 and SM4 start with a
  // 16-byte IV, padding off and mode 0. The IV bytes stay zero until KP_IV sets them.
  const bool des3 = Algid == CALG_DES || Algid == CALG_3DES;
  session.ivLength = des3 ? 8 : 16;
  session.padding = des3 ? 1 : 0;
  session.mode = des3 ? CRYPT_MODE_CBC : 0;
}

// Bytes of a new session key. Triple DES is three-key (168 bits, as the
// algorithm list names it, and what "des-ede3-cbc" means to a message's
// reader) unless the caller asks for the two-key form by its length.
DWORD SessionKeyBytes(ALG_ID Algid, DWORD dwFlags) {
  // Triple DES sizes come from the high word: 0x00700000 (112) or 0x00800000 (128) gives 16 bytes,
  // and 0 or any other size gives 24; SM1 and SM4 always get 16.
  if (Algid == CALG_DES) return 8;
  if (Algid != CALG_3DES) return 16;
  const DWORD bits = dwFlags >> 16;
  return bits == 112 || bits == 128 ? 16 : 24;
}

BOOL GenerateSession(const std::shared_ptr<ProvContext>& context, HCRYPTPROV hProv, ALG_ID Algid,
                     DWORD dwFlags, HCRYPTKEY* phKey) {
  if ((dwFlags & 0xFFFF & ~kSessionFlags) != 0)
    return Fail(__LINE__, "KivCPGenKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  SessionKey session;
  const bool des = Algid == CALG_DES;
  const DWORD drawn = SessionKeyBytes(Algid, dwFlags);
  // The key bytes are drawn from the token device, not from the host.
  if (KivCspHelp_GenRandom(context->token.device, session.key.data(), drawn) != SAR_OK)
    return Fail(__LINE__, "KivCPGenKey_Api-->KivCspHelp_GenRandom()", NTE_FAIL);
  // A single-DES key runs as two-key triple DES with equal halves.
  if (des) std::memcpy(session.key.data() + 8, session.key.data(), 8);
  // keyLength stays 8 for DES even though 16 bytes are filled, so KP_KEYLEN and key hashing see
  // only 8 bytes.
  session.keyLength = drawn;
  // Salt is drawn only for CRYPT_CREATE_SALT without CRYPT_NO_SALT; with both set there is no
  // salt. A failure here drops the key bytes already drawn.
  if ((dwFlags & CRYPT_CREATE_SALT) != 0 && (dwFlags & CRYPT_NO_SALT) == 0) {
    const DWORD saltBytes = des ? 8 : 16;
    if (KivCspHelp_GenRandom(context->token.device, session.salt.data(), saltBytes) != SAR_OK)
      return Fail(__LINE__, "KivCPGenKey_Api-->KivCspHelp_GenRandom()", NTE_FAIL);
    session.saltLength = saltBytes;
  }
  SetSessionDefaults(Algid, session);
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = Algid;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  key->material = session;
  return Hand(std::move(key), hProv, phKey);
}

// The two-call convention over a finished blob.
BOOL HandOut(const Bytes& blob, BYTE* pbData, DWORD* pcbDataLen) {
  const DWORD size = static_cast<DWORD>(blob.size());
  if (pbData == nullptr) {
    *pcbDataLen = size;
    return TRUE;
  }
  if (*pcbDataLen < size) {
    *pcbDataLen = size;
    velk_set_last_error(ERROR_MORE_DATA);
    return FALSE;
  }
  std::memcpy(pbData, blob.data(), blob.size());
  *pcbDataLen = size;
  return TRUE;
}

// An RSA key pair from a PRIVATEKEYBLOB, written into the container's
// exchange slot. Algorithm, flags, context and blob are judged before the
// token is touched; the record is wiped when the call ends.
BOOL ImportPrivateKey(const std::shared_ptr<ProvContext>& context, HCRYPTPROV hProv,
                      std::span<const std::uint8_t> blob, DWORD dwFlags, HCRYPTKEY* phKey) {
  // aiKeyAlg sits at offset 4 of the eight-byte blob header, whose length KivCPImportKey_Api has
  // already required.
  const ALG_ID algorithm = ReadLe32(blob, 4);
  if (!IsRsa(algorithm))
    return Fail(__LINE__, "KivCPImportKey_Api-->aiKeyAlg", NTE_BAD_ALGID, algorithm);
  // Flags must be 0 or include CRYPT_EXPORTABLE: CRYPT_EXPORTABLE | CRYPT_OAEP passes, while
  // CRYPT_NO_SALT alone fails.
  if (dwFlags != 0 && (dwFlags & CRYPT_EXPORTABLE) == 0)
    return Fail(__LINE__, "KivCPImportKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // A context whose kind is not container is refused with NTE_PERM before the blob is parsed.
  if (context->kind != ContextKind::container)
    return Fail(__LINE__, "KivCPImportKey_Api-->verify context", NTE_PERM);
  PrivateKeyRecord pair;
  if (!ReadRsaPrivateKeyBlob(blob, pair))
    return Fail(__LINE__, "KivCPImportKey_Api-->RSA2", NTE_BAD_DATA,
                static_cast<std::uint32_t>(blob.size()));
  // The object keeps only the public half taken from the record, bound to the context's container.
  RsaKey key{pair.PublicKey(), context->token.container};
  const ULONG result = WithPinRetry(context->token.application, [&] {
    return KivCspHelp_ImportRSAKeypair(key.container, pair.record);
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPImportKey_Api-->KivCspHelp_ImportRSAKeypair()", NTE_FAIL, result);
  auto object = std::make_shared<KeyObject>();
  object->owner = hProv;
  // The algorithm comes from the blob header, so an RSA signing blob yields an object marked
  // CALG_RSA_SIGN.
  object->algorithm = algorithm;
  object->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  object->material = key;
  return Hand(std::move(object), hProv, phKey);
}

}  // namespace

// Key-pair algorithms need a container context; RSA is chosen by key spec, SM2 and session ciphers
// by algorithm, and anything else fails with NTE_BAD_ALGID.
BOOL KivCPGenKey_Api(HCRYPTPROV hProv, ALG_ID Algid, DWORD dwFlags, HCRYPTKEY* phKey) {
  Debug(__LINE__, "KivCPGenKey_Api-->begin");
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPGenKey_Api-->hProv", NTE_BAD_UID);
  if (phKey == nullptr) return Fail(__LINE__, "KivCPGenKey_Api-->phKey", VELK_ERROR_INVALID_PARAMETER);
  // SM2 pairs count as pairs here, so they are refused on a non-container context before any flag
  // check.
  const bool pair = Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE || IsSm2(Algid);
  if (pair && context->kind != ContextKind::container)
    return Fail(__LINE__, "KivCPGenKey_Api-->verify context", NTE_PERM, Algid);
  if (Algid == AT_KEYEXCHANGE || Algid == AT_SIGNATURE)
    return GenerateRsa(context, hProv, Algid, dwFlags, phKey);
  if (IsSm2(Algid)) return GenerateSm2(context, hProv, Algid, dwFlags, phKey);
  if (IsSession(Algid)) return GenerateSession(context, hProv, Algid, dwFlags, phKey);
  return Fail(__LINE__, "KivCPGenKey_Api-->Algid", NTE_BAD_ALGID, Algid);
}

// Reads the container's public key for the spec and builds a fresh object on each call. The pair
// type follows from the length the token reports: an RSA record gives an RsaKey and an ECC record
// an Sm2Key.
BOOL KivCPGetUserKey_Api(HCRYPTPROV hProv, DWORD dwKeySpec, HCRYPTKEY* phUserKey) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPGetUserKey_Api-->hProv", NTE_BAD_UID);
  if (phUserKey == nullptr)
    return Fail(__LINE__, "KivCPGetUserKey_Api-->phUserKey", VELK_ERROR_INVALID_PARAMETER);
  if (dwKeySpec != AT_KEYEXCHANGE && dwKeySpec != AT_SIGNATURE) {
    *phUserKey = 0;
    return Fail(__LINE__, "KivCPGetUserKey_Api-->dwKeySpec", NTE_BAD_FLAGS, dwKeySpec);
  }
  const BOOL signing = dwKeySpec == AT_SIGNATURE ? TRUE : FALSE;
  BYTE record[sizeof(RSAPUBLICKEYBLOB)] = {};
  ULONG length = sizeof record;
  const ULONG result = WithPinRetry(context->token.application, [&] {
    // Reset on every call through WithPinRetry, because the token overwrites length.
    length = sizeof record;
    return KivCspHelp_ExportPublicKey(context->token.container, signing, record, &length);
  });
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPGetUserKey_Api-->KivCspHelp_ExportPublicKey()", NTE_FAIL, result);
  // The object is not exportable: exportable keeps its default of false.
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  if (length == sizeof(RSAPUBLICKEYBLOBEX)) {
    RsaKey pair;
    std::memcpy(&pair.publicKey, record, sizeof pair.publicKey);
    pair.container = context->token.container;
    key->algorithm = signing ? CALG_RSA_SIGN : CALG_RSA_KEYX;
    key->material = pair;
  } else if (length == sizeof(ECCPUBLICKEYBLOB)) {
    Sm2Key pair;
    std::memcpy(&pair.publicKey, record, sizeof pair.publicKey);
    pair.container = context->token.container;
    key->algorithm = signing ? CALG_SM2_SIGN : CALG_SM2_KEYX;
    key->material = pair;
  } else {
    // Any other length fails with NTE_FAIL, and the object built so far is dropped.
    return Fail(__LINE__, "KivCPGetUserKey_Api-->length", NTE_FAIL, length);
  }
  return Hand(std::move(key), hProv, phUserKey);
}

// Only the owning context may destroy a key. Removal drops the table's reference, and a
// SessionKey's bytes are wiped when the object is freed.
BOOL KivCPDestroyKey_Api(HCRYPTPROV hProv, HCRYPTKEY hKey) {
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPDestroyKey_Api-->hKey", NTE_BAD_KEY);
  if (key->owner != hProv) return Fail(__LINE__, "KivCPDestroyKey_Api-->hProv not same", NTE_FAIL);
  Keys().Remove(hKey);
  return TRUE;
}

// The copy takes every field, including IV, salt and CBC chain state, under a new handle of the
// same owner; pdwReserved must be null and dwFlags 0.
BOOL KivCPDuplicateKey_Api(HCRYPTPROV hUID, HCRYPTKEY hKey, DWORD* pdwReserved, DWORD dwFlags,
                           HCRYPTKEY* phKey) {
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPDuplicateKey_Api-->hKey", NTE_BAD_KEY);
  if (pdwReserved != nullptr || dwFlags != 0 || phKey == nullptr)
    return Fail(__LINE__, "KivCPDuplicateKey_Api-->dwFlags", VELK_ERROR_INVALID_PARAMETER, dwFlags);
  if (key->owner != hUID) return Fail(__LINE__, "KivCPDuplicateKey_Api-->hProv not same", NTE_FAIL);
  return Hand(std::make_shared<KeyObject>(*key), key->owner, phKey);
}

BOOL KivCPGenRandom_Api(HCRYPTPROV hProv, DWORD cbLen, BYTE* pbBuffer) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPGenRandom_Api-->hProv", NTE_BAD_UID);
  // The length is checked before the buffer, so a zero length succeeds even with a null buffer,
  // and a length over 64 fails even with a valid one.
  if (cbLen > kMaxRandom) return Fail(__LINE__, "KivCPGenRandom_Api-->cbLen", NTE_BAD_LEN, cbLen);
  if (cbLen == 0) return TRUE;
  if (pbBuffer == nullptr)
    return Fail(__LINE__, "KivCPGenRandom_Api-->pbBuffer", VELK_ERROR_INVALID_PARAMETER);
  const ULONG result = KivCspHelp_GenRandom(context->token.device, pbBuffer, cbLen);
  if (result != SAR_OK)
    return Fail(__LINE__, "KivCPGenRandom_Api-->KivCspHelp_GenRandom()", NTE_FAIL, result);
  return TRUE;
}

// dwFlags is ignored. A SIMPLEBLOB needs the context and a wrapping key and is built by
// ExportSimpleBlob. A PUBLICKEYBLOB comes from an RSA or SM2 record, and a session key asked for
// one fails with NTE_BAD_PUBLIC_KEY.
BOOL KivCPExportKey_Api(HCRYPTPROV hProv, HCRYPTKEY hKey, HCRYPTKEY hPubKey, DWORD dwBlobType,
                        DWORD /*dwFlags*/, BYTE* pbData, DWORD* pcbDataLen) {
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPExportKey_Api-->hKey", NTE_BAD_KEY);
  if (pcbDataLen == nullptr)
    return Fail(__LINE__, "KivCPExportKey_Api-->pcbDataLen", VELK_ERROR_INVALID_PARAMETER);
  if (dwBlobType == SIMPLEBLOB) {
    const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
    if (!context) return Fail(__LINE__, "KivCPExportKey_Api-->hProv", NTE_BAD_UID);
    const std::shared_ptr<KeyObject> wrapping = Keys().Find(hPubKey);
    if (!wrapping) return Fail(__LINE__, "KivCPExportKey_Api-->hPubKey", NTE_BAD_KEY);
    return ExportSimpleBlob(*context, *key, *wrapping, pbData, pcbDataLen);
  }
  if (dwBlobType != PUBLICKEYBLOB)
    return Fail(__LINE__, "KivCPExportKey_Api-->dwBlobType", NTE_BAD_TYPE, dwBlobType);
  if (const RsaKey* rsa = std::get_if<RsaKey>(&key->material)) {
    const std::optional<Bytes> blob = RsaPublicKeyBlob(key->algorithm, rsa->publicKey);
    // RsaPublicKeyBlob yields nothing for a record it cannot encode, and that is reported as
    // NTE_BAD_PUBLIC_KEY.
    if (!blob) return Fail(__LINE__, "KivCPExportKey_Api-->BitLen", NTE_BAD_PUBLIC_KEY);
    return HandOut(*blob, pbData, pcbDataLen);
  }
  if (const Sm2Key* sm2 = std::get_if<Sm2Key>(&key->material))
    return HandOut(Sm2PublicKeyBlob(key->algorithm, sm2->publicKey), pbData, pcbDataLen);
  return Fail(__LINE__, "KivCPExportKey_Api-->aiKeyAlg", NTE_BAD_PUBLIC_KEY, key->algorithm);
}

// Finishes the hash and cuts the key from the digest. With a 32-byte digest, SM4 takes bytes 0 to
// 15 and, when salt is asked for, bytes 16 to 31 as salt; DES takes bytes 0 to 7, copied into 8 to
// 15, with salt from bytes 8 to 15.
BOOL KivCPDeriveKey_Api(HCRYPTPROV hProv, ALG_ID Algid, HCRYPTHASH hBaseData, DWORD dwFlags,
                        HCRYPTKEY* phKey) {
  if (!Contexts().Find(hProv)) return Fail(__LINE__, "KivCPDeriveKey_Api-->hProv", NTE_BAD_UID);
  const std::shared_ptr<HashObject> hash = Hashes().Find(hBaseData);
  if (!hash) return Fail(__LINE__, "KivCPDeriveKey_Api-->hBaseData", NTE_BAD_HASH);
  if (phKey == nullptr)
    return Fail(__LINE__, "KivCPDeriveKey_Api-->phKey", VELK_ERROR_INVALID_PARAMETER);
  if (!IsSession(Algid)) return Fail(__LINE__, "KivCPDeriveKey_Api-->Algid", NTE_BAD_ALGID, Algid);
  if ((dwFlags & 0xFFFF & ~kSessionFlags) != 0)
    return Fail(__LINE__, "KivCPDeriveKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  if (!hash->Finish()) return Fail(__LINE__, "KivCPDeriveKey_Api-->Final", NTE_FAIL);
  // Bytes of the value beyond the digest are zeros.
  std::array<BYTE, 64> value{};
  std::copy_n(hash->value.begin(), hash->length, value.begin());
  SessionKey session;
  const bool des = Algid == CALG_DES;
  // Triple DES gets 16 bytes here, the two-key form, unlike the 24 bytes KivCPGenKey_Api draws by
  // default.
  const DWORD length = des ? 8 : 16;
  std::copy_n(value.begin(), length, session.key.begin());
  if (des) std::copy_n(value.begin(), 8, session.key.begin() + 8);
  session.keyLength = length;
  if ((dwFlags & CRYPT_CREATE_SALT) != 0 && (dwFlags & CRYPT_NO_SALT) == 0) {
    std::copy_n(value.begin() + length, length, session.salt.begin());
    session.saltLength = length;
  }
  // The padded digest copy is wiped once the key and salt have been taken.
  OPENSSL_cleanse(value.data(), value.size());
  SetSessionDefaults(Algid, session);
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = Algid;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  key->material = session;
  return Hand(std::move(key), hProv, phKey);
}

// Only an unfinished hash and a session key are accepted, and dwFlags must be 0 or 1. A 16-byte
// key 01 02 ... 10 is fed as 10 0F ... 01 with flags 0, and as stored with flags 1.
BOOL KivCPHashSessionKey_Api(HCRYPTPROV /*hProv*/, HCRYPTHASH hHash, HCRYPTKEY hKey,
                             DWORD dwFlags) {
  const std::shared_ptr<HashObject> hash = Hashes().Find(hHash);
  if (!hash) return Fail(__LINE__, "KivCPHashSessionKey_Api-->hHash", NTE_BAD_HASH);
  const std::shared_ptr<KeyObject> key = Keys().Find(hKey);
  if (!key) return Fail(__LINE__, "KivCPHashSessionKey_Api-->hKey", NTE_BAD_KEY);
  if (hash->completed)
    return Fail(__LINE__, "KivCPHashSessionKey_Api-->CompletedFlag", NTE_BAD_HASH_STATE);
  const SessionKey* session = std::get_if<SessionKey>(&key->material);
  if (session == nullptr)
    return Fail(__LINE__, "KivCPHashSessionKey_Api-->not a session key", NTE_BAD_KEY, key->algorithm);
  if (dwFlags != 0 && dwFlags != 1)
    return Fail(__LINE__, "KivCPHashSessionKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  // A copy is reversed and fed, so the stored key never changes; the copy is wiped afterwards.
  std::array<BYTE, 32> bytes = session->key;
  // Flags 0 feeds the key last byte first; CRYPT_LITTLE_ENDIAN as stored.
  if (dwFlags == 0) std::reverse(bytes.begin(), bytes.begin() + session->keyLength);
  const bool fed = hash->digest.Update({bytes.data(), session->keyLength});
  OPENSSL_cleanse(bytes.data(), bytes.size());
  return fed ? TRUE : Fail(__LINE__, "KivCPHashSessionKey_Api-->Update", NTE_FAIL);
}

// Common checks come first: a live context, an output pointer, data for a nonzero length, at least
// the eight-byte header and the current blob version. The header's first byte then picks the
// simple, private or public path.
BOOL KivCPImportKey_Api(HCRYPTPROV hProv, const BYTE* pbData, DWORD cbDataLen,
                        HCRYPTKEY hPubKey, DWORD dwFlags, HCRYPTKEY* phKey) {
  const std::shared_ptr<ProvContext> context = Contexts().Find(hProv);
  if (!context) return Fail(__LINE__, "KivCPImportKey_Api-->hProv", NTE_BAD_UID);
  if (phKey == nullptr || (pbData == nullptr && cbDataLen != 0))
    return Fail(__LINE__, "KivCPImportKey_Api-->pbData", VELK_ERROR_INVALID_PARAMETER);
  const std::span<const std::uint8_t> blob(pbData, cbDataLen);
  if (blob.size() < 8) return Fail(__LINE__, "KivCPImportKey_Api-->cbDataLen", NTE_BAD_DATA, cbDataLen);
  if (blob[1] != CUR_BLOB_VERSION)
    return Fail(__LINE__, "KivCPImportKey_Api-->bVersion", NTE_BAD_VER, blob[1]);
  if (blob[0] == SIMPLEBLOB) {
    const std::shared_ptr<KeyObject> unwrapping = Keys().Find(hPubKey);
    // An unknown or zero hPubKey gives a null unwrapping key, which ImportSimpleBlob receives as
    // is.
    return ImportSimpleBlob(*context, hProv, blob, unwrapping.get(), dwFlags, phKey);
  }
  if (blob[0] == PRIVATEKEYBLOB) return ImportPrivateKey(context, hProv, blob, dwFlags, phKey);
  if (blob[0] != PUBLICKEYBLOB)
    return Fail(__LINE__, "KivCPImportKey_Api-->bType", NTE_BAD_TYPE, blob[0]);
  const ALG_ID algorithm = ReadLe32(blob, 4);
  if (!IsRsa(algorithm) && !IsSm2(algorithm))
    return Fail(__LINE__, "KivCPImportKey_Api-->aiKeyAlg", NTE_BAD_ALGID, algorithm);
  // Same flag rule as a private-key import: 0, or any set that includes CRYPT_EXPORTABLE.
  if (dwFlags != 0 && (dwFlags & CRYPT_EXPORTABLE) == 0)
    return Fail(__LINE__, "KivCPImportKey_Api-->dwFlags", NTE_BAD_FLAGS, dwFlags);
  auto key = std::make_shared<KeyObject>();
  key->owner = hProv;
  key->algorithm = algorithm;
  key->exportable = (dwFlags & CRYPT_EXPORTABLE) != 0;
  if (IsRsa(algorithm)) {
    const std::optional<RSAPUBLICKEYBLOBEX> record = RsaRecordOf(blob);
    if (!record) return Fail(__LINE__, "KivCPImportKey_Api-->RSA1", NTE_BAD_DATA, cbDataLen);
    // An imported public key has no container, so it cannot serve certificate requests.
    key->material = RsaKey{*record, nullptr};
  } else {
    const std::optional<ECCPUBLICKEYBLOB> record = Sm2RecordOf(blob);
    if (!record) return Fail(__LINE__, "KivCPImportKey_Api-->ECC1", NTE_BAD_DATA, cbDataLen);
    key->material = Sm2Key{*record, nullptr};
  }
  return Hand(std::move(key), hProv, phKey);
}

}  // namespace dornfel
