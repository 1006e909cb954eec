/* Calls on a page's scripting object made as the page's own script makes
 * them: by member name, through IDispatch. */
#ifndef TESSMOOR_APP_SCRIPT_OBJECT_CALLS_H
#define TESSMOOR_APP_SCRIPT_OBJECT_CALLS_H

#include "foundation/support/result_codes.h"
#include "velk/automation/dispatch.h"
#include "velk/automation/variant.h"

namespace tessmoor::script {

// The member `name` with one argument or none (`flags`: a method or a
// property get); its result in `out`, a failure's code as the object gave
// it, 0x81000004 for no object or no such member.
KeyManagerResult AskObject(IDispatch* object, const char16_t* name, VARIANT* argument, velk::Variant& out,
                           WORD flags = DISPATCH_METHOD);

}  // namespace tessmoor::script

#endif
