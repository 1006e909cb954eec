// The operation-state string: an 8-byte header (slot id, session state)
// and one record per running operation, in the order search, encryption,
// decryption, signing, verification, digest. Restoring reads the first
// record only, into a session that already runs an operation of its kind.
#include "operation_state.h"

#include "context_records.h"
#include "halvex_log.h"
#include "operation_checks.h"

namespace halvex {
namespace {
// Used as the log file name for the error and debug lines logged in this file.
constexpr char kLogFile[] = "opstate";
using state::Reader;
using state::Writer;

// The device reference of signing records: the token's connection (its
// token id), 0 on the software token.
uint32_t deviceReference(const TOKEN_STRUCT& token) { return isUsbToken(token) ? token.tokenId : 0; }

// One row per non-search operation: its kind, the SESSION_CTX member that holds it (reached with
// ctx.*slot), and the log texts for a failed encode or decode.
struct Kind {
  OperationKind kind;
  Operation SESSION_CTX::*slot;
  const char* encodeText;
  const char* decodeText;
};
// The row order is the order the records are written by CI_GetOperationState: encryption,
// decryption, signing, verification, digest, each after any search record.
constexpr Kind kKinds[] = {
    {kOpEncrypt, &SESSION_CTX::encrypt, "------>CII_EncodeCtx encctx", "------>CII_DecodeCtx encctx"},
    {kOpDecrypt, &SESSION_CTX::decrypt, "------>CII_EncodeCtx decctx", "------>CII_DecodeCtx decctx"},
    {kOpSign, &SESSION_CTX::sign, "------>CII_EncodeCtx signctx", "------>CII_DecodeCtx signctx"},
    {kOpVerify, &SESSION_CTX::verify, "------>CII_EncodeCtx verifyctx",
     "------>CII_DecodeCtx verifyctx"},
    {kOpDigest, &SESSION_CTX::digest, "------>CII_EncodeCtx digestctx",
     "------>CII_DecodeCtx digestctx"},
};

// The search record: its state, the handle of the next object of the
// search snapshot (0 for none), a reserved cursor (0) and 1 when the
// session holds a search template (a restored 0 drops the session's).
CK_RV encodeSearch(const SESSION_CTX& ctx, Writer& w) {
  // next stays 0 when findNext has run past the snapshot, which the record carries as a finished
  // search; e.g. three handles with findNext 3 give 0.
  CK_OBJECT_HANDLE next = 0;
  if (ctx.findNext < ctx.findHandles.size()) next = ctx.findHandles[ctx.findNext];
  // Record fields are 32 bits wide, so a larger handle cannot be written; the caller turns this
  // code into CKR_GENERAL_ERROR.
  if (next > 0xFFFFFFFFu) return CKR_MECHANISM_INVALID;
  w.u32(ctx.findState);
  w.u32(static_cast<uint32_t>(next));
  w.u32(0);
  w.u32(ctx.findTemplate.empty() ? 0 : 1);
  return CKR_OK;
}

CK_RV decodeSearch(SESSION_CTX& ctx, Reader& r) {
  // All four fields are read before any check: a short string makes the reader yield zeros, and
  // r.ok() below catches that.
  const uint32_t findState = r.u32();
  const uint32_t next = r.u32();
  const uint32_t reserved = r.u32();
  const uint32_t templ = r.u32();
  // Only an active search is restored, the reserved cursor must be 0, and a record claiming a
  // template needs the session to still hold one, because the template itself is not in the
  // record.
  if (!r.ok() || findState != kFindActive || reserved != 0 || templ > 1 ||
      (templ == 1 && ctx.findTemplate.empty())) {
    return CKR_SAVED_STATE_INVALID;
  }
  // Handle 0 restores an exhausted search, with findNext at the end of the snapshot.
  size_t position = ctx.findHandles.size();
  if (next != 0) {
    // A nonzero handle must be in the session's current snapshot; e.g. snapshot {5, 9, 12} with
    // next 9 gives position 1, while next 7 is invalid.
    position = 0;
    while (position < ctx.findHandles.size() && ctx.findHandles[position] != next) ++position;
    if (position == ctx.findHandles.size()) return CKR_SAVED_STATE_INVALID;
  }
  // The session is changed only after every check has passed, so a rejected record leaves the
  // search as it was.
  ctx.findState = findState;
  ctx.findNext = position;
  // The record's template reference: 0 restores a search without one.
  if (templ == 0) ctx.findTemplate.clear();
  return CKR_OK;
}

}  // namespace

// The whole string is built in a local vector first, so its length is known before the caller's
// buffer is touched.
CK_RV CI_GetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG_PTR pulOperationStateLen) {
  CII_LogSessionHandle(hSession);
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  if (pulOperationStateLen == nullptr) return CKR_ARGUMENTS_BAD;
  SESSION_CTX& ctx = ref.session->context;
  for (const Kind& k : kKinds) {
    // Only encryption, decryption and signing are checked for an unsaveable state, and this
    // happens before anything is written.
    if (k.kind != kOpVerify && k.kind != kOpDigest && state::unsaveable(ctx.*k.slot)) {
      HLOG_ERROR("------>CKR_STATE_UNSAVEABLE", CKR_STATE_UNSAVEABLE);
      return CKR_STATE_UNSAVEABLE;
    }
  }
  std::vector<uint8_t> out;
  Writer w(out);
  // The slot digit of the handle: handles are slotId + 10 * n, so handle 73 gives slot 3.
  w.u32(static_cast<uint32_t>(hSession % 10));
  // CI_SetOperationState refuses the string unless the restoring session is in this same state.
  w.u32(static_cast<uint32_t>(ref.session->info.state));
  bool any = false;
  // A search counts as running whenever findState is not kOpNone.
  if (ctx.findState != kOpNone) {
    if (encodeSearch(ctx, w) != CKR_OK) {
      HLOG_ERROR("------>CII_EncodeCtx findctx", CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    any = true;
  }
  // Computed once and handed to the encoder of every record.
  const uint32_t device = deviceReference(*ref.token);
  for (const Kind& k : kKinds) {
    const Operation& op = ctx.*k.slot;
    if (op.state == kOpNone) continue;
    if (state::encodeOperation(op, k.kind, device, w) != CKR_OK) {
      HLOG_ERROR("------>Mechanism is not supported", CKR_MECHANISM_INVALID);
      HLOG_ERROR(k.encodeText, CKR_GENERAL_ERROR);
      return CKR_GENERAL_ERROR;
    }
    any = true;
  }
  // A session with no running operation has nothing to save.
  if (!any) {
    HLOG_ERROR("------>CKR_OPERATION_NOT_INITIALIZED", CKR_OPERATION_NOT_INITIALIZED);
    return CKR_OPERATION_NOT_INITIALIZED;
  }
  // With a null buffer only the length is reported and the built string is dropped.
  const CK_RV fits = checkOutput(pOperationState, pulOperationStateLen, out.size());
  if (fits == kLengthOnly) {
    HLOG_DEBUG("======>only get length", 0);
    return CKR_OK;
  }
  if (fits != CKR_OK) return fits;
  std::copy(out.begin(), out.end(), pOperationState);
  *pulOperationStateLen = out.size();
  // The local copy is wiped once the bytes are in the caller's buffer.
  OPENSSL_cleanse(out.data(), out.size());
  return CKR_OK;
}

// Restores one operation from the front of the string. The two key handles are only logged, and
// any records after the first are ignored.
CK_RV CI_SetOperationState(CK_SESSION_HANDLE hSession, CK_BYTE_PTR pOperationState,
                           CK_ULONG ulOperationStateLen, CK_OBJECT_HANDLE hEncryptionKey,
                           CK_OBJECT_HANDLE hAuthenticationKey) {
  CII_LogSessionHandle(hSession);
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  if (hEncryptionKey != 0) {
    HLOG_DEBUG("======>hEncryptionKey != 0", 0);
    HLOG_DEBUG("======>hEncryptionKey is not needed", 0);
  }
  if (hAuthenticationKey != 0) {
    HLOG_DEBUG("======>hAuthenticationKey != 0", 0);
    HLOG_DEBUG("======>hAuthenticationKey is not needed", 0);
  }
  // No state at all is no argument to restore from.
  if (pOperationState == nullptr) return CKR_ARGUMENTS_BAD;
  // The header and the first record's state at least.
  if (ulOperationStateLen < 12) {
    HLOG_ERROR("------>saved state too short", CKR_SAVED_STATE_INVALID);
    return CKR_SAVED_STATE_INVALID;
  }
  Reader r(std::span<const uint8_t>(pOperationState, ulOperationStateLen));
  // The length check above keeps these two reads and the peek below within the string.
  const uint32_t slot = r.u32();
  const uint32_t sessionState = r.u32();
  // Reads the first record's state from a copy of the reader, so r still stands at the record's
  // start for the decoder.
  const uint32_t kindState = Reader(r).u32();
  // A string from another slot is refused; e.g. a string saved in session 73 records slot 3 and
  // fails in session 32.
  if (slot != hSession % 10) {
    HLOG_ERROR("------>not the same token", CKR_SAVED_STATE_INVALID);
    return CKR_SAVED_STATE_INVALID;
  }
  if (sessionState != ref.session->info.state) {
    HLOG_ERROR("------>not the same session state", CKR_SAVED_STATE_INVALID);
    return CKR_SAVED_STATE_INVALID;
  }
  SESSION_CTX& ctx = ref.session->context;
  // A search record is decoded by decodeSearch and nothing else is restored.
  if (kindState == kFindActive) {
    const CK_RV rv = decodeSearch(ctx, r);
    if (rv != CKR_OK) HLOG_ERROR("------>CII_DecodeCtx findctx", rv);
    return rv;
  }
  const Kind* kind = nullptr;
  // Each kind owns two state numbers; e.g. kindState 7 selects signing. The pairs do not overlap,
  // so at most one row matches.
  for (const Kind& k : kKinds) {
    const bool match = (k.kind == kOpEncrypt && (kindState == 1 || kindState == 2)) ||
                       (k.kind == kOpDecrypt && (kindState == 3 || kindState == 4)) ||
                       (k.kind == kOpDigest && (kindState == 5 || kindState == 6)) ||
                       (k.kind == kOpSign && (kindState == 7 || kindState == 8)) ||
                       (k.kind == kOpVerify && (kindState == 9 || kindState == 10));
    if (match) kind = &k;
  }
  if (kind == nullptr) {
    HLOG_ERROR("------>no operation state in pOperationState", CKR_SAVED_STATE_INVALID);
    return CKR_SAVED_STATE_INVALID;
  }
  Operation& op = ctx.*kind->slot;
  // The decoder writes into an existing operation and its context, so the session must already run
  // an initialised operation of this kind.
  if (op.state == kOpNone || !op.context) {
    HLOG_ERROR("------>no operation of this kind to restore into", CKR_SAVED_STATE_INVALID);
    return CKR_SAVED_STATE_INVALID;
  }
  // The device reference is computed from the session's token in the same way as when saving.
  const CK_RV rv = state::decodeOperation(op, kind->kind, deviceReference(*ref.token), r);
  if (rv != CKR_OK) HLOG_ERROR(kind->decodeText, rv);
  return rv;
}

}  // namespace halvex
