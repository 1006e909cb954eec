/* The page session a scripting object belongs to, and what lives as long
 * as that session does. The bridge gives each page connection its own id
 * (objects made outside the bridge belong to session 0) and ends the
 * session when the connection closes. The id is also the owner id of the
 * device facade's login flag and pending authorisation key, so those stay
 * with the page that set them. */
#ifndef TESSMOOR_APP_SCRIPT_SCRIPT_SESSION_H
#define TESSMOOR_APP_SCRIPT_SCRIPT_SESSION_H

#include <cstdint>
#include <memory>

namespace tessmoor::script {

using PageSession = uint64_t;

// Keeps `what` alive until the session ends.
void KeepForSession(PageSession session, std::shared_ptr<void> what);
// Lets go of everything kept for the session (outside any lock, since a
// release may reach back here).
void EndSession(PageSession session);

}  // namespace tessmoor::script

#endif
