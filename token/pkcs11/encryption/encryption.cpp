// The encryption and decryption operations of a session and the one-shot
// cipher: the common checks, the slot's state, and the rule that every
// error of a running operation ends it.
#include "encryption.h"

#include "cipher_steps.h"
#include "halvex_log.h"
#include "key_rules.h"

namespace halvex {
namespace {

constexpr char kLogFile[] = "cipher";

// Bundles what differs between encrypting and decrypting, so that init and dataCall serve both:
// the flag handed to the cipher steps, the session slot that holds the operation, and the state
// values that mark "initialised" and "after an update".
struct Direction {
  bool encrypt;
  // A pointer to member, so session->context.*slot picks the encrypt or the decrypt Operation of
  // the same session; the two slots run independently.
  Operation SESSION_CTX::*slot;
  uint32_t initState;
  uint32_t updateState;
};

constexpr Direction kEncrypt{true, &SESSION_CTX::encrypt, kEncryptInit, kEncryptUpdate};
constexpr Direction kDecrypt{false, &SESSION_CTX::decrypt, kDecryptInit, kDecryptUpdate};

CK_RV init(const Direction& d, CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism,
           CK_OBJECT_HANDLE hKey) {
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSession(hSession, &token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetTokenInfoBySessionHandle", rv);
    return rv;
  }
  // Decryption needs a logged-in user whatever the key. Encryption checks login only later, and
  // only for a private key, after the key lookup.
  if (!d.encrypt && token->userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  SessionNode* session = nullptr;
  if (const CK_RV rv = CII_SearchSessionList(hSession, *token, &session); rv != CKR_OK) {
    HLOG_ERROR("------>CII_SearchSessionList", rv);
    return rv;
  }
  Operation& op = session->context.*d.slot;
  // Any state other than kOpNone means the slot is taken; a second init fails and leaves the
  // running operation as it was.
  if (op.state != kOpNone) {
    HLOG_ERROR("------>There is already a active encryption ", CKR_OPERATION_ACTIVE);
    return CKR_OPERATION_ACTIVE;
  }
  if (pMechanism == nullptr) return CKR_ARGUMENTS_BAD;
  if (const CK_RV rv = checkMechanismUse(token->mechanisms, pMechanism->mechanism,
                                         d.encrypt ? CKF_ENCRYPT : CKF_DECRYPT);
      rv != CKR_OK) {
    return rv;
  }
  ObjectNode* key = nullptr;
  if (const CK_RV rv = findKeyObject(*token, hKey, &key); rv != CKR_OK) return rv;
  if (const CK_RV rv = checkKeyUsage(key->attributes, d.encrypt ? CKA_ENCRYPT : CKA_DECRYPT);
      rv != CKR_OK) {
    return rv;
  }
  if (d.encrypt && key->privateFlag != 0 && token->userLoggedIn == 0) {
    HLOG_ERROR("------>Private info ,no permission ", CKR_KEY_FUNCTION_NOT_PERMITTED);
    return CKR_KEY_FUNCTION_NOT_PERMITTED;
  }
  // This is written before set-up, so it holds hKey even when setUpCipher then fails.
  session->context.keyObject = hKey;
  HLOG_DEBUG("============>hSession is", static_cast<uint32_t>(hSession));
  HLOG_DEBUG("=========>Token Id ", token->tokenId);
  HLOG_DEBUG("the mechanism is ", static_cast<uint32_t>(pMechanism->mechanism));
  OperationCtxPtr ctx;
  if (const CK_RV rv = setUpCipher(*token, *key, *pMechanism, d.encrypt, &ctx); rv != CKR_OK) {
    return rv;
  }
  // The slot is filled only after set-up succeeds, so a failed init leaves it at kOpNone and a new
  // init may follow at once.
  op.context = std::move(ctx);
  op.mechanism = pMechanism->mechanism;
  op.state = d.initState;
  return CKR_OK;
}

// The running operation of a data call; its lookup failures.
CK_RV running(const Direction& d, CK_SESSION_HANDLE hSession, Operation** op) {
  TOKEN_STRUCT* token = nullptr;
  if (const CK_RV rv = tokenOfSession(hSession, &token); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfoBySlotId", rv);
    return rv;
  }
  SessionNode* session = nullptr;
  if (const CK_RV rv = CII_SearchSessionList(hSession, *token, &session); rv != CKR_OK) return rv;
  *op = &(session->context.*d.slot);
  return CKR_OK;
}

// Ends the operation on any error, and on a completed call with output.
CK_RV settle(Operation& op, CK_RV rv, bool completes) {
  // A short buffer leaves the operation running for the call with a larger one.
  if ((rv != CKR_OK && rv != CKR_BUFFER_TOO_SMALL) || (rv == CKR_OK && completes)) op.end();
  return rv;
}

// Selects both the states a data call accepts and which cipher step it runs.
enum class Call { onePart, update, final };

// `input` is null with a length (bad arguments) when `inputBad`.
CK_RV dataCall(const Direction& d, Call call, CK_SESSION_HANDLE hSession, bool inputBad,
               std::span<const uint8_t> input, CK_BYTE_PTR out, CK_ULONG_PTR outLength) {
  Operation* op = nullptr;
  if (const CK_RV rv = running(d, hSession, &op); rv != CKR_OK) return rv;
  bool allowed = false;
  switch (call) {
    // Encryption's one-part call only before any update; decryption's also
    // after updates. Decryption's final only after an update.
    case Call::onePart: allowed = op->state == d.initState || (!d.encrypt && op->state == d.updateState); break;
    // An update is accepted right after init or after another update, in both directions.
    case Call::update: allowed = op->state == d.initState || op->state == d.updateState; break;
    case Call::final: allowed = (d.encrypt && op->state == d.initState) || op->state == d.updateState; break;
  }
  // An operation a one-part call began is finished by that call only.
  if (call != Call::onePart && op->onePart) allowed = false;
  if (!allowed) {
    // NOT_INITIALIZED when nothing is running, ACTIVE otherwise. settle ends a running operation
    // in either case, so for example C_Encrypt after a C_EncryptUpdate aborts the whole
    // encryption.
    const CK_RV rv = op->state == kOpNone ? CKR_OPERATION_NOT_INITIALIZED : CKR_OPERATION_ACTIVE;
    HLOG_ERROR("------>Have not be init ", rv);
    return settle(*op, rv, false);
  }
  if (!op->context) {
    HLOG_ERROR("------>pCtx had Free", CKR_GENERAL_ERROR);
    return settle(*op, CKR_GENERAL_ERROR, false);
  }
  // Argument checks come after the state checks, so a bad argument also ends a running operation
  // through settle.
  if (outLength == nullptr || inputBad) return settle(*op, CKR_ARGUMENTS_BAD, false);
  CK_RV rv = CKR_OK;
  switch (call) {
    case Call::onePart: rv = cipherOnePart(*op->context, d.encrypt, input, out, outLength); break;
    case Call::update: rv = cipherUpdate(*op->context, d.encrypt, input, out, outLength); break;
    case Call::final: rv = cipherFinal(*op->context, d.encrypt, out, outLength); break;
  }
  // Only an update that wrote output moves to updateState. A length query (out NULL) leaves the
  // state at init, so encryption's one-part call is still allowed afterwards.
  if (rv == CKR_OK && call == Call::update && out != nullptr) op->state = d.updateState;
  // After a one-part length query or a short buffer, the operation keeps running but only a
  // one-part call may finish it. Trace: C_Encrypt with out NULL returns the length and sets
  // onePart; a following C_EncryptUpdate is refused with CKR_OPERATION_ACTIVE, and that refusal
  // ends the operation.
  if (call == Call::onePart && ((rv == CKR_OK && out == nullptr) || rv == CKR_BUFFER_TOO_SMALL)) {
    op->onePart = true;
  }
  // A call "completes" when it is a one-part or final call given a buffer. Updates never end the
  // operation on success, and length queries keep it running.
  return settle(*op, rv, out != nullptr && call != Call::update);
}

std::span<const uint8_t> bytesOf(CK_BYTE_PTR data, CK_ULONG length) { return input(data, length); }

}  // namespace

CK_RV CI_EncryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return init(kEncrypt, hSession, pMechanism, hKey);
}

CK_RV CI_Encrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pData, CK_ULONG ulDataLen,
                 CK_BYTE_PTR pEncryptedData, CK_ULONG_PTR pulEncryptedDataLen) {
  // A null pointer with a non-zero length is flagged as bad input. A null pointer with zero length
  // passes as empty input.
  return dataCall(kEncrypt, Call::onePart, hSession, pData == nullptr && ulDataLen != 0,
                  bytesOf(pData, ulDataLen), pEncryptedData,
                  pulEncryptedDataLen);
}

