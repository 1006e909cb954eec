/*
 * Decides whether a session may make objects. A token object needs a read-write session on a token
 * that is not write-protected; a private object needs the user logged in. The read-only check
 * comes first, then write protection, then login.
 */
#include "object_rights.h"

#include "halvex_log.h"

namespace halvex {
namespace {
constexpr char kLogFile[] = "session";
}  // namespace

CK_RV mayMakeObject(const SessionRef& ref, bool tokenObject, bool privateObject) {
  if (tokenObject) {
    if ((ref.session->info.flags & CKF_RW_SESSION) == 0) {
      HLOG_ERROR("------>CKR_SESSION_READ_ONLY", CKR_SESSION_READ_ONLY);
      return CKR_SESSION_READ_ONLY;
    }
    if ((ref.token->tokenInfo.flags & CKF_WRITE_PROTECTED) != 0) {
      HLOG_ERROR("------>CKR_TOKEN_WRITE_PROTECTED", CKR_TOKEN_WRITE_PROTECTED);
      return CKR_TOKEN_WRITE_PROTECTED;
    }
  }
  if (privateObject && ref.token->userLoggedIn == 0) {
    HLOG_ERROR("------>CKR_USER_NOT_LOGGED_IN", CKR_USER_NOT_LOGGED_IN);
    return CKR_USER_NOT_LOGGED_IN;
  }
  return CKR_OK;
}

CK_RV mayMakeObjects(const SessionRef& ref, const std::vector<ObjectNode>& nodes) {
  for (const ObjectNode& node : nodes) {
    // The first refused node decides the result, and the remaining nodes are not checked.
    if (const CK_RV rv = mayMakeObject(ref, node.tokenFlag != 0, node.privateFlag != 0); rv != CKR_OK) {
      return rv;
    }
  }
  return CKR_OK;
}

}  // namespace halvex
