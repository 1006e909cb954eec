// C_VerifyInit, C_Verify, C_VerifyUpdate and C_VerifyFinal. Every end of a
// verification, valid or not, ends the operation.
#include "halvex_log.h"
#include "sign.h"
#include "signature_common.h"

#include <openssl/crypto.h>

namespace halvex {
namespace {
constexpr char kLogFile[] = "sign";
using namespace signature;

// Lengths first, then the bytes in constant time.
bool sameValue(std::span<const uint8_t> a, std::span<const uint8_t> b) {
  // Empty spans equal only each other, and CRYPTO_memcmp is skipped for them. Lengths 3 and 4 fail
  // before any byte is read.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

// Opens the signature with the public key, on the card for a container key or through the soft key
// otherwise. It then compares the opened block with the value rsaInput builds from `last` and
// `final`.
CK_RV verifyRsa(OPERATION_CTX& ctx, std::span<const uint8_t> last, bool final,
                std::span<const uint8_t> signature) {
  SignContext& sign = *ctx.as<SignContext>();
  KeyContext& k = sign.key;
  // The byte length every signature of this key must have. A 2048-bit modulus needs exactly 256
  // bytes.
  const uint32_t k_ = modulusLength(sign);
  // Data a signature's block has no room for is refused as it is in signing.
  if (ctx.mechanism == CKM_RSA_PKCS && !final && last.size() > dataLimit(ctx)) {
    HLOG_ERROR("------>CKR_DATA_LEN_RANGE", CKR_DATA_LEN_RANGE);
    return CKR_DATA_LEN_RANGE;
  }
  // A signature is exactly as long as the modulus and a number below it;
  // one that does not open with the key to a PKCS #1 block is not a
  // signature of this key. (The card takes no number above the modulus, and
  // its refusal would read as a fault.)
  if (signature.size() != k_) {
    HLOG_ERROR("------>signature length", CKR_SIGNATURE_LEN_RANGE);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  // Runs only when the key has a public part. A value at or above the modulus is refused here and
  // never reaches the card.
  if (k.rsaPublic && !belowModulus(signature, k.rsaPublic->modulus)) {
    HLOG_ERROR("------>signature not below the modulus", CKR_SIGNATURE_INVALID);
    return CKR_SIGNATURE_INVALID;
  }
  // openedLength tells how many of these bytes the opening filled. Bytes past it keep their zero
  // start.
  std::array<uint8_t, 256> opened{};
  uint32_t openedLength = 0;
  if (k.onContainer()) {
    if (ctx.device == nullptr) return CKR_KEY_HANDLE_INVALID;
    const uint32_t rc = CII_Kiv_RSAPublicDecrypt(ctx.device, signature, opened, &openedLength, true,
                                                 *k.rsaPublic);
    // The card's answer for a block that does not open counts as a wrong signature. Any other
    // failing code is a token failure.
    if (rc == kRsaBlockInvalid) {
      HLOG_ERROR("------>CII_Kiv_RSAPublicDecrypt", CKR_SIGNATURE_INVALID);
      return CKR_SIGNATURE_INVALID;
    }
    if (rc != SAR_OK) {
      HLOG_ERROR(final ? "------>CKR_GENERAL_ERROR" : "------>CII_Kiv_RSAPublicDecrypt",
                 CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
  } else if (!k.softKey) {
    // Neither a container key nor a soft key is held, so there is nothing to open the signature
    // with.
    HLOG_ERROR("------>SoftToken_RSAPublicDecrypt", CKR_KEY_HANDLE_INVALID);
    return CKR_KEY_HANDLE_INVALID;
  } else if (softRsaPublicDecrypt(k.softKey.get(), signature, opened, &openedLength,
                                  kRsaPkcs1Padding) != CKR_OK) {
    HLOG_ERROR("------>SoftToken_RSAPublicDecrypt", CKR_SIGNATURE_INVALID);
    return CKR_SIGNATURE_INVALID;
  }
  std::vector<uint8_t> expected;
  // The expected value is built only after the signature has opened, so a signature that fails to
  // open is reported first.
  if (const CK_RV rv = rsaInput(ctx, last, final, &expected); rv != CKR_OK) return rv;
  // Only the openedLength bytes count. A 100-byte opening never matches a 35-byte expected value.
  if (!sameValue(std::span<const uint8_t>(opened.data(), openedLength), expected)) {
    HLOG_ERROR("------>CKR_SIGNATURE_INVALID", CKR_SIGNATURE_INVALID);
    return CKR_SIGNATURE_INVALID;
  }
  return CKR_OK;
}

CK_RV verifySm2(OPERATION_CTX& ctx, std::span<const uint8_t> last,
                std::span<const uint8_t> signature) {
  SignContext& sign = *ctx.as<SignContext>();
  if (signature.size() != kEccSignatureLength) {
    HLOG_ERROR("------>signature length", CKR_SIGNATURE_LEN_RANGE);
    return CKR_SIGNATURE_LEN_RANGE;
  }
  std::array<uint8_t, 32> value{};
  // sm2Value reduces the data to the 32-byte value the card checks against the signature.
  if (const CK_RV rv = sm2Value(ctx, last, &value); rv != CKR_OK) return rv;
  if (!sign.key.sm2Public || ctx.device == nullptr) return CKR_KEY_HANDLE_INVALID;
  const uint32_t rc = CII_Kiv_ECCVerifyData(ctx.device, value, signature, *sign.key.sm2Public);
  if (rc == SAR_OK) return CKR_OK;
  // The card refuses a signature that does not verify with a status word
  // Pemberx reports as SAR_CARD_STATUS_ERR; anything else is a token failure.
  if (rc == SAR_CARD_STATUS_ERR || rc == SAR_FAIL) {
    HLOG_ERROR("------>CII_Kiv_ECCPublicVerify", CKR_SIGNATURE_INVALID);
    return CKR_SIGNATURE_INVALID;
  }
  HLOG_ERROR("------>CII_Kiv_ECCPublicVerify", CKR_DEVICE_ERROR);
  return CKR_DEVICE_ERROR;
}

// Shared by C_Verify (`final` false) and C_VerifyFinal (`final` true). C_Verify needs an operation
// that has just been initialised. C_VerifyFinal also takes one that has had updates.
CK_RV verifyCall(CK_SESSION_HANDLE hSession, std::span<const uint8_t> data, bool final,
                 CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = sessionOf(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.verify;
  if (final ? (op.state != kVerifyInit && op.state != kVerifyUpdate) : op.state != kVerifyInit) {
    // C_VerifyFinal with no operation, or C_Verify with none, gives CKR_OPERATION_NOT_INITIALIZED.
    // C_Verify after C_VerifyUpdate gives CKR_OPERATION_ACTIVE. These returns leave the operation
    // as it is.
    if (final || op.state == kOpNone) {
      HLOG_ERROR("------>There is no verify context", CKR_OPERATION_NOT_INITIALIZED);
      return CKR_OPERATION_NOT_INITIALIZED;
    }
    HLOG_ERROR("------>There is already a active verify", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  const char* tag = final ? "------>CII_RSA_VerifyFinal" : "------>CII_RSA_Verify";
  if (!op.context || op.context->as<SignContext>() == nullptr) {
    // From here every error goes through fail with the operation, unlike the state errors above.
    return fail(op, "------>pCtx had Free", CKR_GENERAL_ERROR);
  }
  if (pSignature == nullptr) return fail(op, tag, CKR_ARGUMENTS_BAD);
  const std::span<const uint8_t> signature(pSignature, ulSignatureLen);
  OPERATION_CTX& ctx = *op.context;
  // An SM2 mechanism ignores `final`. An RSA one needs it to choose between the given data and the
  // gathered parts.
  const CK_RV rv = isSm2(ctx.mechanism) ? verifySm2(ctx, data, signature)
                                        : verifyRsa(ctx, data, final, signature);
  if (rv != CKR_OK) return fail(op, tag, rv);
  // A valid signature ends the operation too, so the next verification starts with C_VerifyInit.
  op.end();
  return CKR_OK;
}

}  // namespace

CK_RV CI_VerifyInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
                    CK_OBJECT_HANDLE hKey) {
  // setUp does the initialisation shared with signing, marked as verifying by kOpVerify.
  return setUp(kOpVerify, hSession, pMechanism, hKey);
}

CK_RV CI_Verify(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // A null pointer with length zero is taken as empty data. It is refused only when bytes are
  // claimed.
  if (pData == nullptr && ulDataLen != 0) return CKR_ARGUMENTS_BAD;
  return verifyCall(hSession, input(pData, ulDataLen), false, pSignature, ulSignatureLen);
}

CK_RV CI_VerifyUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen) {
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
  if (const CK_RV rv = sessionOf(hSession, &token, &session); rv != CKR_OK) return rv;
  Operation& op = session->context.verify;
  if (op.state != kVerifyInit && op.state != kVerifyUpdate) {
    HLOG_ERROR("------>There is no verify context", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  constexpr const char* tag = "------>CII_RSA_VerifyUpdate";
  if (!op.context || op.context->as<SignContext>() == nullptr) {
    return fail(op, "------>pCtx had Free", CKR_GENERAL_ERROR);
  }
  // Unlike C_Verify's argument check, this one ends the running operation.
  if (pPart == nullptr && ulPartLen != 0) return fail(op, tag, CKR_ARGUMENTS_BAD);
  OPERATION_CTX& ctx = *op.context;
  // Each part is gathered in the context up to dataLimit(ctx). A part beyond it fails and ends the
  // operation.
  if (const CK_RV rv = addPart(ctx, input(pPart, ulPartLen), dataLimit(ctx)); rv != CKR_OK) {
    return fail(op, tag, rv);
  }
  // Once in kVerifyUpdate, C_Verify is refused. Only further updates or C_VerifyFinal go on.
  op.state = kVerifyUpdate;
  return CKR_OK;
}

CK_RV CI_VerifyFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pSignature, CK_ULONG ulSignatureLen) {
  // An empty `last` span: what is verified is only what the updates gathered.
  return verifyCall(hSession, {}, true, pSignature, ulSignatureLen);
}

}  // namespace halvex
