// What a session may do with objects: session objects in any session, token
// objects only in a read-write one, private objects only with the user
// logged in.
#pragma once

#include "sessions.h"

namespace halvex {

// Whether the session may make (create, copy, generate, derive, unwrap) an
// object of that kind: CKR_SESSION_READ_ONLY for a token object in a
// read-only session, CKR_TOKEN_WRITE_PROTECTED for one on a write-protected
// token, CKR_USER_NOT_LOGGED_IN for a private object without the user.
CK_RV mayMakeObject(const SessionRef& ref, bool tokenObject, bool privateObject);
// The same for every node a function is about to file.
CK_RV mayMakeObjects(const SessionRef& ref, const std::vector<ObjectNode>& nodes);

}  // namespace halvex
