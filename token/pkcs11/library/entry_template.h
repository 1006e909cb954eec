// The entry template of the exports: log, check the initialised flag, take
// the library lock, do the work, release, log.
#pragma once

#include "caught.h"
#include "halvex_log.h"
#include "life_cycle.h"
#include "sessions.h"
#include "skf_binding.h"

#include <string>

namespace halvex {

template <typename Work>
CK_RV templateA(const char* exportName, const char* internalName, Work work) {
  static constexpr char kLogFile[] = "entry";
  const std::string name(exportName);
  CII_LogWrite(kLogFile, ("int " + name + "()").c_str(), kLogDebug, __LINE__, 0, nullptr, 0);
  CII_LogWrite(kLogFile, ("{===>" + name + " starting").c_str(), kLogDebug, __LINE__, 0, nullptr,
               0);
  // Inside the gate until the call returns: C_Finalize waits for it.
  const GateCall call;
  if (!call.entered()) {
    HLOG_ERROR("--------->Halvex not Initialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (lockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
  setSessionInCall(0);
  const uint64_t removals = deviceRemovals().load();
  const uint64_t refusals = loginRefusals().load();
  CK_RV rv = runCaught(work);
  // A card pulled, reset or replaced under its connection: its token goes
  // (its sessions end) and the token now in the reader comes in fresh. A
  // call that failed on it reports the removal.
  if (deviceRemovals().load() != removals) {
    dropRemovedTokens(sessionInCall());
    if (rv != CKR_OK) rv = CKR_DEVICE_REMOVED;
  } else if (rv != CKR_OK && loginRefusals().load() != refusals) {
    rv = loginRefusedByCard(sessionInCall(), rv);
  }
  // A token the call found re-initialised by another program (its store
  // of another generation) is replaced as a removed one is; the call's
  // session, on the old token, reports it.
  if (replaceReinitialisedTokens(sessionInCall()) && rv != CKR_OK) rv = CKR_DEVICE_REMOVED;
  if (rv != CKR_OK) {
    unlockLibrary();
    CII_LogWrite(kLogFile, (std::string("--->") + internalName).c_str(), kLogError, __LINE__,
                 static_cast<uint32_t>(rv), nullptr, 0);
    return rv;
  }
  if (unlockLibrary() != CKR_OK) return CKR_MUTEX_BAD;
  CII_LogWrite(kLogFile, ("}===>" + name + " complete").c_str(), kLogDebug, __LINE__, 0, nullptr,
               0);
  return CKR_OK;
}

// The template of every function that works in a session: the handle is
// looked up first, by the one session lookup, so that a handle that names
// no open session answers CKR_SESSION_HANDLE_INVALID (or, once after its
// token was taken out, CKR_DEVICE_REMOVED) whatever the other arguments.
template <typename Work>
CK_RV sessionTemplate(const char* exportName, const char* internalName, CK_SESSION_HANDLE hSession,
                      Work work) {
  return templateA(exportName, internalName, [&]() -> CK_RV {
    SessionRef ref;
    if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
    return work();
  });
}

}  // namespace halvex