CK_RV CI_EncryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pPart, CK_ULONG ulPartLen,
                       CK_BYTE_PTR pEncryptedPart, CK_ULONG_PTR pulEncryptedPartLen) {
  return dataCall(kEncrypt, Call::update, hSession, pPart == nullptr && ulPartLen != 0,
                  bytesOf(pPart, ulPartLen), pEncryptedPart,
                  pulEncryptedPartLen);
}

CK_RV CI_EncryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastEncryptedPart,
                      CK_ULONG_PTR pulLastEncryptedPartLen) {
  // Final calls take no input, so the flag is false and the span is empty.
  return dataCall(kEncrypt, Call::final, hSession, false, {}, pLastEncryptedPart,
                  pulLastEncryptedPartLen);
}

CK_RV CI_DecryptInit(CK_SESSION_HANDLE hSession, CK_MECHANISM_PTR pMechanism, CK_OBJECT_HANDLE hKey) {
  return init(kDecrypt, hSession, pMechanism, hKey);
}

CK_RV CI_Decrypt(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedData, CK_ULONG ulEncryptedDataLen,
                 CK_BYTE_PTR pData, CK_ULONG_PTR pulDataLen) {
  return dataCall(kDecrypt, Call::onePart, hSession,
                  pEncryptedData == nullptr && ulEncryptedDataLen != 0,
                  bytesOf(pEncryptedData, ulEncryptedDataLen), pData, pulDataLen);
}

