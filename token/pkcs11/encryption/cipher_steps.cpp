// Set-up and steps of every cipher mechanism.
#include "cipher_steps.h"

#include "halvex_log.h"
#include "soft_cipher.h"

#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <vector>

namespace halvex {
namespace {

constexpr char kLogFile[] = "cipher";

// Key types compared with CKA_KEY_TYPE for the SM1 and SM4 mechanisms in symmetricKeyTypeOk.
constexpr CK_KEY_TYPE kKeySm1 = 0x80000101UL;
constexpr CK_KEY_TYPE kKeySm4 = 0x80000401UL;
// Block, key and IV length in bytes of both token ciphers; also the most a padded encryption adds
// to its input.
constexpr size_t kTokenBlock = 16;

// CKM_RSA_PKCS pads and CKM_RSA_X_509 is raw; both take one-part calls only.
bool isRsa(CK_MECHANISM_TYPE m) { return m == CKM_RSA_PKCS || m == CKM_RSA_X_509; }

// The key type a secret-key mechanism needs.
bool symmetricKeyTypeOk(CK_MECHANISM_TYPE m, CK_ULONG type) {
  // Unknown mechanisms answer false, which setUpCipher reports as CKR_KEY_TYPE_INCONSISTENT; the
  // triple DES forms accept both a two-key and a three-key value.
  switch (m) {
    case CKM_RC2_ECB: case CKM_RC2_CBC: case CKM_RC2_CBC_PAD: return type == CKK_RC2;
    case CKM_RC4: return type == CKK_RC4;
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD: return type == CKK_DES;
    case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
      return type == CKK_DES3 || type == CKK_DES2;
    case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD: return type == CKK_AES;
    case CKM_SM1_ECB: case CKM_SM1_CBC: case CKM_SM1_CBC_PAD: return type == kKeySm1;
    case CKM_SM4_ECB: case CKM_SM4_CBC: case CKM_SM4_CBC_PAD: return type == kKeySm4;
    default: return false;
  }
}

// ---- set-up -------------------------------------------------------------------
CK_RV tokenCipherInit(OPERATION_CTX& ctx, const CK_MECHANISM& m, std::span<const uint8_t> key,
                      bool encrypt) {
  // Both SM1 and SM4 take a 16-byte key; any other length fails before a card command is sent.
  if (key.size() != kTokenBlock) {
    HLOG_ERROR("------>CKR_KEY_SIZE_RANGE", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  const bool sm1 = m.mechanism == CKM_SM1_ECB || m.mechanism == CKM_SM1_CBC ||
                   m.mechanism == CKM_SM1_CBC_PAD;
  const bool ecb = m.mechanism == CKM_SM1_ECB || m.mechanism == CKM_SM4_ECB;
  const bool pad = m.mechanism == CKM_SM1_CBC_PAD || m.mechanism == CKM_SM4_CBC_PAD;
  std::span<const uint8_t> iv;
  // ECB has no IV; every CBC form needs exactly one block of mechanism parameter, taken as the IV.
  if (!ecb) {
    if (m.pParameter == nullptr || m.ulParameterLen != kTokenBlock) {
      HLOG_ERROR("------>DES CBC IV", CKR_MECHANISM_PARAM_INVALID);
      return CKR_MECHANISM_PARAM_INVALID;
    }
    iv = std::span<const uint8_t>(static_cast<const uint8_t*>(m.pParameter), kTokenBlock);
  }
  // Padding is not part of the algorithm id: a CBC_PAD form uses the CBC id and passes the padding
  // flag as 1.
  const uint32_t algId = sm1 ? (ecb ? SGD_SM1_ECB : SGD_SM1_CBC) : (ecb ? SGD_SM4_ECB : SGD_SM4_CBC);
  HANDLE handle = nullptr;
  const uint32_t rc = encrypt ? CII_Kiv_EncryptInit(ctx.device, key, algId, iv, pad ? 1 : 0, &handle)
                              : CII_Kiv_DecryptInit(ctx.device, key, algId, iv, pad ? 1 : 0, &handle);
  // A null handle is a device error even with SAR_OK, so sessionKey only ever receives a live
  // handle.
  if (rc != SAR_OK || handle == nullptr) {
    HLOG_ERROR("------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  // The context owns the session key from here; the one-part and final token steps release it.
  ctx.as<TokenCipherContext>()->sessionKey.reset(handle);
  return CKR_OK;
}

CK_RV softCipherInit(OPERATION_CTX& ctx, const CK_MECHANISM& m, std::span<const uint8_t> key,
                     bool saveable) {
  const void* p = m.pParameter;
  const CK_ULONG n = m.ulParameterLen;
  // The first context type that matches decides the cipher; each one records whether a saved state
  // may carry its key.
  if (auto* c = ctx.as<Rc2Context>()) {
    c->keySaveable = saveable;
    return rc2Setup(m.mechanism, p, n, key, &c->schedule, &c->iv);
  }
  if (auto* c = ctx.as<Rc4Context>()) {
    c->keySaveable = saveable;
    return rc4Setup(key, &c->state);
  }
  if (auto* c = ctx.as<DesContext>()) {
    c->keySaveable = saveable;
    const CK_RV rv = desSetup(m.mechanism, p, n, key, &c->schedule, &c->iv);
    // The key is copied next to the schedule only once setup has accepted it.
    if (rv == CKR_OK) std::memcpy(c->key.data(), key.data(), 8);
    return rv;
  }
  if (auto* c = ctx.as<Des3Context>()) {
    c->keySaveable = saveable;
    const CK_RV rv = des3Setup(m.mechanism, p, n, key, c->schedules, &c->iv);
    if (rv == CKR_OK) {
      c->keyForm = key.size() == 16 ? kDes3TwoKeys : kDes3ThreeKeys;
      // Three 8-byte parts. A 16-byte key K1|K2 gives K1, K2, K1, because the part index falls
      // back to 0 for i = 2. A 24-byte key gives its three parts in order.
      for (size_t i = 0; i < 3; ++i) {
        const size_t part = i < key.size() / 8 ? i : 0;
        std::memcpy(c->keys[i].data(), key.data() + part * 8, 8);
      }
    }
    return rv;
  }
  if (auto* c = ctx.as<AesContext>()) {
    c->keySaveable = saveable;
    const CK_RV rv = aesSetup(m.mechanism, p, n, key, &c->cipher, &c->iv);
    if (rv == CKR_OK) {
      std::memcpy(c->key.data(), key.data(), key.size());
      c->keyLength = static_cast<uint32_t>(key.size());
    }
    return rv;
  }
  // The context holds none of the software-cipher types.
  return CKR_MECHANISM_INVALID;
}

// The asymmetric key: the container's public key (container path) or the
// key object's numbers (software path).
CK_RV asymmetricInit(OPERATION_CTX& ctx, TOKEN_STRUCT& token, const ObjectNode& key,
                     CK_OBJECT_CLASS cls) {
  KeyContext& k = *ctx.as<KeyContext>();
  const bool sm2 = ctx.mechanism == CKM_ECSM2;
  bool named = false;
  // takeContainerName fills k.containerName from the key's attributes and sets named when one was
  // found.
  if (const CK_RV rv = takeContainerName(key.attributes, k, &named); rv != CKR_OK) return rv;
  // Keys of the software token always run in software.
  if (named && !isUsbToken(token)) k.containerName.fill('\0');
  // An RSA public key needs no card key: it runs in software on the
  // object's own modulus and exponent, which are its pair's whatever its
  // usage flags suggest (a signing pair's public key may encipher too).
  if (!sm2 && cls == CKO_PUBLIC_KEY && CII_SearchAttributeList(CKA_MODULUS, key.attributes)) {
    k.containerName.fill('\0');
  }
  // Container path: the public key is read from the card, and a later private-key step reopens the
  // same container.
  if (k.onContainer()) {
    k.signingPair = usesSigningPair(key.attributes, cls);
    ContainerHandle container;
    if (const CK_RV rv = openKeyContainer(ctx.device, k, &container); rv != CKR_OK) return rv;
    uint32_t rc = SAR_OK;
    // An SM2 private-key context receives only the bit size here; the private key itself is not
    // read.
    if (sm2) {
      Sm2PublicKey pub;
      rc = CII_Kiv_GetECCPubKey(container.get(), k.signingPair, &pub);
      if (rc == SAR_OK && k.sm2Public) *k.sm2Public = pub;
      if (rc == SAR_OK && k.sm2Private) k.sm2Private->bits = pub.bits;
    } else {
      RsaPublicKey pub;
      rc = CII_Kiv_GetRSAPubKey(container.get(), k.signingPair, &pub);
      if (rc == SAR_OK && k.rsaPublic) *k.rsaPublic = pub;
      // The private key's size and the modulus its inputs must stay below.
      if (rc == SAR_OK && k.rsaPrivate) {
        k.rsaPrivate->bits = pub.bits;
        k.rsaPrivate->modulus = pub.modulus;
        k.rsaPrivate->publicExponent = pub.publicExponent;
      }
    }
    // A card error from either public-key read becomes CKR_DEVICE_ERROR.
    if (rc != SAR_OK) {
      HLOG_ERROR("------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
    return CKR_OK;
  }
  // Software path: the key comes from the object's own attributes.
  if (sm2) {
    // SM2 runs on the token also for a key held in the object.
    if (ctx.device == nullptr) {
      HLOG_ERROR("--------->Device handle is NULL", CKR_KEY_HANDLE_INVALID);
      return CKR_KEY_HANDLE_INVALID;
    }
    return cls == CKO_PUBLIC_KEY ? CII_ECCPubKeyObjectToPubKey(key.attributes, k.sm2Public.get())
                                 : CII_ECCPriKeyObjectToPriKey(key.attributes, k.sm2Private.get());
  }
  // An RSA key is built from the object's public numbers or its full private key, by class.
  return cls == CKO_PUBLIC_KEY ? CII_PubKeyObjectToPubKey(key.attributes, k.rsaPublic.get())
                               : CII_PriKeyObjectToPriKey(key.attributes, k.rsaPrivate.get());
}

// ---- token ciphers (SM1, SM4) --------------------------------------------------------
// Hands what the token wrote into `work` to the caller when it fits, then
// wipes `work`. A failed call (or a count past `work`) is `failure`, logged
// with `message` and `logged`.
CK_RV deliverFromWork(std::span<uint8_t> work, bool ok, size_t produced, CK_BYTE_PTR out,
                      CK_ULONG_PTR outLength, CK_RV failure, const char* message, uint32_t logged) {
  // The output is copied only when it fits. Otherwise the needed count is reported and the bytes
  // are discarded with work. Example: produced 48 with *outLength 32 gives CKR_BUFFER_TOO_SMALL
  // and *outLength 48.
  CK_RV result = CKR_OK;
  if (!ok || produced > work.size()) {
    HLOG_ERROR(message, logged);
    result = failure;
  } else if (produced > *outLength) {
    *outLength = produced;
    result = CKR_BUFFER_TOO_SMALL;
  } else {
    if (produced != 0) std::memcpy(out, work.data(), produced);
    *outLength = produced;
  }
  // work is wiped on every path, failures included, since it may hold plaintext.
  OPENSSL_cleanse(work.data(), work.size());
  return result;
}

// The token writes what it reports without a length check: its output goes
// into a buffer of the size it may use, then to the caller when it fits.
CK_RV tokenOnePart(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> in, CK_BYTE_PTR out,
                   CK_ULONG_PTR outLength) {
  auto& tc = *ctx.as<TokenCipherContext>();
  const bool pad = ctx.mechanism == CKM_SM1_CBC_PAD || ctx.mechanism == CKM_SM4_CBC_PAD;
  // An empty ciphertext decrypts to nothing without any card command.
  if (!encrypt && in.empty()) {
    *outLength = 0;
    return CKR_OK;
  }
  // SM4 decryption must be whole blocks; the SM1 forms are not checked here and the card decides.
  if (!encrypt && ctx.mechanism != CKM_SM1_ECB && ctx.mechanism != CKM_SM1_CBC &&
      ctx.mechanism != CKM_SM1_CBC_PAD && in.size() % kTokenBlock != 0) {
    return CKR_DATA_LEN_RANGE;
  }
  // Padded encryption may add up to one block: 20 bytes of input need 36 bytes of room.
  const size_t needed = in.size() + (encrypt && pad ? kTokenBlock : 0);
  if (const CK_RV rv = checkOutput(out, outLength, needed); rv != CKR_OK) {
    return rv == kLengthOnly ? CKR_OK : rv;
  }
  if (!tc.sessionKey) return CKR_GENERAL_ERROR;
  // Room for the update output plus the final block, with spare: 32 bytes in gives 80 bytes of
  // work.
  std::vector<uint8_t> work(in.size() + 3 * kTokenBlock);
  uint32_t first = 0;
  uint32_t rc = encrypt ? CII_Kiv_EncryptUpdate(tc.sessionKey.get(), in, work, &first)
                        : CII_Kiv_DecryptUpdate(tc.sessionKey.get(), in, work, &first);
  ULONG second = 0;
  // The final step runs only after an update that wrote no more than the input plus one block, and
  // it gets the rest of work as its room.
  if (rc == SAR_OK && first <= in.size() + kTokenBlock) {
    second = static_cast<ULONG>(work.size() - first);
    rc = encrypt ? SKF_CALL(SKF_EncryptFinal, tc.sessionKey.get(), work.data() + first, &second)
                 : SKF_CALL(SKF_DecryptFinal, tc.sessionKey.get(), work.data() + first, &second);
  }
  // The session key is released after a one-part call whatever the result, so the operation cannot
  // continue.
  tc.sessionKey.reset();
  const size_t total = static_cast<size_t>(first) + second;
  return deliverFromWork(work, rc == SAR_OK, total, out, outLength, CKR_DEVICE_ERROR,
                         "------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
}

CK_RV tokenUpdate(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> in, CK_BYTE_PTR out,
                  CK_ULONG_PTR outLength) {
  auto& tc = *ctx.as<TokenCipherContext>();
  // Bytes carried from earlier parts may come out with this one.
  const size_t bound = in.size() + kTokenBlock;
  // A null output asks the length only. The bound is answered without a card command, so 10 bytes
  // in answer 26.
  if (out == nullptr) {
    *outLength = bound;
    return CKR_OK;
  }
  if (!tc.sessionKey) return CKR_GENERAL_ERROR;
  // Two spare blocks beyond the bound keep the card's write inside work.
  std::vector<uint8_t> work(bound + 2 * kTokenBlock);
  uint32_t written = 0;
  const uint32_t rc = encrypt ? CII_Kiv_EncryptUpdate(tc.sessionKey.get(), in, work, &written)
                              : CII_Kiv_DecryptUpdate(tc.sessionKey.get(), in, work, &written);
  // The card consumes the part before deliverFromWork compares the output with the caller's room.
  return deliverFromWork(work, rc == SAR_OK, written, out, outLength, CKR_DEVICE_ERROR,
                         "------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
}

CK_RV tokenFinal(OPERATION_CTX& ctx, bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  auto& tc = *ctx.as<TokenCipherContext>();
  // A length query answers one block, the most a padded final emits.
  if (out == nullptr) {
    *outLength = kTokenBlock;
    return CKR_OK;
  }
  if (!tc.sessionKey) return CKR_GENERAL_ERROR;
  // 64 bytes is the room offered to the card for the closing output.
  std::array<uint8_t, 64> work{};
  ULONG written = static_cast<ULONG>(work.size());
  const uint32_t rc = encrypt ? SKF_CALL(SKF_EncryptFinal, tc.sessionKey.get(), work.data(), &written)
                              : SKF_CALL(SKF_DecryptFinal, tc.sessionKey.get(), work.data(), &written);
  // The session key ends with the final call on every outcome.
  tc.sessionKey.reset();
  return deliverFromWork(work, rc == SAR_OK, written, out, outLength, CKR_DEVICE_ERROR,
                         "------------>CII_Kiv_EncryptFinal.SKF_EncryptFinal", rc);
}

// ---- RSA and SM2 -----------------------------------------------------------------------
// The input of an RSA cipher with a modulus of k bytes, checked as PKCS#11
// has it: a padded encryption takes at most k - 11 bytes; a raw one at most
// k, a number (zeros put in front) below the modulus; a decryption exactly
// k bytes, a number below the modulus. *input is what the key operates on
// (a raw encryption's number laid into `room`).
CK_RV rsaCipherInput(bool encrypt, bool pad, std::span<const uint8_t> in,
                     std::span<const uint8_t> modulus, size_t k, std::span<uint8_t> room,
                     std::span<const uint8_t>* input) {
  if (!encrypt) {
    if (in.size() != k) {
      HLOG_ERROR("------>CKR_ENCRYPTED_DATA_LEN_RANGE", CKR_ENCRYPTED_DATA_LEN_RANGE);
      return CKR_ENCRYPTED_DATA_LEN_RANGE;
    }
    if (!belowModulus(in, modulus)) {
      HLOG_ERROR("------>CKR_ENCRYPTED_DATA_INVALID", CKR_ENCRYPTED_DATA_INVALID);
      return CKR_ENCRYPTED_DATA_INVALID;
    }
    *input = in;
    return CKR_OK;
  }
  // For a 2048-bit key k is 256, so a padded encryption takes up to 245 bytes and a raw one up to
  // 256. A k of 11 or less admits only empty padded input.
  const size_t most = !pad ? k : k > 11 ? k - 11 : 0;
  // room also bounds k: with the 256-byte room, a modulus above 2048 bits is refused for
  // encryption.
  if (in.size() > most || k > room.size()) {
    HLOG_ERROR("------>CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE);
    return CKR_DATA_LEN_RANGE;
  }
  if (pad) {
    *input = in;
    return CKR_OK;
  }
  // Raw input is left-padded with zeros to k bytes so it compares as a big-endian number with the
  // modulus. Example: 3 bytes with k = 128 gives 125 zeros, then the input.
  std::fill_n(room.begin(), k - in.size(), uint8_t{0});
  if (!in.empty()) std::memcpy(room.data() + k - in.size(), in.data(), in.size());
  *input = room.first(k);
  if (!belowModulus(*input, modulus)) {
    HLOG_ERROR("------>CKR_DATA_INVALID", CKR_DATA_INVALID);
    return CKR_DATA_INVALID;
  }
  return CKR_OK;
}

CK_RV rsaOnePart(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> in, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  KeyContext& k = *ctx.as<KeyContext>();
  const bool pad = ctx.mechanism == CKM_RSA_PKCS;
  const bool publicKey = k.keyClass == CKO_PUBLIC_KEY;
  // bits is 0 when the context has no key of this class, which fails below.
  const uint32_t bits = publicKey ? (k.rsaPublic ? k.rsaPublic->bits : 0)
                                  : (k.rsaPrivate ? k.rsaPrivate->bits : 0);
  if (bits == 0) {
    HLOG_ERROR(publicKey ? "------->rsa public key is null" : "------->rsa private key is null",
               CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // Modulus length in bytes, rounded up: 1023 bits gives 128.
  const size_t k8 = (bits + 7) / 8;
  const std::span<const uint8_t> modulus =
      publicKey ? std::span<const uint8_t>(k.rsaPublic->modulus) : k.rsaPrivate->modulus;
  std::array<uint8_t, 256> room{};
  std::span<const uint8_t> input;
  if (const CK_RV rv = rsaCipherInput(encrypt, pad, in, modulus, k8, room, &input); rv != CKR_OK) {
    return rv;
  }
  // The result is at most the modulus length; a padded decryption is known
  // only once the block is opened, in a buffer of its own.
  const bool exact = encrypt || !pad;
  // Encryptions and raw decryptions produce exactly k8 bytes, so the caller's room is checked
  // before any key work. A padded decryption only answers a length query with k8 and is compared
  // once its result is known.
  if (exact) {
    if (const CK_RV rv = checkOutput(out, outLength, k8); rv != CKR_OK) {
      OPENSSL_cleanse(room.data(), room.size());
      return rv == kLengthOnly ? CKR_OK : rv;
    }
  } else if (out == nullptr) {
    *outLength = k8;
    return CKR_OK;
  }
  // result matches room at 256 bytes, the largest k8 that rsaCipherInput lets through for
  // encryption.
  std::array<uint8_t, 256> result{};
  uint32_t length = 0;
  CK_RV rv = CKR_OK;
  // A public key, also one read from a container, runs in software; a
  // container's private key on the card.
  if (k.onContainer() && !publicKey) {
    ContainerHandle container;
    rv = openKeyContainer(ctx.device, k, &container);
    if (rv == CKR_OK) {
      // keySpecOf selects the container key from the signingPair flag recorded in asymmetricInit.
      const uint32_t spec = keySpecOf(k.signingPair);
      const uint32_t rc =
          encrypt ? CII_Kiv_RSAPrivateEncrypt(container.get(), spec, bits, input, result, &length, pad)
                  : CII_Kiv_RSAPrivateDecrypt(container.get(), bits, input, result, &length, pad, spec);
      // The host opens the card's block: one that does not open is the
      // ciphertext's fault.
      rv = rc == SAR_OK                              ? CKR_OK
           : !encrypt && rc == kRsaBlockInvalid ? CKR_ENCRYPTED_DATA_INVALID
                                                    : CKR_GENERAL_ERROR;
    }
  } else {
    const int padding = pad ? kRsaPkcs1Padding : kRsaNoPadding;
    if (publicKey) {
      rv = encrypt ? SoftToken_RSAPublicEncrypt(*k.rsaPublic, input, result, &length, padding)
                   : SoftToken_RSAPublicDecrypt(*k.rsaPublic, input, result, &length, padding);
    } else {
      rv = encrypt ? SoftToken_RSAPrivateEncrypt(*k.rsaPrivate, input, result, &length, padding)
                   : SoftToken_RSAPrivateDecrypt(*k.rsaPrivate, input, result, &length, padding);
    }
    // Any software error other than these four is folded into CKR_GENERAL_ERROR.
    if (rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL && rv != CKR_DATA_INVALID &&
        rv != CKR_ENCRYPTED_DATA_INVALID) {
      rv = CKR_GENERAL_ERROR;
    }
  }
  OPENSSL_cleanse(room.data(), room.size());
  // A result longer than the caller's room reports its length, and nothing is copied.
  if (rv == CKR_OK && length > *outLength) {
    *outLength = length;
    rv = CKR_BUFFER_TOO_SMALL;
  } else if (rv == CKR_OK) {
    if (length != 0) std::memcpy(out, result.data(), length);
    *outLength = length;
  } else if (rv == CKR_GENERAL_ERROR) {
    HLOG_ERROR("------>CKR_GENERAL_ERROR", CKR_GENERAL_ERROR);
  } else if (rv != CKR_BUFFER_TOO_SMALL) {
    HLOG_ERROR("------>the key refused the input", rv);
  }
  // Both room and result are wiped before returning, on success and on error.
  OPENSSL_cleanse(result.data(), result.size());
  return rv;
}

CK_RV sm2OnePart(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> in, CK_BYTE_PTR out,
                 CK_ULONG_PTR outLength) {
  KeyContext& k = *ctx.as<KeyContext>();
  // Every SM2 step runs on the token, so a device handle is required even for a key held in its
  // object.
  if (ctx.device == nullptr) {
    HLOG_ERROR("--------->Device handle is NULL", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  if (encrypt) {
    if (in.size() > ECCCIPHERBLOB_CIPHER_AREA_LEN) {
      HLOG_ERROR("------>inputlen error", CKR_DATA_LEN_RANGE);
      return CKR_DATA_LEN_RANGE;
    }
    // The caller must offer a whole cipher blob of kEccCipherBlobLength bytes; the token writes
    // straight into the caller's buffer.
    if (const CK_RV rv = checkOutput(out, outLength, kEccCipherBlobLength); rv != CKR_OK) {
      return rv == kLengthOnly ? CKR_OK : rv;
    }
    uint32_t length = 0;
    if (CII_Kiv_ECCPublicEncrypt(ctx.device, in, *k.sm2Public,
                                 std::span<uint8_t>(out, kEccCipherBlobLength), &length) != SAR_OK) {
      HLOG_ERROR("------>CKR_GENERAL_ERROR", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    *outLength = length;
    return CKR_OK;
  }
  // Decryption needs a private key, and below that a container holding it.
  if (k.keyClass != CKO_PRIVATE_KEY) {
    HLOG_ERROR("--------->keyType not support", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  // A length query answers the input less 96 bytes, or zero for shorter input: 200 bytes in answer
  // 104.
  const size_t query = in.size() > 96 ? in.size() - 96 : 0;
  if (out == nullptr) {
    *outLength = query;
    return CKR_OK;
  }
  if (!k.onContainer()) {
    HLOG_ERROR("--------->key container is NULL", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  }
  // Only a whole cipher blob is accepted for decryption.
  if (in.size() != kEccCipherBlobLength) {
    HLOG_ERROR("------>CII_Kiv_ECCPrivateDecrypt", CKR_GENERAL_ERROR);
    return CKR_GENERAL_ERROR;
  }
  ContainerHandle container;
  if (const CK_RV rv = openKeyContainer(ctx.device, k, &container); rv != CKR_OK) return rv;
  std::array<uint8_t, ECCCIPHERBLOB_CIPHER_AREA_LEN> plain{};
  uint32_t length = 0;
  const uint32_t rc = CII_Kiv_ECCPrivateDecrypt(container.get(), in, plain, &length,
                                                keySpecOf(k.signingPair));
  // plain is wiped by deliverFromWork; a plaintext that does not fit the caller only reports its
  // length.
  return deliverFromWork(plain, rc == SAR_OK, length, out, outLength, CKR_GENERAL_ERROR,
                         "------>CII_Kiv_ECCPrivateDecrypt", CKR_GENERAL_ERROR);
}

// ---- software block ciphers -------------------------------------------------------------
template <typename Step>
CK_RV withSoftCipher(OPERATION_CTX& ctx, bool encrypt, Step step) {
  // The BlockChain built on each call reads and updates the IV and the carried partial block kept
  // in the context, so chaining state survives between update calls. RC4 gets its key state alone.
  SoftAlgorithm alg{};
  ChainMode mode{};
  // The mechanism must map to an algorithm and chaining mode, or the step ends here.
  if (!softCipherMechanism(ctx.mechanism, &alg, &mode)) return CKR_MECHANISM_INVALID;
  if (auto* c = ctx.as<Rc2Context>()) {
    BlockChain chain(rc2Block(&c->schedule), mode, encrypt, c->iv, c->carry, c->carried);
    return step(&chain, nullptr);
  }
  if (auto* c = ctx.as<DesContext>()) {
    BlockChain chain(desBlock(&c->schedule), mode, encrypt, c->iv, c->carry, c->carried);
    return step(&chain, nullptr);
  }
  if (auto* c = ctx.as<Des3Context>()) {
    BlockChain chain(des3Block(c->schedules), mode, encrypt, c->iv, c->carry, c->carried);
    return step(&chain, nullptr);
  }
  if (auto* c = ctx.as<AesContext>()) {
    BlockChain chain(aesBlock(&c->cipher), mode, encrypt, c->iv, c->carry, c->carried);
    return step(&chain, nullptr);
  }
  if (auto* c = ctx.as<Rc4Context>()) return step(nullptr, &c->state);
  return CKR_MECHANISM_INVALID;
}

}  // namespace

CK_RV setUpCipher(TOKEN_STRUCT& token, const ObjectNode& key, const CK_MECHANISM& m, bool encrypt,
                  OperationCtxPtr* out) {
  const CK_MECHANISM_TYPE type = m.mechanism;
  SoftAlgorithm alg{};
  ChainMode mode{};
  // A mechanism is asymmetric, software-symmetric or token-symmetric; any other is refused before
  // the key is read.
  const bool asymmetric = isRsa(type) || type == CKM_ECSM2;
  const bool symmetric = softCipherMechanism(type, &alg, &mode) || isTokenCipherMechanism(type);
  if (!asymmetric && !symmetric) {
    HLOG_ERROR("------>No support the mechanism", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  CK_OBJECT_CLASS cls = 0;
  CK_ULONG keyType = 0;
  if (asymmetric) {
    // An asymmetric key must be a public or private key object whose key type is RSA or EC, to
    // match the mechanism.
    if (const CK_RV rv = keyClassOf(key.attributes, &cls); rv != CKR_OK) return rv;
    if (cls != CKO_PUBLIC_KEY && cls != CKO_PRIVATE_KEY) return CKR_KEY_TYPE_INCONSISTENT;
    if (const CK_RV rv = checkKeyType(key.attributes, isRsa(type) ? CKK_RSA : CKK_EC); rv != CKR_OK) {
      return rv;
    }
    // SM2 enciphers with the public key only.
    if (type == CKM_ECSM2 && encrypt && cls != CKO_PUBLIC_KEY) {
      HLOG_ERROR("------>CKM_ECSM2 needs a public key", CKR_KEY_TYPE_INCONSISTENT);
      return CKR_KEY_TYPE_INCONSISTENT;
    }
  } else if (!readNumber(key.attributes, CKA_KEY_TYPE, &keyType) ||
             !symmetricKeyTypeOk(type, keyType)) {
    // A secret key needs a CKA_KEY_TYPE that suits the mechanism, as listed in symmetricKeyTypeOk.
    HLOG_ERROR("------>key type does not suit the mechanism", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  OperationCtxPtr ctx;
  // Any allocation failure is reported as CKR_HOST_MEMORY; cls stays 0 for secret keys.
  if (CII_MallocCtx(type, &ctx, cls, encrypt ? kOpEncrypt : kOpDecrypt) != CKR_OK) {
    return CKR_HOST_MEMORY;
  }
  // With a null device, token ciphers fail below with CKR_DEVICE_ERROR and SM2 fails in
  // asymmetricInit with CKR_KEY_HANDLE_INVALID.
  ctx->device = deviceOf(token);
  CK_RV rv = CKR_OK;
  if (asymmetric) {
    rv = asymmetricInit(*ctx, token, key, cls);
    // An RSA key of a size the mechanism does not list is refused here, as
    // C_GetMechanismInfo says: the size is the modulus's bits.
    if (rv == CKR_OK && isRsa(type)) {
      const KeyContext& k = *ctx->as<KeyContext>();
      // The size checked comes from the modulus, including a container key's modulus copied in
      // asymmetricInit.
      const uint32_t bits = cls == CKO_PUBLIC_KEY
                                ? (k.rsaPublic ? rsaModulusBits(k.rsaPublic->modulus) : 0)
                                : (k.rsaPrivate ? rsaModulusBits(k.rsaPrivate->modulus) : 0);
      if (!keySizeListed(token.mechanisms, type, bits)) rv = CKR_KEY_SIZE_RANGE;
    }
  } else {
    // A secret key without CKA_VALUE cannot be used for either path.
    const Attribute* value = CII_SearchAttributeList(CKA_VALUE, key.attributes);
    if (value == nullptr) {
      HLOG_ERROR("------>CII_SearchAttributeList", CKR_KEY_TYPE_INCONSISTENT);
      return CKR_KEY_TYPE_INCONSISTENT;
    }
    if (isTokenCipherMechanism(type)) {
      rv = ctx->device == nullptr ? CKR_DEVICE_ERROR : tokenCipherInit(*ctx, m, value->value, encrypt);
    } else {
      // A saved operation state carries the key: only for a key that may
      // leave the token.
      const bool saveable = !readFlag(key.attributes, CKA_SENSITIVE) &&
                            (CII_SearchAttributeList(CKA_EXTRACTABLE, key.attributes) == nullptr ||
                             readFlag(key.attributes, CKA_EXTRACTABLE));
      // Example: CKA_SENSITIVE false with no CKA_EXTRACTABLE gives a saveable key; CKA_EXTRACTABLE
      // false makes it unsaveable.
      rv = softCipherInit(*ctx, m, value->value, saveable);
    }
  }
  // On failure the context is dropped here and *out is left untouched.
  if (rv != CKR_OK) {
    HLOG_ERROR("------>cipher set-up", rv);
    return rv;
  }
  *out = std::move(ctx);
  return CKR_OK;
}

CK_RV cipherOnePart(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> input,
                    CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // Dispatch order is RSA, SM2, the token ciphers, then the software ciphers through
  // withSoftCipher.
  if (isRsa(ctx.mechanism)) return rsaOnePart(ctx, encrypt, input, out, outLength);
  if (ctx.mechanism == CKM_ECSM2) return sm2OnePart(ctx, encrypt, input, out, outLength);
  if (isTokenCipherMechanism(ctx.mechanism)) return tokenOnePart(ctx, encrypt, input, out, outLength);
  return withSoftCipher(ctx, encrypt, [&](BlockChain* chain, RC4_KEY* rc4) {
    return chain ? chain->oneShot(input, out, outLength) : rc4Apply(rc4, input, out, outLength);
  });
}

CK_RV cipherUpdate(OPERATION_CTX& ctx, bool encrypt, std::span<const uint8_t> input,
                   CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  // A public-key cipher takes its input in one part only.
  if (isRsa(ctx.mechanism) || ctx.mechanism == CKM_ECSM2) return CKR_FUNCTION_NOT_SUPPORTED;
  // Token ciphers stream parts through the card session key set up in tokenCipherInit.
  if (isTokenCipherMechanism(ctx.mechanism)) return tokenUpdate(ctx, encrypt, input, out, outLength);
  return withSoftCipher(ctx, encrypt, [&](BlockChain* chain, RC4_KEY* rc4) {
    return chain ? chain->update(input, out, outLength) : rc4Apply(rc4, input, out, outLength);
  });
}

CK_RV cipherFinal(OPERATION_CTX& ctx, bool encrypt, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  if (isRsa(ctx.mechanism) || ctx.mechanism == CKM_ECSM2) return CKR_FUNCTION_NOT_SUPPORTED;
  if (isTokenCipherMechanism(ctx.mechanism)) return tokenFinal(ctx, encrypt, out, outLength);
  // RC4 keeps no partial block, so its final step emits zero bytes.
  return withSoftCipher(ctx, encrypt, [&](BlockChain* chain, RC4_KEY*) {
    if (chain) return chain->final(out, outLength);
    *outLength = 0;
    return CKR_OK;
  });
}

}  // namespace halvex
