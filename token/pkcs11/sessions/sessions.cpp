// Session records, handles and the session entry functions.
#include "sessions.h"

#include "card_login.h"
#include "device_layer.h"
#include "halvex_log.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdint>

#include <pthread.h>

namespace halvex {
namespace {
constexpr char kLogFile[] = "session";

// The read-write flag is the one chosen at opening and kept in the session's info.
bool readWrite(const SessionNode& s) { return (s.info.flags & CKF_RW_SESSION) != 0; }

// The session the running entry call looked up, in a thread-specific
// value: the library is loaded and unloaded at run time, and thread-local
// storage of an unloaded library stays behind in the threads that used it.
class SessionInCallKey {
 public:
  // The key has no destructor. created_ records whether the key exists; without it, every get
  // answers 0 and set does nothing.
  SessionInCallKey() { created_ = pthread_key_create(&key_, nullptr) == 0; }
  ~SessionInCallKey() {
    if (created_) pthread_key_delete(key_);
    created_ = false;
  }
  // The handle travels as the pointer value itself, so a thread that never set one reads null,
  // which is handle 0.
  CK_SESSION_HANDLE get() const {
    return created_ ? static_cast<CK_SESSION_HANDLE>(reinterpret_cast<uintptr_t>(pthread_getspecific(key_))) : 0;
  }
  void set(CK_SESSION_HANDLE session) {
    if (created_) pthread_setspecific(key_, reinterpret_cast<void*>(static_cast<uintptr_t>(session)));
  }

