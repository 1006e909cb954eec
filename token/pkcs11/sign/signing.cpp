// C_Sign, C_SignUpdate and C_SignFinal. Any failure of a data call ends the
// signature; a length query (NULL buffer) changes nothing.
#include "halvex_log.h"
#include "sign.h"
#include "signature_common.h"

namespace halvex {
namespace {
constexpr char kLogFile[] = "sign";
using namespace signature;

// This length is checked against the caller's buffer before signing. SM2 uses a fixed length; RSA
// uses k bytes, for example 256 for a 2048-bit key.
CK_ULONG signatureLength(const OPERATION_CTX& ctx) {
  if (isSm2(ctx.mechanism)) return kEccSignatureLength;
  return modulusLength(*ctx.as<SignContext>());
}

// Signs `last` (one part) or what the updates gathered (final) into the
// caller's buffer, whose stated length was already checked.
CK_RV signInto(OPERATION_CTX& ctx, std::span<const uint8_t> last, bool final,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  SignContext& sign = *ctx.as<SignContext>();
  KeyContext& k = sign.key;
  // The output span has the caller's stated length, which checkOutput has already found large
  // enough.
  const std::span<uint8_t> out(pSignature, *pulSignatureLen);
  uint32_t written = 0;
  if (isSm2(ctx.mechanism)) {
    std::array<uint8_t, 32> value{};
    // sm2Value adds `last` and then pads the data or finishes the hash into the 32-byte value.
    if (const CK_RV rv = sm2Value(ctx, last, &value); rv != CKR_OK) return rv;
    HCONTAINER container = nullptr;
    if (const CK_RV rv = sessionKeyContainer(ctx, k, &container); rv != CKR_OK) return rv;
    if (CII_Kiv_ECCSignData(container, value, out, &written) != SAR_OK) {
      // Opened again next time: the container may have gone meanwhile.
      ctx.containers->forget(containerNameOf(k));
      HLOG_ERROR("------>CKR_GENERAL_ERROR", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    *pulSignatureLen = written;
    return CKR_OK;
  }
  const uint32_t k_ = modulusLength(sign);
  // The single-part path checks CKM_RSA_PKCS data against k - 11 before rsaInput copies it. On the
  // final path addPart has already enforced that limit.
  if (ctx.mechanism == CKM_RSA_PKCS && !final && last.size() > dataLimit(ctx)) {
    HLOG_ERROR("------>CKM_RSA_PKCS sign length", CKR_DATA_LEN_RANGE);
    return CKR_DATA_LEN_RANGE;
  }
  std::vector<uint8_t> input;
  if (const CK_RV rv = rsaInput(ctx, last, final, &input); rv != CKR_OK) return rv;
  // PKCS #1 v1.5 padding needs at least 11 bytes, so the hashed input must fit in k - 11 bytes as
  // well.
  if (input.size() + 11 > k_) {
    HLOG_ERROR("------>CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE);
    return CKR_DATA_LEN_RANGE;
  }
  if (k.onContainer()) {
    HCONTAINER container = nullptr;
    if (const CK_RV rv = sessionKeyContainer(ctx, k, &container); rv != CKR_OK) return rv;
    if (CII_Kiv_RSAPrivateEncrypt(container, keySpecOf(k.signingPair), k.rsaPrivate->bits,
                                  input, out, &written, true) != SAR_OK) {
      ctx.containers->forget(containerNameOf(k));
      HLOG_ERROR("------>CKR_GENERAL_ERROR", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else {
    // Only CKR_BUFFER_TOO_SMALL passes through from the software signer; any other failure becomes
    // CKR_GENERAL_ERROR.
    const CK_RV rv = softRsaSign(k.softSigner.get(), input, out, &written);
    if (rv != CKR_OK) {
      HLOG_ERROR("------>SoftToken_RSAPrivateEncrypt", rv);
      return rv == CKR_BUFFER_TOO_SMALL ? rv : CKR_GENERAL_ERROR;
    }
  }
  *pulSignatureLen = written;
  return CKR_OK;
}

CK_RV signCall(CK_SESSION_HANDLE hSession, std::span<const uint8_t> data, bool final,
               CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = sessionOf(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.sign;
  // C_Sign needs the state kSignInit exactly, so after any C_SignUpdate it answers
  // CKR_OPERATION_ACTIVE. C_SignFinal accepts kSignInit or kSignUpdate. With no operation, both
  // answer CKR_OPERATION_NOT_INITIALIZED.
  if (final ? (op.state != kSignInit && op.state != kSignUpdate) : op.state != kSignInit) {
    if (final || op.state == kOpNone) {
      HLOG_ERROR("------>There is no signature context", CKR_OPERATION_NOT_INITIALIZED);
      return CKR_OPERATION_NOT_INITIALIZED;
    }
    HLOG_ERROR("------>There is already a active signature", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  const char* tag = final ? "------>CII_RSA_SignFinal" : "------>CII_RSA_Sign";
  if (!op.context || op.context->as<SignContext>() == nullptr) {
    return fail(op, "------>pCtx had Free", CKR_GENERAL_ERROR);
  }
  if (pulSignatureLen == nullptr) return fail(op, tag, CKR_ARGUMENTS_BAD);
  const CK_RV out = checkOutput(pSignature, pulSignatureLen, signatureLength(*op.context));
  // A length query returns with the operation left as it was, ready for the call with a buffer.
  if (out == kLengthOnly) return CKR_OK;
  // A short buffer leaves the operation running for the call with a larger one.
  if (out == CKR_BUFFER_TOO_SMALL) return out;
  if (out != CKR_OK) return fail(op, tag, out);
  const CK_RV rv = signInto(*op.context, data, final, pSignature, pulSignatureLen);
  if (rv != CKR_OK) return fail(op, tag, rv);
  // Success ends the operation, so the next signature needs a new C_SignInit.
  op.end();
  return CKR_OK;
}

}  // namespace

CK_RV CI_SignInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return setUp(kOpSign, hSession, pMechanism, hKey);
}

CK_RV CI_Sign(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
              CK_BYTE_PTR pSignature, CK_ULONG_PTR pulSignatureLen) {
  // Bad arguments are refused here, before the lookup, and so leave the operation running.
  if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
  return signCall(hSession, input(pData, ulDataLen), false, pSignature, pulSignatureLen);
}

CK_RV CI_SignUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = sessionOf(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.sign;
  if (op.state != kSignInit && op.state != kSignUpdate) {
    HLOG_ERROR("------>There is no signature context", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  const char* tag = isSm2(op.mechanism) ? "------>CII_ECC_SignUpdate" : "------>CII_RSA_SignUpdate";
  if (!op.context || op.context->as<SignContext>() == nullptr) {
    return fail(op, "------>pCtx had Free", CKR_GENERAL_ERROR);
  }
  // Unlike CI_Sign, a null part with a length ends the operation through fail.
  if (pPart == nullptr && ulPartLen != 0) return fail(op, tag, CKR_ARGUMENTS_BAD);
  OPERATION_CTX& ctx = *op.context;
  if (const CK_RV rv = addPart(ctx, input(pPart, ulPartLen), dataLimit(ctx)); rv != CKR_OK) {
    return fail(op, tag, rv);
  }
  // After the first update, a single-part C_Sign is refused; only C_SignFinal can finish.
  op.state = kSignUpdate;
  return CKR_OK;
}

CK_RV CI_SignFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature,
                   CK_ULONG_PTR pulSignatureLen) {
  // The empty span adds nothing: the final path signs the collected data or the finished hash.
  return signCall(hSession, {}, true, pSignature, pulSignatureLen);
}

}  // namespace halvex
