// The start of a signature or verification and the steps both share.
#include "digest_info.h"
#include "halvex_log.h"
#include "key_rules.h"
#include "signature_common.h"
#include "token_hash.h"

#include <cstring>

namespace halvex::signature {
namespace {
constexpr char kLogFile[] = "sign";

// RSA: the container form reads the public key of the key's pair into the
// context; the software form converts the object and parses it once per
// session (the cached key serves every later operation with it).
CK_RV setUpRsa(OperationKind kind, TOKEN_STRUCT& token, SessionNode& session,
               const ObjectNode& key, CK_OBJECT_CLASS cls, OPERATION_CTX& ctx) {
  // The context comes from CII_MallocCtx in setUp, made for this mechanism, so it is taken as a
  // SignContext here without a check.
  SignContext& sign = *ctx.as<SignContext>();
  KeyContext& k = sign.key;
  bool named = false;
  // takeContainerName fills the key context's container name from the key's attributes and reports
  // through `named` whether the key names one; any failure ends the set-up before anything is
  // opened.
  if (const CK_RV rv = takeContainerName(key.attributes, k, &named); rv != CKR_OK) return rv;
  // A public key that holds its modulus verifies in software like any
  // other, whichever of its container's pairs its usage flags suggest.
  const bool ownNumbers =
      kind == kOpVerify && CII_SearchAttributeList(CKA_MODULUS, key.attributes) != nullptr;
  // The card path is taken only for a named key on a USB token. The one exception is verification
  // with a public key that holds its own CKA_MODULUS: that key goes to the software branch even
  // when it is named.
  if (named && isUsbToken(token) && !ownNumbers) {
    // The key's attributes and class choose which of the container's pairs, the signing one or the
    // other, serves the operation.
    k.signingPair = usesSigningPair(key.attributes, cls);
    // The session keeps the container open and its public key read.
    HCONTAINER container = nullptr;
    if (const CK_RV rv = sessionKeyContainer(ctx, k, &container); rv != CKR_OK) return rv;
    RsaPublicKey pub;
    // A key size of 0 or above 2048 bits counts as a device error, like a failed read. Forgetting
    // the container makes the next operation open it again rather than reuse the cached handle.
    if (ctx.containers->rsaPublicKey(ctx.device, containerNameOf(k), k.signingPair, &pub) != SAR_OK ||
        pub.bits == 0 || pub.bits > 2048) {
      ctx.containers->forget(containerNameOf(k));
      HLOG_ERROR("------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
    // For signing, only the public numbers are copied into the private key structure, because the
    // private part stays on the card. modulusLength later reads `bits` from this structure to size
    // the signature.
    if (kind == kOpSign) {
      k.rsaPrivate->bits = pub.bits;
      k.rsaPrivate->modulus = pub.modulus;
      k.rsaPrivate->publicExponent = pub.publicExponent;
    } else {
      *k.rsaPublic = pub;
    }
  } else {
    k.containerName.fill('\0');  // the software path, also for named keys of the software token
    if (kind == kOpSign) {
      // The private key object's attributes are converted into the context's key structure; a
      // failure is logged and returned unchanged.
      if (const CK_RV rv = CII_PriKeyObjectToPriKey(key.attributes, k.rsaPrivate.get()); rv != CKR_OK) {
        HLOG_ERROR("------>CII_PriKeyObjectToPriKey", rv);
        return rv;
      }
      // The parsed software key and the signer both come from the session's cache, so the
      // conversion above runs each time but the parse does not.
      if (const CK_RV rv = cachedPrivateKey(session.context.softKeys, *k.rsaPrivate, &k.softKey);
          rv != CKR_OK) {
        return rv;
      }
      if (const CK_RV rv = cachedSigner(session.context.softKeys, &k.softSigner); rv != CKR_OK) {
        return rv;
      }
    } else {
      if (const CK_RV rv = CII_PubKeyObjectToPubKey(key.attributes, k.rsaPublic.get()); rv != CKR_OK) {
        HLOG_ERROR("------>CII_PubKeyObjectToPubKey", rv);
        return rv;
      }
      if (const CK_RV rv = cachedPublicKey(session.context.softKeys, *k.rsaPublic, &k.softKey);
          rv != CKR_OK) {
        return rv;
      }
    }
    CII_LogMechanismName(ctx.mechanism);
  }
  // The key sizes the mechanism lists (room for its PKCS #1 block), in the
  // modulus's bits.
  const uint32_t bits =
      rsaModulusBits(kind == kOpSign ? k.rsaPrivate->modulus : k.rsaPublic->modulus);
  // The size is taken from the modulus actually loaded, on either branch. A key whose size the
  // token's mechanism list does not allow is refused only after any container was opened.
  if (!keySizeListed(token.mechanisms, ctx.mechanism, bits)) {
    HLOG_ERROR("------>key size", CKR_KEY_SIZE_RANGE);
    return CKR_KEY_SIZE_RANGE;
  }
  // Hashed mechanisms start their host hash now. CKM_RSA_PKCS maps to HashAlg::none, so it starts
  // no hash and collects its data through addPart instead.
  const HashAlg alg = hashOfSignMechanism(ctx.mechanism);
  if (alg != HashAlg::none && !sign.hash.init(alg)) return CKR_GENERAL_ERROR;
  return CKR_OK;
}

// SM2: the key must name a container of a USB token. Verification reads
// the public key of the key's pair; signing checks that the container is
// there and that the key is the signing pair, the one the token signs with.
CK_RV setUpSm2(OperationKind kind, TOKEN_STRUCT& token, const ObjectNode& key,
               CK_OBJECT_CLASS cls, OPERATION_CTX& ctx) {
  SignContext& sign = *ctx.as<SignContext>();
  KeyContext& k = sign.key;
  bool named = false;
  if (const CK_RV rv = takeContainerName(key.attributes, k, &named); rv != CKR_OK) return rv;
  // SM2 has no software branch, so a key that names no container is refused as the wrong key type.
  if (!named) {
    HLOG_ERROR("------>CII_SearchAttributeList", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // Both a USB token and an open device are required before any container is touched.
  if (!isUsbToken(token) || ctx.device == nullptr) {
    HLOG_ERROR("------>CII_Kiv_OpenContainer", CKR_DEVICE_ERROR);
    return CKR_DEVICE_ERROR;
  }
  k.keyClass = static_cast<uint32_t>(cls);
  k.signingPair = usesSigningPair(key.attributes, cls);
  // Signing with the other pair is refused before the container is opened. Verification accepts
  // either pair.
  if (kind == kOpSign && !k.signingPair) {
    HLOG_ERROR("------>an exchange key does not sign", CKR_KEY_FUNCTION_NOT_PERMITTED);
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  // The container is there (the session keeps it open).
  HCONTAINER container = nullptr;
  if (const CK_RV rv = sessionKeyContainer(ctx, k, &container); rv != CKR_OK) return rv;
  if (kind == kOpVerify) {
    // A new public key structure is made for each verification set-up and filled from the chosen
    // pair. A failed read forgets the container.
    k.sm2Public = std::make_unique<Sm2PublicKey>();
    if (ctx.containers->sm2PublicKey(ctx.device, containerNameOf(k), k.signingPair, k.sm2Public.get()) !=
        SAR_OK) {
      ctx.containers->forget(containerNameOf(k));
      HLOG_ERROR("------>CKR_DEVICE_ERROR", CKR_DEVICE_ERROR);
      return CKR_DEVICE_ERROR;
    }
  }
  if (ctx.mechanism == CKM_SM3_ECSM2) {
    // The caller's data is digested on the host (plain SM3, as the token's
    // digest is), so the card is asked for the signature alone.
    sign.sm3.reset();
    if (!sign.sm3.startOnHost()) {
      HLOG_ERROR("------>SM3 on the host", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else if (ctx.mechanism == CKM_SHA256_ECSM2 && !sign.hash.init(HashAlg::sha256)) {
    return CKR_GENERAL_ERROR;
  }
  return CKR_OK;
}

}  // namespace

bool isRsa(CK_MECHANISM_TYPE m) {
  return m == CKM_RSA_PKCS || m == CKM_MD5_RSA_PKCS || m == CKM_SHA1_RSA_PKCS ||
         m == CKM_SHA256_RSA_PKCS || m == CKM_SHA384_RSA_PKCS || m == CKM_SHA512_RSA_PKCS;
}

// setUp answers CKR_MECHANISM_INVALID for any mechanism that neither this function nor isRsa
// accepts.
bool isSm2(CK_MECHANISM_TYPE m) {
  return m == CKM_ECSM2 || m == CKM_SM3_ECSM2 || m == CKM_SHA256_ECSM2;
}

// The checks run in a fixed order: token, login, session, busy operation, mechanism flags, key
// object, mechanism family, key class, key type, key usage, then the family's own set-up. Only
// full success stores the context and moves the operation to its init state, so any earlier
// failure leaves the operation at kOpNone.
CK_RV setUp(OperationKind kind, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
            CK_OBJECT_HANDLE hKey) {
  const bool signing = kind == kOpSign;
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSession(hSession, &token); rv != CKR_OK) {
    HLOG_ERROR(signing ? "------>CII_GetTokenInfoBySessionHandle" : "------>CII_GetSlotInfoBySlotId", rv);
    return rv;
  }
  // Verification also requires the user login, and it is checked before the session is looked up.
  if (token->userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  SessionNode* session = nullptr;
  if (const CK_RV rv = CII_SearchSessionList(hSession, *token, &session); rv != CKR_OK) {
    HLOG_ERROR("------>CII_SearchSessionList", rv);
    return rv;
  }
  // Each session holds separate sign and verify operations, so one of each can be active at once.
  Operation& op = signing ? session->context.sign : session->context.verify;
  if (op.state != kOpNone) {
    HLOG_ERROR("------>There is already a active signature", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  // A null mechanism is reported only after the session, login and busy-operation checks have
  // passed.
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = checkMechanismUse(token->mechanisms, pMechanism->mechanism,
                                         signing ? CKF_SIGN : CKF_VERIFY);
      rv != CKR_OK) {
    return rv;
  }
  ObjectNode* key = nullptr;
  if (const CK_RV rv = findKeyObject(*token, hKey, &key); rv != CKR_OK) return rv;
  // The key handle is recorded before the remaining checks, so it stays set even when the set-up
  // fails below.
  session->context.keyObject = hKey;
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  const bool rsa = isRsa(mechanism);
  // A mechanism that the token lists for signing but that is neither RSA nor SM2 still fails here.
  if (!rsa && !isSm2(mechanism)) {
    HLOG_ERROR("------>Do not support this mechanism", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  // Signing takes a private key, verification a public key, of the
  // mechanism's key type.
  CK_OBJECT_CLASS cls = 0;
  if (const CK_RV rv = keyClassOf(key->attributes, &cls); rv != CKR_OK) return rv;
  if (cls != (signing ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY)) {
    HLOG_ERROR("------>key class does not suit the operation", CKR_KEY_TYPE_INCONSISTENT);
    return CKR_KEY_TYPE_INCONSISTENT;
  }
  // SM2 keys are expected to carry the key type CKK_EC.
  if (const CK_RV rv = checkKeyType(key->attributes, rsa ? CKK_RSA : CKK_EC); rv != CKR_OK) return rv;
  if (const CK_RV rv = checkKeyUsage(key->attributes, signing ? CKA_SIGN : CKA_VERIFY); rv != CKR_OK) {
    return rv;
  }
  OperationCtxPtr ctx;
  if (const CK_RV rv = CII_MallocCtx(mechanism, &ctx, cls, kind); rv != CKR_OK) {
    HLOG_ERROR("------>CII_MallocCtx", rv);
    return rv;
  }
  // The device and the session's container cache are attached before the set-up, because setUpRsa
  // and setUpSm2 read both through ctx.
  ctx->device = deviceOf(*token);
  ctx->containers = &session->context.containers;
  const CK_RV rv = rsa ? setUpRsa(kind, *token, *session, *key, cls, *ctx)
                       : setUpSm2(kind, *token, *key, cls, *ctx);
  if (rv != CKR_OK) {
    HLOG_ERROR(rsa ? (signing ? "------>CII_RSA_SignInit" : "------>CII_RSA_VerifyInit")
                   : (signing ? "------>CII_RSA_SignInit" : "------>CII_ECC_VerifyInit"),
               rv);
    return rv;
  }
  // Commit point: the context moves into the operation only now.
  op.context = std::move(ctx);
  op.mechanism = mechanism;
  op.state = signing ? kSignInit : kVerifyInit;
  return CKR_OK;
}

// The same two-step lookup as setUp, without the login check; the callers check the operation
// state themselves.
CK_RV sessionOf(CK_SESSION_HANDLE hSession, TOKEN_STRUCT** token, SessionNode** session) {
  if (const CK_RV rv = tokenOfSession(hSession, token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfoBySlotId", rv);
    return rv;
  }
  if (const CK_RV rv = CII_SearchSessionList(hSession, **token, session); rv != CKR_OK) {
    HLOG_ERROR("------>CII_SearchSessionList", rv);
    return rv;
  }
  return CKR_OK;
}

// The error is logged, the operation ended and rv passed back, so a caller can write `return
// fail(...)`.
CK_RV fail(Operation& op, const char* text, CK_RV rv) {
  HLOG_ERROR(text, rv);
  op.end();
  return rv;
}

// The bits come from the private key if there is one, otherwise the public key, otherwise 0, and
// are rounded up to bytes: 2048 bits give 256, 1025 bits give 129.
uint32_t modulusLength(const SignContext& sign) {
  const KeyContext& k = sign.key;
  const uint32_t bits = k.rsaPrivate ? k.rsaPrivate->bits : k.rsaPublic ? k.rsaPublic->bits : 0;
  return (bits + 7) / 8;
}

// For RSA the limit is k - 11, for example 256 - 11 = 245 for a 2048-bit key. A modulus of 11
// bytes or less gives 0. Hashed mechanisms also get k - 11, but addPart ignores the limit for
// them.
size_t dataLimit(const OPERATION_CTX& ctx) {
  if (ctx.mechanism == CKM_ECSM2) return 32;
  const uint32_t k = modulusLength(*ctx.as<SignContext>());
  return k > 11 ? k - 11 : 0;
}

CK_RV addPart(OPERATION_CTX& ctx, std::span<const uint8_t> part, size_t limit) {
  SignContext& sign = *ctx.as<SignContext>();
  switch (ctx.mechanism) {
    case CKM_RSA_PKCS:
    case CKM_ECSM2:
      // The first test keeps the sum below from wrapping. For example, with a limit of 245, 200
      // bytes collected and a part of 50, the sum is 250, so the result is CKR_DATA_LEN_RANGE and
      // nothing is copied.
      if (part.size() > limit || sign.collectedLength + part.size() > limit) {
        HLOG_ERROR("------>CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE);
        return CKR_DATA_LEN_RANGE;
      }
      // An empty part skips the copy, since its data pointer may be null.
      if (!part.empty()) std::memcpy(sign.collected.data() + sign.collectedLength, part.data(), part.size());
      sign.collectedLength += static_cast<uint32_t>(part.size());
      return CKR_OK;
    case CKM_SM3_ECSM2:
      // feedTokenHash feeds sign.sm3, which setUpSm2 started; any result other than SAR_OK becomes
      // a device error.
      if (feedTokenHash(sign.sm3, part) != SAR_OK) {
        HLOG_ERROR("------>SKF_DigestUpdate", CKR_DEVICE_ERROR);
        return CKR_DEVICE_ERROR;
      }
      return CKR_OK;
    // The RSA hashed mechanisms and CKM_SHA256_ECSM2 feed the host hash, which reports no failure
    // here.
    default:
      sign.hash.update(part);
      return CKR_OK;
  }
}

CK_RV sm2Value(OPERATION_CTX& ctx, std::span<const uint8_t> last, std::array<uint8_t, 32>* value) {
  SignContext& sign = *ctx.as<SignContext>();
  // `last` goes through the same 32-byte limit, so a single C_Sign with more than 32 bytes of
  // CKM_ECSM2 data fails here.
  if (const CK_RV rv = addPart(ctx, last, 32); rv != CKR_OK) return rv;
  switch (ctx.mechanism) {
    case CKM_ECSM2: {
      // Shorter data is padded with 32 - n bytes of the value 32 - n.
      const uint32_t n = sign.collectedLength;
      std::memcpy(value->data(), sign.collected.data(), n);
      // For n = 20 the value gets 12 bytes of 12. For n = 32 nothing is padded. For n = 0 the
      // value is 32 bytes of 32.
      std::memset(value->data() + n, static_cast<int>(32 - n), 32 - n);
      return CKR_OK;
    }
    case CKM_SM3_ECSM2: {
      uint32_t length = 0;
      if (finishTokenHash(sign.sm3, *value, &length) != SAR_OK) {
        HLOG_ERROR("------>SKF_DigestFinal", CKR_DEVICE_ERROR);
        return CKR_DEVICE_ERROR;
      }
      return CKR_OK;
    }
    default: {
      std::array<uint8_t, kMaxHashLength> digest{};
      // This branch is CKM_SHA256_ECSM2, whose digest must be exactly 32 bytes.
      if (sign.hash.final(digest) != 32) return CKR_GENERAL_ERROR;
      std::memcpy(value->data(), digest.data(), 32);
      return CKR_OK;
    }
  }
}

CK_RV rsaInput(OPERATION_CTX& ctx, std::span<const uint8_t> last, bool collected,
               std::vector<uint8_t>* input) {
  SignContext& sign = *ctx.as<SignContext>();
  // A single C_Sign (`collected` false) signs `last` directly, and its length is checked by the
  // caller. The final call signs what the updates gathered.
  if (ctx.mechanism == CKM_RSA_PKCS) {
    if (collected) {
      input->assign(sign.collected.begin(), sign.collected.begin() + sign.collectedLength);
    } else {
      input->assign(last.begin(), last.end());
    }
    return CKR_OK;
  }
  sign.hash.update(last);
  std::array<uint8_t, kMaxHashLength> digest{};
  const size_t length = sign.hash.final(digest);
  *input = digestInfo(sign.hash.alg(), std::span<const uint8_t>(digest.data(), length));
  // HashAlg::none yields an empty DigestInfo, which is reported as CKR_MECHANISM_INVALID.
  return input->empty() ? CKR_MECHANISM_INVALID : CKR_OK;
}

}  // namespace halvex::signature