CK_RV CI_DecryptUpdate(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pEncryptedPart,
                       CK_ULONG ulEncryptedPartLen, CK_BYTE_PTR pPart, CK_ULONG_PTR pulPartLen) {
  return dataCall(kDecrypt, Call::update, hSession,
                  pEncryptedPart == nullptr && ulEncryptedPartLen != 0,
                  bytesOf(pEncryptedPart, ulEncryptedPartLen), pPart, pulPartLen);
}

CK_RV CI_DecryptFinal(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pLastPart, CK_ULONG_PTR pulLastPartLen) {
  return dataCall(kDecrypt, Call::final, hSession, false, {}, pLastPart, pulLastPartLen);
}

CK_RV CIII_EncryptWrapKey(TOKEN_STRUCT& token, const ObjectNode& key, const CK_MECHANISM& mechanism,
                          std::span<const uint8_t> data, CK_BYTE_PTR out, CK_ULONG_PTR outLength,
                          int direction) {
  // Any direction other than 0 or 1 returns CKR_OK without touching out or *outLength.
  if (direction != 0 && direction != 1) return CKR_OK;
  CK_ULONG cls = 0;
  if (!readNumber(key.attributes, CKA_CLASS, &cls)) return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  // Public and private keys must carry VORN_SELF_NAME, and every other class must carry CKA_VALUE.
  // A class that cannot be read is refused the same way, as CKR_WRAPPING_KEY_TYPE_INCONSISTENT.
  const bool asymmetric = cls == CKO_PUBLIC_KEY || cls == CKO_PRIVATE_KEY;
  if (CII_SearchAttributeList(asymmetric ? VORN_SELF_NAME : CKA_VALUE, key.attributes) == nullptr) {
    return CKR_WRAPPING_KEY_TYPE_INCONSISTENT;
  }
  // The AES mechanisms pass this list, but setUpCipher refuses them with CKR_MECHANISM_INVALID, so
  // the caller sees the same result either way.
  switch (mechanism.mechanism) {
    case CKM_RSA_PKCS: case CKM_RSA_X_509: case CKM_RC2_ECB: case CKM_RC4:
    case CKM_DES_ECB: case CKM_DES_CBC: case CKM_DES_CBC_PAD:
    case CKM_DES3_ECB: case CKM_DES3_CBC: case CKM_DES3_CBC_PAD:
    case CKM_AES_ECB: case CKM_AES_CBC: case CKM_AES_CBC_PAD:
    case CKM_SM1_ECB: case CKM_SM1_CBC: case CKM_SM1_CBC_PAD:
    case CKM_SM4_ECB: case CKM_SM4_CBC: case CKM_SM4_CBC_PAD:
      break;
    default:
      // The two messages differ by one dash only, which tells the directions apart in the log.
      HLOG_ERROR(direction == 0 ? "------->Not support mechanism." : "------>Not support mechanism.",
                 CKR_MECHANISM_INVALID);
      return CKR_MECHANISM_INVALID;
  }
  // The context is local and freed on return, so each call, a length query included, sets up a
  // fresh one and no session slot changes.
  OperationCtxPtr ctx;
  if (const CK_RV rv = setUpCipher(token, key, mechanism, direction == 0, &ctx); rv != CKR_OK) {
    return rv;
  }
  // With out NULL this returns the needed length in *outLength; otherwise *outLength is the
  // capacity and receives the length written.
  return cipherOnePart(*ctx, direction == 0, data, out, outLength);
}

}  // namespace halvex
