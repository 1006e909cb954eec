// Digests: the software hashes on OpenSSL's hash states, SM3 through the
// token's SKF digest functions. Every error after the session is found
// ends the digest.
#include "digest.h"

#include "halvex_log.h"
#include "operation_checks.h"
#include "token_hash.h"

namespace halvex {
namespace {
constexpr char kLogFile[] = "digest";

size_t digestLength(CK_MECHANISM_TYPE mechanism) {
  if (mechanism == CKM_SM3) return kSm3Length;
  return hashLength(hashOfDigestMechanism(mechanism));
}

// The session of a data call: slot and session lookups with their logs.
CK_RV sessionOf(CK_SESSION_HANDLE hSession, const char* sessionText, TOKEN_STRUCT** token,
                SessionNode** session) {
  if (const CK_RV rv = tokenOfSession(hSession, token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfoBySlotId", rv);
    return rv;
  }
  if (const CK_RV rv = CII_SearchSessionList(hSession, **token, session); rv != CKR_OK) {
    HLOG_ERROR(sessionText, rv);
    return rv;
  }
  return CKR_OK;
}

CK_RV fail(Operation& op, const char* text, CK_RV rv) {
  HLOG_ERROR(text, rv);
  op.end();
  return rv;
}

// The session of a call on a started digest: C_Digest (`onePart`) on one
// initialised only, the calls of a digest in parts on one not begun by
// C_Digest. CKR_OPERATION_NOT_INITIALIZED without a digest; a digest in the
// other form answers CKR_OPERATION_ACTIVE and ends, as every error does.
CK_RV sessionWithDigest(CK_SESSION_HANDLE hSession, const char* sessionText, bool onePart,
                        TOKEN_STRUCT** token, SessionNode** session) {
  if (const CK_RV rv = sessionOf(hSession, sessionText, token, session); rv != CKR_OK) return rv;
  Operation& op = (*session)->context.digest;
  if (op.state == kOpNone || !op.context) {
    HLOG_ERROR("------>Digest not be init", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const bool started = onePart ? op.state == kDigestInit
                               : !op.onePart && (op.state == kDigestInit || op.state == kDigestUpdate);
  if (!started) return fail(op, "------>Digest not be init", CKR_OPERATION_ACTIVE);
  return CKR_OK;
}

// The session of a call on a digest in parts.
CK_RV runningDigest(CK_SESSION_HANDLE hSession, TOKEN_STRUCT** token, SessionNode** session) {
  return sessionWithDigest(hSession, "------>no sessin list", false, token, session);
}

// Hashes a part into the running digest.
CK_RV feed(Operation& op, std::span<const uint8_t> data) {
  OPERATION_CTX& ctx = *op.context;
  DigestContext* digest = ctx.as<DigestContext>();
  if (digest == nullptr) return fail(op, "------>err mechanism", CKR_MECHANISM_INVALID);
  if (ctx.mechanism == CKM_SM3) {
    if (feedTokenHash(digest->sm3, data) != SAR_OK) {
      return fail(op, "------>SKF_DigestUpdate", CKR_DEVICE_ERROR);
    }
    return CKR_OK;
  }
  if (digest->hash.alg() == HashAlg::none) return fail(op, "------>err mechanism", CKR_MECHANISM_INVALID);
  digest->hash.update(data);
  return CKR_OK;
}

// Writes the digest into the caller's buffer (checked by the caller) and
// ends the operation.
CK_RV finish(Operation& op, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  OPERATION_CTX& ctx = *op.context;
  DigestContext* digest = ctx.as<DigestContext>();
  if (digest == nullptr) return fail(op, "------>Mechanism is not supported", CKR_MECHANISM_INVALID);
  if (ctx.mechanism == CKM_SM3) {
    std::array<uint8_t, kSm3Length> out{};
    uint32_t length = 0;
    if (finishTokenHash(digest->sm3, out, &length) != SAR_OK) {
      return fail(op, "------>SKF_DigestFinal", CKR_DEVICE_ERROR);
    }
    std::copy(out.begin(), out.end(), pDigest);
    *pulDigestLen = length;
  } else {
    std::array<uint8_t, kMaxHashLength> out{};
    const size_t length = digest->hash.final(out);
    if (length == 0) return fail(op, "------>Mechanism is not supported", CKR_MECHANISM_INVALID);
    std::copy(out.begin(), out.begin() + length, pDigest);
    *pulDigestLen = length;
  }
  op.end();
  return CKR_OK;
}

}  // namespace

CK_RV CI_DigestInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism) {
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSession(hSession, &token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfoBySlotId", rv);
    return rv;
  }
  if (token->userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  SessionNode* session = nullptr;
  if (const CK_RV rv = CII_SearchSessionList(hSession, *token, &session); rv != CKR_OK) {
    HLOG_ERROR("------>no sessin list", rv);
    return rv;
  }
  Operation& op = session->context.digest;
  if (op.state != kOpNone) {
    HLOG_ERROR("------>There is already an active digest", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = checkMechanismUse(token->mechanisms, pMechanism->mechanism, CKF_DIGEST);
      rv != CKR_OK) {
    return rv;
  }
  const CK_MECHANISM_TYPE mechanism = pMechanism->mechanism;
  const HashAlg alg = hashOfDigestMechanism(mechanism);
  if (alg == HashAlg::none && mechanism != CKM_SM3) {
    HLOG_ERROR("------>This mechanism no be supprotted", CKR_MECHANISM_INVALID);
    return CKR_MECHANISM_INVALID;
  }
  OperationCtxPtr ctx;
  if (const CK_RV rv = CII_MallocCtx(mechanism, &ctx, 0, kOpDigest); rv != CKR_OK) return rv;
  ctx->device = deviceOf(*token);
  DigestContext& digest = *ctx->as<DigestContext>();
  if (mechanism == CKM_SM3) {
    if (const uint32_t rc = startTokenSm3(ctx->device, &digest.sm3); rc != SAR_OK) {
      HLOG_ERROR("------>SKF_DigestInit", rc);
      return CKR_DEVICE_ERROR;
    }
  } else if (!digest.hash.init(alg)) {
    return CKR_GENERAL_ERROR;
  }
  op.context = std::move(ctx);
  op.mechanism = mechanism;
  op.state = kDigestInit;
  return CKR_OK;
}

CK_RV CI_Digest(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv =
          sessionWithDigest(hSession, "------>CII_SearchSessionList", true, &token, &session);
      rv != CKR_OK) {
    return rv;
  }
  Operation& op = session->context.digest;
  if (pulDigestLen == nullptr || (pData == nullptr && ulDataLen != 0)) {
    return fail(op, "------>bad arguments", CKR_ARGUMENTS_BAD);
  }
  const size_t length = digestLength(op.context->mechanism);
  if (length == 0) return fail(op, "------>err mechanism", CKR_MECHANISM_INVALID);
  const CK_RV out = checkOutput(pDigest, pulDigestLen, length);
  // A length asked, or a short buffer, leaves the digest running for
  // C_Digest with a larger one.
  if (out == kLengthOnly || out == CKR_BUFFER_TOO_SMALL) {
    op.onePart = true;
    return out == kLengthOnly ? CKR_OK : out;
  }
  if (out != CKR_OK) return fail(op, "------>outbuf length", out);
  if (const CK_RV rv = feed(op, input(pData, ulDataLen)); rv != CKR_OK) return rv;
  return finish(op, pDigest, pulDigestLen);
}

CK_RV CI_DigestUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = runningDigest(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.digest;
  if (pPart == nullptr && ulPartLen != 0) return fail(op, "------>bad arguments", CKR_ARGUMENTS_BAD);
  if (const CK_RV rv = feed(op, input(pPart, ulPartLen)); rv != CKR_OK) return rv;
  op.state = kDigestUpdate;
  return CKR_OK;
}

CK_RV CI_DigestKey(CK_SESSION_HANDLE hSession, CK_OBJECT_HANDLE hKey) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = runningDigest(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.digest;
  ObjectNode* key = nullptr;
  if (const CK_RV rv = findKeyObject(*token, hKey, &key); rv != CKR_OK) {
    op.end();
    return rv;
  }
  session->context.keyObject = hKey;
  // The token's SM3 is not given key values; a key without a value has
  // nothing to hash. Either way the key is indigestible.
  if (op.context->mechanism == CKM_SM3) {
    return fail(op, "------>No support this mechanisme", CKR_KEY_INDIGESTIBLE);
  }
  const Attribute* value = CII_SearchAttributeList(CKA_VALUE, key->attributes);
  if (value == nullptr || value->value.empty()) {
    return fail(op, "------>CII_SearchAttributeList", CKR_KEY_INDIGESTIBLE);
  }
  return feed(op, value->value);
}

CK_RV CI_DigestFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pDigest, CK_ULONG_PTR pulDigestLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = runningDigest(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.digest;
  if (pulDigestLen == nullptr) return fail(op, "------>bad arguments", CKR_ARGUMENTS_BAD);
  const size_t length = digestLength(op.context->mechanism);
  if (length == 0) return fail(op, "------>Mechanism is not supported", CKR_MECHANISM_INVALID);
  const CK_RV out = checkOutput(pDigest, pulDigestLen, length);
  if (out == kLengthOnly) {
    HLOG_DEBUG("======>only get digest outbuf length", 0);
    return CKR_OK;
  }
  // A short buffer leaves the digest running for the call with a larger one.
  if (out == CKR_BUFFER_TOO_SMALL) return out;
  if (out != CKR_OK) return fail(op, "------>outbuf length", out);
  return finish(op, pDigest, pulDigestLen);
}

}  // namespace halvex
