// Allocation and release of operation contexts.
#include "operation_context.h"

#include <new>

namespace halvex {

// CKM_RSA_PKCS and CKM_MD2_RSA_PKCS count here too, so they get a key record in CII_MallocCtx even
// though hashOfSignMechanism gives none for them.
bool isRsaSignMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_RSA_PKCS:
    case CKM_MD2_RSA_PKCS:
    case CKM_MD5_RSA_PKCS:
    case CKM_SHA1_RSA_PKCS:
    case CKM_SHA256_RSA_PKCS:
    case CKM_SHA384_RSA_PKCS:
    case CKM_SHA512_RSA_PKCS:
      return true;
    default:
      return false;
  }
}

// setUpCipher checks this before its switch, so these mechanisms get a TokenCipherContext and
// never a software cipher context.
bool isTokenCipherMechanism(CK_MECHANISM_TYPE mechanism) {
  switch (mechanism) {
    case CKM_SM1_ECB:
    case CKM_SM1_CBC:
    case CKM_SM1_CBC_PAD:
    case CKM_SM4_ECB:
    case CKM_SM4_CBC:
    case CKM_SM4_CBC_PAD:
      return true;
    default:
      return false;
  }
}

namespace {

// Only classes 2 and 3 make a record; any other class leaves keyClass 0 and every key pointer
// empty. CKM_ECSM2 picks the SM2 records and every other mechanism picks RSA.
void setUpKey(KeyContext& key, CK_MECHANISM_TYPE mechanism, CK_OBJECT_CLASS keyClass) {
  const bool sm2 = mechanism == CKM_ECSM2;
  if (keyClass == CKO_PUBLIC_KEY) {
    key.keyClass = CKO_PUBLIC_KEY;
    if (sm2) {
      key.sm2Public = std::make_unique<Sm2PublicKey>();
    } else {
      key.rsaPublic = std::make_unique<RsaPublicKey>();
    }
  } else if (keyClass == CKO_PRIVATE_KEY) {
    key.keyClass = CKO_PRIVATE_KEY;
    if (sm2) {
      key.sm2Private = std::make_unique<Sm2PrivateKey>();
    } else {
      key.rsaPrivate = std::make_unique<RsaPrivateKey>();
    }
  }
}

void setUpCipher(OPERATION_CTX& ctx, CK_MECHANISM_TYPE mechanism, CK_OBJECT_CLASS keyClass) {
  if (isTokenCipherMechanism(mechanism)) {
    // emplace constructs in the variant; a fresh context holds monostate, so nothing is destroyed
    // first.
    ctx.inner.emplace<TokenCipherContext>();
    return;
  }
  switch (mechanism) {
    case CKM_RSA_PKCS:
    case CKM_RSA_X_509:
    case CKM_ECSM2:
      setUpKey(ctx.inner.emplace<KeyContext>(), mechanism, keyClass);
      return;
    case CKM_RC2_ECB:
    case CKM_RC2_CBC:
    case CKM_RC2_CBC_PAD:
      ctx.inner.emplace<Rc2Context>();
      return;
    case CKM_RC4:
      ctx.inner.emplace<Rc4Context>();
      return;
    case CKM_DES_ECB:
    case CKM_DES_CBC:
    case CKM_DES_CBC_PAD:
      ctx.inner.emplace<DesContext>();
      return;
    case CKM_DES3_ECB:
    case CKM_DES3_CBC:
    case CKM_DES3_CBC_PAD:
      ctx.inner.emplace<Des3Context>();
      return;
    case CKM_AES_ECB:
    case CKM_AES_CBC:
    case CKM_AES_CBC_PAD:
      ctx.inner.emplace<AesContext>();
      return;
    default:
      // inner stays std::monostate, so as<T>() returns null for every T until the mechanism's
      // set-up fills it.
      return;  // the set-up of the mechanism makes what it needs
  }
}

}  // namespace

CK_RV CII_MallocCtx(CK_MECHANISM_TYPE mechanism, OperationCtxPtr* out, CK_OBJECT_CLASS keyClass,
                    OperationKind operation) {
  try {
    // Every allocation below throws std::bad_alloc on failure. The unique_ptr then frees whatever
    // was built, so CKR_HOST_MEMORY leaves nothing behind and *out untouched.
    auto ctx = std::make_unique<OPERATION_CTX>();
    ctx->mechanism = mechanism;
    switch (operation) {
      case kOpEncrypt:
      case kOpDecrypt:
        setUpCipher(*ctx, mechanism, keyClass);
        break;
      case kOpDigest:
        ctx->inner.emplace<DigestContext>();
        break;
      case kOpSign:
      case kOpVerify: {
        SignContext& sign = ctx->inner.emplace<SignContext>();
        if (isRsaSignMechanism(mechanism)) {
          // The key class is chosen from the operation (sign uses private, verify uses public),
          // and the keyClass argument is not used. SM2 signatures get no record here.
          setUpKey(sign.key, mechanism, operation == kOpSign ? CKO_PRIVATE_KEY : CKO_PUBLIC_KEY);
        }
        break;
      }
    }
    *out = std::move(ctx);
    return CKR_OK;
  } catch (const std::bad_alloc&) {
    return CKR_HOST_MEMORY;
  }
}

// The context is taken by value, so the caller's pointer was moved in and is already empty.
// Resetting runs every inner destructor, which wipes keys and closes SKF handles. The operation
// kind is not used.
CK_RV CII_FreeCtx(OperationCtxPtr context, OperationKind) {
  context.reset();
  return CKR_OK;
}

// Taken by reference, so resetting leaves the caller's own pointer null.
CK_RV CII_FreeCtxAndClear(OperationCtxPtr& context, OperationKind) {
  context.reset();
  return CKR_OK;
}

}  // namespace halvex
