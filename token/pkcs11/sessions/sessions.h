// Sessions: opening, closing and describing them, and the lookup that turns
// a session handle into its slot, token and session.
#pragma once

#include "slot_list.h"

namespace halvex {

CK_RV CI_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession);
CK_RV CI_CloseSession(CK_SESSION_HANDLE hSession);
CK_RV CI_CloseAllSessions(CK_SLOT_ID slotID);
CK_RV CI_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo);

// A session handle: slot id + 10 x the token's raised session counter.
CK_SESSION_HANDLE CII_NewSessionHandle(TOKEN_STRUCT& token, CK_SLOT_ID slotId);
CK_RV CII_SearchSessionList(CK_SESSION_HANDLE hSession, TOKEN_STRUCT& token, SessionNode** out);
CK_RV CII_FreeSessionLists(TOKEN_STRUCT& token);

// The session lookup of every function that takes a session handle: its
// slot (the handle modulo 10), a token in it, and the open session.
struct SessionRef {
  SLOT_LIST* slot = nullptr;
  TOKEN_STRUCT* token = nullptr;
  SessionNode* session = nullptr;
};
// An unknown or closed handle is CKR_SESSION_HANDLE_INVALID; a session
// whose token was taken out answers CKR_DEVICE_REMOVED once.
CK_RV lookupSession(CK_SESSION_HANDLE hSession, SessionRef* out);
// The session the running entry call looked up (0 until it does), per
// thread; the entry points reset it before each call.
CK_SESSION_HANDLE sessionInCall();
void setSessionInCall(CK_SESSION_HANDLE session);
// Ends the token's login (logout, its last session closed): the card
// forgets the verified PINs, every session returns to its public state and
// the private session objects are destroyed.
void endLogin(TOKEN_STRUCT& token);
// A call on the session `hSession` failed with `rv` after the card refused
// a command for want of the user's PIN: a user login the token shows is no
// longer on the card, so it ends here too and the call answers
// CKR_USER_NOT_LOGGED_IN. Otherwise `rv` stands.
CK_RV loginRefusedByCard(CK_SESSION_HANDLE hSession, CK_RV rv);

// The rule of the functions that make objects: the user logged in
// (CKR_USER_NOT_LOGGED_IN) and a read-write session (CKR_SESSION_READ_ONLY).
CK_RV requireUserReadWrite(const SessionRef& ref);

}  // namespace halvex