 private:
  pthread_key_t key_{};
  bool created_ = false;
};

SessionInCallKey& sessionInCallKey() {
  // Built on first use and destroyed during static destruction.
  static SessionInCallKey key;
  return key;
}
}  // namespace

CK_SESSION_HANDLE sessionInCall() { return sessionInCallKey().get(); }
void setSessionInCall(CK_SESSION_HANDLE session) { sessionInCallKey().set(session); }

void endLogin(TOKEN_STRUCT& token) {
  // With no one logged in there is nothing to end, so repeated calls do nothing.
  if (token.userLoggedIn == 0 && token.soLoggedIn == 0) return;
  // What the sessions kept open closes with the login.
  for (SessionNode& s : token.sessions) s.context.containers.close();
  // The card forgets the verified PINs once no program on the machine holds
  // a login to the token.
  endCardLogin(token);
  // Each session falls back to the public state of its kind; e.g. a read-write user session
  // becomes CKS_RW_PUBLIC_SESSION.
  for (SessionNode& s : token.sessions) {
    s.info.state = readWrite(s) ? CKS_RW_PUBLIC_SESSION : CKS_RO_PUBLIC_SESSION;
  }
  // Private session objects go with the login; private token objects stay in the token list.
  token.sessionObjects.remove_if(
      [](const ObjectNode& o) { return o.privateFlag != 0 && o.tokenFlag == 0; });
  token.userLoggedIn = 0;
  token.soLoggedIn = 0;
  wipeSoPin(token);
}

// Turns a card's refusal into CKR_USER_NOT_LOGGED_IN only while this module still counts a user
// login and the session exists on the token; otherwise rv is returned unchanged. Ending the login
// affects every session of the token.
CK_RV loginRefusedByCard(CK_SESSION_HANDLE hSession, CK_RV rv) {
  SLOT_LIST* slot = nullptr;
  if (hSession == 0 || CII_GetSlotInfoBySlotId(hSession % 10, &slot) != CKR_OK) return rv;
  if (slot->tokenPresent == 0 || !slot->token || slot->token->userLoggedIn == 0) return rv;
  SessionNode* session = nullptr;
  if (CII_SearchSessionList(hSession, *slot->token, &session) != CKR_OK) return rv;
  HLOG_ERROR("------>the card has no user login", CKR_USER_NOT_LOGGED_IN);
  endLogin(*slot->token);
  return CKR_USER_NOT_LOGGED_IN;
}

// Handles are slotId + 10 * n, with n counted per slot across every token the slot has held; e.g.
// the third session ever opened on slot 2 gets 32. handle % 10 gives the slot back, which the
// lookups rely on.
CK_SESSION_HANDLE CII_NewSessionHandle(TOKEN_STRUCT& token, CK_SLOT_ID slotId) {
  HLOG_DEBUG("=========>New Session Handle", 0);
  // One counter per slot for the life of the process: a handle is never
  // given twice, also not after a token came back or the library was
  // finalised and initialised again.
  static std::array<std::atomic<uint64_t>, kSlotCount + 1> counters{};
  // This per-token count plays no part in the handle.
  ++token.sessionCounter;
  // fetch_add returns the old value, so n starts at 1 and a handle is never the bare slot id.
  const uint64_t n = counters[slotId % counters.size()].fetch_add(1) + 1;
  return slotId + 10 * static_cast<CK_SESSION_HANDLE>(n);
}

CK_RV CII_SearchSessionList(CK_SESSION_HANDLE hSession, TOKEN_STRUCT& token, SessionNode** out) {
  HLOG_DEBUG("=========>Search Session List", hSession);
  // The slot digit is checked first, so a handle naming an impossible slot fails without a search;
  // a match then needs the full handle.
  const CK_SESSION_HANDLE slot = hSession % 10;
  if (slot < 1 || slot > kSlotCount) {
    HLOG_ERROR("--------->hSession is invalid", CKR_SESSION_HANDLE_INVALID);
    return CKR_SESSION_HANDLE_INVALID;
  }
  for (SessionNode& s : token.sessions) {
    if (s.handle == hSession) {
      *out = &s;
      return CKR_OK;
    }
  }
  HLOG_ERROR("--------->Session List is NULL", CKR_SESSION_HANDLE_INVALID);
  return CKR_SESSION_HANDLE_INVALID;
}

CK_RV CII_FreeSessionLists(TOKEN_STRUCT& token) {
  HLOG_DEBUG("=========>Free all Session Lists", 0);
  for (const SessionNode& s : token.sessions) {
    HLOG_DEBUG("============>The session handle =", s.handle);
  }
  // Only the list is cleared; the token's session counts are left to the caller.
  token.sessions.clear();
  return CKR_OK;
}

CK_RV lookupSession(CK_SESSION_HANDLE hSession, SessionRef* out) {
  SLOT_LIST* slot = nullptr;
  // A handle whose slot digit names no slot is reported as an invalid session handle, not as an
  // invalid slot.
  if (const CK_RV rv = CII_GetSlotInfoBySlotId(hSession % 10, &slot); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfoBySlotId", rv);
    return rv == CKR_SLOT_ID_INVALID ? CKR_SESSION_HANDLE_INVALID : rv;
  }
  // A token another program re-initialised is a new token: the sessions on
  // the old one end as a removed token's do. Looked at once per call, before
  // anything of the record is used; a USB token's card is not asked here, so
  // that no call sends the card more than its own work.
  if (sessionInCall() != hSession) followReinitialisation(*slot, false);
  // A session whose token was taken out says so once.
  if (const auto ended = std::find(slot->endedSessions.begin(), slot->endedSessions.end(), hSession);
      ended != slot->endedSessions.end()) {
    // Erased as it is reported, so a second call with the same handle goes on to the checks below.
    slot->endedSessions.erase(ended);
    HLOG_ERROR("------>CKR_DEVICE_REMOVED", CKR_DEVICE_REMOVED);
    return CKR_DEVICE_REMOVED;
  }
  if (slot->tokenPresent == 0 || !slot->token) {
    HLOG_ERROR("------>CKR_SESSION_HANDLE_INVALID", CKR_SESSION_HANDLE_INVALID);
    return CKR_SESSION_HANDLE_INVALID;
  }
  SessionNode* session = nullptr;
  if (const CK_RV rv = CII_SearchSessionList(hSession, *slot->token, &session); rv != CKR_OK) {
    HLOG_ERROR("------>CII_SearchSessionList", rv);
    return rv;
  }
  *out = SessionRef{slot, slot->token.get(), session};
  // Recorded only on success, so the reinitialisation check runs again for a handle whose lookup
  // failed.
  setSessionInCall(hSession);
  return CKR_OK;
}

// Login is checked before the read-write flag, so a read-only session without a user gets
// CKR_USER_NOT_LOGGED_IN.
CK_RV requireUserReadWrite(const SessionRef& ref) {
  if (ref.token->userLoggedIn == 0) {
    HLOG_ERROR("------>User Not Login", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
    HLOG_ERROR("------>Session Read Only", CKR_SESSION_READ_ONLY);
    return CKR_SESSION_READ_ONLY;
  }
  return CKR_OK;
}

CK_RV CI_OpenSession(CK_SLOT_ID slotID, CK_FLAGS flags, CK_VOID_PTR pApplication, CK_NOTIFY Notify,
                     CK_SESSION_HANDLE_PTR phSession) {
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (phSession == nullptr) return CKR_ARGUMENTS_BAD;
  // A request without CKF_SERIAL_SESSION is refused before the slot is looked at.
  if ((flags & CKF_SERIAL_SESSION) == 0) {
    HLOG_ERROR("------>CKR_SESSION_PARALLEL_NOT_SUPPORTED", CKR_SESSION_PARALLEL_NOT_SUPPORTED);
    return CKR_SESSION_PARALLEL_NOT_SUPPORTED;
  }
  refreshUsbSlot(slotID);
  SLOT_LIST* slot = nullptr;
  if (const CK_RV rv = CII_GetSlotInfoBySlotId(slotID, &slot); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfobySlotID", rv);
    return rv;
  }
  // A session opened now is the new token's, with no login of the old one.
  followReinitialisation(*slot, true);
  if (slot->tokenPresent == 0 || !slot->token) {
    HLOG_ERROR("------>CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    return CKR_TOKEN_NOT_PRESENT;
  }
  TOKEN_STRUCT& token = *slot->token;
  CK_TOKEN_INFO& info = token.tokenInfo;
  HLOG_DEBUG("======>The Session flag", flags);
  const bool rw = (flags & CKF_RW_SESSION) != 0;
  // A read-write session is checked against write protection and the read-write limit. A read-only
  // one is checked against the total limit, and it is refused while the SO is logged in.
  if (rw) {
    HLOG_DEBUG("======>flag is RW session", 0);
    if ((info.flags & CKF_WRITE_PROTECTED) != 0) {
      HLOG_ERROR("------>CKR_TOKEN_WRITE_PROTECTED", CKR_TOKEN_WRITE_PROTECTED);
      return CKR_TOKEN_WRITE_PROTECTED;
    }
    if (info.ulRwSessionCount >= info.ulMaxRwSessionCount) {
      HLOG_ERROR("------>CKR_SESSION_COUNT RW session", CKR_SESSION_COUNT);
      return CKR_SESSION_COUNT;
    }
  } else {
    HLOG_DEBUG("======>RO session", 0);
    if (info.ulSessionCount >= info.ulMaxSessionCount) {
      HLOG_ERROR("------>CKR_SESSION_COUNT RO session", CKR_SESSION_COUNT);
      return CKR_SESSION_COUNT;
    }
    if (token.soLoggedIn != 0) {
      HLOG_ERROR("------>CKR_SESSION_READ_WRITE_SO_EXISTS", CKR_SESSION_READ_WRITE_SO_EXISTS);
      return CKR_SESSION_READ_WRITE_SO_EXISTS;
    }
  }
  SessionNode node;
  // The handle's counter advances here even though the node is only filed below.
  node.handle = CII_NewSessionHandle(token, slotID);
  node.info.slotID = slotID;
  node.info.flags = flags;
  node.info.ulDeviceError = 0;
  if (rw) {
    // The new session's state follows the token's current login: the SO first, then the user, else
    // public.
    node.info.state = token.soLoggedIn != 0     ? CKS_RW_SO_FUNCTIONS
                      : token.userLoggedIn != 0 ? CKS_RW_USER_FUNCTIONS
                                                : CKS_RW_PUBLIC_SESSION;
  } else {
    node.info.state = token.userLoggedIn != 0 ? CKS_RO_USER_FUNCTIONS : CKS_RO_PUBLIC_SESSION;
  }
  node.context.pApplication = pApplication;
  node.context.notify = Notify;
  HLOG_DEBUG("=========>Insert Session List", 0);
  token.sessions.push_back(std::move(node));
  HLOG_DEBUG("======>Token id", token.tokenId);
  // Counts rise only after the session is filed, and ulSessionCount counts both kinds.
  if (rw) ++info.ulRwSessionCount;
  ++info.ulSessionCount;
  *phSession = token.sessions.back().handle;
  CII_LogSessionHandle(*phSession);
  return CKR_OK;
}

CK_RV CI_CloseSession(CK_SESSION_HANDLE hSession) {
  CII_LogSessionHandle(hSession);
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  TOKEN_STRUCT& token = *ref.token;
  // Read before the removal, because ref.session points into the list and is gone after remove_if.
  const bool rw = readWrite(*ref.session);
  HLOG_DEBUG("=========>Delete Session List", 0);
  HLOG_DEBUG("============>Free session handle", hSession);
  token.sessions.remove_if([hSession](const SessionNode& s) { return s.handle == hSession; });
  CK_TOKEN_INFO& info = token.tokenInfo;
  if (rw) {
    HLOG_DEBUG("======>close RW session", 0);
    // Both counts stop at zero and never wrap.
    if (info.ulRwSessionCount > 0) --info.ulRwSessionCount;
  } else {
    HLOG_DEBUG("======>close RO session", 0);
  }
  if (info.ulSessionCount > 0) --info.ulSessionCount;
  // Closing the last session ends the token's login, including the card login and private session
  // objects.
  if (info.ulSessionCount == 0) {
    HLOG_DEBUG("======>the last session", 0);
    endLogin(token);
  }
  return CKR_OK;
}

CK_RV CI_CloseAllSessions(CK_SLOT_ID slotID) {
  HLOG_DEBUG("===>the slot of close is ", slotID);
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  SLOT_LIST* slot = nullptr;
  if (const CK_RV rv = CII_GetSlotInfoBySlotId(slotID, &slot); rv != CKR_OK) {
    HLOG_ERROR("------>CII_GetSlotInfobySlotID", rv);
    return rv;
  }
  if (slot->tokenPresent == 0 || !slot->token) {
    HLOG_ERROR("------>CKR_TOKEN_NOT_PRESENT", CKR_TOKEN_NOT_PRESENT);
    return CKR_TOKEN_NOT_PRESENT;
  }
  TOKEN_STRUCT& token = *slot->token;
  // The session list and both counts are cleared before endLogin runs, so endLogin finds no
  // session to reset.
  CII_FreeSessionLists(token);
  token.tokenInfo.ulSessionCount = 0;
  token.tokenInfo.ulRwSessionCount = 0;
  endLogin(token);
  return CKR_OK;
}

CK_RV CI_GetSessionInfo(CK_SESSION_HANDLE hSession, CK_SESSION_INFO_PTR pInfo) {
  CII_LogSessionHandle(hSession);
  if (!isInitialized()) {
    HLOG_ERROR("------>CII_CheckInitialized", CKR_CRYPTOKI_NOT_INITIALIZED);
    return CKR_CRYPTOKI_NOT_INITIALIZED;
  }
  if (pInfo == nullptr) return CKR_ARGUMENTS_BAD;
  // Handle 0 is refused before any lookup.
  if (hSession == 0) {
    HLOG_DEBUG("=====>hSession is 0x00", 0);
    return CKR_SESSION_HANDLE_INVALID;
  }
  SessionRef ref;
  if (const CK_RV rv = lookupSession(hSession, &ref); rv != CKR_OK) return rv;
  *pInfo = ref.session->info;
  return CKR_OK;
}

}  // namespace halvex
